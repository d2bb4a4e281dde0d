// The release notes of the interface's own versions, built in from release-notes/<version>.json in
// every interface language, and the dotted-version comparison that the extension page shares.
import { errorText, openUrl } from "../bridge";
import { currentLang, tr, type Lang } from "../i18n";
import { showToast } from "../toast";

export type Notes = Record<string, unknown>;
export type Entry = { version: string; notes: Notes };
export type Run = { text: string; bold: boolean };

declare const __KLIPSO_RELEASES__: string;
// The public release listing; the build sets it (KLIPSO_RELEASES), see vite.config.ts.
const RELEASES = typeof __KLIPSO_RELEASES__ === "string" ? __KLIPSO_RELEASES__ : "";

const documents = import.meta.glob("../../release-notes/*.json", { eager: true, import: "default" });

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function partOf(piece: string | undefined): number {
  const m = /^\d+/.exec(piece ?? "");
  return m ? Number(m[0]) : 0;
}

export function isNewer(a: string, b: string): boolean {
  const pa = String(a).split(".");
  const pb = String(b).split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = partOf(pa[i]);
    const y = partOf(pb[i]);
    if (x !== y) return x > y;
  }
  return false;
}

let table: Entry[] | undefined;

export function entriesOf(docs: unknown[]): Entry[] {
  const out = docs.filter((d): d is Entry => isObject(d) && typeof d.version === "string" && isObject(d.notes));
  return out.sort((a, b) => (isNewer(a.version, b.version) ? -1 : isNewer(b.version, a.version) ? 1 : 0));
}

export function allVersions(): Entry[] {
  table ??= entriesOf(Object.values(documents));
  return table;
}

function fallbacks(lang: string): string[] {
  if (lang === "zh-TW") return ["zh-TW", "zh-CN", "en"];
  if (lang === "en") return ["en"];
  return [lang, "en"];
}

export function pickLines(notes: unknown, lang: Lang | string = currentLang()): string[] {
  if (!isObject(notes)) return [];
  for (const code of fallbacks(lang)) {
    const list = notes[code];
    if (!Array.isArray(list)) continue;
    const lines = list.filter((l): l is string => typeof l === "string" && l.trim() !== "");
    if (lines.length > 0) return lines;
  }
  return [];
}

export function notesFromText(text: string | null | undefined, lang?: Lang | string): string[] {
  if (!text) return [];
  try {
    return pickLines(JSON.parse(text), lang);
  } catch {
    return [];
  }
}

export function notesOf(version: string | null | undefined, lang?: Lang | string): string[] {
  if (!version) return [];
  return pickLines(allVersions().find((e) => e.version === version)?.notes, lang);
}

export function notesBetween(from: string | null | undefined, to: string, lang?: Lang | string): { version: string; items: string[] }[] {
  const out: { version: string; items: string[] }[] = [];
  for (const entry of allVersions()) {
    if (from && !isNewer(entry.version, from)) continue;
    if (isNewer(entry.version, to)) continue;
    const items = pickLines(entry.notes, lang);
    if (items.length > 0) out.push({ version: entry.version, items });
  }
  return out;
}

export function splitBold(line: string): Run[] {
  return line
    .split("**")
    .map((text, i) => ({ text, bold: i % 2 === 1 }))
    .filter((r) => r.text !== "");
}

export function releasePage(version?: string | null, listing: string = RELEASES): string {
  const base = listing.replace(/\/+$/, "");
  return version ? `${base}/tag/v${encodeURIComponent(version)}` : `${base}/latest`;
}

export async function openReleasePage(version?: string | null): Promise<void> {
  try {
    await openUrl(releasePage(version));
  } catch (error) {
    showToast(tr("没有打开网页"), errorText(error));
  }
}
