"""Answers for the head probe and the probe's live and media checks.

/head/<case>/<name>?t=<content type>&d=<content disposition>
  405    HEAD refused; the ranged GET answers 206 with a total of 1048576
  star   206 whose Content-Range total is "*" (Content-Length 1)
  full   HEAD refused; GET ignores Range and answers 200 with 5000 bytes
  icy    200 with an icy-name header and a Content-Length
  plain  200 with Content-Length 0 and the given type and disposition
/live/<name>.m3u8   a live media playlist (no end marker), segments relative
/ended/<name>.m3u8  the same playlist with its end marker
"""
from urllib.parse import parse_qs, urlsplit


def _head(req, rest):
    parts = urlsplit(rest)
    case = parts.path.split("/", 1)[0]
    q = parse_qs(parts.query)
    ctype = q.get("t", ["application/octet-stream"])[0]
    headers = {}
    if "d" in q:
        headers["Content-Disposition"] = q["d"][0]
    body = b""
    status = 200
    if case == "405":
        if req.command == "HEAD":
            status = 405
        else:
            status, body = 206, b"x"
            headers["Content-Range"] = "bytes 0-0/1048576"
    elif case == "star":
        status, body = 206, b"x"
        headers["Content-Range"] = "bytes 0-0/*"
    elif case == "full":
        if req.command == "HEAD":
            status = 405
        else:
            body = b"y" * 5000
    elif case == "icy":
        headers["icy-name"] = "Test radio"
        body = b"z" * 1000
    req.send_response(status)
    req.send_header("Content-Type", ctype)
    req.send_header("Content-Length", str(len(body)))
    for k, v in headers.items():
        req.send_header(k, v)
    req.end_headers()
    if req.command != "HEAD" and body:
        try:
            req.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


PLAYLIST = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2.0,\nseg7.ts\n#EXTINF:2.0,\nseg8.ts\n"


def _playlist(ended):
    def answer(req, rest):
        body = (PLAYLIST + ("#EXT-X-ENDLIST\n" if ended else "")).encode()
        req.send_response(200)
        req.send_header("Content-Type", "application/vnd.apple.mpegurl")
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        if req.command != "HEAD":
            req.wfile.write(body)
    return answer


ROUTES = {"/head/": _head, "/live/": _playlist(False), "/ended/": _playlist(True)}


def _throttle(req, rest):
    """/throttle/<kB per second>/<file>: the file under --root, sent in 64 KiB pieces at that rate,
    with Range support so a client can resume."""
    import __main__
    from pathlib import Path
    from urllib.parse import unquote
    rate, _, name = rest.partition("/")
    name = urlsplit(name).path
    root = Path(__main__.ARGS.root).resolve()
    path = (root / unquote(name)).resolve()
    if root not in path.parents or not path.is_file():
        req.send_response(404)
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    __main__.send_file(req, str(path), ctype="video/mp4", rate=int(rate) * 1024)


ROUTES["/throttle/"] = _throttle


def _oembed(status):
    def answer(req, rest):
        body = b'{"title":"x"}' if status == 200 else b"nope"
        req.send_response(status)
        req.send_header("Content-Type", "application/json")
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        req.wfile.write(body)
    return answer


# The oEmbed check: a video found public under /public, not public under /private.
ROUTES["/public/oembed"] = _oembed(200)
ROUTES["/private/oembed"] = _oembed(404)


LIVE_START = {}


def _live_hls(req, rest):
    """/livehls/<name>/index.m3u8: a live sliding window over the one-second segments
    <name>/seg<N>.ts under --root, advancing one segment a second from the first request."""
    import time
    name = rest.split("/", 1)[0]
    start = LIVE_START.setdefault(name, time.time())
    k = int(time.time() - start)
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1", f"#EXT-X-MEDIA-SEQUENCE:{k}"]
    for n in range(k, k + 4):
        lines += ["#EXTINF:1.0,", f"/{name}/seg{n}.ts"]
    body = ("\n".join(lines) + "\n").encode()
    req.send_response(200)
    req.send_header("Content-Type", "application/vnd.apple.mpegurl")
    req.send_header("Content-Length", str(len(body)))
    req.send_header("Cache-Control", "no-cache")
    req.end_headers()
    if req.command != "HEAD":
        req.wfile.write(body)


ROUTES["/livehls/"] = _live_hls
