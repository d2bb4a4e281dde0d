"""A stand-in for the engine's release feed.

/repos/yt-dlp/yt-dlp/releases/latest   answers <root>/api.json: {"status": n, "body": text}
                                       (404 when the file is missing)
/yt-dlp/yt-dlp/releases/latest         redirects to /yt-dlp/yt-dlp/releases/tag/<tag> when
                                       <root>/page.json holds {"tag": tag}; else a plain page
/yt-dlp/yt-dlp/releases/tag/           a plain page
/stall/<path>                          headers and the first KiB of the file at <path>, then
                                       silence for 30 s
/drip/<ms>/<path>                      the file at <path> in 1 KiB pieces, <ms> apart
/test-video/<path>                     the file at <path> as a WAVE sound (the engines' self-test)
Release files themselves are plain files under the root.
"""
import json
import time
from pathlib import Path

import __main__


def root():
    return Path(__main__.ARGS.root)


def send(req, status, body, ctype="text/plain; charset=utf-8", headers=None):
    data = body.encode() if isinstance(body, str) else body
    req.send_response(status)
    req.send_header("Content-Type", ctype)
    req.send_header("Content-Length", str(len(data)))
    for k, v in (headers or {}).items():
        req.send_header(k, v)
    req.end_headers()
    req.wfile.write(data)


def api(req, rest):
    path = root() / "api.json"
    if not path.exists():
        return send(req, 404, '{"message":"Not Found"}', "application/json")
    spec = json.loads(path.read_text())
    send(req, spec.get("status", 200), spec.get("body", ""), "application/json")


def page(req, rest):
    path = root() / "page.json"
    tag = json.loads(path.read_text()).get("tag") if path.exists() else None
    if tag:
        req.send_response(302)
        req.send_header("Location", f"/yt-dlp/yt-dlp/releases/tag/{tag}")
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    send(req, 200, "<html><body>releases</body></html>", "text/html")


def tag_page(req, rest):
    send(req, 200, "<html><body>release</body></html>", "text/html")


def pieces(req, rel, gap, first_only):
    path = root() / rel.lstrip("/")
    if not path.is_file():
        return send(req, 404, "not found")
    data = path.read_bytes()
    req.send_response(200)
    req.send_header("Content-Type", "application/octet-stream")
    req.send_header("Content-Length", str(len(data)))
    req.end_headers()
    try:
        for i in range(0, len(data), 1024):
            req.wfile.write(data[i:i + 1024])
            req.wfile.flush()
            if first_only:
                time.sleep(30)
                return
            time.sleep(gap)
    except (BrokenPipeError, ConnectionResetError):
        pass


def stall(req, rest):
    pieces(req, rest, 0, True)


def drip(req, rest):
    ms, _, rel = rest.partition("/")
    pieces(req, rel, int(ms) / 1000, False)


def test_video(req, rest):
    path = root() / rest.lstrip("/")
    if not path.is_file():
        return send(req, 404, "not found")
    send(req, 200, path.read_bytes(), "audio/x-wav")


ROUTES = {
    "/test-video/": test_video,
    "/repos/yt-dlp/yt-dlp/releases/latest": api,
    "/yt-dlp/yt-dlp/releases/latest": page,
    "/yt-dlp/yt-dlp/releases/tag/": tag_page,
    "/stall/": stall,
    "/drip/": drip,
}
