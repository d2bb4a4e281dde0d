#!/usr/bin/env python3
"""Shows that a folder's npm packages are installed when node_modules holds no copy of the current
lock file, and only then: the set-up and then a new build tree's step install once between them,
and a failed install leaves nothing that later passes for current."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "npm_packages")

# An npm that writes down each call and installs a file, or fails when told to.
FAKE_NPM = """#!/bin/sh
echo "$*" >> "$NPM_CALLS"
[ -n "${NPM_FAIL:-}" ] && exit 1
mkdir -p node_modules && echo installed > node_modules/pkg
"""


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "npm"), "w") as f:
            f.write(FAKE_NPM)
        os.chmod(os.path.join(bin_dir, "npm"), 0o755)
        folder = os.path.join(tmp, "ui")
        os.mkdir(folder)
        lock = os.path.join(folder, "package-lock.json")
        calls = os.path.join(tmp, "calls")
        marker = os.path.join(folder, "node_modules", ".klipso-lock")

        def run(fail=False):
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], NPM_CALLS=calls)
            if fail:
                env["NPM_FAIL"] = "1"
            result = subprocess.run([SCRIPT, folder], env=env, capture_output=True, text=True)
            count = 0
            if os.path.exists(calls):
                with open(calls) as f:
                    count = len(f.readlines())
                os.remove(calls)
            return result.returncode, count

        failures = []

        def expect(what, got, want):
            if got != want:
                failures.append(f"{what}: got {got}, want {want}")

        with open(lock, "w") as f:
            f.write('{"lockfileVersion": 3}\n')
        expect("a failed install", run(fail=True)[1], 1)
        expect("a failed install leaves no marker", os.path.exists(marker), False)
        expect("first install (set-up)", run(), (0, 1))
        with open(marker) as f:
            expect("the marker copies the lock file", f.read(), '{"lockfileVersion": 3}\n')
        expect("again (a new build tree's step)", run(), (0, 0))
        with open(lock, "w") as f:
            f.write('{"lockfileVersion": 3, "packages": {}}\n')
        expect("a changed lock file", run(), (0, 1))
        expect("after the changed lock file's install", run(), (0, 0))
        os.remove(marker)
        code, count = run(fail=True)
        expect("a failed install's exit status is not 0", code != 0, True)
        expect("a failed install's npm calls", count, 1)

        for failure in failures:
            print(failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
