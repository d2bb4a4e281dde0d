// The library's filter, how it becomes a library query, and the paged list behind the grid.
import { useCallback, useEffect, useRef, useState } from "react";
import { type Asset, commands, errorText, type LibraryQuery } from "../../bridge";
import { tr, trRuntime } from "../../i18n";
import { onDesktopEvent, patchStore } from "../../store";
import { showToast } from "../../toast";
import { rememberAssets } from "./actions";

export type { Asset } from "../../bridge";

export type LibraryFilter = { kind: string; site: string; days: number; tag: string; q: string; cat: string };

export const EMPTY_FILTER: LibraryFilter = { kind: "", site: "", days: 0, tag: "", q: "", cat: "" };

// Kept while the program runs, so that coming back to the library restores the last filter.
export let libraryFilter: LibraryFilter = { ...EMPTY_FILTER };

export function keepFilter(filter: LibraryFilter): void {
  libraryFilter = filter;
  patchStore({ libCat: filter.cat });
}

export const PAGE_SIZE = 60;
export const KEEP_MAX = 1000;
export const RELOAD_WAIT_MS = 300;

export function toLibraryQuery(filter: LibraryFilter, offset: number, limit: number): LibraryQuery {
  const q: LibraryQuery = { limit, offset };
  if (filter.kind) q.kind = filter.kind;
  if (filter.site) q.site = filter.site;
  if (filter.days) q.days = filter.days;
  if (filter.tag) q.tags = [filter.tag];
  if (filter.cat) q.cat = filter.cat === "none" ? 0 : Number(filter.cat);
  const text = filter.q.trim();
  if (text) q.q = text;
  return q;
}

export const DAY_OPTIONS: [number, () => string][] = [
  [0, () => tr("任何时间")],
  [1, () => tr("今天§素材库筛选菜单里的时间选项")],
  [7, () => tr("近 7 天")],
  [30, () => tr("近 30 天")],
];

export function dayLabel(days: number): string {
  return (DAY_OPTIONS.find(([d]) => d === days) ?? DAY_OPTIONS[0])[1]();
}

// The filter button: the parts set among site, time and tag.
export function filterButtonText(filter: LibraryFilter): string {
  const parts: string[] = [];
  if (filter.site) parts.push(trRuntime(filter.site));
  if (filter.days) parts.push(dayLabel(filter.days));
  if (filter.tag) parts.push(`#${filter.tag}`);
  if (parts.length === 0) return tr("筛选");
  if (parts.length >= 3) return tr("{first} 等 {n} 项", { first: parts[0], n: parts.length });
  return parts.join(" · ");
}

export function narrowed(filter: LibraryFilter): boolean {
  return !!(filter.site || filter.days || filter.tag);
}

export type ListState = {
  items: Asset[];
  total: number;
  all: number;
  sites: [string, number][];
  tags: [string, number][];
  loaded: boolean;
  done: boolean;
};

const START: ListState = { items: [], total: 0, all: 0, sites: [], tags: [], loaded: false, done: false };

// The paged list for one filter. A reset starts a new generation; answers of older ones are
// dropped. A library event reloads as many items as are shown, so the list does not shrink.
export function useLibraryList(filter: LibraryFilter) {
  const [list, setList] = useState<ListState>(START);
  const now = useRef(list);
  now.current = list;
  const generation = useRef(0);
  const inFlight = useRef(false);
  const filterRef = useRef(filter);
  filterRef.current = filter;
  const key = JSON.stringify(filter);

  const load = useCallback((offset: number, limit: number, reset: boolean) => {
    const gen = reset ? ++generation.current : generation.current;
    inFlight.current = true;
    return commands.libraryQuery(toLibraryQuery(filterRef.current, offset, limit)).then(
      (got) => {
        if (gen !== generation.current) return false;
        inFlight.current = false;
        const answered = got?.items ?? [];
        rememberAssets(answered);
        const prev = now.current.items;
        let items: Asset[];
        if (reset) items = answered;
        else {
          const seen = new Set(prev.map((a) => a.id));
          items = [...prev, ...answered.filter((a) => !seen.has(a.id))];
        }
        const total = Number(got?.total) || 0;
        const next: ListState = {
          items,
          total,
          all: Number(got?.all) || 0,
          sites: got?.sites ?? [],
          tags: got?.tags ?? [],
          loaded: true,
          done: items.length >= total || answered.length === 0,
        };
        now.current = next;
        setList(next);
        return !next.done;
      },
      (error) => {
        if (gen !== generation.current) return false;
        inFlight.current = false;
        setList((s) => ({ ...s, loaded: true }));
        showToast(tr("素材库没有读出来"), errorText(error));
        return false;
      },
    );
  }, []);

  const reset = useCallback(
    (keep: boolean) => {
      const limit = keep ? Math.min(KEEP_MAX, Math.max(PAGE_SIZE, now.current.items.length)) : PAGE_SIZE;
      return load(0, limit, true);
    },
    [load],
  );

  const more = useCallback(() => {
    if (inFlight.current || now.current.done) return Promise.resolve(false);
    return load(now.current.items.length, PAGE_SIZE, false);
  }, [load]);

  // One reset per filter, also when the effect runs twice for the same render.
  const started = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (started.current === key) return;
    started.current = key;
    void reset(false);
  }, [key, reset]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = onDesktopEvent("library", () => {
      // What is loading now was read before the change: its answer is dropped.
      generation.current++;
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        void reset(true);
      }, RELOAD_WAIT_MS);
    });
    return () => {
      off();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [reset]);

  return { ...list, more, reset, loading: () => inFlight.current };
}
