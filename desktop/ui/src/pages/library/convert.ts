// The convert tool's targets: which formats an item may become, what each is called, where the
// result is written and which one is offered first.
import { tr } from "../../i18n";
import { clockDuration, homePath, joinList } from "../../i18n/format";
import { readPref } from "../../shell/prefs";
import type { Asset } from "./query";

export type Target = { value: string; label: string; desc: string };

export function convertTargets(kind: string): Target[] {
  if (kind === "audio")
    return [
      { value: "MP3", label: "MP3", desc: tr("哪里都能播") },
      { value: "AAC", label: "AAC", desc: tr("体积小，苹果设备常用") },
      { value: "FLAC", label: "FLAC", desc: tr("无损，文件大") },
      { value: "WAV", label: "WAV", desc: tr("无损，剪辑软件常用") },
    ];
  if (kind === "image")
    return [
      { value: "PNG", label: "PNG", desc: tr("无损") },
      { value: "JPG", label: "JPG", desc: tr("哪里都能看") },
      { value: "WebP", label: "WebP", desc: tr("网页用，文件小") },
      { value: "AVIF", label: "AVIF", desc: tr("更小，比较新的格式") },
    ];
  return [
    { value: "MP4", label: tr("MP4（H.264）"), desc: tr("哪里都能播") },
    { value: "MOV", label: "MOV", desc: tr("苹果设备和剪辑软件") },
    { value: "ProRes 422", label: "ProRes 422", desc: tr("给剪辑软件用，文件大") },
    { value: "WebM", label: "WebM", desc: tr("网页用，文件小") },
    { value: "MP3", label: tr("只要声音 · {fmt}", { fmt: "MP3" }), desc: tr("把声音单独存出来") },
    { value: "AAC", label: tr("只要声音 · {fmt}", { fmt: "AAC" }), desc: tr("体积小") },
    { value: "FLAC", label: tr("只要声音 · {fmt}", { fmt: "FLAC" }), desc: tr("无损") },
  ];
}

const EXT: Record<string, string> = { "prores 422": "mov", mov: "mov", mp4: "mp4", webm: "webm", mp3: "mp3", aac: "m4a", flac: "flac", wav: "wav", png: "png", webp: "webp", avif: "avif", jpg: "jpg" };

export function extensionOf(target: string): string {
  const low = target.toLowerCase();
  return EXT[low] ?? low;
}

const canon = (f: string) => {
  const low = f.toLowerCase();
  return low === "jpeg" ? "jpg" : low === "m4a" ? "aac" : low;
};

export function sameFormat(format: string | undefined, target: string): boolean {
  if (!format) return false;
  const f = canon(format);
  return f === canon(target) || f === canon(extensionOf(target));
}

export const AUDIO_TARGETS = new Set(["MP3", "AAC", "FLAC", "WAV"]);

export function defaultTarget(item: Asset, stored: string | undefined = readPref<string | undefined>(`lfmt:${item.type}`, undefined)): string {
  const offered = convertTargets(item.type);
  if (stored && offered.some((t) => t.value === stored) && !sameFormat(item.fmt, stored)) return stored;
  const preferred = item.type === "video" ? "ProRes 422" : item.type === "audio" ? "AAC" : "WebP";
  if (!sameFormat(item.fmt, preferred)) return preferred;
  return (offered.find((t) => !sameFormat(item.fmt, t.value)) ?? offered[0]).value;
}

// Where the result goes: the same folder and name, the target's extension, and a marker when the
// name would otherwise be the item's own.
export function outputPath(path: string, target: string): string {
  const ext = extensionOf(target);
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  const stem = dot > slash ? path.slice(0, dot) : path;
  const own = dot > slash ? path.slice(dot + 1).toLowerCase() : "";
  const out = own === ext ? `${stem} ${tr("(转换)§转换后另存的文件名后缀，例如「旅行 (转换).mp4」")}.${ext}` : `${stem}.${ext}`;
  return homePath(out);
}

export function idleCaption(item: Asset, target: string): string {
  const shown = target === "AAC" ? "M4A" : target;
  if (sameFormat(item.fmt, target)) return tr("已经是{fmt}，会另存一份", { fmt: shown });
  if (item.type === "video" && AUDIO_TARGETS.has(target)) return tr("只把声音存成{fmt}", { fmt: shown });
  return `${(item.fmt ?? "").toUpperCase()} → ${shown}`;
}

// The batch "to MP4" action: which picked items convert, and the note on those that do not.
export function batchPlan(picked: Asset[]): { eligible: Asset[]; note: string } {
  const videos = picked.filter((a) => a.type === "video" && a.exists !== false);
  const eligible = videos.filter((a) => !sameFormat(a.fmt, "MP4"));
  const skipped = picked.length - videos.length;
  const already = videos.length - eligible.length;
  const parts: string[] = [];
  if (skipped > 0) parts.push(tr("{n}项不是视频，跳过了", { n: skipped }));
  if (already > 0) parts.push(tr("{n}个已经是 MP4", { n: already }));
  return { eligible, note: parts.join(tr("，§两句说明之间的分隔")) };
}

export function batchSummary(ok: number, bad: number, stopped: number, failed: string[]): [string, string] {
  const list = joinList(failed.slice(0, 3));
  if (bad > 0)
    return [stopped > 0 ? tr("转好了{ok}个，{bad}个没有完成，取消了{stopped}个", { ok, bad, stopped }) : tr("转好了{ok}个，{bad}个没有完成", { ok, bad }), list];
  if (ok > 0) return [stopped > 0 ? tr("转好了{ok}个，取消了{stopped}个", { ok, stopped }) : tr("都转成 MP4 了"), tr("{n}个视频 · 已放进素材库", { n: ok })];
  return [tr("这批转换都取消了"), tr("{n}个视频", { n: stopped })];
}

export function joinLength(items: Asset[]): string {
  return clockDuration(items.reduce((sum, a) => sum + (Number(a.durS) || 0), 0));
}

export function joinNote(items: Asset[]): string {
  const same = items.every((a) => a.res === items[0]?.res);
  return same ? tr("画面大小一样，会直接接起来，很快；原来的几段都不变。") : tr("画面大小不一样，会以第一段为准统一以后重新编码，要多等一会儿。");
}
