#!/usr/bin/python3
"""A phone as the phone server sees it: TLS without a certificate authority, trusting only the
certificate whose fingerprint (unpadded URL-safe Base64 of its SHA-256) it was given.

Usage:
  phone.py HOST PORT FINGERPRINT METHOD PATH [TOKEN [BODY]]
      one request; prints {"status", "headers", "body", "alpn", "version"}
  phone.py link URI SECRET NAME PLATFORM
      pairs with the link's secret ("-" takes the link's own "c"): POST /v1/pair to the
      link's first host and port, pinned to its "fp"; prints {"status", "body"}
  phone.py code URI CODE NAME PLATFORM [--no-finish] [--confirm-fp FP]
      pairs with the six digits: SPAKE2 as side A, checks the computer's confirmation, then
      sends its own (made over --confirm-fp when given, else the link's "fp"). Prints
      {"start": {...}, "server_ok": bool, "confirm": b64, "finish": {...}}; --no-finish stops
      before the finish and prints what it would have sent.
Exits 3 when the certificate is not the pinned one.
"""
import base64
import hashlib
import hmac
import http.client
import json
import socket
import ssl
import struct
import sys
import urllib.parse

ID_PHONE = b"klipso-phone"
ID_DESKTOP = b"klipso-desktop"
LABEL = b"klipso-confirm"


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def connect(host, port, pin):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection((host, int(port)), timeout=20)
    tls = ctx.wrap_socket(raw, server_hostname="klipso.local")
    der = tls.getpeercert(binary_form=True)
    got = b64(hashlib.sha256(der).digest())
    if got != pin:
        print(json.dumps({"error": "fingerprint", "got": got}))
        sys.exit(3)
    conn = http.client.HTTPConnection(host, int(port), timeout=20)
    conn.sock = tls
    return conn, tls


def request(host, port, pin, method, path, token=None, body=None):
    conn, tls = connect(host, port, pin)
    headers = {"Authorization": "Bearer " + token} if token else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = body.encode() if isinstance(body, str) else body
    conn.request(method, path, body=body, headers=headers)
    res = conn.getresponse()
    text = res.read().decode("utf-8", "replace")
    return {"status": res.status, "headers": {k.lower(): v for k, v in res.getheaders()},
            "body": text, "alpn": tls.selected_alpn_protocol(), "version": tls.version()}


def short(answer):
    return {"status": answer["status"], "body": answer["body"]}


def read_link(uri):
    parts = urllib.parse.urlsplit(uri)
    if parts.scheme != "klipso" or parts.netloc != "pair":
        raise SystemExit("not a pairing link: " + uri)
    q = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
    return q["h"].split(",")[0], int(q["p"]), q["fp"], q["c"], q.get("n")


def confirmation(key, role, fp, phone_msg, server_msg):
    data = b""
    for piece in (LABEL, role, fp.encode(), phone_msg, server_msg):
        data += struct.pack(">I", len(piece)) + piece
    return hmac.new(key, data, hashlib.sha256).digest()


def pair_by_link(uri, secret, name, platform):
    host, port, fp, c, _ = read_link(uri)
    body = json.dumps({"code": c if secret == "-" else secret, "name": name, "platform": platform})
    return short(request(host, port, fp, "POST", "/v1/pair", body=body))


def pair_by_code(uri, code, name, platform, finish=True, confirm_fp=None):
    from spake2 import SPAKE2_A

    host, port, fp, _, _ = read_link(uri)
    side = SPAKE2_A(code.encode(), idA=ID_PHONE, idB=ID_DESKTOP)
    msg = side.start()
    out = {"start": short(request(host, port, fp, "POST", "/v1/pair/start", body=json.dumps({"msg": b64(msg)})))}
    if out["start"]["status"] != 200:
        return out
    started = json.loads(out["start"]["body"])
    server_msg = unb64(started["msg"])
    key = side.finish(server_msg)
    expected = confirmation(key, b"desktop", fp, msg, server_msg)
    out["server_ok"] = hmac.compare_digest(expected, unb64(started["confirm"]))
    out["confirm"] = b64(confirmation(key, b"phone", confirm_fp or fp, msg, server_msg))
    out["session"] = started["session"]
    if finish:
        body = json.dumps({"session": started["session"], "confirm": out["confirm"], "name": name,
                           "platform": platform})
        out["finish"] = short(request(host, port, fp, "POST", "/v1/pair/finish", body=body))
    return out


def main():
    args = sys.argv[1:]
    if args[0] == "link":
        result = pair_by_link(*args[1:5])
    elif args[0] == "code":
        rest = args[5:]
        confirm_fp = rest[rest.index("--confirm-fp") + 1] if "--confirm-fp" in rest else None
        result = pair_by_code(*args[1:5], finish="--no-finish" not in rest, confirm_fp=confirm_fp)
    else:
        host, port, pin, method, path = args[0:5]
        token = args[5] if len(args) > 5 and args[5] else None
        body = args[6] if len(args) > 6 else None
        result = request(host, port, pin, method, path, token, body)
    print(json.dumps(result, ensure_ascii=False))


main()
