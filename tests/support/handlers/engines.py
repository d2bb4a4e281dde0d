"""Answers for the native download engines' tests (direct files, HLS, ICY streams, galleries).

/plan/<key>/<plan>/<file>   the file under --root with Range and If-Range; the n-th request of
                            <key> sends only plan[n] bytes of its answer, then drops the
                            connection ("-" or past the plan: the whole answer). Plan items are
                            byte counts, or "s<count>" to send that many and then go silent.
/norange/<file>             the file, always whole with 200 (Range ignored)
/r416/<mode>/<file>         416 to every Range request ("bare": no Content-Range, "total": with
                            the file's size); the file with 200 otherwise
/rate/<kB/s>/<file>         the file with ranges, at that rate per connection
/hlsplan/, /livewin/, /icy/ HLS with scripted failures, live windows, an endless radio stream
/counted/<key>/<ms>/<file>  the file after a wait of <ms>, counting the requests of <key> in
                            that wait; /inflight/<key> answers the most there were at once
/nolength/<file>            the file whole with its usual type and no Content-Length (the end
                            of the body is the end of the connection)
"""
import os
import threading
import time
from pathlib import Path
from urllib.parse import unquote, urlsplit

COUNTS = {}
LOCK = threading.Lock()


def _root():
    import __main__
    return Path(__main__.ARGS.root).resolve()


def _file(rest):
    path = (_root() / unquote(urlsplit(rest).path)).resolve()
    if _root() not in path.parents or not path.is_file():
        return None
    return path


def _not_found(req):
    req.send_response(404)
    req.send_header("Content-Length", "0")
    req.end_headers()


def _serve(req, path, limit=None, silent=False, honour_range=True, rate=None):
    import __main__
    __main__.send_file(req, str(path), ctype="application/octet-stream", honour_range=honour_range, limit=limit,
                       silent=silent, rate=rate)


def _plan(req, rest):
    key, plan, name = rest.split("/", 2)
    path = _file(name)
    if path is None:
        return _not_found(req)
    with LOCK:
        n = COUNTS.get(key, 0)
        COUNTS[key] = n + 1
    items = plan.split(",")
    item = items[n] if n < len(items) else "-"
    if item == "-":
        return _serve(req, path)
    if item.startswith("s"):
        return _serve(req, path, int(item[1:]), silent=True)
    return _serve(req, path, int(item))


def _norange(req, rest):
    path = _file(rest)
    if path is None:
        return _not_found(req)
    _serve(req, path, honour_range=False)


def _r416(req, rest):
    mode, name = rest.split("/", 1)
    path = _file(name)
    if path is None:
        return _not_found(req)
    if req.headers.get("Range"):
        req.send_response(416)
        if mode == "total":
            req.send_header("Content-Range", f"bytes */{path.stat().st_size}")
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    _serve(req, path)


def _rate(req, rest):
    """/rate/<kB per second>/<file>: the file with ranges, at that rate per connection."""
    kb, name = rest.split("/", 1)
    path = _file(name)
    if path is None:
        return _not_found(req)
    _serve(req, path, rate=int(kb) * 1000)


INFLIGHT = {}  # key -> [now, most]


def _counted(req, rest):
    key, ms, name = rest.split("/", 2)
    with LOCK:
        count = INFLIGHT.setdefault(key, [0, 0])
        count[0] += 1
        count[1] = max(count[1], count[0])
    # Counted while waiting: once the answer goes out the client may ask again before this
    # thread would count the request as done.
    time.sleep(int(ms) / 1000)
    with LOCK:
        INFLIGHT[key][0] -= 1
    path = _file(name)
    if path is None:
        return _not_found(req)
    _serve(req, path)


def _inflight(req, rest):
    with LOCK:
        body = str(INFLIGHT.get(rest, [0, 0])[1]).encode()
    req.send_response(200)
    req.send_header("Content-Length", str(len(body)))
    req.end_headers()
    req.wfile.write(body)


ROUTES = {"/plan/": _plan, "/norange/": _norange, "/r416/": _r416, "/rate/": _rate, "/counted/": _counted,
          "/inflight/": _inflight}


def _hlsplan(req, rest):
    """/hlsplan/<key>/<plan>/<dir>/<name>: files of <dir>; plan "seg3.ts:1:503,seg5.ts:9:404"
    makes the first <count> requests of that name answer the status ("-" for none); an item
    "d<ms>" delays every answer by that many milliseconds."""
    key, plan, path = rest.split("/", 2)
    name = urlsplit(path).path.rsplit("/", 1)[-1]
    fails = {}
    for item in plan.split(","):
        if item.startswith("d"):
            time.sleep(int(item[1:]) / 1000)
        elif item != "-":
            n, count, status = item.split(":")
            fails[n] = (int(count), int(status))
    with LOCK:
        n = COUNTS.get((key, name), 0)
        COUNTS[(key, name)] = n + 1
    if name in fails and n < fails[name][0]:
        body = b"nope"
        req.send_response(fails[name][1])
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        req.wfile.write(body)
        return
    file = _file(path)
    if file is None:
        return _not_found(req)
    _serve(req, file)


def _livewin(req, rest):
    """/livewin/<key>/<script>/<dir>/index.m3u8: a live playlist over <dir>/seg<N>.ts whose
    n-th read shows window script[n] (the last one again past the end): "100-109" (numbers of
    the first and last segment), "100-109e" (with the end marker), "x" (answers 500), "empty"
    (no segments). Segments are served from <dir>."""
    key, script, path = rest.split("/", 2)
    folder, _, name = urlsplit(path).path.rpartition("/")
    if not name.endswith(".m3u8"):
        file = _file(path)
        return _not_found(req) if file is None else _serve(req, file)
    steps = script.split(",")
    with LOCK:
        n = COUNTS.get(("live", key), 0)
        COUNTS[("live", key)] = n + 1
    step = steps[min(n, len(steps) - 1)]
    if step == "x":
        req.send_response(500)
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1"]
    if step != "empty":
        ended = step.endswith("e")
        a, _, b = step.rstrip("e").partition("-")
        lines.append(f"#EXT-X-MEDIA-SEQUENCE:{a}")
        for i in range(int(a), int(b) + 1):
            lines += ["#EXTINF:0.5,", f"seg{i}.ts"]
        if ended:
            lines.append("#EXT-X-ENDLIST")
    body = ("\n".join(lines) + "\n").encode()
    req.send_response(200)
    req.send_header("Content-Type", "application/vnd.apple.mpegurl")
    req.send_header("Content-Length", str(len(body)))
    req.end_headers()
    req.wfile.write(body)


ROUTES["/hlsplan/"] = _hlsplan
ROUTES["/livewin/"] = _livewin


def _icy(req, rest):
    """/icy/<file>: an endless radio stream: the file again and again at about 64 kB/s, with an
    icy-name header and no length, until the client goes."""
    path = _file(rest)
    if path is None:
        return _not_found(req)
    data = path.read_bytes()
    req.send_response(200)
    req.send_header("Content-Type", "audio/mpeg")
    req.send_header("icy-name", "Loopback radio")
    req.send_header("Connection", "close")
    req.end_headers()
    req.close_connection = True
    if req.command == "HEAD":
        return
    piece = 8192
    try:
        while True:
            for i in range(0, len(data), piece):
                req.wfile.write(data[i:i + piece])
                req.wfile.flush()
                time.sleep(piece / 65536)
    except (BrokenPipeError, ConnectionResetError, OSError):
        return


ROUTES["/icy/"] = _icy


def _nolength(req, rest):
    import __main__
    path = _file(rest)
    if path is None:
        return _not_found(req)
    req.send_response(200)
    req.send_header("Content-Type", __main__.guess_type(str(path)))
    req.send_header("Connection", "close")
    req.end_headers()
    req.close_connection = True
    if req.command != "HEAD":
        req.wfile.write(path.read_bytes())


ROUTES["/nolength/"] = _nolength
