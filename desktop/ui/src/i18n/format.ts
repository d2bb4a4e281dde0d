// The language-aware formatters the pages share. Simplified Chinese uses fixed patterns; every
// other language the platform's date formatting with a 24-hour clock.
import { currentLang, tr } from "./index";

const pad = (n: number) => String(n).padStart(2, "0");
const DAY_MS = 86_400_000;

function midnight(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

export function joinList(items: string[]): string {
  return items.join(tr("、§列表里的分隔"));
}

export function formatDecimal(value: number, digits: number): string {
  const text = value.toFixed(digits);
  return ["de", "es", "fr"].includes(currentLang()) ? text.replace(".", ",") : text;
}

export function clockDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(rest)}` : `${m}:${pad(rest)}`;
}

export function wordDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s >= 3600) return tr("{h}小时{m}分", { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
  if (s >= 60) return tr("{m}分{s}秒", { m: Math.floor(s / 60), s: s % 60 });
  return tr("{n}秒§时长的简写（剩余 26 秒）", { n: s });
}

export function timeOfDay(date: Date): string {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function dateFormat(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(currentLang(), { hourCycle: "h23", ...options });
}

export function formatDay(ms: number | null | undefined, now: Date = new Date()): string {
  if (ms === null || ms === undefined) return "";
  const start = midnight(now);
  if (ms >= start) return tr("今天§只到天，常嵌在句子中间（今天登录），开头不大写");
  if (ms >= start - DAY_MS) return tr("昨天§只到天，常嵌在句子中间（昨天登录），开头不大写");
  const d = new Date(ms);
  const otherYear = d.getFullYear() !== now.getFullYear();
  if (currentLang() === "zh-CN")
    return `${otherYear ? `${d.getFullYear()} 年 ` : ""}${d.getMonth() + 1} 月 ${d.getDate()} 日`;
  return dateFormat({ month: "short", day: "numeric", ...(otherYear ? { year: "numeric" } : {}) }).format(d);
}

export function relativeTime(ms: number | null | undefined, fallback = "", now: Date = new Date()): string {
  if (ms === null || ms === undefined) return fallback;
  const ago = now.getTime() - ms;
  if (ago < 60_000) return tr("刚刚§相对时间，常嵌在句子中间，开头不大写");
  if (ago < 3_600_000) return tr("{n}分钟前§相对时间，常嵌在句子中间，开头不大写", { n: Math.floor(ago / 60_000) });
  const d = new Date(ms);
  const start = midnight(now);
  if (ms >= start) return tr("今天{time}§相对时间，常嵌在句子中间，开头不大写", { time: timeOfDay(d) });
  if (ms >= start - DAY_MS) return tr("昨天{time}§相对时间，常嵌在句子中间，开头不大写", { time: timeOfDay(d) });
  if (currentLang() === "zh-CN") return `${d.getMonth() + 1}月${d.getDate()}日 ${timeOfDay(d)}`;
  return dateFormat({ month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(d);
}

export function timeRemaining(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "";
  if (seconds <= 5) return tr("马上就好");
  if (seconds < 60) return tr("还要约{n}秒", { n: Math.max(10, Math.ceil(seconds / 10) * 10) });
  if (seconds < 3600) return tr("还要约{n}分钟", { n: Math.ceil(seconds / 60) });
  return tr("还要 1 小时以上");
}

export function timeWaited(startMs: number, now: number = Date.now()): string {
  const secs = Math.max(0, (now - startMs) / 1000);
  if (secs < 60) return tr("{s}s§已经等了多久：秒数，带一位小数（2.4s）", { s: secs.toFixed(1) });
  const whole = Math.floor(secs);
  return tr("{m}m {s}s§已经等了多久：分和秒（1m 05s）", { m: Math.floor(whole / 60), s: pad(whole % 60) });
}

// A leading home folder shown as "~".
export function homePath(path: string): string {
  return path
    .replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~")
    .replace(/^[A-Za-z]:[\\/]Users[\\/][^\\/]+(?=[\\/]|$)/, "~");
}

export function hostOf(link: string): string {
  const text = link.trim();
  try {
    const url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`);
    if (!url.hostname) throw new Error("no host");
    return url.hostname.replace(/^www\./i, "");
  } catch {
    return text.split("/")[0];
  }
}

export function displayLink(link: string): string {
  return link.replace(/^https?:\/\/(?:www\.)?/i, "");
}
