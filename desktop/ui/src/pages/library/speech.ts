// Local speech recognition: the model table, sizes, whether it can run, and its installation.
import { commands, errorText, type Track } from "../../bridge";
import { currentLang, tr } from "../../i18n";
import { formatDecimal } from "../../i18n/format";
import { getStore, patchStore, refreshDeps, type Task, type UiState } from "../../store";
import { showToast } from "../../toast";

export type { Track };

export type SpeechModel = { value: string; label: () => string; full: number; model: number };

export const SPEECH_MODELS: SpeechModel[] = [
  { value: "base", label: () => tr("快一些"), full: 200, model: 145 },
  { value: "small", label: () => tr("均衡"), full: 550, model: 480 },
  { value: "medium", label: () => tr("更准"), full: 1600, model: 1500 },
  { value: "large-v3", label: () => tr("最准"), full: 3200, model: 3100 },
];

export function speechModel(name: string | undefined): SpeechModel {
  return SPEECH_MODELS.find((m) => m.value === name) ?? SPEECH_MODELS[1];
}

export function sizeText(mb: number): string {
  const size = mb < 1000 ? `${mb} MB` : `${formatDecimal(mb / 1000, 1)} GB`;
  return tr("约{size}", { size });
}

export type Readiness = { state: "installing" | "checking" | "ready" | "need_model" | "need_install"; model: string; task?: Task };

type Tool = { key?: string; ok?: boolean; models?: string[] };

export function speechReadiness(s: Pick<UiState, "setupBusy" | "tasks" | "deps" | "settings">): Readiness {
  const model = String(s.settings?.whisperModel ?? "") || "small";
  const setup = Object.values(s.tasks)
    .filter((t) => t.kind === "setup")
    .sort((a, b) => Number(b.id) - Number(a.id))[0];
  if (s.setupBusy || setup?.st === "run") return { state: "installing", model, task: setup };
  if (!s.deps) return { state: "checking", model };
  const whisper = (s.deps as Tool[]).find((d) => d?.key === "whisper");
  if (whisper?.ok) return { state: whisper.models?.includes(model) ? "ready" : "need_model", model };
  return { state: "need_install", model };
}

export async function installSpeech(): Promise<void> {
  if (getStore().setupBusy) return;
  patchStore({ setupBusy: true }, true);
  const model = String(getStore().settings?.whisperModel ?? "") || "small";
  try {
    await commands.installWhisper(model);
    showToast(tr("语音转文字可以用了"), tr("没有字幕的视频也能生成字幕"));
  } catch (error) {
    showToast(tr("没有装好语音识别"), errorText(error));
  }
  patchStore({ setupBusy: false }, true);
  refreshDeps();
}

export function defaultTrack(tracks: Track[]): Track | undefined {
  const own = tracks.filter((t) => !t.auto);
  return own.find((t) => t.code.toLowerCase().startsWith("zh")) ?? own[0] ?? tracks[0];
}

const AUTO_MARK = "（自动生成）";

export function trackName(t: Track): string {
  return t.auto && !t.name.endsWith(AUTO_MARK) ? tr("{name}（自动生成）", { name: t.name }) : t.name;
}

// Whether a language code already is the interface language ("" for detection never is).
export function isInterfaceLanguage(code: string, lang: string = currentLang()): boolean {
  if (!code) return false;
  const c = code.toLowerCase();
  if (lang === "zh-CN") return c.startsWith("zh");
  if (lang === "zh-TW") return c === "zh-tw" || c.startsWith("zh-hant");
  return c.split(/[-_]/)[0] === lang.toLowerCase();
}

export function translationAllowed(code: string, settings: Record<string, unknown> | undefined, lang?: string): boolean {
  const model = String(settings?.llmBaseUrl ?? "").trim() !== "" && String(settings?.llmModel ?? "").trim() !== "";
  return model && !isInterfaceLanguage(code, lang);
}
