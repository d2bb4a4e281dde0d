import { afterEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown> };

// The page's globals as the shell leaves them, then the bridge module loaded afresh over them.
async function load(shell?: object) {
  vi.resetModules();
  const page = new EventTarget() as EventTarget & { open?: unknown };
  (globalThis as Record<string, unknown>).window = page;
  if (shell) (globalThis as Record<string, unknown>).klipsoShell = shell;
  else delete (globalThis as Record<string, unknown>).klipsoShell;
  const bridge = await import("../../src/bridge");
  return { bridge, page };
}

function recorder(answer: (c: Call) => Promise<unknown> = async () => null) {
  const calls: Call[] = [];
  const shell = {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return answer({ cmd, args });
    },
    op: async () => null,
    listen: vi.fn(),
  };
  return { calls, shell };
}

function errorEvent(fields: Record<string, unknown>): Event {
  return Object.assign(new Event("error"), fields);
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).klipsoShell;
  delete (globalThis as Record<string, unknown>).window;
});

describe("outside the desktop window", () => {
  it("every command and shell operation rejects with the translated text; events never come", async () => {
    const { bridge } = await load();
    const i18n = await import("../../src/i18n");
    await expect(bridge.commands.addJob({ origin: "ui", url: "https://e.com/a" })).rejects.toThrow("请在 Klipso 里打开这个页面");
    await expect(bridge.shellOp("window_state")).rejects.toThrow("请在 Klipso 里打开这个页面");
    await i18n.loadLang("en");
    i18n.applyLang("en");
    await expect(bridge.commands.boot()).rejects.toThrow("Open this page in Klipso");
    i18n.applyLang("zh-CN");
    expect(bridge.listenDesktopEvents(() => {})).toBeTypeOf("function");
    expect(bridge.assetUrl("/tmp/a b.mp4")).toBe("/tmp/a b.mp4");
  });
});

describe("inside the desktop window", () => {
  it("unsubscribing before the shell confirmed leaves no subscription", async () => {
    let confirm: (u: () => void) => void = () => {};
    const unlisten = vi.fn();
    let deliver: (e: { event: string; payload: unknown }) => void = () => {};
    const { shell } = recorder();
    shell.listen = vi.fn((_event: string, fn: typeof deliver) => {
      deliver = fn;
      return new Promise<() => void>((resolve) => (confirm = resolve));
    });
    const { bridge } = await load(shell);
    const got: unknown[] = [];
    const stop = bridge.listenDesktopEvents((p) => got.push(p));
    expect(shell.listen).toHaveBeenCalledWith("klipso://event", expect.any(Function));
    stop();
    confirm(unlisten);
    await Promise.resolve();
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledTimes(1);
    deliver({ event: "klipso://event", payload: { type: "jobs" } });
    expect(got).toEqual([]);
  });

  it("a confirmed subscription delivers payloads until stopped", async () => {
    const { shell } = recorder();
    let deliver: (e: { event: string; payload: unknown }) => void = () => {};
    const unlisten = vi.fn();
    shell.listen = vi.fn((_e: string, fn: typeof deliver) => {
      deliver = fn;
      return Promise.resolve(unlisten);
    });
    const { bridge } = await load(shell);
    const got: unknown[] = [];
    const stop = bridge.listenDesktopEvents((p) => got.push(p));
    await Promise.resolve();
    deliver({ event: "klipso://event", payload: { type: "jobs" } });
    stop();
    deliver({ event: "klipso://event", payload: { type: "late" } });
    expect(got).toEqual([{ type: "jobs" }]);
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("reports script errors to js_log, cut to 2,000 characters", async () => {
    const { calls, shell } = recorder();
    const { bridge, page } = await load(shell);
    bridge.reportError("x".repeat(5000));
    page.dispatchEvent(errorEvent({ message: "boom", filename: "klipso-app://localhost/assets/index-abc.js?v=1", lineno: 42 }));
    page.dispatchEvent(errorEvent({ message: "bare", filename: "", lineno: 0 }));
    const stack = Object.assign(new Event("unhandledrejection"), { reason: { stack: "Error: nope\n at f" } });
    page.dispatchEvent(stack);
    page.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "plain" }));
    page.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: undefined }));
    expect(calls.map((c) => c.cmd)).toEqual(Array(6).fill("js_log"));
    expect(calls.map((c) => c.args.level)).toEqual(Array(6).fill("error"));
    const msgs = calls.map((c) => c.args.msg as string);
    expect(msgs[0]).toHaveLength(2000);
    expect(msgs.slice(1)).toEqual([
      "boom @ index-abc.js:42",
      "bare @ :0",
      "promise: Error: nope\n at f",
      "promise: plain",
      "promise: ",
    ]);
  });

  it("a report cut at its limit keeps surrogate pairs whole and mends lone ones", async () => {
    const { bridge } = await load(recorder().shell);
    const face = "\u{1F600}";
    const cases: [string, string][] = [
      ["x".repeat(1999) + face, "x".repeat(1999)],
      ["x".repeat(1998) + face + "y", "x".repeat(1998) + face],
      [face.repeat(1500), face.repeat(1000)],
      ["a\ud800b\udc00c" + face, "a\ufffdb\ufffdc" + face],
    ];
    for (const [text, sent] of cases) {
      expect(bridge.reportText(text)).toBe(sent);
      // A lone surrogate is what encodeURIComponent refuses.
      expect(() => encodeURIComponent(bridge.reportText(text))).not.toThrow();
    }
  });

  it("a failing js_log reports nothing more", async () => {
    const { calls, shell } = recorder(async () => {
      throw "js_log 不允许在这里调用";
    });
    const { bridge } = await load(shell);
    const seen: unknown[] = [];
    const onRejection = (r: unknown) => seen.push(r);
    process.on("unhandledRejection", onRejection);
    bridge.reportError("once");
    await new Promise((r) => setTimeout(r, 10));
    process.off("unhandledRejection", onRejection);
    expect(calls).toHaveLength(1);
    expect(seen).toEqual([]);
  });

  it.each([
    ["", ""],
    ["https://a.example/x.jpg", "https://a.example/x.jpg"],
    ["http://127.0.0.1/x", "http://127.0.0.1/x"],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["blob:klipso-app://localhost/1", "blob:klipso-app://localhost/1"],
    ["/tmp/a b#1.mp4", "asset://localhost/%2Ftmp%2Fa%20b%231.mp4"],
    ["/home/ann/视频/x.webm", "asset://localhost/%2Fhome%2Fann%2F%E8%A7%86%E9%A2%91%2Fx.webm"],
  ])("assetUrl(%s)", async (path, want) => {
    const { bridge } = await load(recorder().shell);
    expect(bridge.assetUrl(path)).toBe(want);
  });

  it("the wrappers call their commands; an empty reveal never calls", async () => {
    const { calls, shell } = recorder(async (c) => {
      if (c.cmd === "window_ctl") throw "no window";
      return null;
    });
    const { bridge } = await load(shell);
    await expect(bridge.revealFile("")).rejects.toThrow("文件还没有生成");
    expect(calls).toEqual([]);
    await bridge.revealFile("/tmp/a.mp4");
    await bridge.copyText("hi");
    await bridge.openUrl("https://example.com");
    bridge.windowControl("max");
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([
      { cmd: "reveal", args: { path: "/tmp/a.mp4" } },
      { cmd: "copy_text", args: { text: "hi" } },
      { cmd: "open_url", args: { url: "https://example.com" } },
      { cmd: "window_ctl", args: { action: "max" } },
    ]);
    expect(bridge.errorText(new Error("a"))).toBe("a");
    expect(bridge.errorText("b")).toBe("b");
    expect(bridge.errorText({ message: "c" })).toBe("c");
  });
});
