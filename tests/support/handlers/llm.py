"""An OpenAI-compatible chat-completions stand-in that records every request.

POST /llm/<script>/.../chat/completions; each request is appended to <root>/.llm.jsonl as
{"path", "authorization" (or null), "body" (the raw body text)}. Scripts:
  reply           answers {"ok": true} with usage 3/5
  vision          answers {"ok": true}, or {"color": "Red"} to a message holding an image
  vision400       as vision, but a message holding an image gets 400
  json400         400 while the body asks for "response_format", else answers
  status-<code>[-<n>]  answers that status with a body of n "é" (default 10)
  translate       answers each numbered line "n\\t<T> text"; lines holding MISSING are left out
  fail2           as translate, but the second request of the script gets 500
  usage           usage counts -5 and 2.5
  notjson         a 200 whose body is not JSON
  nocontent       a 200 without choices
  big             a 200 body of 9 MiB
  stall           waits 10 s before answering
  redirect        302 to the reply script
  scripted-<name> the n-th request of that name answers entry n of <root>/llm-<name>.json (a
                  list; the last entry repeats): a string is the reply's content; an object may
                  give "status" and "text" (an error answer), "content", "file_all" (a key:
                  every item id of the user message's JSON lines is filed under it) and
                  "delay" (seconds). The most requests held at once is kept in
                  <root>/.llm-<name>.max.
"""
import __main__
import json
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

COUNTS = {}
LOCK = threading.Lock()
INFLIGHT = {}
MOST = {}


def _answer(req, content, usage=None):
    body = {"choices": [{"message": {"role": "assistant", "content": content}}],
            "usage": usage or {"prompt_tokens": 3, "completion_tokens": 5}}
    __main__.send_json(req, 200, body)


def _has_image(body):
    try:
        content = json.loads(body)["messages"][1]["content"]
    except (ValueError, KeyError, IndexError, TypeError):
        return False
    return isinstance(content, list) and any(p.get("type") == "image_url" for p in content)


def _translated(body):
    text = json.loads(body)["messages"][1]["content"]
    out = []
    for line in text.split("\n"):
        if not line or "MISSING" in line:
            continue
        n, _, rest = line.partition("\t")
        out.append(f"{n}\t<T> {rest}")
    return "\n".join(out)


def _file_all(body, key):
    items = []
    for line in json.loads(body)["messages"][1]["content"].split("\n"):
        if line.strip():
            items.append({"id": json.loads(line)["id"], "cat": key, "tags": []})
    return json.dumps({"items": items})


def _scripted(req, raw, name, count):
    root = Path(__main__.ARGS.root)
    entries = json.loads((root / f"llm-{name}.json").read_text(encoding="utf-8"))
    entry = entries[min(count, len(entries)) - 1]
    with LOCK:
        INFLIGHT[name] = INFLIGHT.get(name, 0) + 1
        MOST[name] = max(MOST.get(name, 0), INFLIGHT[name])
        (root / f".llm-{name}.max").write_text(str(MOST[name]))
    # Counted out before the answer leaves, so that a request sent after it never overlaps.
    try:
        if not isinstance(entry, str):
            time.sleep(entry.get("delay", 0))
    finally:
        with LOCK:
            INFLIGHT[name] -= 1
    if isinstance(entry, str):
        return _answer(req, entry)
    if "status" in entry:
        return __main__.send_text(req, entry["status"], entry.get("text", ""))
    if "file_all" in entry:
        return _answer(req, _file_all(raw, entry["file_all"]))
    return _answer(req, entry.get("content", ""))


def handle(req, rest):
    raw = req.body.decode("utf-8", "replace")
    with LOCK:
        with open(Path(__main__.ARGS.root) / ".llm.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": req.path, "authorization": req.headers.get("Authorization"),
                                "body": raw}) + "\n")
    split = urlsplit(rest)
    script = split.path.split("/", 1)[0]
    with LOCK:
        COUNTS[script] = COUNTS.get(script, 0) + 1
        count = COUNTS[script]
    if script.startswith("scripted-"):
        return _scripted(req, raw, script[9:], count)
    if script == "reply":
        return _answer(req, '{"ok": true}')
    if script in ("vision", "vision400"):
        if _has_image(raw):
            if script == "vision400":
                return __main__.send_text(req, 400, "images are not supported\n")
            return _answer(req, '{"color": "Red"}')
        return _answer(req, '{"ok": true}')
    if script == "json400":
        if '"response_format"' in raw:
            return __main__.send_text(req, 400, "response_format is not supported\n")
        return _answer(req, '{"ok": true}')
    if script.startswith("status-"):
        code, _, n = script[7:].partition("-")
        return __main__.send_text(req, int(code), "é" * int(n or 10))
    if script == "translate" or (script == "fail2" and count != 2):
        return _answer(req, _translated(raw))
    if script == "fail2":
        return __main__.send_text(req, 500, "boom\n")
    if script == "usage":
        return _answer(req, "hi", {"prompt_tokens": -5, "completion_tokens": 2.5})
    if script == "notjson":
        return __main__.send_text(req, 200, "<html>gateway</html>", "text/html")
    if script == "nocontent":
        return __main__.send_json(req, 200, {"choices": []})
    if script == "big":
        return __main__.send_text(req, 200, "x" * (9 << 20), "application/json")
    if script == "stall":
        time.sleep(10)
        return _answer(req, "late")
    if script == "redirect":
        req.send_response(302)
        req.send_header("Location", "/llm/reply/chat/completions")
        req.send_header("Content-Length", "0")
        req.end_headers()
        return
    return __main__.send_text(req, 404, "no such script\n")


ROUTES = {"/llm/": handle}
