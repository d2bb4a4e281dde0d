// The self-update flows against a scripted shell: which toast each answer of the check and the
// download gives, when a restart asks first, and what counts as work a restart interrupts.
import { afterEach, describe, expect, it, vi } from "vitest";

type Toast = { title: string; description: unknown; action?: { label: string; run: () => void }; options?: { duration?: number } };
const g = globalThis as Record<string, unknown>;

async function load(answers: Record<string, unknown | ((args: unknown) => unknown)> = {}) {
  vi.resetModules();
  const toasts: Toast[] = [];
  vi.doMock("../../src/toast", () => ({
    showToast: (title: string, description: unknown, action: Toast["action"], options: Toast["options"]) => toasts.push({ title, description, action, options }),
  }));
  const calls: string[] = [];
  g.window = new EventTarget();
  g.location = { hash: "", pathname: "/", search: "" };
  g.klipsoShell = {
    invoke(cmd: string, args: unknown) {
      calls.push(cmd);
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      const a = answers[cmd];
      try {
        return Promise.resolve(typeof a === "function" ? (a as (x: unknown) => unknown)(args) : structuredClone(a));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    op: async () => null,
    listen: () => Promise.resolve(() => {}),
  };
  const flows = await import("../../src/update/flows");
  const store = await import("../../src/store");
  return { flows, store, toasts, calls };
}

afterEach(() => {
  for (const k of ["klipsoShell", "window", "location"]) delete g[k];
});

const job = (id: number, more: Record<string, unknown> = {}) => ({ id, title: `j${id}`, url: "", state: "queue", phase: "probe", pri: id, ...more });

describe("blocked reasons", () => {
  it.each([
    ["dmg", "在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹"],
    ["translocated", "先把 Klipso 拖进「应用程序」文件夹再打开，才能自动更新"],
    ["readonly", "Klipso 所在的文件夹不能写入，不能自动更新"],
    ["no_pkexec", "系统里没有输入密码用的 pkexec，不能自动更新"],
    ["test", "测试数据目录下不自动更新"],
    ["unsupported", "这个版本的 Klipso 不能自动更新"],
    ["whatever", "这个版本的 Klipso 不能自动更新"],
  ])("%s", async (reason, text) => {
    const { flows } = await load();
    expect(flows.blockedReasonText(reason)).toBe(text);
  });
});

describe("countActiveWork", () => {
  it.each([
    ["a paused job is not counted", [job(1, { state: "pause" })], { downloads: 0, recordings: 0 }],
    ["queued and running downloads", [job(1), job(2, { state: "run", phase: "dl" })], { downloads: 2, recordings: 0 }],
    ["a live recording without an end", [job(1, { state: "run", phase: "dl", rec: { until: "" } })], { downloads: 0, recordings: 1 }],
    ["a stopping recording counts as a download", [job(1, { state: "run", phase: "dl", rec: { until: "", stopping: true } })], { downloads: 1, recordings: 0 }],
    ["a recording with an end time counts as a download", [job(1, { state: "run", phase: "dl", rec: { until: "2026-12-18T10:00" } })], { downloads: 1, recordings: 0 }],
    ["finished and failed jobs", [job(1, { state: "done" }), job(2, { state: "failed" })], { downloads: 0, recordings: 0 }],
  ])("%s", async (_name, jobs, want) => {
    const { flows } = await load();
    expect(flows.countActiveWork(jobs as never)).toEqual(want);
  });
});

describe("the check", () => {
  it.each([
    ["an error of the check", { state: "idle", current: "0.5.0", error: { step: "check", message: "网络断了" } }, ["没有检查成", "网络断了"]],
    ["a check error while downloading shows nothing", { state: "downloading", latest: "0.6.0", error: { step: "check", message: "x" } }, undefined],
    ["the newest", { state: "idle", current: "0.5.0", latest: null }, ["已经是最新的", "Klipso 0.5.0"]],
    ["an offer", { state: "available", latest: "0.6.0" }, ["有新版本 0.6.0", undefined]],
    ["a blocked offer", { state: "available", latest: "0.6.0", blocked: "dmg" }, ["有新版本 0.6.0", "在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹"]],
    ["ready", { state: "ready", latest: "0.6.0" }, undefined],
  ])("%s", async (_name, answer, want) => {
    const { flows, store, toasts } = await load({ app_update_check: answer });
    await flows.checkForUpdate();
    expect(store.getStore().appUpdate).toEqual(answer);
    expect(toasts.map((t) => [t.title, t.description])).toEqual(want ? [want] : []);
  });

  it("a refused check toasts the error", async () => {
    const { flows, toasts } = await load({ app_update_check: () => Promise.reject("没有网络") });
    await flows.checkForUpdate();
    expect(toasts.map((t) => [t.title, t.description])).toEqual([["没有检查成", "没有网络"]]);
  });
});

describe("the download and the restart", () => {
  it.each([
    ["a failed download", { state: "available", latest: "0.6.0", error: { step: "download", message: "校验失败" } }, ["没有下载成", "校验失败"]],
    ["nothing newer", { state: "idle", current: "0.5.0" }, ["已经是最新的", "Klipso 0.5.0"]],
  ])("%s toasts and forgets the restart", async (_name, answer, want) => {
    const { flows, toasts, calls } = await load({ app_update_download: answer, app_update_restart: null });
    await flows.startUpdateDownload();
    expect(toasts.map((t) => [t.title, t.description])).toEqual([want]);
    flows.continueToRestart({ state: "ready" });
    expect(calls).not.toContain("app_update_restart");
  });

  it("a refused download toasts its error", async () => {
    const { flows, toasts } = await load({ app_update_download: () => Promise.reject("这个版本的 Klipso 不能自动更新") });
    await flows.startUpdateDownload();
    expect(toasts.map((t) => [t.title, t.description])).toEqual([["没有下载成", "这个版本的 Klipso 不能自动更新"]]);
  });

  it("ready at once restarts without asking when nothing runs and there are no notes", async () => {
    const { flows, calls } = await load({ app_update_download: { state: "ready", latest: "0.6.0" }, app_update_restart: null });
    await flows.startUpdateDownload();
    await vi.waitFor(() => expect(calls).toContain("app_update_restart"));
  });

  it("a download already running restarts on the later ready status; a queued job asks first", async () => {
    const { flows, store, calls } = await load({ app_update_download: { state: "downloading", latest: "0.6.0" }, app_update_restart: null });
    await flows.startUpdateDownload();
    store.patchStore({ jobs: { 1: job(1) as never } }, true);
    flows.continueToRestart({ state: "ready", latest: "0.6.0" });
    expect(calls).not.toContain("app_update_restart");
    expect(flows.isRestartDialogOpen()).toBe(true);
    flows.setRestartDialog(false);
    store.patchStore({ jobs: {} }, true);
    flows.requestRestart();
    await vi.waitFor(() => expect(calls).toContain("app_update_restart"));
  });

  it("notes of the offered version ask first; a refused restart toasts and rejects", async () => {
    const { flows, store, toasts } = await load({ app_update_restart: () => Promise.reject("装不上") });
    store.patchStore({ appUpdate: { state: "ready", latest: "0.6.0", notes: JSON.stringify({ "zh-CN": ["**新**：东西"] }) } }, true);
    expect(flows.offeredNotes()).toEqual(["**新**：东西"]);
    flows.requestRestart();
    expect(flows.isRestartDialogOpen()).toBe(true);
    await expect(flows.restartToUpdate()).rejects.toBe("装不上");
    expect(toasts.map((t) => [t.title, t.description])).toEqual([["没有更新成", "装不上"]]);
  });

  it("the updated notice shows once per page load, for 8 s", async () => {
    const { flows, toasts } = await load();
    flows.showUpdatedNotice({ current: "0.5.0", updatedFrom: "0.4.0" });
    flows.showUpdatedNotice({ current: "0.5.0", updatedFrom: "0.4.0" });
    expect(toasts.map((t) => [t.title, t.action?.label, t.options?.duration])).toEqual([["已更新到 0.5.0", "看看改了什么", 8000]]);
  });
});

describe("the About section's line and action", () => {
  const now = new Date(2026, 11, 18, 12, 0);
  it.each([
    [{ state: "checking" }, "正在检查…", "checking"],
    [{ state: "downloading", latest: "0.6.0", progress: 0.4 }, "正在下载 0.6.0", "none"],
    [{ state: "installing", latest: "0.6.0" }, "正在安装 0.6.0…", "none"],
    [{ state: "ready", latest: "0.6.0", error: { step: "install", message: "权限不够" } }, "0.6.0 已下载好，上次没装成：权限不够", "restart"],
    [{ state: "ready", latest: "0.6.0" }, "0.6.0 已下载好，重新打开就是新版", "restart"],
    [{ state: "available", latest: "0.6.0", blocked: "dmg" }, "有新版本 0.6.0 · 在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹", "releases"],
    [{ state: "available", latest: "0.6.0", blocked: "unsupported" }, "有新版本 0.6.0", "download"],
    [{ state: "available", latest: "0.6.0", error: { step: "download", message: "断了" } }, "有新版本 0.6.0 · 上次没更新成：断了", "retry"],
    [{ state: "available", latest: "0.6.0", error: { step: "check", message: "断了" } }, "有新版本 0.6.0", "retry"],
    [{ state: "available", latest: "0.6.0" }, "有新版本 0.6.0", "download"],
    [{ state: "idle", blocked: "test" }, "测试数据目录下不自动更新", "latestRelease"],
    [{ state: "idle", error: { step: "check", message: "没网" } }, "上次没检查成：没网", "check"],
    [{ state: "idle", lastCheck: new Date(2026, 11, 18, 11, 50).getTime() }, "已经是最新的 · 上次检查：10 分钟前", "check"],
    [{ state: "idle" }, "还没有检查过更新", "check"],
  ])("%j", async (status, line, action) => {
    const { aboutRow } = await import("../../src/update/about");
    expect(aboutRow(status, now)).toEqual({ line, action });
  });
});
