#!/usr/bin/python3
"""What the desktop program's page lives on, timed inside the page itself: the real klipso_desktop
under Xvfb, started by WebKitWebDriver as the page tests start it, and nginx in the foreground on
loopback, which the same page fetches from. Each comparison runs its loop in the page (one
script call per round and side) and answers the page's own clock.

- 1,000 sequential library_count calls through the command channel against 1,000 fetches of a
  10-byte file from nginx.
- A 1 GiB file read whole, and in 200 random 1 MiB ranges (Range headers), through the asset
  protocol against nginx serving the same file.

The page's policy lets it fetch only from the command channel; the program started for automation
is told the benchmark's nginx address and the asset protocol as further places to fetch from
(KLIPSO_AUTOMATION_CONNECT), and nginx answers the page's origin. The sides take turns after one
warm-up call each; the medians, their ratio and the goal are printed as the C++ benchmarks print
them.

Run: /usr/bin/python3 bench/desktop_page_bench.py [--rounds=N] [--filter=TEXT]
     [--desktop=build/default/desktop/klipso_desktop]
"""
import os
import random
import signal
import socket
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "desktop" / "e2e"))
from harness import Session, wait_for  # noqa: E402

MiB = 1024 * 1024
BIG = 1024 * MiB
CALLS = 1000
RANGES = 200
WHOLE_NAME = "1 GiB read whole by the page"
PARTS_NAME = f"{RANGES} random 1 MiB ranges of 1 GiB by the page"
LIMIT_S = 600  # one page loop; a 1 GiB read on a loaded machine takes seconds, not minutes

def page_loop(params, body):
    """A loop run in the page: `params` name the script's arguments, `body` is the timed work.
    It answers the milliseconds it took by the page's clock, or a text saying what failed."""
    return f"""
const [{params}, done] = arguments;
(async () => {{
  const t0 = performance.now();
{body}
  return performance.now() - t0;
}})().then(done, (e) => done('failed: ' + e));
"""


BRIDGE = page_loop("n", """
  for (let i = 0; i < n; i++) {
    const count = await window.klipsoShell.invoke('library_count', {});
    if (typeof count !== 'number') throw new Error('library_count answered ' + JSON.stringify(count));
  }""")
SMALL = page_loop("url, n, size", """
  for (let i = 0; i < n; i++) {
    const r = await fetch(url, {cache: 'no-store'});
    const text = await r.text();
    if (r.status !== 200 || text.length !== size) throw new Error(r.status + ' with ' + text.length + ' bytes');
  }""")
WHOLE = page_loop("url, size", """
  const r = await fetch(url, {cache: 'no-store'});
  if (r.status !== 200) throw new Error('status ' + r.status);
  const reader = r.body.getReader();
  let got = 0;
  for (;;) {
    const {done: end, value} = await reader.read();
    if (end) break;
    got += value.length;
  }
  if (got !== size) throw new Error(got + ' bytes');""")
PARTS = page_loop("url, starts, length", """
  for (const start of starts) {
    const r = await fetch(url, {cache: 'no-store', headers: {Range: 'bytes=' + start + '-' + (start + length - 1)}});
    const got = (await r.arrayBuffer()).byteLength;
    if (r.status !== 206 || got !== length) throw new Error(r.status + ' with ' + got + ' bytes at ' + start);
  }""")


def free_port():
    """A loopback port that binds now, below the range outgoing connections take theirs from."""
    first = 32768
    try:
        first = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    low = 10000
    span = max(1, first - low)
    for i in range(span):
        port = low + (os.getpid() + i) % span
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")


class Nginx:
    """nginx with one worker in the foreground on 127.0.0.1, serving `root`; its configuration,
    logs and pid file in `home`. It answers any origin, and the preflight a Range header asks for."""

    def __init__(self, home, root):
        self.port = free_port()
        (home / "logs").mkdir(parents=True, exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        (home / "nginx.conf").write_text(
            f"{user}worker_processes 1;\ndaemon off;\npid {home / 'nginx.pid'};\nerror_log {home / 'logs/error.log'};\n"
            "events { worker_connections 1024; }\nhttp {\n access_log off;\n keepalive_requests 1000000;\n"
            f" server {{\n  listen 127.0.0.1:{self.port};\n  root {root};\n"
            "  add_header Access-Control-Allow-Origin * always;\n"
            "  add_header Access-Control-Allow-Headers Range always;\n"
            "  add_header Access-Control-Max-Age 86400 always;\n"
            "  if ($request_method = OPTIONS) { return 204; }\n }\n}\n")
        self.proc = subprocess.Popen(["nginx", "-c", str(home / "nginx.conf"), "-p", str(home)])

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(ready, timeout=30, what="nginx")

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait()


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def figure(ms, size):
    if ms is None:
        return "could not run"
    if size and ms > 0:
        return f"{ms:.3f} ms ({size / (ms / 1000) / MiB:.0f} MiB/s)"
    return f"{ms:.3f} ms"


def compare(rounds, name, ours, theirs, run_ours, run_theirs, goal, size=0):
    """One warm-up call of each side, then the rounds, the sides taking turns; prints the medians,
    their ratio and whether the goal ("<= 1.5x") is met. A side whose loop fails counts as unable
    to run, and what failed goes to standard error."""
    sys.stderr.write(f"{name}: {rounds} rounds ...\n")
    sides = {ours: run_ours, theirs: run_theirs}
    figures = {ours: [], theirs: []}
    failed = set()

    def one(side):
        if side in failed:
            return
        got = sides[side]()
        if isinstance(got, (int, float)):
            figures[side].append(float(got))
        else:
            sys.stderr.write(f"  {side}: {got}\n")
            failed.add(side)
    for side in sides:
        one(side)
        figures[side].clear()
    for _ in range(rounds):
        for side in sides:
            one(side)
    ms = {side: None if side in failed or not figures[side] else median(figures[side]) for side in sides}
    print(name)
    for side in sides:
        print(f"  {side:<28} median {figure(ms[side], size)}")
    if ms[ours] and ms[theirs]:
        ratio = ms[ours] / ms[theirs]
        limit = float(goal.split()[-1].rstrip("x"))
        print(f"  ratio {ours} / {theirs} = {ratio:.3f}x (goal {goal}), {rounds} rounds")
        print(f"  goal {'met' if ratio <= limit else 'not met'}")
    sys.stdout.flush()


def main(argv):
    rounds, wanted = 1, ""
    desktop = os.environ.get("KLIPSO_DESKTOP") or str(ROOT / "build" / "default" / "desktop" / "klipso_desktop")
    for arg in argv:
        if arg.startswith("--rounds="):
            rounds = max(1, int(arg[9:]))
        elif arg.startswith("--filter="):
            wanted = arg[9:]
        elif arg.startswith("--desktop="):
            desktop = arg[10:]
        else:
            sys.stderr.write(f"usage: {sys.argv[0]} [--rounds=N] [--filter=TEXT] [--desktop=PATH]\n")
            return 2

    # Stopped from outside (a time limit), the scratch folder with its 1 GiB file still goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    session = Session()
    nginx = None
    try:
        # The default video folder of the program's own home is in the asset protocol's scope; nginx
        # serves the same folder.
        videos = session.tmp / "k" / "Movies"
        videos.mkdir(parents=True)
        (videos / "ten.txt").write_bytes(b"0123456789")
        big = videos / "big.bin"
        if any(wanted in name for name in [WHOLE_NAME, PARTS_NAME]):
            block = random.Random(61).randbytes(MiB)
            with open(big, "wb") as out:
                for _ in range(BIG // MiB):
                    out.write(block)
        nginx = Nginx(session.tmp / "nginx", videos)
        d = session.drive(binary=desktop, env={"KLIPSO_AUTOMATION_CONNECT": nginx.origin + " asset:"})
        d.set_script_timeout(LIMIT_S)
        asset = d.execute_script("return 'asset://localhost/' + encodeURIComponent(arguments[0])", str(big))
        served = nginx.origin + "/big.bin"
        rng = random.Random(200)
        starts = [rng.randrange(0, BIG - MiB) for _ in range(RANGES)]

        def page(script, *args):
            return lambda: d.execute_async_script(script, *args)
        comparisons = [
            ("1,000 library_count calls vs 1,000 fetches of 10 bytes", "bridge library_count", "nginx 10-byte fetch",
             page(BRIDGE, CALLS), page(SMALL, nginx.origin + "/ten.txt", CALLS, 10), "<= 1x", 0),
            (WHOLE_NAME, "asset protocol", "nginx", page(WHOLE, asset, BIG),
             page(WHOLE, served, BIG), "<= 1.5x", BIG),
            (PARTS_NAME, "asset protocol", "nginx",
             page(PARTS, asset, starts, MiB), page(PARTS, served, starts, MiB), "<= 1.5x", RANGES * MiB),
        ]
        for name, ours, theirs, run_ours, run_theirs, goal, size in comparisons:
            if wanted in name:
                compare(rounds, name, ours, theirs, run_ours, run_theirs, goal, size)
    finally:
        if nginx:
            nginx.stop()
        session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
