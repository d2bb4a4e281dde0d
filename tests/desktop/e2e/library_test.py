"""The library page in the real program: a WebM video, an audio file and a picture put in through
library_import show in the grid (the audio as a waveform the desktop measured), the search finds
one by its title, and trimming 2–5 s of the video adds a 3 s clip."""
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import VP8, Session, wait_for  # noqa: E402


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return float(json.loads(out)["format"]["duration"])


# Sets an input's value the way typing or a drag does, so the page's own handler sees it.
SET_VALUE = """
const [label, value] = arguments;
const el = document.querySelector(`input[aria-label="${label}"]`);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, String(value));
el.dispatchEvent(new Event('input', {bubbles: true}));
"""


class LibraryE2E(unittest.TestCase):
    def tiles(self, d):
        return d.execute_script("return [...document.querySelectorAll('.lib-tile .lib-title')].map((e) => e.textContent)")

    def test_imported_media_show_search_and_trim(self):
        s = Session()
        self.addCleanup(s.close)
        d = s.drive()
        video, audio, image = s.tmp / "Harbour.webm", s.tmp / "Chime.mp3", s.tmp / "Still.png"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=8", "-f", "lavfi", "-i", "sine=f=440:d=8",
               *VP8, "-b:v", "300k", "-c:a", "libvorbis", "-shortest", str(video))
        ffmpeg("-f", "lavfi", "-i", "sine=f=330:d=4", "-af", "volume=0.6", "-c:a", "libmp3lame", str(audio))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:d=1", "-frames:v", "1", str(image))
        ok, got = s.invoke("library_import", {"paths": [str(video), str(audio), str(image)]})
        self.assertTrue(ok, got)
        d.execute_script("location.hash = '#/library'")
        try:
            wait_for(lambda: sorted(self.tiles(d)) == ["Chime", "Harbour", "Still"], what="three tiles")
        except AssertionError:
            raise AssertionError(f"tiles {self.tiles(d)!r}, import {got!r}, hash "
                                 f"{d.execute_script('return location.hash + document.body.innerText.slice(0, 400)')!r}")
        # The audio tile draws the desktop's peaks: its bars are not all the flat placeholder.
        wait_for(lambda: d.execute_script(
            "const bars = [...document.querySelectorAll('.lib-tile .lib-wave i')].map((b) => b.style.height);"
            "return bars.length === 32 && new Set(bars).size > 1;"), what="the waveform")

        box = d.find_element("css selector", "input[aria-label='搜索素材']")
        box.send_keys("Harbour")
        wait_for(lambda: self.tiles(d) == ["Harbour"], what="the search")

        ok, got = s.invoke("library_query", {"q": {"limit": 10, "offset": 0}})
        self.assertTrue(ok, got)
        before = {a["id"] for a in got["items"]}
        d.find_element("css selector", ".lib-tile").click()
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-sec=tools] .ui-seg')"), what="tools")
        d.execute_script("[...document.querySelectorAll('[data-sec=tools] .ui-seg button')]"
                         ".find((b) => b.innerText.trim() === '剪辑').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-start=trim]')"), what="the trim tool")
        # A precise cut starts at the chosen frame, not at the key frame before it.
        d.execute_script("document.querySelector('[data-tool=trim] input[role=switch]').click()")
        d.execute_script(SET_VALUE, "终点", 5)
        d.execute_script(SET_VALUE, "起点", 2)
        wait_for(lambda: d.execute_script("return document.querySelector('[data-times]').innerText")
                 .split() == ["00:02.0", "00:05.0"], what="the range")
        d.execute_script("document.querySelector('[data-start=trim]').click()")
        d.execute_script(SET_VALUE, "搜索素材", "")
        wait_for(lambda: len(s.invoke("library_query", {"q": {"limit": 10, "offset": 0}})[1]["items"]) == 4,
                 what="the clip in the library", timeout=120)

        def cleared():
            # The cut's start redraws the panel beside the search box; an input event sent while
            # the box was being replaced leaves the old search standing, so it is sent again.
            if d.execute_script("return document.querySelector(\"input[aria-label='搜索素材']\").value") != "":
                d.execute_script(SET_VALUE, "搜索素材", "")
            return len(self.tiles(d)) == 4
        wait_for(cleared, what="the clip's tile", timeout=30)
        ok, got = s.invoke("library_query", {"q": {"limit": 10, "offset": 0}})
        self.assertTrue(ok, got)
        clip = [a for a in got["items"] if a["id"] not in before]
        self.assertEqual(len(clip), 1, got["items"])
        self.assertAlmostEqual(duration(clip[0]["path"]), 3.0, delta=0.1)
        # Named by the times it spans, as a clock shows them.
        self.assertEqual(Path(clip[0]["path"]).name, "Harbour 0:02–0:05.mp4")

        # A quick cut copies the picture from the key frame before the start, and its toast says so.
        d.execute_script("document.querySelector('[data-tool=trim] input[role=switch]').click()")
        d.execute_script("document.querySelector('[data-start=trim]').click()")
        toasts = ("return [...document.querySelectorAll('[data-sonner-toast]:not([data-removed=true]) [data-description]')]"
                  ".map((e) => e.textContent)")
        # Once the first clip's toast has gone, the second one stands alone, as the user reads it.
        wait_for(lambda: d.execute_script(toasts) == ["00:00.0 – 00:05.0 · 从前面的关键帧开始"], what="the key-frame toast",
                 timeout=120)
        s.screenshot(Path(os.environ.get("KLIPSO_SHOTS", s.tmp)) / "library-trim-toast.png")

    def test_stuck_waveforms_hold_no_other_back(self):
        s = Session()
        self.addCleanup(s.close)
        d = s.drive()
        # Chime first, so that the two stuck ones are the newest tiles and are read first.
        for name in ("Chime.mp3", "Stuck1.mp3", "Stuck2.mp3"):
            path = s.tmp / name
            ffmpeg("-f", "lavfi", "-i", "sine=f=330:d=4", "-af", "volume=0.6", "-c:a", "libmp3lame", str(path))
            ok, got = s.invoke("library_import", {"paths": [str(path)]})
            self.assertTrue(ok, got)
        # An ffmpeg that never answers for those files, as a mount that has stopped answering.
        tools = s.tmp / "tools"
        tools.mkdir()
        real = {name: subprocess.run(["sh", "-c", f"command -v {name}"], capture_output=True, text=True).stdout.strip()
                for name in ("ffmpeg", "ffprobe")}
        stand_in = tools / "ffmpeg"
        stand_in.write_text(f"#!/bin/sh\ncase \"$*\" in *Stuck*) exec sleep 300;; esac\nexec {real['ffmpeg']} \"$@\"\n")
        stand_in.chmod(0o755)
        (tools / "ffprobe").symlink_to(real["ffprobe"])
        ok, got = s.invoke("set_settings", {"patch": {"ffmpegPath": str(stand_in)}})
        self.assertTrue(ok, got)
        d.execute_script("location.hash = '#/library'")
        wait_for(lambda: len(self.tiles(d)) == 3, what="three tiles")
        heights = ("return [...document.querySelectorAll('.lib-tile')].filter((t) => t.querySelector('.lib-title')"
                   ".textContent === arguments[0]).map((t) => new Set([...t.querySelectorAll('.lib-wave i')]"
                   ".map((b) => b.style.height)).size)[0] || 0")
        # The two stuck reads take both turns, give them up after a while, and Chime is drawn.
        wait_for(lambda: d.execute_script(heights, "Chime") > 1, what="the waveform behind two stuck ones", timeout=40)
        self.assertEqual(d.execute_script(heights, "Stuck1"), 1, "a stuck tile keeps the placeholder")

if __name__ == "__main__":
    unittest.main()
