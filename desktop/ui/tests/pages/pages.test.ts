// The interface's foundation in Chromium: the built page with the stand-in shell.
import { createServer, type Server } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { inflateSync } from "node:zlib";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { StandIn } from "../support/bridge";
import { CHROMIUM_ARGS, chromiumPath } from "../support/chromium";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "klipso-ui-pages-"));
const profile = mkdtempSync(join(tmpdir(), "klipso-ui-profile-"));
let server: Server;
let base = "";
let browser: BrowserContext;

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

beforeAll(async () => {
  await build({
    root: join(here, "page"),
    configFile: join(here, "../../vite.config.ts"),
    logLevel: "warn",
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(here, "page/index.html") } },
  });
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      const body = readFileSync(join(out, path === "/" ? "index.html" : path));
      res.writeHead(200, { "content-type": TYPES[extname(path)] ?? "text/html" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const addr = server.address();
  base = `http://127.0.0.1:${typeof addr === "object" && addr ? addr.port : 0}/`;
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1000, height: 700 },
    args: CHROMIUM_ARGS,
  });
});

afterAll(async () => {
  await browser?.close();
  server?.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

async function open(withShell: boolean): Promise<{ page: Page; shell?: StandIn }> {
  const page = await browser.newPage();
  await page.clock.install();
  const shell = withShell ? await StandIn.install(page) : undefined;
  await page.goto(base);
  await page.waitForFunction(() => !!(window as unknown as { ui?: unknown }).ui);
  return { page, shell };
}

// The colour painted at one point of the page.
async function pixel(page: Page, x: number, y: number): Promise<number[]> {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 }, animations: "disabled" });
  let at = 8;
  const data: Buffer[] = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    if (type === "IDAT") data.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const row = inflateSync(Buffer.concat(data));
  return [row[1], row[2], row[3]];
}

const toasts = (page: Page) =>
  page.$$eval("[data-sonner-toast]:not([data-removed=true])", (els) =>
    els.map((e) => ({
      title: e.querySelector("[data-title]")?.textContent ?? "",
      visible: e.getAttribute("data-visible") === "true",
      index: Number(e.getAttribute("data-index")),
      className: e.className,
    })),
  );

describe("toasts", () => {
  let page: Page;
  beforeEach(async () => {
    ({ page } = await open(true));
    return () => page.close();
  });
  const show = (title: string, description?: string, action?: string, options?: object) =>
    page.evaluate(([t, d, a, o]) => (window as any).ui.showToast(t, d, a, o), [title, description, action, options] as const);

  it("three visible, newest in front, unstyled with our class, labelled", async () => {
    for (const t of ["一", "二", "三", "四"]) await show(t);
    await page.clock.runFor(500);
    const got = await toasts(page);
    expect(got.filter((t) => t.visible).map((t) => t.title)).toEqual(["四", "三", "二"]);
    expect(got.find((t) => t.index === 0)?.title).toBe("四");
    expect(got.every((t) => t.className.includes("cp-toast"))).toBe(true);
    expect(await page.getAttribute("section[aria-label]", "aria-label")).toBe("通知");
  });

  it("an id replaces in place", async () => {
    await show("旧的", "说明一", undefined, { id: "same" });
    await show("别的");
    await show("新的", "说明二", undefined, { id: "same" });
    await page.clock.runFor(500);
    const got = await toasts(page);
    expect(got.map((t) => t.title).sort()).toEqual(["别的", "新的"]);
    expect(await page.textContent("[data-sonner-toast] [data-description]")).toBeTruthy();
  });

  it("closes after 4 s, paused while hovered or hidden", async () => {
    // The installed clock still follows real time between steps; held still, only runFor moves
    // it, however slow the machine.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 30_000));
    await show("四秒");
    await page.clock.runFor(100);
    expect((await toasts(page)).length).toBe(1);
    await page.clock.runFor(3700);
    expect((await toasts(page)).length).toBe(1);
    await page.clock.runFor(700);
    expect((await toasts(page)).length).toBe(0);

    await show("悬停");
    await page.clock.runFor(1000);
    await page.hover("[data-sonner-toast]");
    await page.clock.runFor(10_000);
    expect((await toasts(page)).map((t) => t.title)).toEqual(["悬停"]);
    await page.mouse.move(5, 5);
    await page.clock.runFor(3500);
    expect((await toasts(page)).length).toBe(0);

    await show("隐藏");
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.runFor(10_000);
    expect((await toasts(page)).map((t) => t.title)).toEqual(["隐藏"]);
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.runFor(4500);
    expect((await toasts(page)).length).toBe(0);
  });

  it("an action runs and closes the toast", async () => {
    await show("可撤销", undefined, "撤销", { duration: Infinity });
    await page.clock.runFor(300);
    await page.click(".cp-toast-action");
    await page.clock.runFor(500);
    expect(await page.evaluate(() => (window as any).ran)).toEqual(["撤销"]);
    expect((await toasts(page)).length).toBe(0);
  });

  it("a modal opened under a toast leaves it on top", async () => {
    await show("在上面", undefined, undefined, { duration: Infinity });
    await page.clock.runFor(500);
    const box0 = await page.evaluate(() => {
      const r = document.querySelector("[data-sonner-toast]")!.getBoundingClientRect();
      return { x: Math.round(r.left + 6), y: Math.round(r.top + r.height / 2) };
    });
    expect(await pixel(page, box0.x, box0.y)).toEqual([20, 30, 40]);
    await page.evaluate(() => (document.getElementById("modal") as HTMLDialogElement).showModal());
    await page.clock.runFor(100);
    // Modal content makes the rest inert, so the toast is looked for in what is painted.
    const box = await page.evaluate(() => {
      const r = document.querySelector("[data-sonner-toast]")!.getBoundingClientRect();
      return { x: Math.round(r.left + 6), y: Math.round(r.top + r.height / 2) };
    });
    expect(await pixel(page, box.x, box.y)).toEqual([20, 30, 40]);
  });
});

describe("commands and texts in Chromium", () => {
  it("without a shell commands reject with the translated text", async () => {
    const { page } = await open(false);
    const got = await page.evaluate(async () => {
      const ui = (window as any).ui;
      const zh = await ui.bridge.commands.boot().catch((e: Error) => e.message);
      await ui.i18n.loadLang("fr");
      ui.i18n.applyLang("fr");
      const fr = await ui.bridge.commands.boot().catch((e: Error) => e.message);
      return { zh, fr, lang: document.documentElement.lang, inDesktop: ui.bridge.inDesktop };
    });
    expect(got).toEqual({ zh: "请在 Klipso 里打开这个页面", fr: "Ouvrez cette page dans Klipso", lang: "fr", inDesktop: false });
    await page.close();
  });

  it("with the stand-in: calls recorded, held and rejected answers, events, shell operations", async () => {
    const { page, shell } = await open(true);
    await shell!.hold("library_count");
    const pending = page.evaluate(() => (window as any).ui.bridge.commands.libraryCount());
    await expect.poll(() => shell!.named("library_count").length).toBe(1);
    await shell!.release("library_count", 7);
    expect(await pending).toBe(7);
    await shell!.reject("add_job", "没有开始下载");
    expect(await page.evaluate(() => (window as any).ui.bridge.commands.addJob({ url: "x" }).catch((e: string) => e))).toBe(
      "没有开始下载",
    );
    await page.evaluate(() => {
      (window as any).got = [];
      (window as any).ui.bridge.listenDesktopEvents((p: unknown) => (window as any).got.push(p));
    });
    await page.clock.runFor(10);
    await shell!.emit({ type: "jobs", jobs: [] });
    expect(await page.evaluate(() => (window as any).got)).toEqual([{ type: "jobs", jobs: [] }]);
    await shell!.answerOp("window_state", { maximized: true });
    expect(await page.evaluate(() => (window as any).ui.bridge.shellOp("window_state"))).toEqual({ maximized: true });
    expect(shell!.calls.map((c) => `${c.kind}:${c.name}`)).toEqual([
      "invoke:library_count",
      "invoke:add_job",
      "listen:klipso://event",
      "op:window_state",
    ]);
    // An uncaught error of the page goes to js_log.
    await page.addScriptTag({ content: "\n\nthrow new Error('boom');" }).catch(() => {});
    await page.evaluate(() => {
      void Promise.reject(new Error("late"));
      return null;
    });
    await expect
      .poll(() => shell!.named("js_log").map((c) => (c.args as { msg: string }).msg))
      .toEqual([expect.stringMatching(/^Uncaught Error: boom @ :3$/), expect.stringMatching(/^promise: Error: late\n/)]);
    await page.close();
  });
});
