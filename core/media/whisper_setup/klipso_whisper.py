#!/usr/bin/env python3
"""Klipso's speech recognition.

Transcribes one audio file with faster-whisper, or (with --download) fetches one speech model
into the models folder. Everything Klipso learns from a run is written to standard output as
one JSON object per line, flushed at once:

  {"type": "segment", "start": s, "end": s, "text": "..."}
  {"type": "progress", "value": 0.0-1.0}
  {"type": "done", "language": "..", "duration": s}      (transcription)
  {"type": "download", "done": bytes, "total": bytes}
  {"type": "done"}                                        (download)
  {"type": "error", ["code": "..",] "message": "..."}

Exit status: 0 finished, 1 failed, 2 faster-whisper missing or a wrong command line.
"""
import os

# The hub's chunked transfer back end reports progress in bursts (nothing for a long time,
# then a large jump); plain web downloads report it continuously and are about as fast.
os.environ.setdefault("HF_HUB_DISABLE_XET", "1")

import argparse
import json
import sys
import time

MISSING_TEXT = "没有安装语音识别组件（faster-whisper），在设置里点「安装语音识别」"
REPORT_EVERY = 0.3
MODEL_FILES = ["config.json", "preprocessor_config.json", "model.bin", "tokenizer.json", "vocabulary.*"]


def emit(message):
    # One write per line, so that a reader never sees half a message.
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def fail(error):
    emit({"type": "error", "message": str(error) or type(error).__name__})
    sys.exit(1)


def repository(name):
    if "/" in name:
        return name
    table = {}
    try:
        import faster_whisper.utils as fw_utils
        table = getattr(fw_utils, "_MODELS", None) or {}
    except Exception:
        pass
    if not table:
        import faster_whisper
        table = getattr(faster_whisper, "_MODELS", None) or {}
    return table.get(name, name)


def download(args):
    from huggingface_hub import snapshot_download
    from tqdm.auto import tqdm as auto_bar

    bars = {}  # bar identity -> (count, total), in the order first recorded
    state = {"last": None}
    null_out = open(os.devnull, "w")

    def report(force):
        now = time.monotonic()
        if not force and state["last"] is not None and now - state["last"] < REPORT_EVERY:
            return
        state["last"] = now
        done, total = 0, 0
        for count, size in list(bars.values()):
            # The largest bar is the whole transfer (or model.bin); counting every bar would
            # count the same bytes twice when the client keeps a bar per file and one overall.
            if size > total:
                done, total = count, size
        emit({"type": "download", "done": int(done), "total": int(total)})

    class ByteBar(auto_bar):
        def __init__(self, *bar_args, **kwargs):
            # Some hub clients name their bars; the plain bar refuses that keyword and the
            # download would stop before its first byte.
            kwargs.pop("name", None)
            kwargs["disable"] = False
            kwargs["file"] = null_out
            super().__init__(*bar_args, **kwargs)

        def update(self, n=1):
            answer = super().update(n)
            if getattr(self, "unit", None) == "B":
                bars[id(self)] = (int(self.n or 0), int(self.total or 0))
                report(False)
            return answer

    try:
        snapshot_download(repository(args.model), cache_dir=args.models_dir, allow_patterns=MODEL_FILES,
                          tqdm_class=ByteBar)
        report(True)
        emit({"type": "done"})
    except Exception as error:
        fail(error)


def patch_av():
    # faster-whisper passes av.open a keyword that PyAV 19 removed; without it every
    # transcription would fail at its start.
    try:
        import av
        if int(str(av.__version__).split(".")[0]) >= 19:
            original = av.open

            def opener(*open_args, **kwargs):
                kwargs.pop("metadata_errors", None)
                return original(*open_args, **kwargs)

            av.open = opener
    except Exception:
        pass


def transcribe(args, model_class):
    patch_av()
    try:
        model = model_class(args.model, device=args.device, compute_type=args.compute_type,
                            download_root=args.models_dir)
        segments, info = model.transcribe(args.audio, language=args.language, vad_filter=True, beam_size=5)
        total = float(getattr(info, "duration", 0) or 0)
        for segment in segments:
            emit({"type": "segment", "start": float(segment.start), "end": float(segment.end),
                  "text": segment.text.strip()})
            if total:
                emit({"type": "progress", "value": min(1.0, float(segment.end) / total)})
        emit({"type": "done", "language": info.language, "duration": total})
    except Exception as error:
        fail(error)


def main():
    parser = argparse.ArgumentParser(description="Speech to timed text for Klipso.")
    parser.add_argument("audio", nargs="?", help="16 kHz mono 16-bit WAV file to transcribe")
    parser.add_argument("--download", action="store_true", help="fetch the model and exit")
    parser.add_argument("--model", default="small", help="model name or hub repository id")
    parser.add_argument("--language", default=None, help="language of the speech (default: detect)")
    parser.add_argument("--device", default="auto")
    parser.add_argument("--compute-type", default="default")
    parser.add_argument("--models-dir", default=None, help="the models folder")
    args = parser.parse_args()

    try:
        from faster_whisper import WhisperModel
    except ModuleNotFoundError:
        emit({"type": "error", "code": "MISSING_FASTER_WHISPER", "message": MISSING_TEXT})
        sys.exit(2)

    if args.download:
        download(args)
    else:
        transcribe(args, WhisperModel)
    sys.exit(0)


if __name__ == "__main__":
    main()
