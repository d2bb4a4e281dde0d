// The store, its event table, the boot step and the shared actions, against a scripted shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;
type Toast = { title: string; description: unknown; action?: { label: string }; options?: { id?: string; duration?: number } };

const g = globalThis as Record<string, unknown>;

// A shell whose commands answer from `answers` (a function may return a promise the test holds),
// and whose one event listener the test drives.
function fakeShell(answers: Record<string, unknown | Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let deliver: (payload: unknown) => void = () => {};
  const shell = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      const a = answers[cmd];
      try {
        return Promise.resolve(typeof a === "function" ? (a as Handler)(args) : structuredClone(a));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    op: async () => null,
    listen(_event: string, fn: (e: { payload: unknown }) => void) {
      deliver = (payload) => fn({ payload });
      return Promise.resolve(() => {});
    },
  };
  return { shell, calls, emit: (p: unknown) => deliver(p) };
}

async function load(answers: Record<string, unknown | Handler> = {}, langs?: { loadLang: (c: string) => Promise<void> }) {
  vi.resetModules();
  const toasts: Toast[] = [];
  vi.doMock("../../src/toast", () => ({
    showToast: (title: string, description: unknown, action: Toast["action"], options: Toast["options"]) => toasts.push({ title, description, action, options }),
  }));
  vi.doUnmock("../../src/i18n");
  if (langs)
    vi.doMock("../../src/i18n", async (actual) => {
      const real = (await actual()) as Record<string, unknown>;
      return { ...real, loadLang: langs.loadLang, applyLang: () => {} };
    });
  const fake = fakeShell({ library_categories: { items: [], none: 0 }, mcp_status: { clients: [] }, app_update_status: null, ...answers });
  g.window = new EventTarget();
  g.klipsoShell = fake.shell;
  const store = await import("../../src/store");
  return { store, toasts, ...fake };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const job = (id: number, more: Record<string, unknown> = {}) => ({ id, title: `j${id}`, url: `https://e.com/${id}`, state: "queue", phase: "probe", pri: id, ...more });

beforeEach(() => {
  g.location = { hash: "", pathname: "/", search: "" };
  g.history = { state: null, replaceState: () => {} };
});
afterEach(() => {
  vi.useRealTimers();
  for (const k of ["klipsoShell", "window", "location", "history", "document"]) delete g[k];
});

describe("the boot step", () => {
  it("subscribes first; a job event during boot beats the boot copy; the answer fills the store", async () => {
    let answer: (v: unknown) => void = () => {};
    const { store, calls, emit } = await load({
      boot: () => new Promise((r) => (answer = r)),
      library_categories: { items: [{ id: 1, name: "猫", count: 2 }], none: 3 },
    });
    const booting = store.bootInterface();
    expect(calls.map((c) => c.cmd)).toEqual(["boot"]);
    emit({ type: "job", job: job(1, { state: "run", title: "new" }) });
    emit({ type: "job", job: job(3) });
    answer({
      systemLang: "zh_CN.UTF-8",
      lang: "zh-CN",
      settings: { language: "auto" },
      jobs: [job(1, { title: "old" }), job(2)],
      sniffed: [{ url: "u" }],
      presets: [{ name: "p" }],
      libraryCount: 9,
      categories: [{ id: 1, name: "猫", count: 2 }],
      tools: [{ name: "t" }],
      calls: [{ id: 1 }],
      mcpCommand: "klipso mcp",
    });
    await booting;
    await settle();
    const s = store.getStore();
    expect(s.jobs[1].title).toBe("new");
    expect(Object.keys(s.jobs).sort()).toEqual(["1", "2", "3"]);
    expect(s).toMatchObject({ ready: true, offline: undefined, libraryCount: 9, mcpCommand: "klipso mcp", uncategorized: 3, lang: "zh-CN" });
    expect(s.sniffed).toEqual([{ url: "u" }]);
    expect(calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["library_categories", "mcp_status", "app_update_status"]));
  });

  it("a failed boot sets offline for good and still polls", async () => {
    const { store, emit } = await load({ boot: () => Promise.reject("backend gone") });
    await store.bootInterface();
    expect(store.getStore()).toMatchObject({ ready: true, offline: "backend gone" });
    emit({ type: "settings", settings: {} });
    emit({ type: "job", job: job(5) });
    await settle();
    expect(store.getStore().offline).toBe("backend gone");
  });

  it("the MCP poll runs every 30 s while visible and stops while hidden", async () => {
    vi.useFakeTimers();
    const doc = { hidden: false };
    g.document = doc;
    const { store, calls } = await load({ boot: {} });
    await store.bootInterface();
    const polls = () => calls.filter((c) => c.cmd === "mcp_status").length;
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(3);
    doc.hidden = true;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(polls()).toBe(3);
    doc.hidden = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(polls()).toBe(4);
  });
});

describe("the event table", () => {
  it("sniffed: one record per url, newest first, at most 50", async () => {
    const { store } = await load();
    store.applyDesktopEvent({ type: "sniffed", item: { url: "a", t: "old" } });
    store.applyDesktopEvent({ type: "sniffed", item: { url: "b" } });
    store.applyDesktopEvent({ type: "sniffed", item: { url: "a", t: "new" } });
    expect(store.getStore().sniffed).toEqual([{ url: "a", t: "new" }, { url: "b" }]);
    for (let i = 0; i < 51; i++) store.applyDesktopEvent({ type: "sniffed", item: { url: `x${i}` } });
    const list = store.getStore().sniffed;
    expect(list.length).toBe(50);
    expect(list[0].url).toBe("x50");
  });

  it("sniffed: a burst longer than what waits for the redraw keeps the newest record of each url", async () => {
    const { store } = await load();
    store.applyDesktopEvent({ type: "sniffed", item: { url: "kept", t: "old" } });
    expect(store.getStore().sniffed).toEqual([{ url: "kept", t: "old" }]);
    // 600 events over 30 urls, cut down more than once while they wait; "kept" comes again at the end.
    for (let i = 0; i < 600; i++) store.applyDesktopEvent({ type: "sniffed", item: { url: `u${i % 30}`, t: String(i) } });
    store.applyDesktopEvent({ type: "sniffed", item: { url: "kept", t: "new" } });
    const list = store.getStore().sniffed;
    expect(list.map((s) => s.url)).toEqual(["kept", ...Array.from({ length: 30 }, (_, k) => `u${29 - k}`)]);
    expect(list[0].t).toBe("new");
    expect(list[1].t).toBe("599");
    expect(list[30].t).toBe("570");
  });

  it("agent_call: the 201st drops the oldest; a repeated id keeps its first `at`", async () => {
    const { store } = await load();
    for (let i = 1; i <= 201; i++) store.applyDesktopEvent({ type: "agent_call", call: { id: i, at: i * 10 } });
    const calls = store.getStore().calls;
    expect(calls.length).toBe(200);
    expect(calls[0].id).toBe(201);
    expect(calls.some((c) => c.id === 1)).toBe(false);
    store.applyDesktopEvent({ type: "agent_call", call: { id: 100, at: 99999, ok: true } });
    const again = store.getStore().calls;
    expect(again.length).toBe(200);
    expect(again.find((c) => c.id === 100)).toEqual({ id: 100, at: 1000, ok: true });
    expect(again.indexOf(again.find((c) => c.id === 100)!)).toBe(101);
  });

  it("job, job_removed, task, app_update, library", async () => {
    let n = 4;
    const { store } = await load({ library_count: () => n, library_categories: { items: [{ id: 7, name: "c", count: 1 }], none: 2 } });
    store.applyDesktopEvent({ type: "job", job: job(1) });
    store.applyDesktopEvent({ type: "job", job: job(2) });
    store.applyDesktopEvent({ type: "job_removed", id: 1 });
    store.applyDesktopEvent({ type: "task", task: { id: 9, kind: "convert" } });
    store.applyDesktopEvent({ type: "app_update", status: { state: "idle" } });
    store.applyDesktopEvent({ type: "library" });
    await settle();
    const s = store.getStore();
    expect(Object.keys(s.jobs)).toEqual(["2"]);
    expect(s.tasks["9"]).toEqual({ id: 9, kind: "convert" });
    expect(s.appUpdate).toEqual({ state: "idle" });
    expect(s).toMatchObject({ libraryCount: 4, uncategorized: 2 });
    n = 5;
  });

  it("a throwing handler leaves the reducer and the other handlers running", async () => {
    const { store } = await load();
    const seen: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    store.onDesktopEvent("remote", () => seen.push("a"));
    const off = store.onDesktopEvent("remote", () => {
      throw new Error("boom");
    });
    store.onDesktopEvent("remote", () => seen.push("c"));
    store.applyDesktopEvent({ type: "remote" });
    expect(seen).toEqual(["a", "c"]);
    expect(errors).toHaveBeenCalledTimes(1);
    off();
    store.applyDesktopEvent({ type: "remote" });
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

describe("batching", () => {
  it("patches merge at once; subscribers hear once after 200 ms, or at once when immediate", async () => {
    vi.useFakeTimers();
    const { store } = await load();
    let told = 0;
    store.subscribeStore(() => told++);
    for (let i = 0; i < 100; i++) store.patchStore((s) => ({ libraryCount: s.libraryCount + 1 }));
    expect(store.getStore().libraryCount).toBe(100);
    expect(told).toBe(0);
    vi.advanceTimersByTime(199);
    expect(told).toBe(0);
    vi.advanceTimersByTime(1);
    expect(told).toBe(1);
    store.patchStore({ libCat: "3" });
    store.patchStore({ libCat: "4" }, true);
    expect(told).toBe(2);
    vi.advanceTimersByTime(500);
    expect(told).toBe(2);
  });

  it("job events join the table at the delivery, the newest record of each winning, in order with removals", async () => {
    vi.useFakeTimers();
    const { store } = await load();
    let told = 0;
    store.subscribeStore(() => told++);
    for (let got = 1; got <= 500; got++) store.applyDesktopEvent({ type: "job", job: job(1, { got }) });
    store.applyDesktopEvent({ type: "job", job: job(2) });
    store.applyDesktopEvent({ type: "job_removed", id: 2 });
    store.applyDesktopEvent({ type: "job", job: job(3) });
    store.applyDesktopEvent({ type: "job_removed", id: 3 });
    store.applyDesktopEvent({ type: "job", job: job(3, { title: "back" }) });
    expect(told).toBe(0);
    vi.advanceTimersByTime(200);
    expect(told).toBe(1);
    const jobs = store.getStore().jobs;
    expect(Object.keys(jobs)).toEqual(["1", "3"]);
    expect(jobs[1].got).toBe(500);
    expect(jobs[3].title).toBe("back");
    // A read between deliveries sees the newest record too.
    store.applyDesktopEvent({ type: "job", job: job(1, { got: 501 }) });
    expect(store.getStore().jobs[1].got).toBe(501);
  });
});

describe("languages", () => {
  it("two quick switches end in the second even when its tables arrive first", async () => {
    const pending = new Map<string, () => void>();
    const { store } = await load({}, { loadLang: (code) => new Promise<void>((r) => pending.set(code, r)) });
    const first = store.switchLang("fr");
    const second = store.switchLang("de");
    pending.get("de")!();
    await second;
    pending.get("fr")!();
    await first;
    expect(store.getStore().lang).toBe("de");
  });

  it("going back to the shown language before another one's tables arrive keeps the shown one", async () => {
    const pending = new Map<string, () => void>();
    const { store } = await load({}, { loadLang: (code) => new Promise<void>((r) => pending.set(code, r)) });
    const shown = store.getStore().lang;
    const away = store.switchLang(shown === "ja" ? "fr" : "ja");
    await store.switchLang(shown);
    for (const done of pending.values()) done();
    await away;
    expect(store.getStore().lang).toBe(shown);
  });

  it.each([
    [{ language: "ja" }, "zh-TW", "ja"],
    [{ language: "auto" }, "zh-TW", "zh-TW"],
    [undefined, "zh-TW", "zh-TW"],
    [{ language: "auto" }, "", "en"],
  ])("resolveLang(%o) with system %s → %s", async (settings, system, want) => {
    const { store } = await load({ boot: { systemLang: system, lang: "en" } });
    Object.defineProperty(globalThis, "navigator", { value: { language: "xx" }, configurable: true });
    await store.bootInterface();
    expect(store.resolveLang(settings as Record<string, unknown> | undefined)).toBe(want);
  });
});

describe("shared actions", () => {
  it.each([
    ["a boosted queued job", job(5, { boost: true }), 0],
    ["a running job", job(5, { state: "run" }), 0],
    ["a queued job behind two", job(5), 2],
  ])("queueAhead of %s", async (_name, subject, want) => {
    const { store } = await load();
    const jobs = {
      1: job(1, { state: "run" }),
      2: job(2, { choose: true }),
      3: job(3),
      4: job(4, { boost: true }),
      6: job(6),
      7: job(0, { id: 7, state: "done" }),
      5: subject,
    };
    expect(store.queueAhead(subject, jobs)).toBe(want);
  });

  it("queuePlaces counts, for every job at once, what queueAhead counts for one", async () => {
    const { store } = await load();
    const states = ["run", "queue", "queue", "pause", "done", "failed"];
    const jobs: Record<number, ReturnType<typeof job>> = {};
    for (let id = 1; id <= 60; id++)
      jobs[id] = job(id, { state: states[(id * 7) % states.length], pri: (id * 13) % 17, boost: id % 11 === 0, choose: id % 9 === 0 });
    const places = store.queuePlaces(jobs);
    for (const j of Object.values(jobs)) expect([j.id, places.get(j.id) ?? 0]).toEqual([j.id, store.queueAhead(j, jobs)]);
    expect([...places.values()].some((n) => n > 0)).toBe(true);
  });

  it("isActiveJob", async () => {
    const { store } = await load();
    expect(["run", "queue", "pause", "done", "failed"].map((state) => store.isActiveJob(job(1, { state })))).toEqual([true, true, true, false, false]);
  });

  it("addJob sends origin ui unless given and answers the event's newer record", async () => {
    let emitNow: (p: unknown) => void = () => {};
    const { store, calls, emit } = await load({
      add_job: (args: Record<string, unknown>) => {
        emitNow({ type: "job", job: job(8, { title: "from the event", state: "run" }) });
        return job(8, { title: "answer", req: args.req });
      },
    });
    emitNow = emit;
    await store.bootInterface().catch(() => {});
    const got = await store.addJob({ url: "https://e.com/8" });
    expect(got.title).toBe("from the event");
    await store.addJob({ url: "https://e.com/9", origin: "extension" });
    expect(calls.filter((c) => c.cmd === "add_job").map((c) => c.args.req)).toEqual([
      { origin: "ui", url: "https://e.com/8" },
      { origin: "extension", url: "https://e.com/9" },
    ]);
  });

  it("failing actions toast their titles; settings keep the optimistic value", async () => {
    const { store, toasts } = await load({
      boot: { lang: "zh-CN", settings: { mcpOn: true } },
      job_action: () => Promise.reject("nope"),
      set_settings: () => Promise.reject("disk full"),
      set_presets: () => Promise.reject("disk full"),
      set_variant: () => Promise.reject("x"),
      login_open: () => Promise.reject("no window"),
    });
    await store.bootInterface();
    expect(await store.actOnJob(1, "pause")).toBe(false);
    await store.saveSettings({ mcpOn: false });
    await store.savePresets([{ name: "p", steps: [] }]);
    await store.pickVariant(1, 2);
    await store.openJobLogin(job(1), "verify");
    expect(await store.openSiteLogin({ site: "bilibili" })).toBe(false);
    expect(toasts.map((t) => [t.title, t.description])).toEqual([
      ["没有完成", "nope"],
      ["设置没有保存", "disk full"],
      ["预设没有保存", "disk full"],
      ["没有换成这个清晰度", "x"],
      ["没有打开登录窗口", "no window"],
      ["没有打开登录窗口", "no window"],
    ]);
    expect(store.getStore().settings).toEqual({ mcpOn: false });
    expect(store.getStore().presets).toEqual([{ name: "p", steps: [] }]);
    const marks = await import("../../src/store/loginMarks");
    expect(marks.marked(1)).toBeUndefined();
  });

  it("downloadSniffed takes the record, adds it from the extension and tells how many are ahead", async () => {
    const { store, calls, toasts } = await load({
      take_sniffed: null,
      add_job: (a: Record<string, unknown>) => job(9, { state: "queue", pri: 9, url: (a.req as { url: string }).url }),
    });
    store.patchStore({ jobs: { 1: job(1), 2: job(2, { state: "run" }) } }, true);
    store.applyDesktopEvent({ type: "sniffed", item: { url: "https://cdn/v.mp4", t: "片", page_url: "https://site/p", page_title: "", headers: { Referer: "r" } } });
    await store.downloadSniffed("https://cdn/v.mp4");
    expect(store.getStore().sniffed).toEqual([]);
    expect(calls.find((c) => c.cmd === "take_sniffed")!.args).toEqual({ url: "https://cdn/v.mp4" });
    expect(calls.find((c) => c.cmd === "add_job")!.args.req).toEqual({
      origin: "extension",
      url: "https://cdn/v.mp4",
      from_sniff: true,
      page_url: "https://site/p",
      page_title: undefined,
      headers: { Referer: "r" },
    });
    expect(toasts[0]).toMatchObject({ title: "已加入下载", description: "前面还有 2 个，想先下它可以点「马上开始」" });
    expect((g.location as { hash: string }).hash).toBe("#/downloads?t=9");
  });
});

describe("sign-in marks and notices", () => {
  it.each([
    [{ state: "done", how: "verify", retried: 0 }, "验证好了", "以后下载这个网站的视频会带上登录状态"],
    [{ state: "done", how: "login", name: "哔哩哔哩", retried: 2 }, "已登录哔哩哔哩", "2 个任务接着下载"],
  ])("login %o toasts %s", async (fields, title, description) => {
    const { store, toasts } = await load();
    const marks = await import("../../src/store/loginMarks");
    store.applyDesktopEvent({ type: "login", state: "open", kind: "verify", jobs: [4, 5] });
    expect([marks.marked(4), marks.marked(5)]).toEqual(["verify", "verify"]);
    store.applyDesktopEvent({ type: "login", jobs: [4], ...fields });
    expect([marks.marked(4), marks.marked(5)]).toEqual([undefined, "verify"]);
    expect(toasts).toEqual([{ title, description, action: undefined, options: undefined }]);
  });

  it("a failed job keeps its mark, any other state or removal clears it; notices keep 12 s and their key", async () => {
    const { store, toasts } = await load();
    const marks = await import("../../src/store/loginMarks");
    store.applyDesktopEvent({ type: "login", state: "open", kind: "login", jobs: [1, 2] });
    store.applyDesktopEvent({ type: "job", job: job(1, { state: "failed" }) });
    store.applyDesktopEvent({ type: "job_removed", id: 2 });
    expect([marks.marked(1), marks.marked(2)]).toEqual(["login", undefined]);
    store.applyDesktopEvent({ type: "job", job: job(1, { state: "run" }) });
    expect(marks.marked(1)).toBeUndefined();
    store.applyDesktopEvent({ type: "notice", key: "engine", title: "T", text: "X" });
    expect(toasts).toEqual([{ title: "T", description: "X", action: undefined, options: { duration: 12000, id: "engine" } }]);
  });
});
