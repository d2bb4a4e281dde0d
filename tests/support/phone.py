#!/usr/bin/python3
"""A phone as the phone server sees it: TLS without a certificate authority, trusting only the
certificate whose fingerprint (unpadded URL-safe Base64 of its SHA-256) it was given.

Usage: phone.py HOST PORT FINGERPRINT METHOD PATH [TOKEN]
Prints one JSON line: {"status", "headers", "body", "alpn", "version"}; exits 3 when the
certificate is not the pinned one.
"""
import base64
import hashlib
import http.client
import json
import socket
import ssl
import sys


def main():
    host, port, pin, method, path = sys.argv[1:6]
    token = sys.argv[6] if len(sys.argv) > 6 else None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection((host, int(port)), timeout=20)
    tls = ctx.wrap_socket(raw, server_hostname="klipso.local")
    der = tls.getpeercert(binary_form=True)
    got = base64.urlsafe_b64encode(hashlib.sha256(der).digest()).decode().rstrip("=")
    if got != pin:
        print(json.dumps({"error": "fingerprint", "got": got}))
        sys.exit(3)
    conn = http.client.HTTPConnection(host, int(port), timeout=20)
    conn.sock = tls
    headers = {"Authorization": "Bearer " + token} if token else {}
    conn.request(method, path, headers=headers)
    res = conn.getresponse()
    body = res.read().decode("utf-8", "replace")
    print(json.dumps({"status": res.status, "headers": {k.lower(): v for k, v in res.getheaders()},
                      "body": body, "alpn": tls.selected_alpn_protocol(), "version": tls.version()},
                     ensure_ascii=False))


main()
