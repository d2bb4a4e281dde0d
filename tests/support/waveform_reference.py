#!/usr/bin/env python3
"""Reference waveform peaks: reads raw signed 16-bit little-endian mono samples from the
file named first and prints the peak of each of N buckets (second argument), one a line."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
buckets = int(sys.argv[2])
n = len(data) // 2
samples = struct.unpack("<%dh" % n, data[: n * 2])
if n == 0:
    peaks = [0.0] * buckets
else:
    peaks = []
    for k in range(buckets):
        start = n * k // buckets
        end = min(max(n * (k + 1) // buckets, start + 1), n)
        peaks.append(max(abs(s) for s in samples[start:end]) / 32768.0)
    top = max(peaks) if peaks else 0.0
    if top > 0:
        peaks = [min(max(p / top, 0.0), 1.0) for p in peaks]
for p in peaks:
    print(repr(p))
