// What a job record means to the person looking at it: its view on the card, the texts and rules
// derived from it, the advice for a failure, the steps of the detail panel and the segment grid.
// Everything is computed from the record, the settings and the sign-in mark; nothing is kept.
import { currentLang, tr, trRuntime } from "../i18n";
import { formatDecimal, homePath, hostOf, timeRemaining, wordDuration } from "../i18n/format";
import { siteName } from "../kit/sites";
import { saveFolderCaption } from "../shell/platform";
import type { Job, Settings } from "../store";

export type Failure = { code?: string; message?: string; raw?: string; action?: string; startsAt?: number; site?: string; reason?: string };
export type Rec = { since?: number; until?: number; secs?: number; stopping?: boolean; interrupted?: boolean; max?: number; full?: boolean };
export type Gallery = { n?: number; done?: number; live?: number; failed?: number };
export type Variant = { p: string; mb?: number };
export type JobView = "done" | "wait_login" | "login" | "verify" | "fail" | "choose" | "pause" | "starting" | "queue" | "probe" | "pick" | "merge" | "rec" | "dl";

const fail = (job: Job) => (job.fail ?? undefined) as Failure | undefined;
const rec = (job: Job) => (job.rec ?? undefined) as Rec | undefined;
const gallery = (job: Job) => (job.gallery ?? undefined) as Gallery | undefined;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// ── Derived tests ──

export function isUntitled(job: Job): boolean {
  const title = str(job.title);
  return !!job.untitled || !title || title === str(job.src) || title === str(job.url) || title.endsWith("正在读取标题…");
}

export const isHls = (job: Job) => job.eng === "M3U8";

export function isRecording(job: Job): boolean {
  return job.state === "run" && !!rec(job) && ["dl", "merge", "post"].includes(job.phase);
}

export function isActivelyRecording(job: Job): boolean {
  const r = rec(job);
  return job.state === "run" && job.phase === "dl" && !!r && !r.until && !r.stopping;
}

const IMAGE_EXT = /\.(?:png|jpe?g|webp|avif|gif|heic|heif|bmp|tiff?|svg|ico)$/i;

export function subtitleOffer(job: Job): boolean {
  return job.assetId !== undefined && job.assetId !== null && !rec(job) && !gallery(job) && !IMAGE_EXT.test(str(job.path));
}

export function progressFraction(job: Job): number {
  const g = gallery(job);
  if (g) return num(g.n) > 0 ? num(g.done) / num(g.n) : 0;
  const size = num(job.size);
  return size > 0 ? Math.min(1, num(job.got) / size) : 0;
}

export function remainingText(job: Job): string {
  const speed = num(job.speed);
  const size = num(job.size);
  if (!speed || !size) return "";
  return timeRemaining(Math.max(0, size - num(job.got)) / speed);
}

export function segmentCounts(job: Job): { all: number; done: number; retrying: number; failed: number } {
  const segs = Array.isArray(job.segs) ? (job.segs as number[]) : [];
  let done = 0;
  let retrying = 0;
  let failed = 0;
  for (const s of segs) {
    if (s === 2) done++;
    else if (s === 3) retrying++;
    else if (s === 4) failed++;
  }
  return { all: segs.length, done, retrying, failed };
}

export function variantLabel(job: Job): string {
  const vars = Array.isArray(job.vars) ? (job.vars as Variant[]) : [];
  return vars[num(job.vIdx)]?.p ?? vars[0]?.p ?? "";
}

// ── The view ──

export function jobView(job: Job, mark?: string): JobView {
  switch (job.state) {
    case "done":
      return "done";
    case "failed": {
      const action = fail(job)?.action;
      if (action === "login" || action === "verify") return mark ? "wait_login" : action;
      return "fail";
    }
    case "pause":
      return job.choose ? "choose" : "pause";
    case "queue":
      return job.boost ? "starting" : "queue";
  }
  if (job.phase === "probe" || job.phase === "pick") return job.phase;
  if (job.phase === "merge" || job.phase === "post") return "merge";
  if (isActivelyRecording(job)) return "rec";
  return "dl";
}

// ── Texts ──

export function formatMB(mb: unknown): string {
  const v = typeof mb === "number" ? mb : Number.NaN;
  if (!Number.isFinite(v) || v <= 0) return "0 MB";
  if (v >= 1000) return `${formatDecimal(v / 1000, 2)} GB`;
  if (v < 10) return `${formatDecimal(v, 1)} MB`;
  return `${Math.round(v)} MB`;
}

export function speedText(speed: unknown): string {
  return `${formatDecimal(num(speed), 1)} MB/s`;
}

export function recordingLimit(job: Job): string {
  const m = num(rec(job)?.max);
  if (m <= 0) return "";
  if (m % 60 !== 0 || (m >= 3600 && m % 3600 !== 0)) return tr("录满{time}自动停止", { time: wordDuration(m) });
  if (m % 3600 === 0) return tr("录满{n}小时自动停止", { n: m / 3600 });
  return tr("录满{n}分钟自动停止", { n: m / 60 });
}

function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : path;
}

export type Folders = { movies?: string; music?: string; pictures?: string };

// Where the job's file is or will be: its own path once it has one, else the chosen folder, else
// the desktop's folder for its kind (known once asked; the usual place stands in until then).
export function savePlace(job: Job, settings?: Settings, folders?: Folders): string {
  const path = str(job.path);
  if (path) return homePath(gallery(job) ? path : folderOf(path));
  const dir = str(settings?.saveDir);
  if (dir) return homePath(dir);
  const own = str(gallery(job) ? folders?.pictures : job.audio ? folders?.music : folders?.movies);
  if (own) return homePath(own);
  if (gallery(job)) return tr("图片 › Klipso");
  if (job.audio) return tr("音乐 › Klipso");
  return saveFolderCaption();
}

export function formatPair(job: Job): { from?: string; to: string } {
  if (isHls(job)) return { from: "M3U8", to: "MP4" };
  const head = str(job.fmt).split(" · ")[0];
  if (head.includes("→")) {
    const [left, right] = head.split("→").map((s) => s.trim());
    return { from: /分片|M3U8/i.test(left) ? "M3U8" : left, to: right || "MP4" };
  }
  return { to: head.replace(/ 文件$/, "") || "MP4" };
}

export function siteOf(job: Job): string {
  return trRuntime(siteName(str(job.plat), str(job.url), fail(job)?.site));
}

// ── Copy texts ──

export function failureTitle(job: Job): string {
  return fail(job)?.message || str(job.err) || tr("下载失败");
}

export function errorCopyText(job: Job): string {
  return [failureTitle(job), fail(job)?.raw, str(job.url)].filter((s) => !!s).join("\n");
}

const pad = (n: number) => String(n).padStart(2, "0");

export function logTime(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export type LogLine = [number, string, string?];

export function logLines(job: Job): LogLine[] {
  return Array.isArray(job.log) ? (job.log as LogLine[]) : [];
}

export function logCopyText(job: Job): string {
  const lines = logLines(job).map(([at, text]) => `${logTime(at)}  ${text}`);
  const raw = fail(job)?.raw;
  if (raw) lines.push(raw);
  return lines.join("\n");
}

// ── Failure advice ──

export type AdviceAction = "login" | "verify" | "retry" | "open" | "record" | "folder" | "settings" | "none";
export type Advice = { title: string; hint: string; action: AdviceAction; label: string };

export function liveStart(ms: number): string {
  const d = new Date(ms);
  if (currentLang() === "zh-CN") return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return new Intl.DateTimeFormat(currentLang(), { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(d);
}

export function advice(job: Job, now: number = Date.now()): Advice {
  const f = fail(job) ?? {};
  const title = failureTitle(job);
  const site = siteOf(job);
  const youtube = siteName(str(job.plat), str(job.url), f.site) === "YouTube";
  const retry = (hint: string): Advice => ({ title, hint, action: "retry", label: tr("重试") });
  switch (f.action) {
    case "login":
      return {
        title,
        hint: youtube ? tr("登录一次，以后遇到年龄限制、会员视频会自动带上") : tr("在 Klipso 里登录一次，以后下这个网站会自动带上"),
        action: "login",
        label: tr("登录{site}", { site }),
      };
    case "verify":
      return youtube
        ? { title, hint: tr("YouTube 要登录账号才能确认，登录好会自动接着下"), action: "verify", label: tr("登录{site}", { site: "YouTube" }) }
        : { title, hint: tr("在弹出的网页里完成验证，点「完成」以后接着下载"), action: "verify", label: tr("去验证") };
    case "none":
      return { title, hint: f.code === "drm" ? tr("受版权保护的视频，所有下载工具都下不了") : "", action: "none", label: "" };
    case "use_extension": {
      const imagePost = f.reason === "image_post" || title.includes("图片帖");
      return {
        title,
        hint: imagePost ? tr("打开网页以后，点工具栏上的 Klipso 图标，选要下的图片") : tr("打开网页以后先点播放，再点工具栏上的 Klipso 图标，选要下的视频"),
        action: "open",
        label: tr("在浏览器里打开"),
      };
    }
    case "wait_live":
      return retry(f.startsAt ? tr("直播在{time}开始，开始以后再下载", { time: liveStart(f.startsAt) }) : tr("直播开始以后再下载"));
    case "record_live": {
      const radio = f.reason === "radio" || title.includes("电台");
      return {
        title,
        hint: radio ? tr("可以从现在开始录。电台不会自己停，录够了点「停止并保存」") : tr("可以从现在开始录，录够了点「停止并保存」，直播结束时也会自己停"),
        action: "record",
        label: tr("从现在开始录"),
      };
    }
    case "auto_retry": {
      const at = num(job.retryAt);
      return retry(at ? tr("约{n}分钟后自动再试，也可以现在重试", { n: Math.max(1, Math.ceil((at - now) / 60_000)) }) : tr("过几分钟会自动再试，也可以现在重试"));
    }
    case "change_dir":
      return { title, hint: tr("换一个保存位置，或者清出一些空间"), action: "folder", label: tr("换保存位置") };
    case "repair":
      return { title, hint: tr("下载组件出了问题，到设置里检查一下"), action: "settings", label: tr("打开设置") };
    case "retry":
      return retry(f.code === "geo" ? tr("换个网络或者打开代理再试") : f.code === "network" ? tr("网络恢复以后重试，会从停下的地方继续") : "");
  }
  return retry(tr("可以复制错误信息，再试一次"));
}

// ── Steps of the detail panel ──

export type StepKind = "live" | "gallery" | "hls" | "ytdlp" | "other";

export function stepKind(job: Job): StepKind {
  if (job.live || rec(job)) return "live";
  if (gallery(job)) return "gallery";
  if (isHls(job)) return "hls";
  if (job.eng === "yt-dlp") return "ytdlp";
  return "other";
}

const PHASE_INDEX: Record<StepKind, Record<string, number>> = {
  live: { probe: 0, pick: 0, dl: 1, merge: 2, post: 2 },
  gallery: { probe: 0, pick: 0, dl: 1, merge: 2, post: 2 },
  hls: { probe: 0, pick: 1, dl: 2, merge: 3, post: 3 },
  ytdlp: { probe: 0, pick: 1, dl: 2, merge: 3, post: 3 },
  other: { probe: 0, pick: 0, dl: 1, merge: 2, post: 2 },
};

export type Step = { label: string; sub: string };

export function galleryCount(g: Gallery | undefined): string {
  if (!g) return "";
  return num(g.live) > 0 ? tr("{n}张，其中{live}张实况", { n: num(g.done), live: num(g.live) }) : tr("{n}张", { n: num(g.done) });
}

export function steps(job: Job, settings?: Settings, folders?: Folders): Step[] {
  const place = savePlace(job, settings, folders);
  const host = hostOf(str(job.src) || str(job.url));
  const save = { label: tr("放进素材库"), sub: place };
  switch (stepKind(job)) {
    case "live":
      return [{ label: tr("读取直播信息"), sub: isHls(job) ? host : siteOf(job) }, { label: tr("录制§步骤名"), sub: "" }, { label: tr("整理成能播放的文件"), sub: "" }, save];
    case "gallery": {
      const g = gallery(job);
      const whole = g ? (num(g.live) > 0 ? tr("{n}张，其中{live}张实况", { n: num(g.n), live: num(g.live) }) : tr("{n}张", { n: num(g.n) })) : "";
      return [{ label: tr("读取帖子"), sub: siteOf(job) }, { label: tr("下载原图"), sub: whole }, save];
    }
    case "hls":
      return [{ label: tr("读取视频信息"), sub: host }, { label: tr("选择清晰度"), sub: variantLabel(job) }, { label: tr("下载"), sub: "" }, { label: tr("生成视频文件"), sub: tr("存成一个 MP4") }, save];
    case "ytdlp":
      return [
        { label: tr("读取视频信息"), sub: siteOf(job) },
        { label: tr("选择画质"), sub: isUntitled(job) ? "" : str(job.fmt) },
        { label: job.audio ? tr("下载声音") : tr("下载视频"), sub: "" },
        { label: job.audio ? tr("转成{fmt}", { fmt: formatPair(job).to }) : tr("整理成视频文件"), sub: "" },
        save,
      ];
    default:
      return [{ label: tr("连接服务器"), sub: host }, { label: tr("下载"), sub: tr("暂停后可以继续") }, { label: tr("检查文件是否完整"), sub: "" }, save];
  }
}

export function stepIndex(job: Job): number {
  if (job.state === "done") return steps(job).length;
  return PHASE_INDEX[stepKind(job)][job.phase] ?? 0;
}

// ── The segment grid ──

export const MAX_CELLS = 480;

function mergedState(group: number[]): number {
  if (group.includes(4)) return 4;
  if (group.includes(3)) return 3;
  if (group.every((s) => s === 2)) return 2;
  if (group.some((s) => s === 1 || s === 2)) return 1;
  return 0;
}

export function segmentCells(segs: number[]): number[] {
  if (segs.length <= MAX_CELLS) return segs.slice();
  const size = Math.ceil(segs.length / MAX_CELLS);
  const out: number[] = [];
  for (let i = 0; i < segs.length; i += size) out.push(mergedState(segs.slice(i, i + size)));
  return out;
}
