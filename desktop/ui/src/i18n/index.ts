// The page's one catalogue, over the translation modules under locales/ (fetched per language),
// and the functions every page uses. `tr` and `trRich` take a literal source text, which the
// catalogue check collects as a key; texts known only at run time go through `trRuntime`, and
// tables of them are written with `markText` so that the check still sees each one.
import { type Lang, type Values } from "./catalog";
import { catalog } from "./pageCatalog";

export { LANGS, NAMESPACES, parseLang, type Lang } from "./catalog";
export { catalog } from "./pageCatalog";

export const loadLang = (code: Lang) => catalog.loadLang(code);
export const applyLang = (code: Lang) => catalog.applyLang(code);
export const currentLang = () => catalog.currentLang();
export const tr = (key: string, values?: Values) => catalog.tr(key, values);
export const trRuntime = (text: string, values?: Values) => catalog.tr(text, values);
export const markText = <T extends string>(key: T): T => key;
export { trRich } from "./rich";
