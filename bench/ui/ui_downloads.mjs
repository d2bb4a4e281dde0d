// The Downloads page under a stream of job events, beside a bare script doing the same writes.
//
// Both sides run in one headless Chromium, in turns, over the same stand-in shell the page tests
// use: the Downloads page with 300 jobs (100 running, 200 queued, all in its list), and a bare
// page with 300 plain rows whose script writes each event straight into its row. Each round feeds
// 2,000 job events a second for 10 s to each side, from a driver inside the page that keeps to
// the rate by the clock, and reads the main thread's busy time over the feed from Chromium's own
// counters (Performance.getMetrics, TaskDuration). The page's React commits are counted per
// frame through the developer-tools hook, to show the store's batching holds it to one.
//
//   node bench/ui/ui_downloads.mjs [--rounds=N] [--seconds=S]
//   node bench/ui/ui_downloads.mjs --desktop [--rounds=N] [--seconds=S]
//
// With --desktop the same load runs in the real program under Xvfb instead (WebKitGTK, which has
// the last word), through bench/desktop_downloads_bench.py.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../desktop/ui");
const fromUi = createRequire(join(ui, "package.json"));
const load = (name) => import(pathToFileURL(fromUi.resolve(name)).href);

const NAME = "ui_downloads: 300 jobs, 100 running, 2000 job events/s";
const OURS = "Downloads page (busy)";
const THEIRS = "bare rows (busy)";
const GOAL = "<= 3x";
const JOBS = 300;
const RUNNING = 100;
const RATE = 2000;

function inDesktop() {
  const rest = process.argv.slice(2).filter((a) => a !== "--desktop");
  const run = spawnSync("/usr/bin/python3", [join(here, "../desktop_downloads_bench.py"), ...rest], { stdio: "inherit" });
  process.exit(run.status ?? 1);
}

function options() {
  if (process.argv.includes("--desktop")) inDesktop();
  const o = { rounds: 3, seconds: 10 };
  for (const a of process.argv.slice(2)) {
    if (a.startsWith("--rounds=")) o.rounds = Math.max(1, Number.parseInt(a.slice(9), 10) || 1);
    else if (a.startsWith("--seconds=")) o.seconds = Math.max(1, Number(a.slice(10)) || 1);
    else {
      process.stderr.write(`usage: ${process.argv[1]} [--rounds=N] [--seconds=S]\n`);
      process.exit(2);
    }
  }
  return o;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? -1 : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const figure = (ms) => (ms < 0 ? "could not run" : `${ms.toFixed(3)} ms`);

function jobs() {
  const list = [];
  for (let id = 1; id <= JOBS; id++) {
    const run = id <= RUNNING;
    list.push({
      id,
      title: `测试视频 ${id}`,
      url: `https://e.com/v/${id}.mp4`,
      src: `e.com/v/${id}.mp4`,
      plat: "",
      eng: "aria2",
      fmt: "MP4 · 1080p",
      state: run ? "run" : "queue",
      phase: run ? "dl" : "probe",
      pri: id,
      size: 500,
      got: run ? 1 : 0,
      speed: run ? 2.5 : 0,
      log: [],
    });
  }
  return list;
}

// The bare side: 300 rows of text, each event written into its row at once.
const BARE = `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>rows</title></head>
<body><div id="rows"></div><script>
const rows = document.getElementById("rows");
const cells = [];
for (let id = 1; id <= ${JOBS}; id++) {
  const row = document.createElement("div");
  row.textContent = "测试视频 " + id;
  rows.appendChild(row);
  cells[id] = row;
}
window.klipsoShell.listen("klipso://event", (e) => {
  const j = e.payload && e.payload.job;
  if (!j || !cells[j.id]) return;
  cells[j.id].textContent = j.title + " · " + Math.floor((j.got / j.size) * 100) + "% · " + j.got.toFixed(1) + " / " + j.size + " MB · " + j.speed.toFixed(1) + " MB/s";
});
window.__ready = true;
</script></body></html>`;

// Runs in the page: job events for the running jobs at the given rate, by the clock, through the
// stand-in's event channel; resolves when the time is up with the number sent.
function feed([rate, seconds, running]) {
  return new Promise((resolve) => {
    const start = performance.now();
    const got = new Float64Array(running + 1).fill(1);
    let sent = 0;
    const tick = () => {
      const now = performance.now() - start;
      const due = Math.min(rate * seconds, Math.floor((now / 1000) * rate));
      for (; sent < due; sent++) {
        const id = (sent % running) + 1;
        got[id] = Math.min(499, got[id] + 0.05);
        window.__standin.emit("klipso://event", {
          type: "job",
          job: { id, title: `测试视频 ${id}`, url: `https://e.com/v/${id}.mp4`, src: `e.com/v/${id}.mp4`, plat: "", eng: "aria2", fmt: "MP4 · 1080p", state: "run", phase: "dl", pri: id, size: 500, got: got[id], speed: 2 + (sent % 10) / 10, log: [] },
        });
      }
      if (now >= seconds * 1000) resolve(sent);
      else setTimeout(tick, 4);
    };
    tick();
  });
}

// Before the page's own scripts: React reports each commit to this hook; a frame counter notes
// the most commits seen between two frames, and apart the most in frames of at most 200 ms (the
// store also delivers every 200 ms when no frame comes, so a longer frame may hold two).
function commitCounter() {
  const c = { commits: 0, frames: 0, inFrame: 0, most: 0, mostShort: 0, long: 0, last: 0, on: false };
  window.__commits = c;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot() {
      if (!c.on) return;
      c.commits++;
      c.inFrame++;
      c.most = Math.max(c.most, c.inFrame);
    },
  };
  const frame = (now) => {
    if (c.on) {
      c.frames++;
      if (now - c.last <= 200) c.mostShort = Math.max(c.mostShort, c.inFrame);
      else c.long++;
    }
    c.last = now;
    c.inFrame = 0;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

async function main() {
  const o = options();
  const { build, preview, runnerImport } = await load("vite");
  const playwright = await load("playwright-core");
  const { chromium } = playwright.chromium ? playwright : playwright.default;
  const { module: bridge } = await runnerImport(join(ui, "tests/support/bridge.ts"));

  const out = mkdtempSync(join(tmpdir(), "klipso-bench-ui-"));
  let server;
  let browser;
  try {
    // The page as users get it: React's production build (loading the stand-in above put the
    // process in development mode).
    process.env.NODE_ENV = "production";
    const root = join(ui, "tests/pages/shell");
    const configFile = join(ui, "vite.config.ts");
    await build({ root, configFile, mode: "production", logLevel: "error", build: { outDir: out, emptyOutDir: true } });
    writeFileSync(join(out, "bare.html"), BARE);
    server = await preview({ root, configFile, logLevel: "error", build: { outDir: out }, preview: { port: 0, host: "127.0.0.1" } });
    const base = server.resolvedUrls.local[0];
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
    });

    const side = async (bare) => {
      const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1100, height: 720 } });
      try {
        const page = await context.newPage();
        await bridge.StandIn.install(page, {
          ...bridge.DEFAULTS,
          boot: { systemLang: "zh_CN.UTF-8", lang: "zh-CN", settings: { language: "auto", concurrency: 3 }, jobs: jobs(), sniffed: [], presets: [], libraryCount: 0, categories: [], tools: [], calls: [], mcpCommand: "klipso mcp" },
          app_update_status: null,
          take_sniffed: null,
          subs_list: { subs: [], items: [] },
          library_find_url: null,
        });
        await page.addInitScript(() => localStorage.setItem("klipso3:onboarded", "true"));
        if (!bare) await page.addInitScript(commitCounter);
        await page.goto(bare ? `${base}bare.html` : `${base}#/downloads`);
        if (bare) await page.waitForFunction(() => window.__ready === true);
        else await page.waitForFunction((n) => document.querySelectorAll(".cp-card[data-job]").length === n, JOBS, { polling: 100, timeout: 60_000 });
        // Let the start settle: fonts, the first frames, the store's first flush.
        await page.waitForTimeout(1000);
        const cdp = await context.newCDPSession(page);
        await cdp.send("Performance.enable");
        const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
        if (!bare) await page.evaluate(() => Object.assign(window.__commits, { on: true, last: performance.now() }));
        const before = await busy();
        const sent = await page.evaluate(feed, [RATE, o.seconds, RUNNING]);
        const after = await busy();
        const commits = bare ? undefined : await page.evaluate(() => ({ ...window.__commits }));
        if (sent !== RATE * o.seconds) throw new Error(`only ${sent} events were sent`);
        return { ms: (after - before) * 1000, commits };
      } finally {
        await context.close();
      }
    };

    process.stderr.write(`${NAME}: ${o.rounds} rounds ...\n`);
    // One warm-up of each side, then the rounds, the sides taking turns.
    await side(false);
    await side(true);
    const ours = [];
    const theirs = [];
    let most = 0;
    let mostShort = 0;
    let long = 0;
    let commits = 0;
    let frames = 0;
    for (let i = 0; i < o.rounds; i++) {
      const a = await side(false);
      ours.push(a.ms);
      most = Math.max(most, a.commits.most);
      mostShort = Math.max(mostShort, a.commits.mostShort);
      long += a.commits.long;
      commits += a.commits.commits;
      frames += a.commits.frames;
      theirs.push((await side(true)).ms);
    }
    const [m, t] = [median(ours), median(theirs)];
    const pad = (s) => s.padEnd(28);
    console.log(`${NAME} for ${o.seconds} s`);
    console.log(`  ${pad(OURS)} median ${figure(m)}`);
    console.log(`  ${pad(THEIRS)} median ${figure(t)}`);
    if (m > 0 && t > 0) console.log(`  ratio ${OURS} / ${THEIRS} = ${(m / t).toFixed(3)}x (goal ${GOAL}), ${o.rounds} rounds`);
    console.log(`  page renders per frame: at most ${mostShort} in frames up to 200 ms, ${most} in any (${commits} commits in ${frames} frames, ${long} over 200 ms; goal <= 1)`);
  } finally {
    await browser?.close();
    if (server) await new Promise((r) => server.httpServer.close(() => r()));
    rmSync(out, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exit(1);
});
