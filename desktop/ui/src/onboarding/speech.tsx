// The tour's speech-recognition row: the library's readiness and install, with the newest setup
// task's failure shown as an error until a retry.
import { useStore } from "../store";
import { installSpeech, sizeText, speechModel, speechReadiness } from "../pages/library/speech";
import { SpeechInstallBar } from "../settings/speech";
import { timeRemaining } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import type { ReactNode } from "react";

export type SpeechRow = { line: ReactNode; tone?: string; end?: ReactNode; bar?: ReactNode };

export function useSpeechRow(): SpeechRow {
  const setupBusy = useStore((s) => s.setupBusy);
  const tasks = useStore((s) => s.tasks);
  const deps = useStore((s) => s.deps);
  const settings = useStore((s) => s.settings);
  const r = speechReadiness({ setupBusy, tasks, deps, settings });
  const m = speechModel(r.model);
  const last = Object.values(tasks)
    .filter((t) => t.kind === "setup")
    .sort((a, b) => Number(b.id) - Number(a.id))[0];
  const failed = (r.state === "need_install" || r.state === "need_model") && last?.state === "err";
  const retry = (label: string) => (
    <Button size="sm" onClick={() => void installSpeech()}>
      {label}
    </Button>
  );
  if (failed) return { line: tr("没有装好：{error}", { error: last?.error ? String(last.error) : tr("安装没有完成") }), tone: "warn", end: retry(tr("重试")) };
  if (r.state === "checking") return { line: tr("正在检查…") };
  if (r.state === "ready") return { line: tr("可以用了 · 「{name}」模型，在这台电脑上识别", { name: m.label() }), tone: "ok" };
  if (r.state === "installing") {
    const pct = Number(r.task?.pct) || 0;
    const eta = r.task?.eta === undefined || r.task?.eta === null ? "" : timeRemaining(Number(r.task.eta));
    return { line: `${r.task?.note ? String(r.task.note) : tr("正在准备…")} · ${eta || `${Math.round(pct)}%`}`, bar: <SpeechInstallBar task={r.task} /> };
  }
  if (r.state === "need_model") return { line: tr("组件已经装好，还要下载「{name}」模型 · {size}", { name: m.label(), size: sizeText(m.model) }), end: retry(tr("下载")) };
  return { line: tr("「{name}」模型 · 要下载{size}，以后在设置里也能下", { name: m.label(), size: sizeText(m.full) }), end: retry(tr("下载")) };
}
