// The settings overlay's checks and lines that depend on values alone: the proxy address format,
// the model-service presets and their matching, the plain-http warning, the language choice's
// label and the detail line of a signed-in site.
import { formatDay } from "../i18n/format";
import { LANGS, tr, type Lang } from "../i18n";
import type { SiteRow } from "../bridge";

export type { SiteRow };

export const PROXY_EXAMPLE = "http://127.0.0.1:7890";
export const SOCKS_EXAMPLE = "socks5://127.0.0.1:1080";
const PROXY = /^(?:https?|socks5h?):\/\/[^\s/]+:\d+\/?$/i;

// Empty means "not set" and passes; the message otherwise.
export function proxyProblem(text: string): string | undefined {
  const t = text.trim();
  if (t === "" || PROXY.test(t)) return undefined;
  return tr("要写成 协议://地址:端口，比如 {example}", { example: PROXY_EXAMPLE });
}

export type ModelPreset = { id: string; name: string; base: string; model: string; placeholder: string; local: boolean };

export const MODEL_PRESETS: ModelPreset[] = [
  { id: "deepseek", name: "DeepSeek", base: "https://api.deepseek.com", model: "deepseek-flash", placeholder: "deepseek-flash", local: false },
  { id: "openai", name: "OpenAI", base: "https://api.openai.com/v1", model: "gpt-5-mini", placeholder: "gpt-5-mini", local: false },
  { id: "openrouter", name: "OpenRouter", base: "https://openrouter.ai/api/v1", model: "deepseek/deepseek-v4.1-flash", placeholder: "deepseek/deepseek-v4.1-flash", local: false },
  { id: "gemini", name: "Gemini", base: "https://generativelanguage.googleapis.com/v1beta/openai", model: "", placeholder: "gemini-…-flash", local: false },
  { id: "ollama", name: "Ollama", base: "http://127.0.0.1:11434/v1", model: "", placeholder: "qwen2.5:7b", local: true },
  { id: "lmstudio", name: "LM Studio", base: "http://127.0.0.1:1234/v1", model: "", placeholder: "google/gemma-4-e4b", local: true },
];

const trimSlashes = (s: string) => s.trim().replace(/\/+$/, "");

export function matchPreset(base: string | undefined): ModelPreset | undefined {
  if (!base) return undefined;
  const b = trimSlashes(base);
  return MODEL_PRESETS.find((p) => p.base === b);
}

// Plain http to anything but this computer sends the key and the content readable on the way.
// The host is compared without an IPv6 address's brackets, so [::1] counts as this computer.
export function plainHttpToOthers(base: string | undefined): boolean {
  if (!base) return false;
  let url: URL;
  try {
    url = new URL(base.trim());
  } catch {
    return false;
  }
  if (url.protocol !== "http:") return false;
  const host = url.hostname.replace(/^\[|\]$/g, "").toLowerCase();
  return !(host === "localhost" || host.endsWith(".localhost") || host.startsWith("127.") || host.startsWith("::1"));
}

export function langName(code: Lang | undefined): string {
  return LANGS.find(([c]) => c === code)?.[1] ?? "English";
}

export function systemChoiceLabel(system: Lang | undefined): string {
  return tr("跟随系统（{lang}）", { lang: langName(system) });
}

export function siteDetail(row: SiteRow, now: Date = new Date()): string {
  if (row.state === "in") {
    const parts = [row.at ? tr("{day}登录", { day: formatDay(row.at, now) }) : "", row.gain ?? ""].filter(Boolean);
    return parts.join(" · ");
  }
  if (row.state === "verified") return row.at ? tr("{day}验证过", { day: formatDay(row.at, now) }) : tr("验证过");
  return row.note || row.gain || "";
}
