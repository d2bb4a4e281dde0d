// The numbers of the trim tool: the first range offered, the handles' limits and the length text.
import { tr } from "../../i18n";

const tenth = (x: number) => Math.round(x * 10) / 10;
export const MIN_GAP = 0.1;

export function initialRange(d: number): { start: number; end: number } {
  const start = tenth(0.2 * d);
  return { start, end: tenth(Math.min(d, start + Math.max(5, 0.1 * d))) };
}

export function clampStart(v: number, end: number): number {
  return tenth(Math.max(0, Math.min(v, end - MIN_GAP)));
}

export function clampEnd(v: number, start: number, d: number): number {
  return tenth(Math.min(d, Math.max(v, start + MIN_GAP)));
}

export function stamp(s: number): string {
  const t = Math.max(0, tenth(s));
  const m = Math.floor(t / 60);
  const rest = t - m * 60;
  return `${String(m).padStart(2, "0")}:${rest.toFixed(1).padStart(4, "0")}`;
}

export function lengthText(len: number): string {
  const t = tenth(len);
  if (t >= 60) {
    const m = Math.floor(t / 60);
    return tr("{m}分{s}秒", { m, s: Math.round(t - m * 60) });
  }
  return tr("{n}秒§时长的简写（剩余 26 秒）", { n: Number.isInteger(t) ? t : t.toFixed(1) });
}
