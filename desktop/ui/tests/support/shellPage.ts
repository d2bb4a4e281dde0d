// The whole page in Chromium over the stand-in shell: the real start code built from
// tests/pages/shell, a browser, and `open` for a fresh page at a route with the boot answer and
// command answers the case gives. A page file calls `useShellPages()` at its top. Run by CTest,
// the page is built once for every page file (KLIPSO_UI_SHELL_BUILD, made by shell-build.test.ts);
// run alone, a file builds its own.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { build, preview, type PreviewServer } from "vite";
import { afterAll, beforeAll, expect } from "vitest";
import { DEFAULTS, StandIn } from "./bridge";
import { CHROMIUM_ARGS, chromiumPath } from "./chromium";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.KLIPSO_UI_SHOTS;
let server: PreviewServer | undefined;
let base = "";
let browser: Browser | undefined;

const root = join(here, "../pages/shell");
const configFile = join(here, "../../vite.config.ts");

export async function buildShellPages(out: string) {
  await build({ root, configFile, logLevel: "warn", build: { outDir: out, emptyOutDir: true } });
}

export function useShellPages() {
  const built = process.env.KLIPSO_UI_SHELL_BUILD;
  const shared = !!built && existsSync(join(built, "index.html"));
  const out = shared ? built : mkdtempSync(join(tmpdir(), "klipso-ui-shell-"));
  beforeAll(async () => {
    if (!shared) await buildShellPages(out);
    server = await preview({ root, configFile, logLevel: "warn", build: { outDir: out }, preview: { port: 0, host: "127.0.0.1" } });
    base = server.resolvedUrls!.local[0];
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS });
  });
  afterAll(async () => {
    await browser?.close();
    await new Promise<void>((r) => (server ? server.httpServer.close(() => r()) : r()));
    if (!shared) rmSync(out, { recursive: true, force: true });
  });
}

// The browser and the built page's address, for a case that opens a page its own way.
export const shellBrowser = () => browser!;
export const shellBase = () => base;

export const job = (id: number, more: Record<string, unknown> = {}) => ({ id, title: `任务${id}`, url: `https://e.com/${id}`, state: "queue", phase: "probe", pri: id, got: 0, size: 0, ...more });

export const BOOT = {
  systemLang: "zh_CN.UTF-8",
  lang: "zh-CN",
  settings: { language: "auto", mcpOn: true },
  jobs: [],
  sniffed: [],
  presets: [],
  libraryCount: 0,
  categories: [],
  tools: [],
  calls: [],
  mcpCommand: "klipso mcp",
};

export type Open = { page: Page; shell?: StandIn };

export async function open(opts: { boot?: unknown; hash?: string; shell?: boolean; width?: number; answers?: Record<string, unknown>; hold?: string[]; ready?: string; tour?: boolean; init?: () => void } = {}): Promise<Open> {
  const context = await browser!.newContext({ locale: "zh-CN", viewport: { width: opts.width ?? 1100, height: 720 } });
  const page = await context.newPage();
  // The browser may already be going away at the end of the file: a context closed with it is
  // no failure.
  page.on("close", () => void context.close().catch(() => undefined));
  await page.clock.install({ time: 1_000_000 });
  // Where the test counts the start's own wait, time stands still until the test moves it. The
  // installed clock runs meanwhile, so the pause lies well ahead of it; no page is loaded yet.
  if (opts.hold) await page.clock.pauseAt(1_060_000);
  let shell: StandIn | undefined;
  if (opts.shell !== false) {
    shell = await StandIn.install(page, {
      ...DEFAULTS,
      boot: opts.boot ?? BOOT,
      app_update_status: null,
      take_sniffed: null,
      subs_list: { subs: [], items: [] },
      ...(opts.answers ?? {}),
    });
  }
  if (shell && opts.hold) await page.addInitScript((names) => names.forEach((n) => (window as any).__standin.set(n, { hold: true })), opts.hold);
  // The first-run tour opens over every page of a fresh profile; only the cases about it want it.
  if (!opts.tour) await page.addInitScript(() => localStorage.getItem("klipso3:onboarded") === null && localStorage.setItem("klipso3:onboarded", "true"));
  // A case's own script ahead of the page's.
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto(base + (opts.hash ?? ""));
  await page.waitForFunction(() => !!(window as any).ui, undefined, { polling: 50 });
  if (!opts.hold) await page.waitForSelector(opts.ready ?? ".cp-window");
  return { page, shell };
}

export async function shot(page: Page, name: string) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`), animations: "disabled" });
}

export const text = (page: Page, sel: string) => page.$$eval(sel, (els) => els.map((e) => (e as HTMLElement).innerText.trim()));
export const toastTitles = (page: Page) => page.$$eval("[data-sonner-toast]:not([data-removed=true]) [data-title]", (els) => els.map((e) => e.textContent));
export const hash = (page: Page) => page.evaluate(() => location.hash);

// An element's style halfway through its own (first) animation, which stays paused there: the
// names asked for, and its box and its parent's.
export const midAnimation = (page: Page, sel: string, names: string[]) =>
  page.$eval(
    sel,
    (el, names) => {
      const run = el.getAnimations()[0];
      run.pause();
      run.currentTime = Number(run.effect?.getTiming().duration) / 2;
      const style = getComputedStyle(el);
      return { style: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)])), box: el.getBoundingClientRect().toJSON(), parent: el.parentElement!.getBoundingClientRect().toJSON() };
    },
    names,
  );

// A loaded machine may take seconds to carry a call to the test: these polls wait long.
export const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 20_000, interval: 100 });

// Reduced motion for the page, once the page has heard of it: the animation library learns of
// the preference from the media query's change event, which comes in a later task, so on a busy
// machine what the test does next could still animate.
export async function reduceMotion(page: Page) {
  await page.evaluate(() => {
    const query = matchMedia("(prefers-reduced-motion: reduce)");
    query.addEventListener("change", () => ((window as any).__reduced = query.matches));
  });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await poll(() => page.evaluate(() => (window as any).__reduced === true)).toBe(true);
}

// Stops the page clock just ahead of where it stands, so that from here on only the case moves
// time; the installed clock runs on while the test asks, so a slow answer tries a little further.
export async function holdClock(page: Page) {
  for (const ahead of [100, 400, 1000]) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (error) {
      if (!String(error).includes("past")) throw error;
    }
  }
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3000);
}
