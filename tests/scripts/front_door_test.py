#!/usr/bin/env python3
"""Shows that the core's front door, core/queue/queue.hpp, stays light: it compiles on its own and
reaches neither the JSON library's body, the HTTP server nor Boost, nor a header of the areas
whose records it only names (tools, store, media, sites, engine) or of the queue's own files.

Usage: front_door_test.py COMPILER ROOT"""
import os
import subprocess
import sys

compiler, root = sys.argv[1], os.path.abspath(sys.argv[2])
done = subprocess.run([compiler, "-std=c++23", "-I", root, "-H", "-fsyntax-only", "-x", "c++", "-"],
                      input='#include "core/queue/queue.hpp"\n', capture_output=True, text=True)
if done.returncode != 0:
    print(done.stderr)
    print("FAIL core/queue/queue.hpp does not compile on its own")
    sys.exit(1)

# -H names each header read, one a line, behind dots that tell its depth.
read = [line.lstrip(".").strip() for line in done.stderr.splitlines() if line.startswith(".")]
HEAVY = ("/nlohmann/json.hpp", "/boost/")
LATER = [f"{root}/core/{area}/" for area in ("tools", "store", "media", "sites", "engine")] + [
    f"{root}/core/queue/queue/", f"{root}/core/net/httpd"]
faults = [path for path in read
          if any(h in path for h in HEAVY) or any(os.path.normpath(path).startswith(a) for a in LATER)]
for path in sorted(set(faults)):
    print(f"FAIL core/queue/queue.hpp reaches {path}")
sys.exit(1 if faults else 0)
