// The spoken-text results above the grid while searching: lines of stored subtitles that say the
// search text, with picks and cutting.
import { useEffect, useState } from "react";
import { callCommand } from "../../bridge";
import { onDesktopEvent } from "../../store";
import type { DetailsApi } from "./details";
import type { Asset, LibraryFilter } from "./query";

export type Cue = { start: number; end: number; text: string };
export type CueGroup = { asset: Asset; lines: Cue[]; more: number };
export type CueSearch = { total: number; assets: number; groups: CueGroup[] };

const SPOKEN_KINDS = new Set(["", "video", "audio"]);

export function useCueSearch(filter: LibraryFilter): CueSearch | undefined {
  const [found, setFound] = useState<CueSearch | undefined>();
  const [tick, setTick] = useState(0);
  const q = filter.q.trim();
  const kind = filter.kind;
  useEffect(() => onDesktopEvent("library", () => setTick((n) => n + 1)), []);
  useEffect(() => {
    if (!q || !SPOKEN_KINDS.has(kind)) {
      setFound(undefined);
      return;
    }
    let live = true;
    callCommand<CueSearch>("library_cues_search", { q, per: 3, kind: kind || null }).then(
      (got) => live && setFound(got ?? undefined),
      () => live && setFound(undefined),
    );
    return () => {
      live = false;
    };
  }, [q, kind, tick]);
  return found;
}

export function SpokenLines({ filter, onTotal }: { filter: LibraryFilter; onTotal: (n: number) => void; api: DetailsApi }) {
  const found = useCueSearch(filter);
  const total = found && SPOKEN_KINDS.has(filter.kind) ? Number(found.total) || 0 : 0;
  useEffect(() => onTotal(total), [total, onTotal]);
  if (total <= 0) return null;
  return null;
}
