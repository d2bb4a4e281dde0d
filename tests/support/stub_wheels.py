#!/usr/bin/env python3
"""Small stand-ins for the speech-recognition packages, which cannot be fetched in tests.

  stub_wheels.py site OUT [--av N] [--broken MODULE]     the packages as a folder for PYTHONPATH
  stub_wheels.py wheels OUT [--av N] [--broken MODULE] [--without DIST] [--corrupt DIST]
                                                          the packages as wheels for pip

faster_whisper's WhisperModel checks that its input is a 16 kHz mono 16-bit WAV file and
follows the plan "plan.json" in its download root; huggingface_hub's snapshot_download follows
the same plan in its cache folder. Plan keys (all optional):
  segments [{start, end, text}], language, duration, raise_after (n segments, then an error),
  stdout (a line printed to standard output), stderr [lines], exit (code after the segments),
  sleep (seconds before each segment), child_pid_file (starts a child and writes its pid),
  bars [{total, steps}] and step_sleep (the byte bars of a download), download_error.
Set STUB_ENV_LOG to a file to get the value of HF_HUB_DISABLE_XET seen at import.
Standard library only.
"""
import argparse
import base64
import hashlib
import io
import os
import sys
import zipfile

PLAN = r'''
import json, os

def plan(folder):
    try:
        with open(os.path.join(folder or ".", "plan.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}
'''

FASTER_WHISPER_INIT = r'''
import os, sys, time, wave, subprocess
from faster_whisper._plan import plan
from faster_whisper.utils import _MODELS

__version__ = "1.2.1"

if os.environ.get("STUB_ENV_LOG"):
    with open(os.environ["STUB_ENV_LOG"], "w") as f:
        f.write(str(os.environ.get("HF_HUB_DISABLE_XET")))


class Segment:
    def __init__(self, start, end, text):
        self.start, self.end, self.text = start, end, text


class Info:
    def __init__(self, language, duration):
        self.language, self.duration = language, duration


class WhisperModel:
    def __init__(self, model, device="auto", compute_type="default", download_root=None):
        self.plan = plan(download_root)

    def transcribe(self, audio, language=None, vad_filter=False, beam_size=5):
        import av
        av.open(audio, metadata_errors="ignore")
        with wave.open(audio, "rb") as w:
            if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
                raise ValueError("not 16 kHz mono 16-bit: %r" % ((w.getframerate(), w.getnchannels(), w.getsampwidth()),))
        p = self.plan
        if p.get("stdout"):
            print(p["stdout"], flush=True)
        for line in p.get("stderr", []):
            print(line, file=sys.stderr, flush=True)

        def segments():
            if p.get("child_pid_file"):
                child = subprocess.Popen(["sleep", "300"])
                with open(p["child_pid_file"], "w") as f:
                    f.write("%d %d" % (os.getpid(), child.pid))
            for i, s in enumerate(p.get("segments", [])):
                if "raise_after" in p and i >= p["raise_after"]:
                    raise RuntimeError("CUDA failed with out of memory")
                time.sleep(p.get("sleep", 0))
                yield Segment(s.get("start", 0), s.get("end", 0), s.get("text", ""))
            if "raise_after" in p and p["raise_after"] >= len(p.get("segments", [])):
                raise RuntimeError("CUDA failed with out of memory")
            if p.get("exit"):
                sys.stdout.flush()
                os._exit(p["exit"])

        return segments(), Info(language or p.get("language", "en"), p.get("duration", 0))
'''

FASTER_WHISPER_UTILS = r'''
_MODELS = {
    "tiny": "Systran/faster-whisper-tiny",
    "base": "Systran/faster-whisper-base",
    "small": "Systran/faster-whisper-small",
    "medium": "Systran/faster-whisper-medium",
    "large-v3": "Systran/faster-whisper-large-v3",
}
'''

HUB_INIT = r'''
import os, time
from huggingface_hub._plan import plan


def snapshot_download(repo_id, cache_dir=None, allow_patterns=None, tqdm_class=None, **kwargs):
    p = plan(cache_dir)
    if p.get("download_error"):
        raise OSError(p["download_error"])
    bars = [tqdm_class(total=b["total"], unit="B", name="huggingface_hub.snapshot") for b in p.get("bars", [])]
    steps = max([b.get("steps", 1) for b in p.get("bars", [])] or [0])
    for step in range(steps):
        for bar, b in zip(bars, p.get("bars", [])):
            if step < b.get("steps", 1):
                bar.update(b["total"] // b.get("steps", 1))
        time.sleep(p.get("step_sleep", 0))
    owner, name = repo_id.split("/", 1) if "/" in repo_id else ("", repo_id)
    rev = os.path.join(cache_dir, "models--%s--%s" % (owner, name), "snapshots", "0123abc")
    os.makedirs(rev, exist_ok=True)
    for f in ("config.json", "model.bin", "tokenizer.json"):
        with open(os.path.join(rev, f), "w") as out:
            out.write("{}")
    return rev
'''

TQDM_INIT = r'''
__version__ = "4.66.0"
'''

TQDM_AUTO = r'''
class tqdm:
    def __init__(self, iterable=None, desc=None, total=None, leave=True, file=None, ncols=None,
                 mininterval=0.1, unit="it", unit_scale=False, disable=False, initial=0, position=None,
                 **kwargs):
        if kwargs:
            raise TypeError("Unknown argument(s): %r" % (kwargs,))
        self.total, self.unit, self.disable, self.n, self.file = total, unit, disable, initial, file

    def update(self, n=1):
        self.n += n

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
'''

AV_INIT = r'''
__version__ = "%s"


def open(path, mode="r", **kwargs):
    if %s and "metadata_errors" in kwargs:
        raise TypeError("open() got an unexpected keyword argument 'metadata_errors'")
    return None
'''

BROKEN = r'''
raise ImportError("libstub.so.4: cannot open shared object file: No such file or directory")
'''


def packages(av_major, broken):
    """Distribution name -> (version, {file path: text}, requirements)."""
    av_version = "%d.0.0" % av_major
    dists = {
        "faster_whisper": ("1.2.1", {
            "faster_whisper/__init__.py": FASTER_WHISPER_INIT,
            "faster_whisper/utils.py": FASTER_WHISPER_UTILS,
            "faster_whisper/_plan.py": PLAN,
        }, ["ctranslate2", "huggingface_hub", "tqdm", "onnxruntime", "av"]),
        "huggingface_hub": ("0.26.0", {"huggingface_hub/__init__.py": HUB_INIT, "huggingface_hub/_plan.py": PLAN},
                            ["tqdm"]),
        "tqdm": ("4.66.0", {"tqdm/__init__.py": TQDM_INIT, "tqdm/auto.py": TQDM_AUTO}, []),
        "av": (av_version, {"av/__init__.py": AV_INIT % (av_version, "True" if av_major >= 19 else "False")}, []),
        "ctranslate2": ("4.5.0", {"ctranslate2/__init__.py": "__version__ = '4.5.0'\n"}, []),
        "onnxruntime": ("1.20.0", {"onnxruntime/__init__.py": "__version__ = '1.20.0'\n"}, []),
    }
    if broken:
        version, files, reqs = dists[broken]
        files = dict(files)
        files[broken + "/__init__.py"] = BROKEN
        dists[broken] = (version, files, reqs)
    return dists


def write_site(out, dists):
    for _dist, (_version, files, _reqs) in dists.items():
        for name, text in files.items():
            path = os.path.join(out, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.lstrip("\n"))


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def write_wheel(out, dist, version, files, reqs):
    info = "%s-%s.dist-info" % (dist, version)
    meta = ["Metadata-Version: 2.1", "Name: %s" % dist.replace("_", "-"), "Version: %s" % version]
    meta += ["Requires-Dist: %s%s" % (r, " (<19)" if r == "av" else "") for r in reqs]
    contents = {name: text.lstrip("\n").encode() for name, text in files.items()}
    contents[info + "/METADATA"] = ("\n".join(meta) + "\n").encode()
    contents[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: stub\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [record_line(n, d) for n, d in contents.items()] + [info + "/RECORD,,"]
    contents[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in contents.items():
            z.writestr(name, data)
    with open(os.path.join(out, "%s-%s-py3-none-any.whl" % (dist, version)), "wb") as f:
        f.write(buf.getvalue())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["site", "wheels"])
    parser.add_argument("out")
    parser.add_argument("--av", type=int, default=18)
    parser.add_argument("--broken")
    parser.add_argument("--without", action="append", default=[])
    parser.add_argument("--corrupt", action="append", default=[])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    dists = packages(args.av, args.broken)
    if args.kind == "site":
        write_site(args.out, dists)
        return
    for dist, (version, files, reqs) in dists.items():
        if dist in args.without:
            continue
        if dist in args.corrupt:
            with open(os.path.join(args.out, "%s-%s-py3-none-any.whl" % (dist, version)), "wb") as f:
                f.write(b"this is no zip archive")
            continue
        write_wheel(args.out, dist, version, files, reqs)


if __name__ == "__main__":
    sys.exit(main())
