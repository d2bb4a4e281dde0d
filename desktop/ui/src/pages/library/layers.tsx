// The page's floating layers: filter menu, item menu, AI filing, the Trash confirmation and the
// multi-select bar.
import { forwardRef, useImperativeHandle } from "react";
import { tr } from "../../i18n";
import type { Asset, LibraryFilter } from "./query";
import { filterButtonText } from "./query";
import type { DetailsApi } from "./details";

export type LayerApi = { confirmTrash: (item: Asset) => void; organise: (which: "organise" | "manage") => void };

export function FilterMenu({ filter }: { filter: LibraryFilter; sites: [string, number][]; tags: [string, number][]; onChange: (f: Partial<LibraryFilter>) => void }) {
  return (
    <button type="button" className="lib-ib" data-filter="">
      {filterButtonText(filter)}
    </button>
  );
}

export function MoreMenu(_: { item: Asset; api: DetailsApi }) {
  return null;
}

export const LibraryLayers = forwardRef<LayerApi, { picks: number[]; items: Asset[]; onRemove: (item: Asset, how: "remove" | "trash") => void }>(function LibraryLayers(props, ref) {
  useImperativeHandle(ref, () => ({ confirmTrash: (item) => props.onRemove(item, "trash"), organise: () => {} }), [props]);
  return null;
});

export function SelectBar({ picks }: { picks: number[]; items: Asset[]; tags: [string, number][]; onDone: () => void }) {
  return <div role="toolbar" aria-label={tr("多选的操作")}>{picks.length}</div>;
}
