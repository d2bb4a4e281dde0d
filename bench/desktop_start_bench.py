#!/usr/bin/python3
"""The window's cost as a desktop user meets it: the real klipso_desktop under Xvfb without GL
(as in virtual machines and on remote displays) with WebKit's default compositing, against a
bare GTK window with one WebKit view showing one line of text (bench/drivers/webview_floor.cpp),
the floor any WebKit window pays on the same display.

- Cold start: from the exec of the program to its page's first contentful paint, read from the
  page's own clock (performance.timeOrigin + the paint entry). The program is started by
  WebKitWebDriver, as the page tests start it; the floor reports its paint in its title. One
  start of each before the rounds fills the caches a user's machine has (fonts, GStreamer's
  registry, the page cache); the sides take turns.
- At idle, once the start-up's tool warm-up is over: the program's threads, and the resident
  and proportional memory (RSS, PSS) of the program with its WebKit processes, against the
  floor's.
- With 300 jobs in the list (queue.json of 300 paused jobs): the same memory once the page shows
  them all.

Everything runs on two CPUs (the first two this process may use, or --cpus=A,B).

Run: /usr/bin/python3 bench/desktop_start_bench.py [--rounds=N] [--desktop=PATH] [--floor=PATH] [--cpus=A,B]
"""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from statistics import median

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "desktop" / "e2e"))
import harness  # noqa: E402
from harness import Session, wait_for  # noqa: E402

START_GOAL_MS = 1000
THREADS_GOAL = 40
IDLE_PSS_GOAL = 250
JOBS_RSS_GOAL, JOBS_PSS_GOAL = 450, 250
JOBS = 300
FCP = ("const e = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint');"
       "return e ? performance.timeOrigin + e.startTime : null")


def options():
    o = {"rounds": 5, "desktop": str(ROOT / "build/default/desktop/klipso_desktop"),
         "floor": str(ROOT / "build/default/bench/webview_floor"), "cpus": None}
    for a in sys.argv[1:]:
        key, _, value = a.partition("=")
        if key == "--rounds":
            o["rounds"] = max(1, int(value))
        elif key in ("--desktop", "--floor"):
            o[key[2:]] = value
        elif key == "--cpus":
            o["cpus"] = {int(c) for c in value.split(",")}
        else:
            sys.exit(f"usage: {sys.argv[0]} [--rounds=N] [--desktop=PATH] [--floor=PATH] [--cpus=A,B]")
    return o


def memory_kb(pid, field):
    """A field of /proc/PID/smaps_rollup ("Pss:", "Rss:") in KiB; 0 for a process gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid):
    """The process and its descendants (the program's WebKit processes are its children)."""
    out = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    out += tree(int(child))
    except OSError:
        pass
    return out


def footprint(pid):
    """(RSS, PSS) in MiB of the process and its descendants."""
    pids = tree(pid)
    return (sum(memory_kb(p, "Rss:") for p in pids) / 1024, sum(memory_kb(p, "Pss:") for p in pids) / 1024)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Bench:
    def __init__(self, o):
        self.o = o
        harness.BIN = o["desktop"]
        # No GLX on the display; WebKit's own compositing choice, as users get it.
        self.s = Session(xvfb_args=["-extension", "GLX"])
        self.s.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        self.s.env["KLIPSO_LOG"] = "info"
        self.mark = self.s.tmp / "exec.txt"
        self.wrap = self.s.tmp / "exec.sh"
        # The exec time, noted by a shell that then becomes the program.
        self.wrap.write_text(f"#!/bin/sh\ndate +%s%N > '{self.mark}'\nexec \"$@\"\n")
        self.wrap.chmod(0o755)
        self.ours = self.s.tmp / "ours.sh"
        self.ours.write_text(f"#!/bin/sh\nexec '{self.wrap}' '{o['desktop']}' \"$@\"\n")
        self.ours.chmod(0o755)

    def exec_ms(self):
        return int(self.mark.read_text()) / 1e6

    def stop_program(self):
        pid = self.s.pid()
        try:
            self.s.driver.quit()
        except Exception:
            pass
        self.s.driver = None
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        wait_for(lambda: not Path(f"/proc/{pid}").exists(), what="the program's end")
        (self.s.data / "control.json").unlink(missing_ok=True)

    def start_ours(self):
        d = self.s.drive(binary=str(self.ours))
        painted = wait_for(lambda: d.execute_script(FCP), what="the page's first paint")
        took = painted - self.exec_ms()
        self.stop_program()
        return took

    def floor(self, stay=False):
        proc = subprocess.Popen([str(self.wrap), self.o["floor"], *(["--stay"] if stay else [])], env=self.s.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline().decode().split()
        took = float(line[1]) - self.exec_ms() if len(line) == 2 and line[0] == "fcp" else None
        if stay:
            return proc, took
        proc.wait(timeout=harness.WAIT)
        return took

    def idle_ours(self):
        """Threads, RSS and PSS of the program started as a user starts it, once its warm-up is over."""
        log_from = len(self.s.log_text())
        proc = self.s.start()
        pid = self.s.pid()
        wait_for(lambda: "外部工具预热用了" in self.s.log_text()[log_from:], timeout=120, what="the tool warm-up")
        time.sleep(5)
        got = (threads(pid), *footprint(pid))
        os.kill(pid, signal.SIGKILL)
        proc.wait()
        self.s.procs.remove(proc)
        (self.s.data / "control.json").unlink(missing_ok=True)
        return got

    def idle_floor(self):
        proc, _ = self.floor(stay=True)
        time.sleep(5)
        got = footprint(proc.pid)
        proc.kill()
        proc.wait()
        return got

    def with_jobs(self):
        """RSS and PSS once the page lists 300 jobs (restored from queue.json, paused)."""
        saved = []
        for i in range(1, JOBS + 1):
            url = f"http://127.0.0.1:9/v/{i}.mp4"
            saved.append({"req": {"url": url}, "title": f"测试视频 {i}", "pri": i, "err": None,
                          "job": {"id": i, "title": f"测试视频 {i}", "url": url, "src": f"127.0.0.1/v/{i}.mp4",
                                  "state": "pause", "phase": "dl", "pri": i, "size": 500, "got": i % 500, "log": []}})
        self.s.data.mkdir(parents=True, exist_ok=True)
        (self.s.data / "queue.json").write_text(json.dumps(saved))
        d = self.s.drive()
        wait_for(lambda: d.execute_script("return document.querySelectorAll('.cp-card[data-job]').length") == JOBS,
                 what="300 cards")
        time.sleep(5)
        got = footprint(self.s.pid())
        self.stop_program()
        (self.s.data / "queue.json").unlink(missing_ok=True)
        return got


def main():
    o = options()
    allowed = sorted(os.sched_getaffinity(0))
    cpus = o["cpus"] or set(allowed[:2])
    os.sched_setaffinity(0, cpus)
    b = Bench(o)
    try:
        print(f"cold start to first contentful paint, on CPUs {sorted(cpus)}: {o['rounds']} rounds ...", file=sys.stderr)
        b.start_ours()
        b.floor()
        ours, floors = [], []
        for _ in range(o["rounds"]):
            ours.append(b.start_ours())
            took = b.floor()
            if took is not None:
                floors.append(took)
        m = median(ours)
        print("cold start to first contentful paint (Xvfb without GL, default compositing)")
        print(f"  {'klipso_desktop':28} median {m:.0f} ms (goal <= {START_GOAL_MS} ms)")
        if floors:
            f = median(floors)
            print(f"  {'bare WebKit view (floor)':28} median {f:.0f} ms")
            print(f"  ratio klipso_desktop / floor = {m / f:.3f}x, {o['rounds']} rounds")
            if f > START_GOAL_MS:
                print("  the floor alone misses the goal: the goal lies below it")
        sys.stdout.flush()

        n, rss, pss = b.idle_ours()
        frss, fpss = b.idle_floor()
        print("at idle, after the tool warm-up")
        print(f"  threads of klipso_desktop     {n} (goal <= {THREADS_GOAL})")
        print(f"  {'klipso_desktop + WebKit':28} RSS {rss:.0f} MiB, PSS {pss:.0f} MiB (goal PSS <= {IDLE_PSS_GOAL} MiB)")
        print(f"  {'bare WebKit view (floor)':28} RSS {frss:.0f} MiB, PSS {fpss:.0f} MiB")
        sys.stdout.flush()

        rss, pss = b.with_jobs()
        print(f"with {JOBS} jobs listed")
        print(f"  {'klipso_desktop + WebKit':28} RSS {rss:.0f} MiB (goal <= {JOBS_RSS_GOAL}), "
              f"PSS {pss:.0f} MiB (goal <= {JOBS_PSS_GOAL})")
    finally:
        b.s.close()


if __name__ == "__main__":
    main()
