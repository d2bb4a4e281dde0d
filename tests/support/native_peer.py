#!/usr/bin/env python3
"""A browser's side of native messaging, for tests of the host.

    native_peer.py SCRIPT.json -- PROGRAM [ARGS...]

Starts the program with pipes on its standard input and output, sends the frames the script
lists, reads every reply frame until the program closes its output, and prints one JSON object:
{"replies": [{"t": seconds since start, "reply": value or {"raw": text}}...], "exit": status,
 "exit_t": seconds, "closed_t": seconds when stdin was closed, "stderr": text}.

Script steps (a list):
  {"send": value}                      one frame holding the value, compact JSON
  {"body": text}                       one frame holding the text's UTF-8 bytes
  {"hex": "..."}                       raw bytes, no length added (a length, part of one...)
  {"sized": n, "id": k}                a body of exactly n bytes: {"id":k,"p":"xxx..."}
  {"drain": n}                         a length of n followed by n zero bytes, streamed
  {"trickle": value}                   one frame sent a byte at a time
  {"many": n, "type": word}            n frames {"type": word, "id": i} written at once
  {"wait": k}                          until k replies have arrived
  {"sleep": seconds}
  {"close": true}                      closes the program's input (the default at the end)
  {"hold": true}                       never closes the input; wait for the program to exit
"""
import json
import os
import struct
import subprocess
import sys
import threading
import time


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def main():
    sep = sys.argv.index("--")
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    program = sys.argv[sep + 1:]
    start = time.monotonic()
    proc = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    replies = []
    arrived = threading.Condition()
    stderr_chunks = []

    def read_replies():
        out = proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                break
            (n,) = struct.unpack("=I", head)
            body = out.read(n)
            t = time.monotonic() - start
            try:
                value = json.loads(body.decode("utf-8"))
            except Exception:
                value = {"raw": body.decode("utf-8", "replace")}
            with arrived:
                replies.append({"t": t, "n": n, "reply": value})
                arrived.notify_all()
        with arrived:
            arrived.notify_all()

    def read_stderr():
        stderr_chunks.append(proc.stderr.read())

    threads = [threading.Thread(target=read_replies), threading.Thread(target=read_stderr)]
    for t in threads:
        t.start()
    closed_t = None
    hold = False
    stdin = proc.stdin
    try:
        for step in script:
            if "send" in step:
                stdin.write(frame(json.dumps(step["send"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")))
            elif "body" in step:
                stdin.write(frame(step["body"].encode("utf-8", "surrogatepass")))
            elif "hex" in step:
                stdin.write(bytes.fromhex(step["hex"]))
            elif "sized" in step:
                n, k = step["sized"], step.get("id", 1)
                head = ('{"id":%d,"p":"' % k).encode()
                body = head + b"x" * (n - len(head) - 2) + b'"}'
                stdin.write(frame(body))
            elif "drain" in step:
                n = step["drain"]
                stdin.write(struct.pack("=I", n))
                chunk = b"\0" * (1 << 20)
                while n > 0:
                    part = chunk[: min(n, len(chunk))]
                    stdin.write(part)
                    n -= len(part)
            elif "trickle" in step:
                data = frame(json.dumps(step["trickle"], separators=(",", ":")).encode("utf-8"))
                for b in data:
                    stdin.write(bytes([b]))
                    stdin.flush()
                    time.sleep(0.002)
            elif "many" in step:
                data = b"".join(
                    frame(json.dumps({"type": step["type"], "id": i}, separators=(",", ":")).encode())
                    for i in range(step["many"])
                )
                stdin.write(data)
            elif "wait" in step:
                stdin.flush()
                with arrived:
                    arrived.wait_for(lambda: len(replies) >= step["wait"] or proc.poll() is not None, timeout=120)
            elif "sleep" in step:
                stdin.flush()
                time.sleep(step["sleep"])
            elif "close" in step:
                stdin.close()
                closed_t = time.monotonic() - start
            elif "hold" in step:
                hold = True
            stdin.flush() if not stdin.closed else None
    except BrokenPipeError:
        pass
    if not stdin.closed and not hold:
        try:
            stdin.close()
        except BrokenPipeError:
            pass
        closed_t = time.monotonic() - start
    status = proc.wait(timeout=300)
    exit_t = time.monotonic() - start
    for t in threads:
        t.join()
    if hold and not stdin.closed:
        try:
            stdin.close()
        except BrokenPipeError:
            pass
    json.dump(
        {
            "replies": replies,
            "exit": status,
            "exit_t": exit_t,
            "closed_t": closed_t,
            "stderr": b"".join(stderr_chunks).decode("utf-8", "replace"),
        },
        sys.stdout,
        ensure_ascii=False,
    )


if __name__ == "__main__":
    main()
