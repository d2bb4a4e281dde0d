#!/usr/bin/python3
"""The Downloads page under load in the real program (WebKitGTK), the counterpart of
bench/ui/ui_downloads.mjs, which runs the same page in headless Chromium.

The real klipso_desktop under Xvfb without GL, started by WebKitWebDriver as the page tests start
it, its queue restored from a queue.json of 300 jobs. Each round loads the page afresh and feeds
it, from a driver inside the page that keeps to the rate by the page's clock, 100 running jobs'
events at 2,000 a second for 10 s, as the shell hands the page its events: batches answering the
bridge's open wait, read by the bridge into the store. The bare side is the same document
replaced by 300 plain rows, each event written straight into its row. Both sides are timed alike: the CPU time the web process and the program
spend over the feed (the busy time; their ratio has a goal), and from the page's frames the
frame rate and the longest gap between two frames (a task over 50 ms shows as a gap over it).

Then, with the 300 jobs listed, a link typed into the composer and sent with Enter: the time from
the key to the new job's card on screen, by the page's clock, with its steps (the command's
answer, the card in the document, the frame that draws it); the bare side is the bare rows with
a text field whose Enter calls the same command through the same bridge and adds one row, once
after the last row and once before the first (the floor of a list that shows a new entry at its
top: the rows on screen all move and are drawn again).

Between the two, the page at rest with one job waiting for its server (its sweeping text and bar,
the sidebar's dot and the panel's pulsing step running): the median task of a frame and the CPU
the program and its WebKit processes spend a second, against the bare rows with one pulsing dot.

Everything runs on two CPUs (the first two this process may use, or --cpus=A,B).

Run: /usr/bin/python3 bench/desktop_downloads_bench.py [--rounds=N] [--seconds=S] [--desktop=PATH] [--cpus=A,B]
"""
import json
import os
import socket
import sys
import threading
import time
from pathlib import Path
from statistics import median

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "desktop" / "e2e"))
import harness  # noqa: E402
from harness import Session, wait_for  # noqa: E402

NAME = "desktop_downloads: 300 jobs, 100 running, 2000 job events/s"
JOBS, RUNNING, RATE = 300, 100, 2000
RATIO_GOAL, FPS_GOAL, GAP_GOAL_MS, ADD_GOAL_MS = 1.5, 50, 50, 20
ADDS = 10
REST_SECONDS = 3
TICK = os.sysconf("SC_CLK_TCK")

# In the page, in place of the shell: the bridge's open wait for events (its "pull" call) is
# answered from here, with batches in the shell's own form (the text of [event, payload] pairs),
# so that events take the path real ones take through the bridge into the store. A wait is
# answered as soon as events are there, as the shell answers it; every other call still goes
# to the shell.
FEEDER = """
const h = window.webkit.messageHandlers.klipso;
const real = h.postMessage;
const feed = (window.__feed = {queue: [], waiting: null});
feed.flush = () => {
  if (!feed.waiting || feed.queue.length === 0) return;
  const answer = feed.waiting;
  feed.waiting = null;
  answer('[' + feed.queue.splice(0).join(',') + ']');
};
feed.put = (text) => {
  feed.queue.push(text);
  feed.flush();
};
h.postMessage = function (message) {
  if (typeof message === 'string' && message.includes('"pull":true'))
    return new Promise((resolve) => {
      feed.waiting = resolve;
      feed.flush();
    });
  // The first call shows this run's token: a wait of our own with it makes the shell let the
  // bridge's open wait go, and the bridge's next wait comes here.
  if (!feed.token) {
    try {
      feed.token = JSON.parse(message).token;
      real.call(h, JSON.stringify({token: feed.token, pull: true})).catch(() => {});
    } catch (e) {}
  }
  return real.call(h, message);
};
window.klipsoShell.listen('klipso://bench', () => {});
"""

# One job event: as the shell's text for the page, or as the object the bare rows take.
EVENT = """
const jobEvent = (bare, id, got, speed) => bare
  ? {type: 'job', job: {id, title: '测试视频 ' + id, url: 'http://127.0.0.1:9/v/' + id + '.mp4', src: '127.0.0.1/v/' + id + '.mp4',
     plat: '', eng: 'aria2', fmt: 'MP4 · 1080p', state: 'run', phase: 'dl', pri: id, size: 500, got, speed, log: []}}
  : '["klipso://event",{"type":"job","job":{"id":' + id + ',"title":"测试视频 ' + id + '","url":"http://127.0.0.1:9/v/' + id +
    '.mp4","src":"127.0.0.1/v/' + id + '.mp4","plat":"","eng":"aria2","fmt":"MP4 · 1080p","state":"run","phase":"dl","pri":' + id +
    ',"size":500,"got":' + got + ',"speed":' + speed + ',"log":[]}}]';
"""

# In the page: `rate` job events a second for `seconds`, by the clock; the frames seen meanwhile.
# Answers {sent, frames, gap, ms}.
FEED = EVENT + """
const [rate, seconds, running, bare, done] = arguments;
const deliver = bare ? (e) => window.__bareEvent('klipso://event', e) : window.__feed && window.__feed.put;
if (typeof deliver !== 'function' || (bare && typeof window.__bareEvent !== 'function')) { done({error: 'no event function'}); return; }
const got = new Float64Array(running + 1).fill(1);
let sent = 0, frames = 0, gap = 0, last = performance.now();
const start = last;
let on = true;
const frame = (now) => {
  frames++;
  gap = Math.max(gap, now - last);
  last = now;
  if (on) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const tick = () => {
  const now = performance.now() - start;
  const due = Math.min(rate * seconds, Math.floor((now / 1000) * rate));
  for (; sent < due; sent++) {
    const id = (sent % running) + 1;
    got[id] = Math.min(499, got[id] + 0.05);
    deliver(jobEvent(bare, id, got[id], 2 + (sent % 10) / 10));
  }
  if (now >= seconds * 1000) {
    on = false;
    done({sent, frames, gap: Math.max(gap, performance.now() - last), ms: now});
  } else setTimeout(tick, 4);
};
tick();
"""

# The bare side: the document replaced by 300 rows of text and a function writing an event
# into its row (set up from the driver, which the page's script policy lets run).
BARE = """
document.open();
document.write('<!doctype html><html><head><meta charset="utf-8"><title>rows</title></head><body><div id="rows"></div></body></html>');
document.close();
const rows = document.getElementById('rows');
const cells = [];
for (let id = 1; id <= arguments[0]; id++) {
  const row = document.createElement('div');
  row.textContent = '测试视频 ' + id;
  rows.appendChild(row);
  cells[id] = row;
}
window.__bareEvent = (name, payload) => {
  const j = payload && payload.job;
  if (!j || !cells[j.id]) return;
  cells[j.id].textContent = j.title + ' · ' + Math.floor((j.got / j.size) * 100) + '% · ' + j.got.toFixed(1) + ' / ' + j.size + ' MB · ' + j.speed.toFixed(1) + ' MB/s';
};
"""

# The running jobs' first events, before the timing: the page then shows 100 running jobs.
RUN = EVENT + """
for (let id = 1; id <= arguments[0]; id++) window.__feed.put(jobEvent(false, id, 1, 2));
"""

# In the page, at rest: for `seconds`, the task of every frame (from its animation callbacks to the
# end of its painting). Answers {frames, task (the median, ms), animations}.
REST = """
const [seconds, done] = arguments;
const tasks = [];
let on = true;
const frame = () => {
  const start = performance.now();
  setTimeout(() => {
    tasks.push(performance.now() - start);
    if (on) requestAnimationFrame(frame);
  }, 0);
};
requestAnimationFrame(frame);
setTimeout(() => {
  on = false;
  tasks.sort((a, b) => a - b);
  done({frames: tasks.length, task: tasks[tasks.length >> 1], animations: document.getAnimations().length});
}, seconds * 1000);
"""

# The bare side at rest: the bare rows and one pulsing dot.
BARE_DOT = BARE + """
const pulse = document.createElement('style');
pulse.textContent = '@keyframes bare-pulse{50%{opacity:.35}}';
document.head.appendChild(pulse);
const dot = document.createElement('div');
dot.style.cssText = 'width:8px;height:8px;border-radius:50%;background:#0a84ff;animation:bare-pulse 1.2s ease-in-out infinite';
document.body.prepend(dot);
"""

# Notes, from the Enter key in the composer, when a card of a job not listed before is on screen,
# and the steps on the way there: the command's answer reaching the page, the card in the
# document (the commit), the frame that draws it, and the end of that frame's task (painted).
# Arguments: the selectors of the composer, of a job's card and of the list.
ADD_WATCH = """
const [inputAt, cardAt, listAt] = arguments;
// Until the page has drawn its composer, nothing to watch yet: the caller asks again.
const input = document.querySelector(inputAt);
if (!input) return false;
// The add's answer, as the bridge receives it (carried as the reply's failure or as its value).
const h = window.webkit.messageHandlers.klipso;
if (!h.__timed) {
  h.__timed = true;
  const real = h.postMessage;
  h.postMessage = function (message) {
    const reply = real.call(h, message);
    if (typeof message === 'string' && message.includes('"cmd":"add_job"')) {
      const seen = () => (window.__addAnswer = performance.now());
      reply.then(seen, seen);
    }
    return reply;
  };
}
const before = new Set([...document.querySelectorAll(cardAt)].map((c) => c.dataset.job));
window.__added = null;
const key = (e) => {
  if (e.key !== 'Enter') return;
  document.removeEventListener('keydown', key, true);
  const t0 = performance.now();
  window.__addAnswer = undefined;
  // The first frame after the key, which the key's own redraw (the composer turning busy) and the
  // page's animations ask for: an answer that comes while it is drawn waits for its end.
  let first = null;
  requestAnimationFrame(() => {
    const start = performance.now() - t0;
    setTimeout(() => (first = {start, end: performance.now() - t0}), 0);
  });
  const seen = new MutationObserver(() => {
    if (![...document.querySelectorAll(cardAt)].some((c) => !before.has(c.dataset.job))) return;
    seen.disconnect();
    const commit = performance.now();
    requestAnimationFrame(() => {
      const frame = performance.now();
      setTimeout(() => {
        const since = (t) => (t === undefined ? null : t - t0);
        window.__added = {ms: performance.now() - t0, answer: since(window.__addAnswer), commit: commit - t0, frame: frame - t0,
                          first: first ?? {start: frame - t0, end: performance.now() - t0}};
      }, 0);
    });
  });
  seen.observe(document.querySelector(listAt), {childList: true, subtree: true});
};
document.addEventListener('keydown', key, true);
input.focus();
return document.activeElement === input;
"""


# The bare side of an add: the bare rows with a text field whose Enter calls the same command
# through the same bridge and writes the answer as one more row: after the last (off screen) or,
# as the page shows a new job, before the first, where every row on screen moves down under it
# and the engine, painting without compositing, draws them all again.
BARE_ADD = BARE + """
const first = arguments[1];
const box = document.createElement('input');
box.className = 'bare-input';
document.body.prepend(box);
box.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  const url = box.value;
  box.value = '';
  window.klipsoShell.invoke('add_job', {req: {url, origin: 'ui'}}).then((job) => {
    const row = document.createElement('div');
    row.dataset.job = String(job.id);
    row.className = 'bare-row';
    row.textContent = job.title;
    if (first) rows.prepend(row);
    else rows.appendChild(row);
  });
});
"""


def options():
    o = {"rounds": 3, "seconds": 10, "desktop": str(ROOT / "build/default/desktop/klipso_desktop"), "cpus": None}
    for a in sys.argv[1:]:
        key, _, value = a.partition("=")
        if key == "--rounds":
            o["rounds"] = max(1, int(value))
        elif key == "--seconds":
            o["seconds"] = max(1, int(value))
        elif key == "--desktop":
            o["desktop"] = value
        elif key == "--cpus":
            o["cpus"] = {int(c) for c in value.split(",")}
        else:
            sys.exit(f"usage: {sys.argv[0]} [--rounds=N] [--seconds=S] [--desktop=PATH] [--cpus=A,B]")
    return o


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def holding_server():
    """A loopback port that takes connections and never answers: a job added for it stays in its
    first step (a link that fails at once would leave the list before its card is drawn)."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return
    threading.Thread(target=serve, daemon=True).start()
    return listener


def main():
    o = options()
    cpus = o["cpus"] or set(sorted(os.sched_getaffinity(0))[:2])
    os.sched_setaffinity(0, cpus)
    harness.BIN = o["desktop"]
    s = Session(xvfb_args=["-extension", "GLX"])
    s.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    try:
        saved = []
        for i in range(1, JOBS + 1):
            url = f"http://127.0.0.1:9/v/{i}.mp4"
            saved.append({"req": {"url": url}, "title": f"测试视频 {i}", "pri": i, "err": None,
                          "job": {"id": i, "title": f"测试视频 {i}", "url": url, "src": f"127.0.0.1/v/{i}.mp4",
                                  "state": "pause", "phase": "dl", "pri": i, "size": 500, "got": 1, "log": []}})
        s.data.mkdir(parents=True, exist_ok=True)
        (s.data / "queue.json").write_text(json.dumps(saved))
        d = s.drive()
        d.set_script_timeout(o["seconds"] + harness.WAIT)
        pid = s.pid()

        def reload():
            # The old document is marked, so that the wait below does not take it for the new one.
            d.execute_script("window.__old = true; location.hash = '#/downloads'; location.reload()")

        def listed():
            # A look made while the reload unloads the page is lost with it: not yet, ask again.
            from selenium.common.exceptions import WebDriverException
            try:
                return d.execute_script("return !window.__old && document.readyState === 'complete' && "
                                        "document.querySelectorAll('.cp-card[data-job]').length") == JOBS
            except WebDriverException:
                return False

        def side(bare):
            reload()
            wait_for(listed, what="the page with 300 jobs")
            d.execute_script(FEEDER)
            d.execute_script(RUN, RUNNING)
            wait_for(lambda: d.execute_script("return document.querySelectorAll('.cp-card[data-view=dl]').length")
                     >= RUNNING, what="the running jobs drawn")
            if bare:
                d.execute_script(BARE, JOBS)
            time.sleep(1)  # the start settles: fonts, first frames, the store's first delivery
            procs = [pid, *children(pid)]
            before = cpu_seconds(procs)
            got = d.execute_async_script(FEED, RATE, o["seconds"], RUNNING, bare)
            busy = cpu_seconds(procs) - before
            if "error" in got or got["sent"] != RATE * o["seconds"]:
                raise RuntimeError(f"the feed did not run: {got}")
            return busy * 1000, got["frames"] / (got["ms"] / 1000), got["gap"]

        print(f"{NAME}: {o['rounds']} rounds on CPUs {sorted(cpus)} ...", file=sys.stderr)
        side(False)
        side(True)
        ours, theirs, fps, gaps, bare_fps, bare_gaps = [], [], [], [], [], []
        for _ in range(o["rounds"]):
            busy, rate, gap = side(False)
            ours.append(busy)
            fps.append(rate)
            gaps.append(gap)
            busy, rate, gap = side(True)
            theirs.append(busy)
            bare_fps.append(rate)
            bare_gaps.append(gap)
        m, t = median(ours), median(theirs)
        print(f"{NAME} for {o['seconds']} s, in the real program (WebKitGTK)")
        print(f"  {'Downloads page (CPU)':28} median {m:.3f} ms")
        print(f"  {'bare rows (CPU)':28} median {t:.3f} ms")
        print(f"  ratio Downloads page (CPU) / bare rows (CPU) = {m / t:.3f}x (goal <= {RATIO_GOAL}x), {o['rounds']} rounds")
        print(f"  Downloads page: {median(fps):.1f} frames/s (lowest {min(fps):.1f}; goal >= {FPS_GOAL}; bare rows "
              f"{median(bare_fps):.1f}), longest gap between frames {max(gaps):.0f} ms (goal <= {GAP_GOAL_MS}; "
              f"bare rows {max(bare_gaps):.0f} ms)")
        sys.stdout.flush()

        holder = holding_server()
        port = holder.getsockname()[1]

        def rest():
            time.sleep(3)  # what the add started settles: its card's entry, the job's first events
            # The program and its WebKit processes, not the engine probing the waiting job's link.
            procs = [pid, *(c for c in children(pid) if name_of(c).startswith("WebKit"))]
            # The CPU first, with nothing of ours in the page asking for frames; then the frames.
            before = cpu_seconds(procs)
            time.sleep(REST_SECONDS)
            cpu = (cpu_seconds(procs) - before) * 1000 / REST_SECONDS
            return d.execute_async_script(REST, REST_SECONDS), cpu

        # At rest with one job waiting for its server, first in the list and selected: its sweeping
        # text and bar, the sidebar's dot and the panel's pulsing step run, nothing else changes.
        reload()
        wait_for(listed, what="the page with 300 jobs")
        waiting = d.execute_script(f"return window.klipsoShell.invoke('add_job', {{req: {{url: "
                                   f"'http://127.0.0.1:{port}/rest.mp4', origin: 'ui'}}}}).then((job) => job.id)")
        wait_for(lambda: d.execute_script("return document.getAnimations().length") >= 4, what="the waiting job's animations")
        page_rest, page_cpu = rest()
        d.execute_script(BARE_DOT, JOBS)
        bare_rest, bare_cpu = rest()
        print(f"at rest for {REST_SECONDS} s, one job waiting ({page_rest['animations']} animations running)")
        print(f"  Downloads page: frame task median {page_rest['task']:.1f} ms, {page_rest['frames'] / REST_SECONDS:.0f} "
              f"frames/s, CPU of the program and its WebKit processes {page_cpu:.0f} ms/s")
        print(f"  bare rows and one pulsing dot: frame task median {bare_rest['task']:.1f} ms, "
              f"{bare_rest['frames'] / REST_SECONDS:.0f} frames/s, CPU {bare_cpu:.0f} ms/s")
        sys.stdout.flush()

        d.execute_script(f"return window.klipsoShell.invoke('job_action', {{id: {waiting}, action: 'cancel'}})")
        reload()
        wait_for(listed, what="the page with 300 jobs")
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys

        def add_times(watch, ready, side_name):
            took = []
            for n in range(ADDS + 1):
                wait_for(lambda: d.execute_script(ADD_WATCH, *watch), what="the composer")
                box = d.find_element(By.CSS_SELECTOR, watch[0])
                box.send_keys(f"http://127.0.0.1:{port}/{side_name}/{n}.mp4")
                if ready:
                    wait_for(lambda: d.execute_script(ready), what="the send button")
                box.send_keys(Keys.ENTER)
                got = wait_for(lambda: d.execute_script("return window.__added"), what="the new card")
                if n > 0:  # the first add warms the path
                    took.append(got)
            return took

        def steps(took):
            # Medians of each step, from the Enter key; the answer can come after the card (the
            # job's event may draw it first), and then counts as the card's own time.
            def at(k):
                return median(t[k] if t[k] is not None else t["commit"] for t in took)
            first = (f"the first frame after the key {median(t['first']['start'] for t in took):.1f}–"
                     f"{median(t['first']['end'] for t in took):.1f} ms")
            return (f"{first}, answer {at('answer'):.1f} ms, card in the document {at('commit'):.1f} ms, its frame "
                    f"{at('frame'):.1f} ms, painted {median(t['ms'] for t in took):.1f} ms")

        adds = add_times((".cp-composer-input", ".cp-card[data-job]", ".cp-list"),
                         "return !document.querySelector('.cp-send').disabled", "add")
        d.execute_script(BARE_ADD, JOBS, False)
        bare_adds = add_times((".bare-input", ".bare-row", "#rows"), None, "bare")
        d.execute_script(BARE_ADD, JOBS, True)
        top_adds = add_times((".bare-input", ".bare-row", "#rows"), None, "top")
        ours_ms, bare_ms, top_ms = [a["ms"] for a in adds], [a["ms"] for a in bare_adds], [a["ms"] for a in top_adds]
        m, t = median(ours_ms), median(bare_ms)
        print(f"adding a job through the page with {JOBS} jobs listed, {ADDS} adds")
        print(f"  Enter to the new card on screen: median {m:.1f} ms, most {max(ours_ms):.1f} ms "
              f"(goal <= {ADD_GOAL_MS} ms)")
        print(f"  bare rows, the same command and one more row: median {t:.1f} ms, most {max(bare_ms):.1f} ms")
        print(f"  bare rows, the new row first (every row on screen moves): median {median(top_ms):.1f} ms, "
              f"most {max(top_ms):.1f} ms")
        print(f"  ratio Downloads page / bare rows = {m / t:.2f}x")
        print(f"  steps, Downloads page: {steps(adds)}")
        print(f"  steps, bare rows: {steps(bare_adds)}")
        print(f"  steps, bare rows, the new row first: {steps(top_adds)}")
    finally:
        s.close()


if __name__ == "__main__":
    main()
