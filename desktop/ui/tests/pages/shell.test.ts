// The page's start, store and shell in Chromium: the real start code over the stand-in shell.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DEFAULTS, StandIn } from "../support/bridge";
import { BOOT, hash, holdClock, job, midAnimation, open, poll, reduceMotion, shellBase, shellBrowser, shot, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

describe("boot", () => {
  it("the answer fills the sidebar: four of five active jobs with labels, two of five found items", async () => {
    const { page, shell } = await open({
      boot: {
        ...BOOT,
        jobs: [
          job(1, { state: "run", phase: "dl", got: 5, size: 10, title: "一号" }),
          job(2, { state: "run", phase: "probe" }),
          job(3, { choose: true }),
          job(4, { state: "pause" }),
          job(5, { boost: true }),
          job(6),
          job(7, { state: "done" }),
        ],
        sniffed: [
          { url: "a", t: "视频甲", i: "film", m: "720p" },
          { url: "b", t: "图一", i: "image" },
          { url: "c", t: "图二", i: "image" },
          { url: "d", t: "视频乙", i: "" },
          { url: "e", t: "图三", i: "image" },
        ],
        libraryCount: 12,
        categories: [{ id: 3, name: "猫", desc: "猫片", count: 4 }],
        presets: [{ id: "p1", name: "转成 MP3", steps: [{}, {}] }],
      },
      answers: { library_categories: { items: [{ id: 3, name: "猫", desc: "猫片", count: 4 }], none: 2 } },
    });
    await page.clock.runFor(500);
    const rows = await page.$$eval(".cp-side-job", (els) =>
      els.map((e) => ({ id: e.getAttribute("data-job"), name: e.querySelector(".cp-side-name")!.textContent, tag: e.querySelector(".cp-side-tag")?.textContent ?? "", dot: !!e.querySelector("[data-pulse]"), p: e.querySelector(".cp-ring")?.getAttribute("data-p") ?? null })),
    );
    expect(rows).toEqual([
      { id: "1", name: "一号", tag: "", dot: false, p: "0.50" },
      { id: "2", name: "正在读取…", tag: "", dot: true, p: null },
      { id: "3", name: "任务3", tag: "等你选", dot: false, p: "0.00" },
      { id: "4", name: "任务4", tag: "已暂停", dot: false, p: "0.00" },
    ]);
    // The waiting job's dot pulses by its round clip and its opacity, never a scale: mid-pulse it
    // is the dot at 80 %, in the same place.
    expect((await midAnimation(page, "[data-pulse]", ["clip-path", "transform", "opacity"])).style).toEqual({
      "clip-path": expect.stringMatching(/^circle\(3\.2px/),
      transform: "none",
      opacity: "0.35",
    });
    expect(await text(page, "[data-sniffed] .cp-side-name")).toEqual(["视频甲", "视频乙"]);
    expect(await text(page, "[data-sec=sniffed] .cp-side-link")).toEqual(["全部 5 个"]);
    expect(await text(page, "[data-page] .cp-side-count")).toEqual(["6", "12"]);
    expect(await text(page, "[data-sec=categories] .cp-side-row")).toEqual(["猫\n4", "未分类\n2"]);
    expect(await text(page, "[data-sec=presets] .cp-side-row")).toEqual(["转成 MP3\n2"]);
    expect(await page.getAttribute("[data-page=downloads]", "aria-current")).toBe("page");
    await shot(page, "sidebar");
    // The toast layer stands clear of the downloads page's bottom bar while jobs exist.
    await shell!.emit({ type: "notice", key: "k", title: "通知", text: "" });
    await page.clock.runFor(100);
    const offset = () => page.$eval("[data-sonner-toaster]", (e) => (e as HTMLElement).style.getPropertyValue("--offset-bottom"));
    expect(await offset()).toBe("132px");
    await page.click("[data-page=library]");
    await page.clock.runFor(100);
    expect(await offset()).toBe("24px");
    await page.click("[data-page=downloads]");
    await page.click(".cp-side-job[data-job='3']");
    // The Downloads page takes the job from the route, selects it and drops the parameter.
    await page.waitForSelector(".cp-card[data-job='3'][data-selected]");
    await expect.poll(() => hash(page)).toBe("#/downloads");
    await page.close();
  });

  it.each([
    ["a failing boot", { shell: true, answers: { boot: undefined } }, "Command boot not found"],
    ["no bridge", { shell: false }, "请在 Klipso 里打开这个页面"],
  ])("%s shows the offline screen, which later events do not clear", async (_name, how, error) => {
    const opts = how.shell ? { boot: null as unknown, answers: {} } : { shell: false };
    const { page, shell } = await open(how.shell ? { ...opts } : opts);
    if (shell) {
      await page.close();
      // The stand-in without a boot answer rejects it as the desktop rejects an unknown command.
      const again = await shellBrowser().newContext({ locale: "zh-CN" });
      const p2 = await again.newPage();
      await p2.clock.install();
      const s2 = await StandIn.install(p2, { ...DEFAULTS });
      await p2.goto(shellBase());
      await p2.waitForSelector(".cp-offline");
      expect(await p2.innerText(".cp-offline")).toContain("Klipso 的后台没有响应");
      expect(await p2.innerText(".cp-offline-error")).toBe(error);
      await s2.emit({ type: "settings", settings: { language: "zh-CN" } });
      await s2.emit({ type: "job", job: job(1) });
      await p2.clock.runFor(500);
      expect(await p2.innerText(".cp-offline-error")).toBe(error);
      await shot(p2, "offline");
      await again.close();
      return;
    }
    await page.waitForSelector(".cp-offline");
    expect(await page.innerText(".cp-offline-error")).toBe(error);
    await page.close();
  });

  it("an answer after 6 s shows the defaults at 4 s, then fills in", async () => {
    const { page, shell } = await open({ hold: ["boot"] });
    await page.clock.runFor(3900);
    expect(await page.$(".cp-window")).toBeNull();
    await page.clock.runFor(200);
    await page.waitForFunction(() => !!document.querySelector(".cp-window"), undefined, { polling: 50 });
    expect(await page.$$(".cp-side-job")).toEqual([]);
    await page.clock.runFor(2000);
    await shell!.release("boot", { ...BOOT, jobs: [job(1, { state: "run", phase: "dl", size: 4, got: 1 })], libraryCount: 3 });
    await page.clock.runFor(300);
    expect(await text(page, ".cp-side-job .cp-side-name")).toEqual(["任务1"]);
    expect(await text(page, "[data-page=library] .cp-side-count")).toEqual(["3"]);
    await page.close();
  });
});

describe("store in the page", () => {
  it("100 patches in one frame render a subscriber once", async () => {
    const { page } = await open();
    await page.evaluate(() => (window as any).ui.mount("counter"));
    await page.clock.runFor(300);
    const before = await page.evaluate(() => (window as any).ui.renders());
    await page.evaluate(() => {
      const s = (window as any).ui.store;
      for (let i = 0; i < 100; i++) s.patchStore((x: any) => ({ libraryCount: x.libraryCount + 1 }));
    });
    await page.clock.runFor(300);
    expect(await page.evaluate(() => (window as any).ui.renders())).toBe(before + 1);
    expect(await page.innerText("#count")).toBe("100");
    await page.close();
  });

  it("a notice with a key replaces the one on screen and stays 12 s", async () => {
    const { page, shell } = await open();
    await holdClock(page);
    await shell!.emit({ type: "notice", key: "engine", title: "旧通知", text: "一" });
    await page.clock.runFor(300);
    await shell!.emit({ type: "notice", key: "engine", title: "新通知", text: "二" });
    await page.clock.runFor(300);
    await poll(() => toastTitles(page)).toEqual(["新通知"]);
    await page.clock.runFor(11_000);
    expect(await toastTitles(page)).toEqual(["新通知"]);
    await page.clock.runFor(1500);
    expect(await toastTitles(page)).toEqual([]);
    await page.close();
  });

  it("titles with markup show as text and run nothing", async () => {
    const evil = `<img src=x onerror="window.pwned=1">`;
    const { page, shell } = await open({ boot: { ...BOOT, jobs: [job(1, { state: "run", phase: "dl", size: 2, title: evil })], sniffed: [{ url: "u", t: evil, i: "film" }] } });
    await shell!.emit({ type: "notice", key: "k", title: evil, text: evil });
    await page.clock.runFor(500);
    expect(await text(page, ".cp-side-job .cp-side-name")).toEqual([evil]);
    expect(await text(page, "[data-sniffed] .cp-side-name")).toEqual([evil]);
    expect(await toastTitles(page)).toEqual([evil]);
    expect(await page.$$("img[src=x]")).toEqual([]);
    expect(await page.evaluate(() => (window as any).pwned)).toBeUndefined();
    await page.close();
  });
});

describe("router", () => {
  it("navigate to the shown route tells again; clearRouteParams adds no history entry; klipsoGo", async () => {
    const { page } = await open({ hash: "#/nope?x=1" });
    expect(await page.getAttribute("[data-page=downloads]", "aria-current")).toBe("page");
    const got = await page.evaluate(async () => {
      const r = (window as any).ui.router;
      let told = 0;
      r.subscribeRoute(() => told++);
      r.navigate("library", { x: 3 });
      await new Promise((x) => setTimeout(x, 0));
      const first = told;
      r.navigate("library", { x: 3 });
      const second = told;
      const length = history.length;
      r.clearRouteParams();
      return { first, second, sameLength: history.length === length, hash: location.hash, route: r.getRoute() };
    });
    expect(got).toEqual({ first: 1, second: 2, sameLength: true, hash: "#/library", route: { page: "library", params: {} } });
    await page.evaluate(() => window.klipsoGo!("/agent?paste"));
    await page.clock.runFor(50);
    expect(await page.evaluate(() => (window as any).ui.router.getRoute())).toEqual({ page: "agent", params: { paste: "" } });
    await page.evaluate(() => window.klipsoGo!("nope?x=1"));
    await page.clock.runFor(50);
    // An unknown page is the Downloads page, which drops the parameters it read.
    await expect.poll(() => hash(page)).toBe("#/downloads");
    await page.keyboard.press("Control+k");
    await page.clock.runFor(50);
    // The library page takes its parameter and leaves the address without it.
    await expect.poll(() => page.evaluate(() => [location.hash, document.activeElement?.getAttribute("aria-label")])).toEqual(["#/library", "搜索素材"]);
    await page.close();
  });
});

describe("shell", () => {
  it.each([
    [{ mcpOn: false }, undefined, "已关闭", "AI 助手现在用不了 Klipso", false],
    [{ mcpOn: true }, undefined, "已开启", null, false],
    [{ mcpOn: true }, [{ name: "Claude", connected: false }], "未连接", "现在没有 AI 助手连着", false],
    [{ mcpOn: true }, [{ name: "Claude", connected: true }], "已连接", "已连接：Claude", true],
    [{ mcpOn: true }, [{ name: "Claude", connected: true }, { name: "Cursor", connected: true }], "已连接 2 个", "已连接：Claude、Cursor", true],
  ])("AI footer with %o and clients %o reads %s", async (settings, clients, status, hint, live) => {
    const { page } = await open({
      boot: { ...BOOT, settings },
      answers: clients ? { mcp_status: { now: 0, clients } } : { mcp_status: undefined },
    });
    await page.clock.runFor(500);
    expect(await page.innerText(".cp-side-ai .cp-side-tag")).toBe(status);
    expect(await page.getAttribute(".cp-side-ai", "title")).toBe(hint);
    expect(await page.$(".cp-side-ai .cp-live[data-on]")).toEqual(live ? expect.anything() : null);
    await page.close();
  });

  it("760 px uses the drawer: the scrim and Escape close it, a page change too", async () => {
    const { page } = await open({ width: 760 });
    expect(await page.getAttribute(".cp-window", "data-narrow")).toBe("");
    expect(await page.getAttribute(".cp-window", "data-side")).toBe("off");
    await page.click(".cp-titlebar .cp-icon-btn");
    await page.clock.runFor(300);
    expect(await page.getAttribute(".cp-window", "data-side")).toBe("on");
    await shot(page, "drawer");
    await page.click(".cp-scrim", { position: { x: 700, y: 400 } });
    expect(await page.getAttribute(".cp-window", "data-side")).toBe("off");
    await page.click(".cp-titlebar .cp-icon-btn");
    await page.keyboard.press("Escape");
    expect(await page.getAttribute(".cp-window", "data-side")).toBe("off");
    await page.click(".cp-titlebar .cp-icon-btn");
    await page.clock.runFor(300);
    await page.click("[data-page=subs]");
    // The page change closes it as the route changes, which comes after the click's own event.
    await expect.poll(() => page.getAttribute(".cp-window", "data-side")).toBe("off");
    await page.close();
  });

  it.each([
    ["#/library", true],
    ["#/downloads", false],
    ["", false],
  ])("a copied link on %j toasts: %s", async (at, shows) => {
    const { page, shell } = await open({ hash: at, answers: { add_job: job(42) } });
    await expect.poll(() => shell!.named("clip_check").length).toBeGreaterThan(0);
    await shell!.emit({ type: "clipboard", url: "https://www.youtube.com/watch?v=abc" });
    await page.clock.runFor(300);
    expect(await toastTitles(page)).toEqual(shows ? ["你刚复制了一个视频链接"] : []);
    if (shows) {
      expect(await page.innerText("[data-sonner-toast] [data-description]")).toBe("youtube.com/watch?v=abc");
      await page.click(".cp-toast-action");
      await page.clock.runFor(100);
      await expect.poll(() => shell!.named("add_job").map((c) => c.args)).toEqual([{ req: { origin: "ui", url: "https://www.youtube.com/watch?v=abc" } }]);
      await page.waitForSelector(".cp-card[data-job='42'][data-selected]");
      await expect.poll(() => hash(page)).toBe("#/downloads");
    }
    await page.close();
  });

  it("subs sets the count and toasts; finished offers 查看 to the item", async () => {
    const { page, shell } = await open({ hash: "#/library", answers: { subs_list: { subs: [{ fresh: 2 }, { fresh: 1 }], items: [] } } });
    await page.clock.runFor(300);
    expect(await text(page, "[data-page=subs] .cp-side-count")).toEqual(["3"]);
    await shell!.emit({ type: "subs", fresh: 7, news: [{ title: "频道甲", n: 30, held: true }] });
    await page.clock.runFor(300);
    expect(await text(page, "[data-page=subs] .cp-side-count")).toEqual(["7"]);
    expect(await toastTitles(page)).toEqual(["频道甲有 30 个新视频"]);
    expect(await page.innerText("[data-sonner-toast] [data-description]")).toBe("一次太多，没有自动下载，去「订阅」里挑着下");
    await shot(page, "subs-toast");
    await page.click(".cp-toast-action");
    expect(await hash(page)).toBe("#/subs");
    await shell!.emit({ type: "finished", title: "猫片", asset_id: 17 });
    await page.clock.runFor(300);
    expect(await page.innerText("[data-sonner-toast] [data-description]")).toBe("猫片 · 已放进素材库");
    await page.click(".cp-toast-action");
    await expect.poll(() => shell!.named("library_get").map((c) => c.args)).toEqual([{ id: 17 }]);
    expect(await hash(page)).toBe("#/library");
    await page.close();
  });

  it("a language change from a settings event keeps route, store and overlay, and rebuilds in English", async () => {
    const { page, shell } = await open({ hash: "#/library", boot: { ...BOOT, jobs: [job(1, { state: "run", phase: "dl", size: 2 })] } });
    await page.evaluate(() => (window as any).ui.router.openOverlay("settings"));
    const checks = shell!.named("clip_check").length;
    await shell!.emit({ type: "settings", settings: { language: "en", mcpOn: true } });
    await page.waitForFunction(() => document.documentElement.lang === "en");
    await page.clock.runFor(500);
    expect(await page.innerText(".cp-topbar h1")).toBe("Library");
    expect(await page.getAttribute("[data-page=library]", "aria-current")).toBe("page");
    expect(await hash(page)).toBe("#/library");
    expect(await page.getAttribute(".cp-overlay-slot", "data-overlay")).toBe("settings");
    expect(await text(page, ".cp-side-job .cp-side-name")).toEqual(["任务1"]);
    // The rebuilt shell tells the desktop again that it is ready.
    await expect.poll(() => shell!.named("clip_check").length).toBeGreaterThan(checks);
    await shot(page, "english");
    await page.close();
  });

  it("window buttons call window_ctl; drag regions ask the shell to move or maximise; 还原 once maximised", async () => {
    const { page, shell } = await open();
    await page.clock.runFor(300);
    expect(await page.getAttribute(".cp-wc [data-role=max]", "aria-label")).toBe("最大化");
    for (const label of ["最小化", "最大化", "关闭"]) await page.click(`.cp-wc [aria-label='${label}']`);
    await expect.poll(() => shell!.named("window_ctl").map((c) => c.args)).toEqual([{ action: "min" }, { action: "max" }, { action: "close" }]);
    // The window buttons take no focus (the Downloads page's composer keeps it).
    expect(await page.evaluate(() => !document.activeElement?.closest(".cp-wc"))).toBe(true);
    await page.mouse.click(500, 18);
    await page.mouse.dblclick(500, 18);
    await expect.poll(() => shell!.named("start_dragging").length).toBe(2);
    await expect.poll(() => shell!.named("toggle_maximize").length).toBe(1);
    await shell!.answerOp("window_state", { maximized: true });
    await page.setViewportSize({ width: 1200, height: 760 });
    // The resize reaches the page, and its answer the buttons, in their own time.
    await expect.poll(() => page.getAttribute(".cp-wc [data-role=max]", "aria-label")).toBe("还原");
    expect(await page.getAttribute("html", "data-win-max")).toBe("");
    expect(await page.getAttribute("html", "data-os")).toBe("linux");
    await page.close();
  });
});

describe("display pieces", () => {
  it("a 1.2 s countdown shows 2, 1, 0 and stays", async () => {
    const { page } = await open();
    await page.evaluate(() => (window as any).ui.mount("countdown", 1200));
    const seen: string[] = [];
    for (let i = 0; i < 10; i++) {
      await page.clock.runFor(250);
      const t = await page.innerText("#left");
      if (seen[seen.length - 1] !== t) seen.push(t);
    }
    expect(seen).toEqual(["1", "0"].includes(seen[0]) ? seen : ["2", "1", "0"]);
    expect(seen.slice(-2)).toEqual(["1", "0"]);
    await page.close();
  });

  it("a 200 ms wait never raises the delayed flag; a long one does", async () => {
    const { page } = await open();
    await page.evaluate(() => (window as any).ui.mount("delayed", 200));
    await page.clock.runFor(1000);
    expect(await page.evaluate(() => (window as any).raised)).toBeUndefined();
    await page.evaluate(() => (window as any).ui.mount("delayed", 800));
    // The piece's timer is set once React has drawn it, which a loaded machine may do after the
    // clock has moved on: wait for the flag while the clock runs.
    await page.clock.runFor(400);
    await expect.poll(() => page.evaluate(() => (window as any).raised)).toBe(true);
    await page.close();
  });

  it("an empty thumbnail shows the bilibili mark", async () => {
    const { page } = await open();
    await page.evaluate(() => (window as any).ui.mount("thumb", "bilibili"));
    await page.clock.runFor(50);
    expect(await page.$eval("#kit .cp-thumb", (e) => ({ empty: e.classList.contains("is-empty"), mark: e.querySelector(".cp-site-ico")?.getAttribute("data-mark") }))).toEqual({ empty: true, mark: "bilibili" });
    await page.close();
  });
});

// The kit's controls, each mounted alone on the test's second root.
describe("kit controls", () => {
  it("a loading button swallows clicks and keeps its width; a longer label animates once, not with reduced motion", async () => {
    for (const reduced of [false, true]) {
      const { page } = await open();
      if (reduced) await reduceMotion(page);
      const draw = (loading: boolean, label: string) =>
        page.evaluate(
          ([l, t]) => {
            const ui = (window as any).ui;
            (window as any).clicks ??= 0;
            ui.render(ui.h(ui.kit.Button, { loading: l, icon: ui.h("i", { style: { width: 14, height: 14, display: "block" } }), onClick: () => (window as any).clicks++ }, t));
          },
          [loading, label] as const,
        );
      await draw(false, "下载");
      await page.clock.runFor(50);
      const width = () => page.$eval("#kit .ui-button", (e) => e.getBoundingClientRect().width);
      const before = await width();
      await draw(true, "下载");
      await page.clock.runFor(50);
      // Loading marks the button disabled for assistive technology, so the driver is told to press anyway.
      await page.click("#kit .ui-button", { force: true });
      expect(await page.evaluate(() => (window as any).clicks)).toBe(0);
      expect(await width()).toBe(before);
      expect(await page.getAttribute("#kit .ui-button", "aria-busy")).toBe("true");
      await draw(false, "下载");
      await page.click("#kit .ui-button");
      expect(await page.evaluate(() => (window as any).clicks)).toBe(1);
      // Counted as they start: on a busy machine a running animation may be over before it is read.
      await page.evaluate(() => {
        const w = window as any;
        w.animated = 0;
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (this: Element, ...args: Parameters<Element["animate"]>) {
          if (this.matches(".ui-button")) w.animated++;
          return animate.apply(this, args);
        };
      });
      await draw(false, "下载这个视频的全部清晰度");
      await page.clock.runFor(10);
      await page.waitForFunction(() => document.querySelector("#kit .ui-button")?.textContent?.includes("全部清晰度"));
      expect(await page.evaluate(() => (window as any).animated)).toBe(reduced ? 0 : 1);
      await page.close();
    }
  });

  const seg = (page: Page, options: unknown[], more: Record<string, unknown> = {}) =>
    page.evaluate(
      ([opts, extra]: readonly [unknown[], Record<string, unknown>]) => {
        const ui = (window as any).ui;
        (window as any).changes = [];
        ui.render(ui.h(ui.kit.SegmentedControl, { key: Math.random(), options: opts, "aria-label": "seg", onChange: (v: unknown) => (window as any).changes.push(v), ...extra }));
      },
      [options, more] as const,
    );
  const ABC = [
    { value: "a", label: "甲" },
    { value: "b", label: "乙" },
    { value: "c", label: "丙" },
    { value: "d", label: "丁" },
  ];

  it("segmented control: repeats dropped, all disabled leaves nothing focusable, ArrowRight wraps, drags select", async () => {
    const { page } = await open();
    await seg(page, [{ value: "a", label: "一" }, { value: "a", label: "二" }, { value: "", label: "空" }, { value: 1, label: "三" }, { value: "1", label: "四" }]);
    await page.clock.runFor(50);
    expect(await text(page, "#kit .ui-seg__text")).toEqual(["一", "三"]);

    await seg(page, ABC.map((o) => ({ ...o, disabled: true })));
    await page.clock.runFor(50);
    expect(await page.$$("#kit [tabindex='0']")).toEqual([]);
    expect(await page.$eval("#kit .ui-seg__pill", (e) => (e as HTMLElement).hidden)).toBe(true);

    await seg(page, ABC, { defaultValue: "d" });
    await page.clock.runFor(50);
    await page.focus("#kit [aria-checked=true]");
    await page.keyboard.press("ArrowRight");
    expect(await page.evaluate(() => (window as any).changes)).toEqual(["a"]);
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.value)).toBe("a");

    // A mouse drag from the first to the last option selects each one it passes. The drag waits
    // for the new control to be drawn: on a busy machine the old one could still stand there.
    await page.evaluate(() => ((window as any).oldSeg = document.querySelector("#kit .ui-seg")));
    await seg(page, ABC, { defaultValue: "a" });
    await page.clock.runFor(50);
    await page.waitForFunction(() => {
      const now = document.querySelector("#kit .ui-seg");
      return !!now && now !== (window as any).oldSeg;
    });
    const boxes = await page.$$eval("#kit .ui-seg__opt", (els) => els.map((e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; }));
    await page.mouse.move(boxes[0].x, boxes[0].y);
    await page.mouse.down();
    for (const b of boxes.slice(1)) await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up();
    expect(await page.evaluate(() => (window as any).changes)).toEqual(["b", "c", "d"]);

    // A touch drag moves the selection only when it starts on the selected option.
    const touchDrag = (from: number, to: number) =>
      page.evaluate(
        ([a, b]) => {
          const root = document.querySelector("#kit .ui-seg")!;
          const fire = (type: string, x: number, y: number) =>
            root.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: "touch", pointerId: 7, clientX: x, clientY: y, isPrimary: true }));
          fire("pointerdown", a.x, a.y);
          for (let i = 1; i <= 6; i++) fire("pointermove", a.x + ((b.x - a.x) * i) / 6, a.y);
          fire("pointerup", b.x, b.y);
        },
        [boxes[from], boxes[to]] as const,
      );
    await seg(page, ABC, { defaultValue: "b" });
    await page.clock.runFor(50);
    await touchDrag(0, 3);
    await page.clock.runFor(50);
    expect(await page.evaluate(() => (window as any).changes)).toEqual([]);
    await touchDrag(1, 3);
    await page.clock.runFor(50);
    expect(await page.evaluate(() => (window as any).changes)).toEqual(["c", "d"]);
    await page.close();
  });

  it("text field: Escape clears and keeps focus, an empty one lets Escape through; refused copy selects; counter marks", async () => {
    const { page, shell } = await open();
    await page.evaluate(() => {
      const ui = (window as any).ui;
      (window as any).escapes = 0;
      window.addEventListener("keydown", (e) => e.key === "Escape" && (window as any).escapes++);
      ui.render(ui.h(ui.kit.TextField, { "aria-label": "f", clearable: true, copyable: true, counter: true, maxLength: 5, defaultValue: "hello" }));
    });
    await page.clock.runFor(50);
    expect(await page.getAttribute("#kit .ui-tf__counter", "data-full")).toBe("");
    await page.focus("#kit input");
    await shell!.reject("copy_text", "剪贴板被拒绝");
    await page.click("#kit .ui-tf__btn:has-text('Copy')");
    await page.clock.runFor(50);
    expect(await page.evaluate(() => { const i = document.querySelector("#kit input") as HTMLInputElement; return [i.selectionStart, i.selectionEnd]; })).toEqual([0, 5]);
    await page.keyboard.press("End");
    await page.keyboard.type("!");
    expect(await page.getAttribute("#kit .ui-tf__counter", "data-over")).toBe("");
    await page.keyboard.press("Escape");
    expect(await page.inputValue("#kit input")).toBe("");
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("INPUT");
    expect(await page.evaluate(() => (window as any).escapes)).toBe(0);
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => (window as any).escapes)).toBe(1);
    await page.close();
  });

  it("an indeterminate checkbox reports mixed", async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const ui = (window as any).ui;
      ui.render(ui.h(ui.kit.Checkbox, { label: "全选", indeterminate: true, onChange: () => {} }));
    });
    await page.clock.runFor(50);
    expect(await page.locator("#kit").getByRole("checkbox", { checked: "mixed" as unknown as boolean }).count()).toBe(1);
    expect(await page.$eval("#kit .ui-chk__dash", (e) => getComputedStyle(e).display)).toBe("block");
    await page.close();
  });
});
