// Trial runs of presets, kept while the page lives: one record per preset name, the latest
// result of each step per task, and finished task states that arrived before the task id did.
import { commands, errorText } from "../../../bridge";
import { tr } from "../../../i18n";
import { navigate } from "../../../shell/router";
import { onDesktopEvent, type Task } from "../../../store";
import { showToast } from "../../../toast";
import type { Preset, StepResult } from "./logic";

export type Trial = { task?: string; state: "run" | "ok" | "err"; asset?: string; stopping?: boolean; outputs?: number; assetId?: number; error?: string };

let trials: Record<string, Trial> = {};
let steps: Record<string, Record<number, StepResult>> = {};
const early = new Map<string, Task>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const fn of [...listeners]) fn();
}

export const trialsNow = () => trials;
export const stepsNow = () => steps;
export function subscribeTrials(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function put(name: string, trial: Trial | undefined): void {
  const next = { ...trials };
  if (trial) next[name] = trial;
  else delete next[name];
  trials = next;
  changed();
}

export function dropTrial(name: string): void {
  if (trials[name]) put(name, undefined);
}

export function renameTrial(from: string, to: string): void {
  if (from === to || !trials[from]) return;
  const next = { ...trials, [to]: trials[from] };
  delete next[from];
  trials = next;
  changed();
}

function apply(task: Task): void {
  const id = String(task.id);
  early.delete(id);
  const name = Object.keys(trials).find((n) => trials[n].task === id);
  if (!name) return;
  const state = String(task.st ?? "");
  if (state === "cancel") {
    put(name, undefined);
    showToast(tr("已取消试运行「{name}」", { name }), tr("做到一半的文件已经删掉"));
    return;
  }
  if (state === "ok") {
    const result = (task.result ?? {}) as { outputs?: unknown[]; assetId?: number };
    const outputs = Array.isArray(result.outputs) ? result.outputs.length : 0;
    const assetId = typeof result.assetId === "number" ? result.assetId : undefined;
    put(name, { ...trials[name], state: "ok", stopping: false, outputs, assetId });
    showToast(
      tr("「{name}」试运行完成", { name }),
      outputs > 0 ? tr("生成了 {n} 个文件", { n: outputs }) : tr("每一步都走完了"),
      outputs > 0 && assetId !== undefined ? { label: tr("在素材库里看"), run: () => navigate("library", { asset: assetId }) } : undefined,
    );
    return;
  }
  const error = typeof task.err === "string" && task.err ? task.err : tr("出了点问题");
  put(name, { ...trials[name], state: "err", stopping: false, error });
  showToast(tr("「{name}」试运行没有走完", { name }), error);
}

export async function startTrial(preset: Preset, asset: { id: number; title?: string }): Promise<void> {
  put(preset.name, { state: "run", asset: asset.title });
  try {
    const got = await commands.presetTrial(preset, asset.id);
    const id = typeof got === "object" && got !== null ? got.task : got;
    const own = trials[preset.name];
    const name = own && own.state === "run" && own.task === undefined ? preset.name : findUntracked();
    if (!name) return;
    put(name, { ...trials[name], task: String(id) });
    const waiting = early.get(String(id));
    if (waiting) apply(waiting);
  } catch (error) {
    dropTrial(preset.name);
    showToast(tr("试运行没有开始"), errorText(error));
  }
}

// A preset renamed while its trial was starting is found by its record without a task id.
function findUntracked(): string | undefined {
  return Object.keys(trials).find((n) => trials[n].state === "run" && trials[n].task === undefined);
}

export async function cancelTrial(name: string): Promise<void> {
  const trial = trials[name];
  if (!trial || trial.state !== "run" || trial.task === undefined || trial.stopping) return;
  put(name, { ...trial, stopping: true });
  const clear = () => {
    const now = Object.keys(trials).find((n) => trials[n].task === trial.task);
    if (now) put(now, { ...trials[now], stopping: false });
  };
  try {
    // The card keeps the task's id as text; the desktop takes it as the number it is.
    const ok = await commands.taskCancel(Number(trial.task));
    if (ok === false) clear();
  } catch (error) {
    clear();
    showToast(tr("没能取消"), errorText(error));
  }
}

onDesktopEvent("preset_step", (e) => {
  const task = String(e.task ?? "");
  const step = e.step as (StepResult & { index?: number; i?: number }) | undefined;
  if (!task || !step) return;
  const index = Number(step.index ?? step.i ?? 0);
  steps = { ...steps, [task]: { ...(steps[task] ?? {}), [index]: step } };
  changed();
});

onDesktopEvent("task", (e) => {
  const task = e.task as Task | undefined;
  if (!task || task.kind !== "preset" || task.st === "run") return;
  const id = String(task.id);
  if (Object.values(trials).some((t) => t.task === id)) apply(task);
  else early.set(id, task);
});
