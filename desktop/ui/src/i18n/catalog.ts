// The interface's translation layer: eight languages, the source language (Simplified Chinese)
// written in the code and doubling as every translation's key, tables fetched per language and
// merged across the nine namespaces, plural forms, placeholders and the blank that separates
// Chinese or Japanese text from Latin text around a filled-in value.

export const LANGS = [
  ["en", "English"],
  ["zh-CN", "简体中文"],
  ["zh-TW", "繁體中文"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["fr", "Français"],
] as const;
export type Lang = (typeof LANGS)[number][0];
export const SOURCE: Lang = "zh-CN";
export const NAMESPACES = [
  "agent",
  "common",
  "downloads",
  "extension",
  "library",
  "onboarding",
  "popup",
  "settings",
  "subs",
] as const;

export type Plural = { one?: string; other?: string };
export type Entry = string | Plural;
export type Table = Record<string, Entry>;
export type Values = Record<string, unknown>;
// One module per language and namespace: "<lang>/<namespace>" → its loader.
export type Loaders = Record<string, () => Promise<{ default: Table } | Table>>;

// Languages whose missing texts show the English text rather than the source.
const ENGLISH_FALLBACK = new Set<Lang>(["ja", "ko", "de", "es", "fr"]);
// Languages whose texts mix CJK and Latin script and so want the blank between them.
const SPACED = new Set<Lang>(["zh-TW", "ja"]);

export function parseLang(tag: string | null | undefined): Lang | undefined {
  if (!tag) return undefined;
  let t = tag.trim().replace(/_/g, "-").toLowerCase();
  const cut = t.search(/[.@]/);
  if (cut >= 0) t = t.slice(0, cut);
  const [first, ...rest] = t.split("-");
  if (first === "zh") return rest.some((p) => ["hant", "tw", "hk", "mo"].includes(p)) ? "zh-TW" : "zh-CN";
  return (["en", "ja", "ko", "es", "fr", "de"] as const).find((l) => l === first);
}

export function stripNote(key: string): string {
  const at = key.indexOf("§");
  return at < 0 ? key : key.slice(0, at);
}

function isCjk(c: string | undefined): boolean {
  if (!c) return false;
  const p = c.codePointAt(0)!;
  return (
    (p >= 0x3400 && p <= 0x4dbf) || (p >= 0x4e00 && p <= 0x9fff) || (p >= 0xf900 && p <= 0xfaff) || (p >= 0x3040 && p <= 0x30ff)
  );
}
function isLatin(c: string | undefined): boolean {
  return !!c && /^[A-Za-z0-9]$/.test(c);
}
// Whether two neighbouring characters are one CJK and one Latin character.
export function needsBlank(a: string | undefined, b: string | undefined): boolean {
  return (isCjk(a) && isLatin(b)) || (isLatin(a) && isCjk(b));
}

// A value put between `before` and `after` (the characters around its placeholder, undefined at
// the text's ends), with blanks where scripts meet when `spaced`.
export function spaceValue(value: string, before: string | undefined, after: string | undefined, spaced: boolean): string {
  if (!spaced || !value) return value;
  const chars = Array.from(value);
  let out = value;
  if (needsBlank(before, chars[0])) out = " " + out;
  if (needsBlank(chars[chars.length - 1], after)) out = out + " ";
  return out;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function lastChar(text: string): string | undefined {
  const chars = Array.from(text);
  return chars[chars.length - 1];
}
function firstChar(text: string): string | undefined {
  return Array.from(text)[0];
}

export function fill(text: string, values: Values | undefined, spaced: boolean): string {
  if (!values) return text;
  let out = "";
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    const at = m.index!;
    out += text.slice(last, at);
    last = at + m[0].length;
    if (!(m[1] in values) || values[m[1]] === undefined) {
      out += m[0];
      continue;
    }
    const before = at > 0 ? lastChar(text.slice(0, at)) : undefined;
    const after = last < text.length ? firstChar(text.slice(last)) : undefined;
    out += spaceValue(String(values[m[1]]), before, after, spaced);
  }
  return out + text.slice(last);
}

export type Found = { text: string; spaced: boolean };

export class Catalog {
  private tables = new Map<Lang, Table>([[SOURCE, {}]]);
  private lang: Lang = SOURCE;
  private table: Table = {};
  private fallback: Table | undefined;
  private rules = new Intl.PluralRules(SOURCE);
  private readonly english = new Intl.PluralRules("en");
  private loading = new Map<Lang, Promise<Table>>();
  // Called after a language was applied (the page's root element follows it).
  onApply: ((lang: Lang) => void) | undefined;

  constructor(private readonly loaders: Loaders) {}

  currentLang(): Lang {
    return this.lang;
  }

  private fetchTables(code: Lang): Promise<Table> {
    const held = this.tables.get(code);
    if (held) return Promise.resolve(held);
    let pending = this.loading.get(code);
    if (!pending) {
      pending = Promise.all(
        NAMESPACES.map(async (ns) => {
          const load = this.loaders[`${code}/${ns}`];
          if (!load) throw new Error(`no table ${code}/${ns}`);
          const mod = await load();
          return ("default" in mod && typeof mod.default === "object" ? mod.default : mod) as Table;
        }),
      ).then(
        (parts) => {
          const merged: Table = Object.assign({}, ...parts);
          this.tables.set(code, merged);
          this.loading.delete(code);
          return merged;
        },
        (error) => {
          this.loading.delete(code);
          throw error;
        },
      );
      this.loading.set(code, pending);
    }
    return pending;
  }

  async loadLang(code: Lang): Promise<void> {
    const wanted = [this.fetchTables(code)];
    if (ENGLISH_FALLBACK.has(code)) wanted.push(this.fetchTables("en"));
    await Promise.all(wanted);
  }

  applyLang(code: Lang): void {
    const table = this.tables.get(code);
    const fallback = ENGLISH_FALLBACK.has(code) ? this.tables.get("en") : undefined;
    if (!table || (ENGLISH_FALLBACK.has(code) && !fallback)) throw new Error(`词表还没加载：${code}`);
    this.lang = code;
    this.table = table;
    this.fallback = fallback;
    this.rules = new Intl.PluralRules(code);
    this.onApply?.(code);
  }

  // The text of `key` in the current language before its values are filled in.
  lookup(key: string, n: unknown): Found {
    let entry: Entry | undefined;
    let rules = this.rules;
    let spaced = false;
    if (this.lang !== SOURCE && Object.hasOwn(this.table, key)) {
      entry = this.table[key];
      spaced = SPACED.has(this.lang);
    } else if (this.lang !== SOURCE && this.lang !== "zh-TW" && this.fallback && Object.hasOwn(this.fallback, key)) {
      entry = this.fallback[key];
      rules = this.english;
    }
    if (entry === undefined) return { text: stripNote(key), spaced: true };
    if (typeof entry === "string") return { text: entry, spaced };
    const form = typeof n === "number" ? (rules.select(n) as keyof Plural) : "other";
    return { text: entry[form] ?? entry.other ?? "", spaced };
  }

  tr(key: string, values?: Values): string {
    const found = this.lookup(key, values?.n);
    return fill(found.text, values, found.spaced);
  }
}
