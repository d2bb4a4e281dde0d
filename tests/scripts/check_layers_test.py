#!/usr/bin/env python3
"""Shows that scripts/check_layers refuses an upward include and an include circle, and
accepts a tree whose areas point one way."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers")


def tree(files):
    root = tempfile.mkdtemp()
    for path, body in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(body)
    return root


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout


CASES = [
    ("one way", {"core/base/a.hpp": "", "core/queue/q.cpp": '#include "core/base/a.hpp"\n'}, 0, ""),
    ("upward", {"core/base/a.cpp": '#include "core/queue/q.hpp"\n', "core/queue/q.hpp": ""}, 1,
     "from the later area queue"),
    ("circle", {"core/sites/a.hpp": '#include "core/sites/b.hpp"\n',
                "core/sites/b.cpp": '#include "core/sites/a.hpp"\n'}, 1, "include circle"),
    ("folder module", {"core/media/m.hpp": "", "core/media/m/x.cpp": '#include "core/media/m.hpp"\n'}, 0, ""),
    ("unknown area", {"core/misc/x.cpp": ""}, 1, "is not an area"),
]

failed = 0
for name, files, want_code, want_text in CASES:
    code, out = run(tree(files))
    if code != want_code or want_text not in out:
        print(f"FAIL {name}: exit {code}, output {out!r}")
        failed += 1
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
