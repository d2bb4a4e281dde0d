#!/usr/bin/env python3
"""Loopback test server for Klipso's tests (standard library only).

Serves files under --root with HEAD, Range and If-Range, and hands paths under a registered
prefix to a handler module: every tests/support/handlers/*.py may define
ROUTES = {"/prefix/": function(request, rest)}, where `request` is the
BaseHTTPRequestHandler and `rest` the path after the prefix (query string included).

Built-in routes:
  /status/<code>[/<anything>]   answers that status with a short text body
  /html                         an HTML page where media might have been expected
  /slow/<ms>/<path>             waits, then serves <path> as a file
  /echo                         answers the request's headers as JSON

Every request is appended to --log (one JSON object a line: method, path, headers, body size)
so tests can check what a client sent. On start it prints "PORT <n>" and flushes.
"""
import argparse
import importlib.util
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

ROUTES = {}
ARGS = None
LOG_LOCK = threading.Lock()


def load_handlers():
    folder = Path(__file__).with_name("handlers")
    for path in sorted(folder.glob("*.py")):
        spec = importlib.util.spec_from_file_location(f"handlers.{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        ROUTES.update(getattr(module, "ROUTES", {}))


def send_file(req, path, head=None, ctype=None, honour_range=True, limit=None, silent=False, rate=None):
    """Answers a file with Range and If-Range support: the one file server of every handler.

    head: send no body (default: the request is a HEAD). ctype: the Content-Type (default: by
    the file's suffix). honour_range: False answers every request whole with 200. limit: at most
    this many body bytes, then the connection drops (with silent, after 20 s of silence first).
    rate: at most this many bytes a second."""
    if head is None:
        head = req.command == "HEAD"
    try:
        st = os.stat(path)
    except OSError:
        return send_text(req, 404, "not found")
    size = st.st_size
    etag = f'"{st.st_ino:x}-{size:x}-{int(st.st_mtime)}"'
    start, end, status = 0, size - 1, 200
    rng = req.headers.get("Range") if honour_range else None
    if_range = req.headers.get("If-Range")
    if rng and (if_range is None or if_range == etag) and rng.startswith("bytes="):
        spec = rng[6:].split(",")[0].strip()
        a, _, b = spec.partition("-")
        try:
            if a == "":
                start, end = max(0, size - int(b)), size - 1
            else:
                start = int(a)
                end = min(int(b), size - 1) if b else size - 1
            if start >= size or start > end:
                req.send_response(416)
                req.send_header("Content-Range", f"bytes */{size}")
                req.send_header("Content-Length", "0")
                req.end_headers()
                return
            status = 206
        except ValueError:
            pass
    length = end - start + 1 if size else 0
    req.send_response(status)
    req.send_header("Content-Type", ctype or getattr(req, "content_type_override", None) or guess_type(path))
    req.send_header("Content-Length", str(length))
    req.send_header("Accept-Ranges", "bytes")
    req.send_header("ETag", etag)
    req.send_header("Last-Modified", req.date_time_string(int(st.st_mtime)))
    if status == 206:
        req.send_header("Content-Range", f"bytes {start}-{end}/{size}")
    req.end_headers()
    if head or length == 0:
        return
    left = length if limit is None else min(limit, length)
    with open(path, "rb") as f:
        f.seek(start)
        while left > 0:
            chunk = f.read(min(1 << 16, left))
            if not chunk:
                break
            try:
                req.wfile.write(chunk)
                req.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            left -= len(chunk)
            if rate:
                time.sleep(len(chunk) / rate)
    if limit is not None:
        if silent:
            time.sleep(20)
        req.close_connection = True


TYPES = {
    ".mp4": "video/mp4", ".m4a": "audio/mp4", ".mp3": "audio/mpeg", ".webm": "video/webm",
    ".ts": "video/mp2t", ".m3u8": "application/vnd.apple.mpegurl", ".jpg": "image/jpeg",
    ".png": "image/png", ".html": "text/html; charset=utf-8", ".json": "application/json",
    ".txt": "text/plain; charset=utf-8", ".srt": "text/plain; charset=utf-8", ".vtt": "text/vtt",
    ".key": "application/octet-stream", ".mkv": "video/x-matroska", ".flac": "audio/flac",
}


def guess_type(path):
    return TYPES.get(Path(path).suffix.lower(), "application/octet-stream")


def send_text(req, status, text, ctype="text/plain; charset=utf-8", headers=None):
    body = text.encode("utf-8") if isinstance(text, str) else text
    req.send_response(status)
    req.send_header("Content-Type", ctype)
    req.send_header("Content-Length", str(len(body)))
    for k, v in (headers or {}).items():
        req.send_header(k, v)
    req.end_headers()
    if req.command != "HEAD":
        req.wfile.write(body)


def send_json(req, status, value, headers=None):
    send_text(req, status, json.dumps(value), "application/json", headers)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body_size):
        if not ARGS.log:
            return
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "body_size": body_size}
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def dispatch(self):
        self.body = self.read_body()
        self.record(len(self.body))
        path = urlsplit(self.path).path
        for prefix in sorted(ROUTES, key=len, reverse=True):
            if self.path.startswith(prefix):
                return ROUTES[prefix](self, self.path[len(prefix):])
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            return send_text(self, code, f"status {code}\n")
        if path == "/html":
            return send_text(self, 200, "<!doctype html><html><head><title>Not media</title></head>"
                             "<body><p>Just a page.</p></body></html>", "text/html; charset=utf-8")
        if path == "/echo":
            return send_json(self, 200, dict(self.headers.items()))
        if path.startswith("/slow/"):
            _, _, ms, rest = path.split("/", 3)
            time.sleep(int(ms) / 1000)
            path = "/" + rest
        root = Path(ARGS.root).resolve()
        target = (root / unquote(path).lstrip("/")).resolve()
        if root not in target.parents and target != root:
            return send_text(self, 404, "not found")
        send_file(self, target, head=self.command == "HEAD")

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = dispatch


def exit_with_parent(parent):
    # A test that dies without stopping its server (a crash, an abort) must not leave the server
    # holding the test runner's output pipe: the runner would wait for it forever.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    ARGS = parser.parse_args()
    load_handlers()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
