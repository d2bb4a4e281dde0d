// The page's one catalogue, over the translation modules under locales/ (fetched per language).
// Its own module, so that the text functions of index.ts and rich.tsx both read it without
// importing each other.
import { Catalog, type Loaders } from "./catalog";

function loadersOf(found: Record<string, () => Promise<unknown>>): Loaders {
  const out: Loaders = {};
  for (const [path, load] of Object.entries(found)) {
    const m = /\/locales\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (m) out[`${m[1]}/${m[2]}`] = load as Loaders[string];
  }
  return out;
}

export const catalog = new Catalog(loadersOf(import.meta.glob("../../locales/*/*.json")));
catalog.onApply = (lang) => {
  if (typeof document !== "undefined") document.documentElement.lang = lang;
};
