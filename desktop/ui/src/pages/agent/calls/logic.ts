// How one AI call reads: its argument summary, failure message and hint, result text, duration,
// start time and the sign-in it can offer.
import { currentLang, markText, tr, trRuntime } from "../../../i18n";
import { formatDecimal, joinList, wordDuration } from "../../../i18n/format";
import { siteName } from "../../../kit/sites";
import type { Call } from "../../../store";
import { isPath, normTool, shortPath, type AgentInfo } from "../logic";

export type CallRecord = Call & { who?: string; tool?: string; args?: unknown; st?: string; res?: unknown; ms?: number };
type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function argSummary(args: unknown, info: AgentInfo | undefined): string {
  if (!isObject(args)) return "";
  const parts: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    if (key === "wait" || value === true || value === false || value === null || value === undefined || value === "") continue;
    if (typeof value === "object" && !Array.isArray(value)) continue;
    if (key === "asset_id") parts.push(tr("素材 #{id}", { id: String(value) }));
    else if (Array.isArray(value)) parts.push(value.map((v) => (isPath(v, info) ? shortPath(v as string, info) : String(v))).join(" "));
    else if (isPath(value, info)) parts.push(shortPath(value as string, info));
    else parts.push(String(value));
  }
  return parts.join(" · ");
}

export function errorOf(call: CallRecord): Obj {
  return call.st === "err" && isObject(call.res) ? call.res : {};
}

export function failureMessage(call: CallRecord): string {
  const error = errorOf(call);
  if (typeof error.message === "string" && error.message !== "") return error.message;
  return error.error === "ACCESS_OFF" ? tr("当时 Klipso 关掉了 AI 助手访问") : tr("没有完成");
}

const ERROR_HINTS: Record<string, string> = {
  ADVANCED_MODE_OFF: markText("这些参数要打开下面的「高级模式」才能用"),
  TOOL_OFF: markText("这个功能在「AI 可以用的功能」里关掉了"),
  ACCESS_OFF: markText("打开上面的「允许 AI 助手使用 Klipso」，再让 AI 试一次"),
  OUTPUT_NOT_WRITABLE: markText("连上移动硬盘或者换个位置之后，可以让 AI 再试一次"),
  OUTPUT_EXISTS: markText("同名文件已经在了，普通模式下不会覆盖"),
};
const NET_HINT = markText("检查一下网络或代理，再让 AI 试一次");
const CODE_HINTS: Record<string, string> = {
  need_login: markText("在 Klipso 里登录这个网站以后，让 AI 再试一次"),
  need_verify: markText("在 Klipso 打开的网页里点一下验证，再让 AI 试一次"),
  drm: markText("受版权保护的视频，所有下载工具都下不了"),
  unsupported: markText("可以在浏览器里打开这个网页，用 Klipso 插件找到视频再下载"),
  rate_limited: markText("过几分钟再让 AI 试"),
  network: NET_HINT,
  blocked: NET_HINT,
  geo: NET_HINT,
};

export function failureHint(call: CallRecord): string | undefined {
  const error = errorOf(call);
  const byError = ERROR_HINTS[String(error.error ?? "")];
  if (byError) return trRuntime(byError);
  const byCode = CODE_HINTS[String(error.code ?? "")];
  return byCode ? trRuntime(byCode) : undefined;
}

export type LoginAction = { kind: "login" | "verify"; url: string; site: string };

export function loginAction(call: CallRecord): LoginAction | undefined {
  const error = errorOf(call);
  let kind: "login" | "verify" | undefined;
  if (error.code === "need_login" || error.action === "login") kind = "login";
  else if (error.code === "need_verify" || error.action === "verify") kind = "verify";
  if (!kind) return undefined;
  const url = isObject(call.args) ? call.args.url : undefined;
  if (typeof url !== "string" || !/^https?:/i.test(url)) return undefined;
  const site = siteName(undefined, url);
  if (kind === "verify" && site === "YouTube") kind = "login";
  return { kind, url, site };
}

export function duration(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "";
  if (ms < 1000) return `${Math.max(0, Math.floor(ms))} ms`;
  if (ms < 60_000) {
    const s = ms / 1000;
    return `${s < 10 ? formatDecimal(s, 1) : formatDecimal(s, 0)} s`;
  }
  return wordDuration(ms / 1000);
}

const pad = (n: number) => String(n).padStart(2, "0");

export function startTime(at: unknown, now: Date = new Date()): string {
  if (typeof at !== "number") return "";
  const d = new Date(at);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (sameDay) return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  if (currentLang() === "zh-CN") return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return new Intl.DateTimeFormat(currentLang(), { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(d);
}

const TRANSCRIPT_SOURCES: Record<string, string> = {
  platform: markText("网站字幕§文字稿的来源"),
  "faster-whisper": markText("本地识别§文字稿的来源"),
};

function titleOf(item: unknown): string {
  if (typeof item === "string") return item;
  if (isObject(item) && typeof item.title === "string") return item.title;
  return "";
}

export function resultText(call: CallRecord, info: AgentInfo | undefined): string {
  if (call.st === "run") return tr("还在进行中…");
  const res = call.res;
  if (!isObject(res)) return tr("已完成");
  if (typeof res.bundle_dir === "string" && res.bundle_dir) {
    const n = Array.isArray(res.frames) ? res.frames.length : 0;
    const source = res.transcript_source;
    const second =
      typeof source === "string" && source
        ? tr("{n} 张关键帧 · 文字稿来自{source}", { n, source: TRANSCRIPT_SOURCES[source] ? trRuntime(TRANSCRIPT_SOURCES[source]) : source })
        : tr("{n} 张关键帧 · 没有文字稿", { n });
    return `${tr("已整理到 {path}", { path: shortPath(res.bundle_dir, info) })}\n${second}`;
  }
  if (res.job_id !== undefined && res.job_id !== null) {
    return typeof res.title === "string" && res.title ? tr("已加入下载队列：{title}", { title: res.title }) : tr("已加入下载队列");
  }
  const path = typeof res.path === "string" && res.path ? res.path : typeof res.output === "string" && res.output ? res.output : undefined;
  if (path) {
    const lines = [tr("已保存到 {path}", { path: shortPath(path, info) })];
    if (typeof res.burned_path === "string" && res.burned_path) lines.push(tr("烧录字幕的视频：{path}", { path: shortPath(res.burned_path, info) }));
    if (Array.isArray(res.outputs) && res.outputs.length > 1) lines.push(tr("一共生成 {n} 个文件", { n: res.outputs.length }));
    return lines.join("\n");
  }
  if (typeof res.count === "number") {
    const items = (Array.isArray(res.items) ? res.items : []).map(titleOf).filter((t) => t !== "");
    return items.length > 0 ? tr("找到 {n} 个：{items}", { n: res.count, items: joinList(items) }) : tr("找到 {n} 个", { n: res.count });
  }
  if (Array.isArray(res.presets)) {
    if (res.presets.length === 0) return tr("没有允许 AI 使用的预设");
    return tr("有 {n} 个预设：{names}", { n: res.presets.length, names: joinList(res.presets.map((p) => titleOf(p) || (isObject(p) ? String(p.name ?? "") : String(p)))) });
  }
  if (Array.isArray(res.tags)) return tr("现在的标签：{tags}", { tags: joinList(res.tags.map(String)) });
  return tr("已完成");
}

export function resultTarget(call: CallRecord): { asset?: number; file?: string } {
  if (call.st !== "ok" || !isObject(call.res)) return {};
  const res = call.res;
  const asset = typeof res.asset_id === "number" ? res.asset_id : typeof res.burned_asset_id === "number" ? res.burned_asset_id : undefined;
  const file = [res.bundle_dir, res.path, res.output].find((v): v is string => typeof v === "string" && v !== "");
  return { asset, file };
}

export function copiedError(call: CallRecord): string {
  const error = errorOf(call);
  const raw = typeof error.raw === "string" ? error.raw.trim() : "";
  return [failureMessage(call), raw, JSON.stringify(isObject(call.args) || Array.isArray(call.args) ? call.args : {})].filter((p) => p !== "").join("\n");
}

export function iconKey(tool: string | undefined): string {
  const name = normTool(tool ?? "");
  if (name === "get_cues") return "subtitle";
  if (name === "library_query" || name === "search_cues") return "search";
  if (["download", "convert", "subtitle", "trim", "concat"].includes(name)) return name;
  if (name === "library_add_tag") return "tag";
  if (name === "preset_list") return "list";
  if (name === "share_video") return "share";
  return "preset";
}
