// Link recognition for everything a person types, pastes or drops: which links a text holds, what
// each one is (a known site, a stream, a file, a page), where a site link asks to start, the
// clock entries of a time section, and the table of download formats that downloads and
// subscriptions share.
import { markText, tr, trRuntime } from "../i18n";
import { MAJOR_SITES } from "../kit/sites";
import { normalizeLink } from "./normalize";

export { normalizeLink } from "./normalize";

// ── Finding links ──

const WEB_START = /^https?:\/\//i;
const CJK_PUNCT = /[\u3000-\u303f\uff00-\uff65\u2018-\u201f\u2026]/;
const RUN = /https?:\/\/[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]+/gi;
const TRAILING = /[.,;:!?'"\])]+$/;

function count(text: string, c: string): number {
  let n = 0;
  for (const ch of text) if (ch === c) n++;
  return n;
}

export function findLinks(input: string): string[] {
  const text = input.trim();
  if (!/\s/.test(text) && WEB_START.test(text) && !CJK_PUNCT.test(text)) {
    const one = normalizeLink(text);
    return one ? [one] : [];
  }
  const out: string[] = [];
  for (const m of text.matchAll(RUN)) {
    const run = m[0];
    let link = run.replace(TRAILING, "");
    // "(see https://e.com/a_(b))." keeps the bracket that closes one opened inside the link.
    if (count(link, "(") > count(link, ")") && run.slice(link.length).startsWith(")")) link += ")";
    const got = normalizeLink(link);
    if (got && !out.includes(got)) out.push(got);
  }
  if (out.length === 0) {
    const one = normalizeLink(text);
    if (one) out.push(one);
  }
  return out;
}

// ── Describing a link ──

export type LinkKind = "page" | "hls" | "file";
export type LinkInfo = {
  url: string;
  host: string;
  kind: LinkKind;
  label: string;
  note: string;
  site?: string;
  channels?: boolean;
  unsupported?: boolean;
};

const CHANNELS_SITE = "channels.weixin.qq.com";
const MESSAGING_HOST = "weixin.qq.com";
const FILE_EXTS = ["mp4", "mov", "webm", "mkv", "mp3", "m4a", "flac", "wav", "png", "jpg", "jpeg", "webp", "avif", "gif"];

function under(host: string, entry: string): boolean {
  return host === entry || host.endsWith("." + entry);
}

export function knownSite(host: string): (typeof MAJOR_SITES)[number] | undefined {
  const h = host.toLowerCase().replace(/^www\./, "");
  return MAJOR_SITES.find((s) => s.hosts.some((e) => under(h, e)));
}

export function describeLink(text: string): LinkInfo | undefined {
  const url = normalizeLink(text);
  if (!url) return undefined;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return undefined;
  }
  const host = parsed.hostname.toLowerCase().replace(/^www\./, "");
  const path = parsed.pathname;
  if (under(host, CHANNELS_SITE) || (host === MESSAGING_HOST && path.startsWith("/sph/"))) {
    if (host === MESSAGING_HOST && path.length > 5)
      return { url, host, kind: "page", label: tr("微信视频号"), note: tr("用你登录的腾讯元宝解析，画质是预览档"), channels: true };
    return {
      url,
      host,
      kind: "page",
      label: tr("微信视频号"),
      note: tr("只认分享出来的链接，形如 {form}", { form: `${MESSAGING_HOST}/sph/…` }),
      unsupported: true,
    };
  }
  const site = knownSite(host);
  if (site) return { url, host, kind: "page", label: tr("{site} 视频", { site: trRuntime(site.name) }), note: tr("会自动选最清晰的版本"), site: site.id };
  const lower = path.toLowerCase();
  if (lower.endsWith(".m3u8")) return { url, host, kind: "hls", label: tr("在线视频（M3U8）"), note: tr("读到以后可以选清晰度，下完存成 MP4") };
  const ext = FILE_EXTS.find((e) => lower.endsWith("." + e));
  if (ext) return { url, host, kind: "file", label: tr("{fmt} 文件", { fmt: ext.toUpperCase() }), note: tr("直接下载，暂停后可以继续") };
  return { url, host, kind: "page", label: tr("网页"), note: tr("会找出网页里的视频") };
}

// Whether the composer may send this link at all.
export function usable(info: LinkInfo | undefined): info is LinkInfo {
  return !!info && !info.unsupported;
}

// ── Start time of a site link ──

const MAX_START = 86_400;

function secondsOf(value: string | null): number | undefined {
  if (!value) return undefined;
  const plain = /^(\d+(?:\.\d+)?)s?$/.exec(value);
  if (plain) return Number(plain[1]);
  const parts = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(value);
  if (parts && (parts[1] || parts[2] || parts[3])) return Number(parts[1] ?? 0) * 3600 + Number(parts[2] ?? 0) * 60 + Number(parts[3] ?? 0);
  return undefined;
}

export function linkStartTime(link: string): number | undefined {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return undefined;
  }
  const host = url.hostname.toLowerCase().replace(/^www\./, "");
  if (!knownSite(host) && !under(host, "vimeo.com")) return undefined;
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
  const value = url.searchParams.get("t") ?? url.searchParams.get("start") ?? fragment.get("t");
  const secs = secondsOf(value);
  if (secs === undefined || !(secs > 0) || secs >= MAX_START) return undefined;
  return Math.floor(secs);
}

// ── Clock entries ──

export function parseClock(input: string): number | undefined {
  const text = input.trim();
  if (!text) return undefined;
  const parts = text.split(/[:：]/).map((p) => p.trim());
  if (parts.length > 3) return undefined;
  let value = 0;
  for (let i = 0; i < parts.length; i++) {
    const last = i === parts.length - 1;
    if (!(last ? /^\d+(?:\.\d+)?$/ : /^\d+$/).test(parts[i])) return undefined;
    const n = Number(parts[i]);
    if (i > 0 && n >= 60) return undefined;
    value = value * 60 + n;
  }
  return value;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function formatClock(seconds: number): string {
  const hundredths = Math.round(seconds * 100);
  const whole = Math.floor(hundredths / 100);
  const rest = hundredths % 100;
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const base = h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
  return rest ? `${base}.${pad(rest).replace(/0+$/, "")}` : base;
}

export type Section = { start: number; end: number | null; precise: boolean };

export function rangeLabel(section: Pick<Section, "start" | "end">): string {
  const start = section.start < 0.5 ? "0:00" : formatClock(section.start);
  if (section.end === null || section.end === undefined) return tr("{start}–结尾", { start });
  return `${start}–${formatClock(section.end)}`;
}

// ── Download formats ──

export type FormatKey = "best" | "1080p" | "720p" | "mp3" | "webm" | "mkv" | "keep" | "aac" | "flac";
export type Format = { key: FormatKey; label: string; quality: string | null; format: string; audioOnly: boolean; main: boolean };

export const FORMATS: Format[] = [
  { key: "best", label: markText("MP4 · 最清晰"), quality: null, format: "MP4", audioOnly: false, main: true },
  { key: "1080p", label: markText("MP4 · 1080p"), quality: "1080p", format: "MP4", audioOnly: false, main: true },
  { key: "720p", label: markText("MP4 · 720p"), quality: "720p", format: "MP4", audioOnly: false, main: true },
  { key: "mp3", label: markText("只要声音 · MP3"), quality: null, format: "MP3", audioOnly: true, main: true },
  { key: "webm", label: markText("WebM · 最清晰"), quality: null, format: "WebM", audioOnly: false, main: false },
  { key: "mkv", label: markText("MKV · 最清晰"), quality: null, format: "MKV", audioOnly: false, main: false },
  { key: "keep", label: markText("保持原来的格式"), quality: null, format: "保持原格式", audioOnly: false, main: false },
  { key: "aac", label: markText("只要声音 · AAC"), quality: null, format: "AAC", audioOnly: true, main: false },
  { key: "flac", label: markText("只要声音 · FLAC"), quality: null, format: "FLAC", audioOnly: true, main: false },
];

export function formatOf(key: string | null | undefined): Format | undefined {
  return FORMATS.find((f) => f.key === key);
}

export function formatKey(stored: unknown): FormatKey {
  return formatOf(String(stored))?.key ?? "best";
}

export function formatLabel(key: string): string {
  const f = formatOf(key);
  return f ? trRuntime(f.label) : key;
}

// The request fields a format key stands for.
export function formatRequest(key: string): { quality: string | null; format: string; audio_only: boolean } {
  const f = formatOf(key) ?? FORMATS[0];
  return { quality: f.quality, format: f.format, audio_only: f.audioOnly };
}

// The trailing "@name" of a composer text, and the link text without it.
const PRESET_TOKEN = /(^|\s)@\S*$/;

export function presetToken(text: string): string | undefined {
  const m = PRESET_TOKEN.exec(text);
  return m ? m[0].trim() : undefined;
}

export function withoutPresetToken(text: string): string {
  return text.replace(PRESET_TOKEN, "").trim();
}
