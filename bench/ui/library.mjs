// The library page's keeping reset over 1,000 items in headless Chromium, beside the same 1,000
// tiles written as static HTML in one assignment in the same browser. The page runs over the
// tests' stand-in shell: the grid first shows 1,000 items, then each round a library change
// arrives, the reload it asks for is held, and the time runs from its one answer (parsed from
// JSON text, every title changed, covers as data addresses) until the grid is drawn and the page
// is idle. The static side assigns the grid's own markup to an element of the same size under
// the page's own styles, and waits for the same drawn-and-idle point. The sides take turns.
//
//   build/default/bench/ui_library_bench [--rounds=N]   (node bench/ui/library.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../desktop/ui");
const need = createRequire(join(ui, "package.json"));
const { chromium } = need("playwright-core");
const vite = await import(pathToFileURL(need.resolve("vite")).href);

const ITEMS = 1000;
const GOAL_RATIO = 4;
const GOAL_MS = 300;

function options(argv) {
  let rounds = 5;
  for (const a of argv) {
    if (a.startsWith("--rounds=")) rounds = Math.max(1, Number.parseInt(a.slice(9), 10) || 1);
    else {
      console.error(`usage: node ${process.argv[1]} [--rounds=N]`);
      process.exit(2);
    }
  }
  return { rounds };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const BOOT = {
  systemLang: "zh_CN.UTF-8",
  lang: "zh-CN",
  settings: { language: "auto" },
  jobs: [],
  sniffed: [],
  presets: [],
  libraryCount: ITEMS,
  categories: [],
  tools: [],
  calls: [],
  mcpCommand: "klipso mcp",
};

// In the page: waits for frames until `check` holds, then for that frame to be drawn and the
// page to fall idle; answers the time then.
const DRAWN_IDLE = `async (check) => {
  for (;;) {
    await new Promise((r) => requestAnimationFrame(r));
    if (check()) break;
  }
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => requestIdleCallback(r));
  return performance.now();
}`;

// In the page: 1,000 items with a small JPEG cover each, as the desktop answers them.
function makeAnswer(n) {
  const canvas = document.createElement("canvas");
  canvas.width = 160;
  canvas.height = 100;
  const g = canvas.getContext("2d");
  const items = [];
  for (let id = 1; id <= n; id++) {
    g.fillStyle = `hsl(${(id * 37) % 360} 60% 55%)`;
    g.fillRect(0, 0, 160, 100);
    g.fillStyle = "#fff";
    g.font = "28px sans-serif";
    g.fillText(String(id), 12, 60);
    items.push({
      id,
      type: id % 7 === 0 ? "image" : "video",
      title: `素材 ${id}`,
      path: `/home/u/Videos/clip ${id}.mp4`,
      thumb: canvas.toDataURL("image/jpeg", 0.7),
      fmt: id % 7 === 0 ? "JPG" : "MP4",
      dur: id % 7 === 0 ? undefined : `${1 + (id % 9)}:${String(id % 60).padStart(2, "0")}`,
      res: "1280×720",
      src: "YouTube",
      url: `https://www.youtube.com/watch?v=v${id}`,
      created_at: Date.now() - id * 3_600_000,
      size: "12 MB",
      exists: true,
      tags: [],
    });
  }
  window.__answer = { items, total: n, all: n, sites: [["YouTube", n]], tags: [] };
  window.__standin.set("library_query", { value: window.__answer });
}

async function main() {
  const { rounds } = options(process.argv.slice(2));
  const out = mkdtempSync(join(tmpdir(), "klipso-bench-ui-library-"));
  let server;
  let loader;
  let browser;
  try {
    const root = join(ui, "tests/pages/shell");
    const configFile = join(ui, "vite.config.ts");
    await vite.build({ root, configFile, logLevel: "error", build: { outDir: join(out, "page"), emptyOutDir: true } });
    server = await vite.preview({ root, configFile, logLevel: "error", build: { outDir: join(out, "page") }, preview: { port: 0, host: "127.0.0.1" } });
    const base = server.resolvedUrls.local[0];
    // The tests' own stand-in shell, loaded from its source.
    loader = await vite.createServer({ root: ui, configFile: false, logLevel: "error", cacheDir: join(out, "cache"), optimizeDeps: { noDiscovery: true }, server: { middlewareMode: true, hmr: false } });
    const { StandIn, DEFAULTS } = await loader.ssrLoadModule(join(ui, "tests/support/bridge.ts"));
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
    });
    const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 800 } });

    // Ours: the real page showing 1,000 items.
    const page = await context.newPage();
    await StandIn.install(page, { ...DEFAULTS, boot: BOOT, app_update_status: null, take_sniffed: null, subs_list: { subs: [], items: [] }, library_cues_search: { total: 0, assets: 0, groups: [] } });
    await page.addInitScript(() => localStorage.setItem("klipso3:onboarded", "true"));
    await page.goto(base);
    await page.waitForSelector(".cp-window");
    await page.evaluate(makeAnswer, ITEMS);
    await page.evaluate(() => (location.hash = "#/library"));
    await page.waitForFunction((n) => document.querySelectorAll(".lib-tile").length === n, ITEMS, { polling: 100, timeout: 60_000 });
    await page.evaluate(`window.__drawnIdle = ${DRAWN_IDLE}`);
    let round = 0;
    const ours = async () => {
      round++;
      return page.evaluate(async (r) => {
        const s = window.__standin;
        const asked = () => window.__standinCalls.filter((c) => c.name === "library_query").length;
        const before = asked();
        s.set("library_query", { hold: true });
        s.emit("klipso://event", { type: "library" });
        // The reload leaves after the page's own short wait, which is not part of the figure.
        await new Promise((resolve) => {
          const look = () => (asked() > before ? resolve() : setTimeout(look, 5));
          look();
        });
        for (const a of window.__answer.items) a.title = `素材 ${a.id} · ${r}`;
        const text = JSON.stringify(window.__answer);
        const last = `素材 ${window.__answer.items.length} · ${r}`;
        const tiles = document.getElementsByClassName("lib-title");
        const start = performance.now();
        s.release("library_query", JSON.parse(text));
        const end = await window.__drawnIdle(() => tiles.length === window.__answer.items.length && tiles[tiles.length - 1].textContent === last);
        s.set("library_query", { value: window.__answer });
        return end - start;
      }, round);
    };

    // Theirs: the grid's own markup, in a box of the grid's size under the page's styles.
    const shape = await page.evaluate(() => {
      const grid = document.querySelector(".lib-grid");
      const box = grid.parentElement;
      const styles = [...document.querySelectorAll("link[rel=stylesheet], style")].map((e) => e.outerHTML).join("\n");
      return { html: grid.outerHTML, styles, width: box.clientWidth, height: box.clientHeight, rootClass: document.documentElement.className };
    });
    const still = await context.newPage();
    // Served from the page's own origin, so that its stylesheet and fonts load as they do there.
    const html =
      `<!doctype html><html class="${shape.rootClass}"><head><meta charset="utf-8">${shape.styles}</head>` +
      `<body><div class="cp-window"><div id="host" style="width:${shape.width}px;height:${shape.height}px;overflow:auto"></div></div></body></html>`;
    await still.route(`${base}static-grid.html`, (route) => route.fulfill({ contentType: "text/html; charset=utf-8", body: html }));
    await still.goto(`${base}static-grid.html`);
    await still.evaluate(`window.__drawnIdle = ${DRAWN_IDLE}`);
    await still.evaluate((html) => (window.__html = html), shape.html);
    const theirs = () =>
      still.evaluate(async () => {
        const host = document.getElementById("host");
        host.textContent = "";
        await window.__drawnIdle(() => true);
        const start = performance.now();
        host.innerHTML = window.__html;
        const end = await window.__drawnIdle(() => true);
        return end - start;
      });

    const name = `keeping reset of ${ITEMS.toLocaleString("en")} library tiles`;
    console.error(`${name}: ${rounds} rounds ...`);
    await ours();
    await theirs();
    const a = [];
    const b = [];
    for (let i = 0; i < rounds; i++) {
      await page.bringToFront();
      a.push(await ours());
      await still.bringToFront();
      b.push(await theirs());
    }
    const mo = median(a);
    const mt = median(b);
    const ratio = mo / mt;
    const pad = (s) => s.padEnd(28);
    console.log(`${name}\n  ${pad("klipso page")} median ${mo.toFixed(3)} ms\n  ${pad("static HTML")} median ${mt.toFixed(3)} ms`);
    console.log(`  ratio klipso page / static HTML = ${ratio.toFixed(3)}x (goal <= ${GOAL_RATIO}x and under ${GOAL_MS} ms), ${rounds} rounds`);
  } finally {
    await browser?.close();
    await loader?.close();
    await new Promise((r) => (server ? server.httpServer.close(() => r()) : r()));
    rmSync(out, { recursive: true, force: true });
  }
}

await main();
