// Preset steps as the page reads them: how a step is shown in each language, its icon and kind,
// which texts the core understands (asked in one batch and kept for the page's life), and the
// trial runs with the step results and the finishes that came before their task id.
import { commands, type Preset } from "../../../bridge";
import { currentLang, markText, tr, trRuntime } from "../../../i18n";

export type { Preset };

export type StepResult = { status?: string; output?: string; detail?: string; [key: string]: unknown };

export const SUGGESTIONS = [
  markText("下载最高画质"),
  markText("下载 1080p"),
  markText("只下载声音（MP3）"),
  markText("去除水印"),
  markText("转为 MP4"),
  markText("转为 ProRes 422"),
  markText("转为 WebM"),
  markText("下载网站字幕"),
  markText("语音转文字"),
  markText("只留前 30 秒"),
  markText("去掉声音"),
  markText("移动到指定文件夹"),
];
const FIXED: readonly string[] = [...SUGGESTIONS, markText("导出文字稿"), markText("保存到「文稿」文件夹"), markText("移动到 Final Cut 素材文件夹")];
const PLACES: readonly string[] = [markText("「文稿」文件夹"), markText("Final Cut 素材文件夹"), markText("指定文件夹")];
export const STARTING_STEPS = ["下载最高画质", "转为 MP4"];
export const FOLDER_STEP = "移动到指定文件夹";

export const isFolderStep = (text: string) => text.trim() === FOLDER_STEP;
export const isDownloadStep = (text: string) => /^(下载|只下载声音|仅下载音频)/.test(text.trim());
export const isPlaceStep = (text: string) => /^(移动到|保存到)/.test(text.trim());

export function stepText(text: string, lang: string = currentLang()): string {
  if (lang === "zh-CN") return text;
  const t = text.trim();
  if (FIXED.includes(t)) return trRuntime(t);
  let m = /^下载 (.+)$/.exec(t);
  if (m) return tr("下载 {quality}", { quality: m[1] });
  m = /^转[为成] (.+)$/.exec(t);
  if (m) return tr("转为 {format}", { format: m[1] });
  m = /^只留前\s*(\d+(?:\.\d+)?)\s*(秒|分钟|分)$/.exec(t);
  if (m) return m[2] === "秒" ? tr("只留前 {n} 秒", { n: Number(m[1]) }) : tr("只留前 {n} 分钟", { n: Number(m[1]) });
  m = /^(移动到|保存到)(.+)$/.exec(t);
  if (m) {
    const dir = PLACES.includes(m[2]) ? trRuntime(m[2]) : m[2];
    return m[1] === "移动到" ? tr("移动到{dir}", { dir }) : tr("保存到{dir}", { dir });
  }
  return text;
}

export type StepIcon = "download" | "watermark" | "trim" | "convert" | "subtitles" | "mute" | "folder" | "preset";

export function stepIcon(text: string): StepIcon {
  const has = (...words: string[]) => words.some((w) => text.includes(w));
  if (has("下载") && !has("字幕")) return "download";
  if (has("水印")) return "watermark";
  if (has("裁剪", "只留")) return "trim";
  if (has("转为", "转成", "导出")) return "convert";
  if (has("识别", "字幕", "文字")) return "subtitles";
  if (has("静音", "声音")) return "mute";
  if (has("移动", "保存")) return "folder";
  return "preset";
}

// ── What the core understands ──

const understood = new Map<string, boolean>(SUGGESTIONS.map((s) => [s, true]));
const inFlight = new Set<string>();
let version = 0;
const listeners = new Set<() => void>();

export function understands(text: string): boolean {
  return understood.get(text.trim()) ?? true;
}

export function understandingVersion(): number {
  return version;
}

export function subscribeUnderstanding(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export async function checkSteps(steps: string[]): Promise<void> {
  const texts = [...new Set(steps.map((s) => s.trim()).filter((s) => s !== ""))].filter((s) => !understood.has(s) && !inFlight.has(s));
  if (texts.length === 0) return;
  for (const t of texts) inFlight.add(t);
  try {
    const got = await commands.presetCheck({ name: "_", steps: texts, agent: false });
    texts.forEach((t, i) => understood.set(t, !!got?.[i]));
    version++;
    for (const fn of [...listeners]) fn();
  } catch {
    // nothing is cached: the next list that shows these texts asks again
  } finally {
    for (const t of texts) inFlight.delete(t);
  }
}

// ── A finished step's mark is drawn in, unless steps finish in a burst ──

export const DRAW_MS = 600;
const CALM_MS = 300;

export class DrawRule {
  private lastDone = -Infinity;
  // The steps that just became done, at `now`: which of them draw their mark.
  draw(newlyDone: number[], now: number): boolean {
    const calm = newlyDone.length === 1 && now - this.lastDone >= CALM_MS;
    if (newlyDone.length > 0) this.lastDone = now;
    return calm;
  }
}
