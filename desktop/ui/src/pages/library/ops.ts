// Media work on library items: one table of operations per item and tool, fed by the task
// commands' answers and the desktop's task events, with cancelling, and the cached waveform and
// key-frame reads.
import { useEffect, useState, useSyncExternalStore } from "react";
import { commands, errorText } from "../../bridge";
import { tr } from "../../i18n";
import { getStore, onDesktopEvent, type Task } from "../../store";
import { showToast } from "../../toast";
import type { Asset } from "./query";

export type Tool = "convert" | "subtitle" | "trim" | "share" | "concat";
export const TOOLS: Tool[] = ["convert", "subtitle", "trim", "share", "concat"];

export type AssetOp = {
  st: "queued" | "run" | "ok" | "err";
  p: number;
  at: number;
  task?: number;
  skip?: number[];
  stopping?: boolean;
  note?: string;
  label?: string;
  fmt?: string;
  steps?: string[];
  count?: number;
  result?: unknown;
  err?: string;
};

export const STOPPED = Symbol("stopped");

const table = new Map<string, AssetOp>();
let version = 0;
const watchers = new Set<() => void>();
const keyOf = (id: number, tool: Tool) => `${id}:${tool}`;

function changed(): void {
  version++;
  for (const w of [...watchers]) w();
}

export const assetOps = {
  get: (id: number, tool: Tool) => table.get(keyOf(id, tool)),
  set(id: number, tool: Tool, op: AssetOp | undefined) {
    if (op) table.set(keyOf(id, tool), op);
    else table.delete(keyOf(id, tool));
    changed();
  },
};

export function useOpsVersion(): number {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => version,
  );
}

// Task ids with a cancel asked for, and the toast to show once they report "cancel".
const pendingCancels = new Map<number, [string, string]>();

const running = (t: Task) => t.st === "run";
const toolOfTask = (t: Task): Tool | undefined => (TOOLS as string[]).includes(String(t.kind)) ? (t.kind as Tool) : undefined;

export function assetOpOf(id: number, tool: Tool, tasks: Record<string, Task> = getStore().tasks): AssetOp | undefined {
  const local = assetOps.get(id, tool);
  if (local && (local.st === "queued" || local.st === "run")) return local;
  const task = Object.values(tasks)
    .filter((t) => running(t) && toolOfTask(t) === tool && Number(t.assetId) === id)
    .sort((a, b) => Number(b.id) - Number(a.id))[0];
  if (task) {
    const title = String(task.title ?? "");
    return {
      st: "run",
      p: Number(task.pct) || 0,
      at: -Number(task.id),
      task: Number(task.id),
      label: title,
      note: task.note ? String(task.note) : undefined,
      stopping: pendingCancels.has(Number(task.id)),
      fmt: tool === "convert" && title.includes("→") ? title.slice(title.lastIndexOf("→") + 1).trim() : undefined,
    };
  }
  return local;
}

// Runs `call`, the item's task command, shown on the item as a run of `tool` until it answers.
export async function runAssetOp<T>(id: number, tool: Tool, call: () => Promise<T>, extra: Partial<AssetOp> = {}): Promise<T | typeof STOPPED | null> {
  const skip = Object.values(getStore().tasks)
    .filter((t) => running(t) && toolOfTask(t) === tool && Number(t.assetId) === id)
    .map((t) => Number(t.id));
  assetOps.set(id, tool, { st: "run", p: 0, at: Date.now(), skip, ...extra });
  try {
    const result = await call();
    assetOps.set(id, tool, { ...assetOps.get(id, tool)!, st: "ok", p: 100, result, stopping: false });
    return result;
  } catch (error) {
    const text = errorText(error);
    if (text === "CANCELLED") {
      assetOps.set(id, tool, undefined);
      return STOPPED;
    }
    assetOps.set(id, tool, { ...(assetOps.get(id, tool) ?? { p: 0, at: Date.now() }), st: "err", err: text, stopping: false });
    return null;
  }
}

function cancelToast(tool: Tool, title: string): [string, string] {
  switch (tool) {
    case "convert":
      return [tr("已取消转换"), `${title} · ${tr("没转完的文件已经删掉")}`];
    case "subtitle":
      return [tr("已取消生成字幕"), title];
    case "trim":
      return [tr("已取消导出片段"), `${title} · ${tr("没导出完的文件已经删掉")}`];
    case "concat":
      return [tr("已取消拼接"), `${title} · ${tr("没拼完的文件已经删掉")}`];
    default:
      return [tr("已取消"), title];
  }
}

export async function cancelAssetOp(item: Asset, tool: Tool, op: AssetOp): Promise<void> {
  if (op.st === "queued") {
    assetOps.set(item.id, tool, undefined);
    showToast(tr("已从排队里拿掉"), item.title);
    return;
  }
  if (op.st !== "run" || op.task === undefined || pendingCancels.has(op.task)) return;
  const task = op.task;
  pendingCancels.set(task, cancelToast(tool, item.title));
  const local = assetOps.get(item.id, tool);
  if (local && local.task === task) assetOps.set(item.id, tool, { ...local, stopping: true });
  else changed();
  const undo = () => {
    pendingCancels.delete(task);
    const now = assetOps.get(item.id, tool);
    if (now && now.task === task) assetOps.set(item.id, tool, { ...now, stopping: false });
    else changed();
  };
  try {
    if ((await commands.taskCancel(task)) === false) undo();
  } catch (error) {
    undo();
    showToast(tr("没能取消"), errorText(error));
  }
}

onDesktopEvent("task", (e) => {
  const task = e.task as Task | undefined;
  if (!task) return;
  const id = Number(task.id);
  if (task.st !== "run") {
    const toast = pendingCancels.get(id);
    if (toast) {
      pendingCancels.delete(id);
      if (task.st === "cancel") showToast(toast[0], toast[1]);
      changed();
    }
    return;
  }
  const tool = toolOfTask(task);
  const asset = Number(task.assetId);
  if (!tool || !asset) return;
  const op = assetOps.get(asset, tool);
  if (!op || op.st !== "run") return;
  const note = task.note ? String(task.note) : op.note;
  if (op.task === undefined && !op.skip?.includes(id)) assetOps.set(asset, tool, { ...op, task: id, p: Number(task.pct) || 0, note });
  else if (op.task === id) assetOps.set(asset, tool, { ...op, p: Number(task.pct) || 0, note });
});

// A tile's progress: the running tasks naming the item, else its own running or queued work.
export function tileProgress(id: number, tasks: Record<string, Task>): number | undefined {
  let best = -Infinity;
  for (const t of Object.values(tasks)) if (running(t) && Number(t.assetId) === id) best = Math.max(best, Number(t.pct) || 0);
  if (best > -Infinity) return best;
  for (const tool of TOOLS) {
    const op = assetOps.get(id, tool);
    if (op?.st === "run") return op.p;
  }
  for (const tool of TOOLS) if (assetOps.get(id, tool)?.st === "queued") return -1;
  return undefined;
}

export function percentText(op: AssetOp): string {
  if (op.st === "err") return tr("没有成功");
  if (op.st === "ok") return tr("好了");
  const pct = `${Math.round(op.p)}%`;
  return op.note ? `${pct} · ${op.note}` : pct;
}

// ── Waveforms and key frames ──

type Entry<T> = { st: "loading" } | { st: "ok"; value: T } | { st: "failed" };
const waves = new Map<string, Entry<number[]>>();
const frames = new Map<number, Entry<string[]>>();
const readWatchers = new Set<() => void>();

// Reads that take turns without waiting on each other for ever: at most `width` run at once,
// and one that has not answered after `patience` ms gives up its turn (its answer still lands
// when it comes). A file on a mount that never answers then holds no later read back.
export function turnTaker(width: number, patience: number): <T>(read: () => Promise<T>) => Promise<T> {
  let running = 0;
  const waiting: (() => void)[] = [];
  const next = () => {
    while (running < width && waiting.length > 0) {
      running += 1;
      waiting.shift()!();
    }
  };
  return <T>(read: () => Promise<T>) =>
    new Promise<T>((resolve, reject) => {
      waiting.push(() => {
        let held = true;
        const release = () => {
          if (!held) return;
          held = false;
          clearTimeout(timer);
          running -= 1;
          next();
        };
        const timer = setTimeout(release, patience);
        let started: Promise<T>;
        try {
          started = read();
        } catch (error) {
          started = Promise.reject(error);
        }
        started.then(resolve, reject).finally(release);
      });
      next();
    });
}

// Two waveform reads at a time: a page of audio tiles starts few ffmpeg runs at once.
const waveTurns = turnTaker(2, 5000);

function told(): void {
  for (const w of [...readWatchers]) w();
}

function useReads(): void {
  const [, tick] = useState(0);
  useEffect(() => {
    const fn = () => tick((n) => n + 1);
    readWatchers.add(fn);
    return () => void readWatchers.delete(fn);
  }, []);
}

// Bar i takes the value at i × values / bars, scaled into 0.06 … 1.
export function sampleBars(values: number[] | undefined, bars: number): number[] {
  if (!values || values.length === 0) return Array(bars).fill(0.08);
  return Array.from({ length: bars }, (_, i) => {
    const v = Math.min(1, Math.max(0, Number(values[Math.floor((i * values.length) / bars)]) || 0));
    return Math.round((0.06 + 0.94 * v) * 1000) / 1000;
  });
}

export function useWaveform(item: Asset, bars: number): number[] {
  useReads();
  const key = `${item.id}:${bars}`;
  useEffect(() => {
    if (item.exists === false || waves.has(key)) return;
    waves.set(key, { st: "loading" });
    waveTurns(() => commands.libraryWaveform(item.id, bars)).then(
      (value) => waves.set(key, { st: "ok", value: Array.isArray(value) ? value : [] }),
      () => waves.set(key, { st: "failed" }),
    ).then(told);
  }, [key, item.id, item.exists, bars]);
  const got = waves.get(key);
  return sampleBars(got?.st === "ok" ? got.value : undefined, bars);
}

export function useKeyFrames(item: Asset): string[] {
  useReads();
  useEffect(() => {
    if (item.exists === false || item.type !== "video" || frames.has(item.id)) return;
    frames.set(item.id, { st: "loading" });
    commands.libraryFrames(item.id, 10).then(
      (value) => frames.set(item.id, { st: "ok", value: Array.isArray(value) ? value : [] }),
      () => frames.set(item.id, { st: "failed" }),
    ).then(told);
  }, [item.id, item.exists, item.type]);
  const got = frames.get(item.id);
  return got?.st === "ok" ? got.value : [];
}
