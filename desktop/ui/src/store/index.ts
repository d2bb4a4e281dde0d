// Everything the page knows of the desktop, in one record: filled once by `boot`, then kept
// current by the desktop's events. Views subscribe to the parts they show; patches merge at once
// and subscribers hear of them at most once a frame. The same module owns the event bus, the
// boot step, the interface language and the actions several pages start.
import { useSyncExternalStore } from "react";
import { type Call, type Category, commands, errorText, type Job, listenDesktopEvents, type McpClient, type Preset, type Settings, type Sniffed, type Task } from "../bridge";
import { applyLang, currentLang, loadLang, parseLang, tr, trRuntime, type Lang } from "../i18n";
import { showToast } from "../toast";
import { firstPaint } from "../shell/paint";
import { navigate } from "../shell/router";
import { clearMark, markJob, marked } from "./loginMarks";

export type { Job, Sniffed, Category, Call, McpClient, Settings, Task };

export type UiState = {
  deps: unknown[] | undefined;
  setupBusy: boolean;
  ready: boolean;
  offline: string | undefined;
  settings: Settings | undefined;
  jobs: Record<number, Job>;
  sniffed: Sniffed[];
  presets: Preset[];
  libraryCount: number;
  categories: Category[];
  uncategorized: number;
  libCat: string;
  tools: unknown[];
  calls: Call[];
  mcpCommand: string | undefined;
  mcpClients: McpClient[] | undefined;
  tasks: Record<string, Task>;
  lang: Lang;
  appUpdate: unknown;
};

export type DesktopEvent = { type: string; [key: string]: unknown };

const SNIFFED_CAP = 50;
const CALLS_CAP = 200;
const FLUSH_MS = 200;
const MCP_POLL_MS = 30_000;
const NOTICE_MS = 12_000;

function initial(): UiState {
  return {
    deps: undefined,
    setupBusy: false,
    ready: false,
    offline: undefined,
    settings: undefined,
    jobs: {},
    sniffed: [],
    presets: [],
    libraryCount: 0,
    categories: [],
    uncategorized: 0,
    libCat: "",
    tools: [],
    calls: [],
    mcpCommand: undefined,
    mcpClients: undefined,
    tasks: {},
    lang: "zh-CN",
    appUpdate: undefined,
  };
}

let state: UiState = initial();
const subscribers = new Set<() => void>();
let frame: number | undefined;
let timer: ReturnType<typeof setTimeout> | undefined;
// Job records that events brought since the last delivery. A busy queue sends thousands a
// second: each would copy the whole job table, so they wait here and join it in one copy, when
// the frame comes or someone reads the record.
let pendingJobs: Map<number, Job> | undefined;
// Sniffed items likewise, oldest first: the extension can report hundreds a second, and the
// list keeps only the newest SNIFFED_CAP of them. They join the record at the flush timer, not
// at the next frame: each batch replaces the sidebar's rows with new ones, and the engine keeps
// some memory from every such redraw, so a frame-rate redraw over a long burst cost the web
// process a hundred megabytes that a few redraws a second do not.
let pendingSniffed: Sniffed[] | undefined;

function settle(): void {
  if (pendingJobs) {
    const jobs = { ...state.jobs };
    for (const [id, job] of pendingJobs) jobs[id] = job;
    pendingJobs = undefined;
    state = { ...state, jobs };
  }
  if (pendingSniffed) {
    const sniffed = newestSniffed(pendingSniffed, state.sniffed);
    pendingSniffed = undefined;
    state = { ...state, sniffed };
  }
}

// The list after `came` (oldest first) joined `kept` (newest first): newest first, one item
// per url, at most SNIFFED_CAP.
function newestSniffed(came: Sniffed[], kept: Sniffed[]): Sniffed[] {
  const out: Sniffed[] = [];
  const seen = new Set<string>();
  const take = (item: Sniffed) => {
    if (seen.has(item.url)) return;
    seen.add(item.url);
    out.push(item);
  };
  for (let i = came.length - 1; i >= 0 && out.length < SNIFFED_CAP; i--) take(came[i]);
  for (let i = 0; i < kept.length && out.length < SNIFFED_CAP; i++) take(kept[i]);
  return out;
}

function disarm(): void {
  if (frame !== undefined) globalThis.cancelAnimationFrame?.(frame);
  if (timer !== undefined) clearTimeout(timer);
  frame = undefined;
  timer = undefined;
}

function notify(): void {
  disarm();
  settle();
  for (const fn of [...subscribers]) fn();
}

export function getStore(): UiState {
  settle();
  return state;
}

export function subscribeStore(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function patchStore(patch: Partial<UiState> | ((s: UiState) => Partial<UiState>), immediate = false): void {
  settle();
  const part = typeof patch === "function" ? patch(state) : patch;
  state = { ...state, ...part };
  if (immediate) notify();
  else schedule();
}

// Subscribers hear of the change at the next frame, or within FLUSH_MS when no frame comes.
function schedule(): void {
  if (frame === undefined && typeof globalThis.requestAnimationFrame === "function") frame = globalThis.requestAnimationFrame(notify);
  if (timer === undefined) timer = setTimeout(notify, FLUSH_MS);
}

export function useStore<T>(select: (s: UiState) => T): T {
  return useSyncExternalStore(subscribeStore, () => select(state));
}

// Only for the tests: the record as before boot.
export function resetStore(): void {
  disarm();
  pendingJobs = undefined;
  pendingSniffed = undefined;
  state = initial();
  bootTouched = undefined;
}

// ── The event bus ──

const handlers = new Map<string, Set<(e: DesktopEvent) => void>>();

export function onDesktopEvent<E extends DesktopEvent = DesktopEvent>(type: string, handler: (e: E) => void): () => void {
  if (!handlers.has(type)) handlers.set(type, new Set());
  const fn = handler as (e: DesktopEvent) => void;
  // A handler registered twice still runs once per registration.
  const wrapped = (e: DesktopEvent) => fn(e);
  handlers.get(type)!.add(wrapped);
  return () => {
    handlers.get(type)?.delete(wrapped);
  };
}

// Jobs that events brought while `boot` ran (null: removed); they are newer than its answer.
let bootTouched: Map<number, Job | null> | undefined;

function reduce(e: DesktopEvent): void {
  switch (e.type) {
    case "job": {
      const job = e.job as Job | undefined;
      if (!job || job.id === undefined) return;
      bootTouched?.set(job.id, job);
      (pendingJobs ??= new Map()).set(job.id, job);
      schedule();
      return;
    }
    case "job_removed": {
      const id = Number(e.id);
      bootTouched?.set(id, null);
      if (!(id in getStore().jobs)) return;
      patchStore((s) => {
        const jobs = { ...s.jobs };
        delete jobs[id];
        return { jobs };
      });
      return;
    }
    case "settings":
      patchStore({ settings: e.settings as Settings });
      void switchLang(resolveLang(e.settings as Settings));
      return;
    case "sniffed": {
      const item = e.item as Sniffed | undefined;
      if (!item) return;
      const came = (pendingSniffed ??= []);
      came.push(item);
      // A burst is cut down as it comes, so what waits for the frame stays small.
      if (came.length > 4 * SNIFFED_CAP) pendingSniffed = newestSniffed(came, []).reverse();
      if (timer === undefined) timer = setTimeout(notify, FLUSH_MS);
      return;
    }
    case "library":
      commands.libraryCount().then(
        (n) => patchStore({ libraryCount: Number(n) || 0 }),
        () => {},
      );
      refreshCategories();
      return;
    case "agent_call": {
      const call = e.call as Call | undefined;
      if (!call) return;
      patchStore((s) => {
        const at = s.calls.findIndex((c) => c.id === call.id);
        if (at < 0) return { calls: [call, ...s.calls].slice(0, CALLS_CAP) };
        const calls = [...s.calls];
        calls[at] = { ...call, at: s.calls[at].at };
        return { calls };
      });
      return;
    }
    case "task": {
      const task = e.task as Task | undefined;
      if (!task) return;
      patchStore((s) => ({ tasks: { ...s.tasks, [String(task.id)]: task } }));
      return;
    }
    case "app_update":
      patchStore({ appUpdate: e.status });
      return;
  }
}

export function applyDesktopEvent(payload: DesktopEvent): void {
  if (!payload || typeof payload !== "object" || typeof payload.type !== "string") return;
  try {
    reduce(payload);
  } catch (error) {
    console.error(error);
  }
  for (const fn of [...(handlers.get(payload.type) ?? [])]) {
    try {
      fn(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

// ── Language ──

let systemLang: Lang | undefined;
let langSeq = 0;

function browserLang(): Lang | undefined {
  return parseLang(globalThis.navigator?.language);
}

export function resolveLang(settings?: Settings | null): Lang {
  return parseLang(settings?.language as string | undefined) ?? systemLang ?? browserLang() ?? "en";
}

// The last language asked for wins: a request for the language already shown still counts, so
// that a slower table asked for before it is never applied over it.
export async function switchLang(code: Lang): Promise<void> {
  const seq = ++langSeq;
  if (code === state.lang) return;
  try {
    await loadLang(code);
  } catch (error) {
    console.error(error);
    return;
  }
  if (seq !== langSeq) return;
  applyLang(code);
  patchStore({ lang: code }, true);
}

async function enterLang(code: Lang): Promise<void> {
  try {
    await loadLang(code);
    applyLang(code);
  } catch (error) {
    console.error(error);
  }
  state = { ...state, lang: currentLang() };
}

// ── Reads ──

let categoriesSeq = 0;

export function refreshCategories(): void {
  const seq = ++categoriesSeq;
  commands.libraryCategories().then(
    (got) => {
      if (seq !== categoriesSeq) return;
      patchStore({ categories: got?.items ?? [], uncategorized: Number(got?.none) || 0 });
    },
    () => {},
  );
}

export function samePairs(a: McpClient[] | undefined, b: McpClient[]): boolean {
  return !!a && a.length === b.length && a.every((c, i) => c.name === b[i].name && c.connected === b[i].connected);
}

export function refreshMcpClients(): void {
  commands.mcpStatus().then(
    (got) => {
      const clients = (got?.clients ?? []).map((c) => ({ ...c, name: String(c.name), connected: !!c.connected }));
      if (!samePairs(state.mcpClients, clients)) patchStore({ mcpClients: clients });
    },
    () => {},
  );
}

// The report starts every outside program: never ahead of the page's first paint.
export function refreshDeps(): void {
  void firstPaint()
    .then(() => commands.depsStatus())
    .then(
      (deps) => patchStore({ deps }, true),
      () => {},
    );
}

// ── Boot ──

let mcpPoll: ReturnType<typeof setInterval> | undefined;

function startMcpPoll(): void {
  refreshMcpClients();
  if (mcpPoll !== undefined) clearInterval(mcpPoll);
  mcpPoll = setInterval(() => {
    if (!globalThis.document?.hidden) refreshMcpClients();
  }, MCP_POLL_MS);
}

export async function bootInterface(): Promise<void> {
  listenDesktopEvents((payload) => applyDesktopEvent(payload as DesktopEvent));
  bootTouched = new Map();
  try {
    const got = await commands.boot();
    systemLang = parseLang(got.systemLang);
    await enterLang(parseLang(got.lang) ?? resolveLang(got.settings));
    const jobs: Record<number, Job> = {};
    for (const job of got.jobs ?? []) jobs[job.id] = job;
    for (const [id, job] of bootTouched) {
      if (job) jobs[id] = job;
      else delete jobs[id];
    }
    bootTouched = undefined;
    patchStore(
      {
        ready: true,
        offline: undefined,
        settings: got.settings,
        jobs,
        sniffed: got.sniffed ?? [],
        presets: got.presets ?? [],
        libraryCount: Number(got.libraryCount) || 0,
        categories: got.categories ?? [],
        tools: got.tools ?? [],
        calls: got.calls ?? [],
        mcpCommand: got.mcpCommand,
      },
      true,
    );
    refreshCategories();
  } catch (error) {
    bootTouched = undefined;
    await enterLang(resolveLang());
    patchStore({ ready: true, offline: errorText(error), lang: state.lang }, true);
  }
  startMcpPoll();
  commands.appUpdateStatus().then(
    (status) => patchStore({ appUpdate: status }),
    () => {},
  );
}

// ── Shared actions ──

export async function saveSettings(patch: Settings): Promise<void> {
  if (state.settings) patchStore({ settings: { ...state.settings, ...patch } }, true);
  if ("language" in patch) void switchLang(resolveLang(state.settings ?? patch));
  try {
    const settings = await commands.setSettings(patch);
    patchStore({ settings }, true);
  } catch (error) {
    showToast(tr("设置没有保存"), errorText(error));
  }
}

export async function savePresets(presets: Preset[]): Promise<void> {
  patchStore({ presets }, true);
  try {
    await commands.setPresets(presets);
  } catch (error) {
    showToast(tr("预设没有保存"), errorText(error));
  }
}

// `seen` hears of the new job just before the store does, so that what the caller changes for it
// (the page selecting it) comes in the same redraw as its card, not in a second one after it.
export async function addJob(fields: Record<string, unknown>, seen?: (job: Job) => void): Promise<Job> {
  const job = await commands.addJob({ origin: "ui", ...fields });
  seen?.(job);
  if (!(job.id in getStore().jobs)) patchStore((s) => ({ jobs: { ...s.jobs, [job.id]: job } }), true);
  return getStore().jobs[job.id] ?? job;
}

export async function actOnJob(id: number, action: string): Promise<boolean> {
  try {
    await commands.jobAction(id, action);
    return true;
  } catch (error) {
    showToast(tr("没有完成"), errorText(error));
    return false;
  }
}

export async function pickVariant(id: number, idx: number): Promise<void> {
  try {
    await commands.setVariant(id, idx);
  } catch (error) {
    showToast(tr("没有换成这个清晰度"), errorText(error));
  }
}

export async function chooseEntries(id: number, ids: string[]): Promise<void> {
  try {
    await commands.chooseEntries(id, ids);
  } catch (error) {
    showToast(tr("没有开始下载"), errorText(error));
  }
}

export function takeSniffed(url: string): Sniffed | undefined {
  const found = getStore().sniffed.find((s) => s.url === url);
  patchStore((s) => ({ sniffed: s.sniffed.filter((x) => x.url !== url) }), true);
  commands.takeSniffed(url).catch(() => {});
  return found;
}

export function isActiveJob(job: Job): boolean {
  return job.state === "run" || job.state === "queue" || job.state === "pause";
}

export function queueAhead(job: Job, jobs: Record<number, Job> = getStore().jobs): number {
  if (job.state !== "queue" || job.boost) return 0;
  let n = 0;
  for (const other of Object.values(jobs)) {
    if (other.id === job.id || (other.state !== "run" && other.state !== "queue")) continue;
    if (!other.choose && !other.boost && other.pri < job.pri) n++;
  }
  return n;
}

// How many jobs wait ahead of each queued one, as `queueAhead` counts them, for all jobs in one
// pass rather than one pass per job.
export function queuePlaces(jobs: Record<number, Job> = getStore().jobs): Map<number, number> {
  const counted = Object.values(jobs)
    .filter((j) => (j.state === "run" || j.state === "queue") && !j.choose && !j.boost)
    .map((j) => j.pri)
    .sort((a, b) => a - b);
  const places = new Map<number, number>();
  for (const job of Object.values(jobs)) {
    if (job.state !== "queue" || job.boost) continue;
    // The counted jobs of a smaller priority; the job itself, of its own, is never among them.
    let lo = 0;
    let hi = counted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (counted[mid] < job.pri) lo = mid + 1;
      else hi = mid;
    }
    places.set(job.id, lo);
  }
  return places;
}

export async function downloadSniffed(url: string): Promise<void> {
  const found = takeSniffed(url);
  if (!found) return;
  try {
    const job = await addJob({
      url: found.url,
      from_sniff: true,
      origin: "extension",
      page_url: found.page_url || undefined,
      page_title: found.page_title || undefined,
      headers: found.headers ?? {},
    });
    navigate("downloads", { t: job.id });
    const ahead = queueAhead(job);
    showToast(tr("已加入下载"), ahead > 0 ? tr("前面还有{n}个，想先下它可以点「马上开始」", { n: ahead }) : found.t);
  } catch (error) {
    showToast(tr("没有开始下载"), errorText(error));
  }
}

export async function openJobLogin(job: Job, kind: "login" | "verify"): Promise<void> {
  markJob(job.id, kind);
  try {
    await commands.loginOpen({ url: job.url, jobId: job.id }, kind);
  } catch (error) {
    clearMark(job.id);
    showToast(tr("没有打开登录窗口"), errorText(error));
  }
}

export function closeJobLogin(id: number): void {
  clearMark(id);
  commands.loginClose(id).catch(() => {});
}

export async function openSiteLogin(target: { url: string } | { site: string }): Promise<boolean> {
  try {
    await commands.loginOpen(target, "login");
    return true;
  } catch (error) {
    showToast(tr("没有打开登录窗口"), errorText(error));
    return false;
  }
}

// ── Sign-in marks and notices ──

type LoginEvent = DesktopEvent & { state?: string; name?: string; kind?: string; jobs?: number[]; retried?: number; how?: string };

onDesktopEvent<LoginEvent>("login", (e) => {
  const ids = Array.isArray(e.jobs) ? e.jobs : [];
  if (e.state === "open") {
    for (const id of ids) markJob(id, e.kind === "verify" ? "verify" : "login");
    return;
  }
  for (const id of ids) clearMark(id);
  if (e.state !== "done") return;
  const retried = Number(e.retried) || 0;
  showToast(
    e.how === "login" ? tr("已登录{site}", { site: trRuntime(String(e.name ?? "")) }) : tr("验证好了"),
    retried > 0 ? tr("{n}个任务接着下载", { n: retried }) : tr("以后下载这个网站的视频会带上登录状态"),
  );
});
onDesktopEvent("job", (e) => {
  const job = e.job as Job | undefined;
  if (job && marked(job.id) && job.state !== "failed") clearMark(job.id);
});
onDesktopEvent("job_removed", (e) => clearMark(Number(e.id)));
onDesktopEvent("notice", (e) => {
  showToast(String(e.title ?? ""), String(e.text ?? ""), undefined, { duration: NOTICE_MS, id: e.key ? String(e.key) : undefined });
});
