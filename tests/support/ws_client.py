#!/usr/bin/env python3
"""A small WebSocket client for the server tests (standard library only).

Usage: ws_client.py HOST PORT PATH [--tls] [--header 'Name: value'] [--send TEXT]... [--texts N]
Performs the opening handshake, sends each --send text frame, then prints one JSON object a
line for every frame it receives ({"text": ...}, {"binary": n}, {"ping": ...}) until the
server closes ({"close": code, "reason": ...}) or the connection ends ({"eof": true}). Pings
are answered with pongs. On a refused upgrade it prints {"status": n}. With --texts, it sends a
close (1000) and ends once that many text frames have come, rather than wait for the server.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import struct
import sys


def send_frame(sock, opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(head + mask + masked)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--texts", type=int)
    args = ap.parse_args()

    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    if args.tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
    for h in args.header:
        req += h + "\r\n"
    sock.sendall((req + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    if status != 101:
        print(json.dumps({"status": status}), flush=True)
        return
    for text in args.send:
        send_frame(sock, 1, text.encode())
    texts = 0
    try:
        while args.texts is None or texts < args.texts:
            b0, b1 = recv_exact(sock, 2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", recv_exact(sock, 2))[0]
            elif n == 127:
                n = struct.unpack("!Q", recv_exact(sock, 8))[0]
            payload = recv_exact(sock, n)
            if opcode == 1:
                print(json.dumps({"text": payload.decode()}), flush=True)
                texts += 1
            elif opcode == 2:
                print(json.dumps({"binary": len(payload)}), flush=True)
            elif opcode == 9:
                print(json.dumps({"ping": payload.decode(errors="replace")}), flush=True)
                send_frame(sock, 10, payload)
            elif opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                print(json.dumps({"close": code, "reason": payload[2:].decode(errors="replace")}), flush=True)
                send_frame(sock, 8, payload[:2])
                return
    except (EOFError, ConnectionError, ssl.SSLEOFError, socket.timeout):
        print(json.dumps({"eof": True}), flush=True)
        return
    send_frame(sock, 8, struct.pack("!H", 1000))


if __name__ == "__main__":
    sys.exit(main())
