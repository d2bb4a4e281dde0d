"""The library page's actions in the real program, over a short WebM video, a longer MP4 and a
sound put in through library_import: the details play the video; converting it to WebM shows
progress on its tile and adds a WebM item; a long conversion cancelled leaves no output; moving
the sound to the Trash waits out the undo before the file moves; organising against the loopback
model stand-in reaches the review, applies, and the sidebar lists the category."""
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import VP8, WAIT, Session, wait_for  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402

SUPPORT = Path(os.environ.get("KLIPSO_TEST_SUPPORT", Path(__file__).resolve().parents[2] / "support"))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True, timeout=WAIT * 5)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name,codec_type",
                          "-of", "json", str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


# Whether a tile ever showed its progress bar, watched from before the work starts so that a
# conversion finishing between two polls is still seen.
WATCH_BAR = """
const id = arguments[0]; window.__sawBar = window.__sawBar || {};
const look = () => { if (document.querySelector(`.lib-tile[data-id="${id}"] .lib-tile-bar`)) window.__sawBar[id] = true; };
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true});
"""
CLICK_TEXT = """
const [scope, text] = arguments;
const b = [...document.querySelectorAll(`${scope} button`)].find((e) => e.innerText.trim() === text && !e.disabled);
if (b) b.click();
return !!b;
"""
TOASTS = "return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((e) => e.textContent)"


class LibraryActionsE2E(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.shots = Path(os.environ.get("KLIPSO_SHOTS", self.s.tmp))

    def wait(self, check, what, timeout=WAIT):
        """wait_for, saying on a timeout what the details and the toasts showed."""
        try:
            return wait_for(check, what=what, timeout=timeout)
        except AssertionError:
            seen = self.d.execute_script("return [document.querySelector('.lib-side')?.innerText,"
                                         " document.querySelector('dialog[open]')?.innerText,"
                                         " [...document.querySelectorAll('[data-sonner-toast]')].map((e) => e.innerText)]")
            raise AssertionError(f"timed out waiting for {what}; the page showed {seen!r}") from None

    def items(self):
        ok, got = self.s.invoke("library_query", {"q": {"limit": 50, "offset": 0}})
        self.assertTrue(ok, got)
        return {a["title"]: a for a in got["items"]}

    def click_text(self, scope, text):
        wait_for(lambda: self.d.execute_script(CLICK_TEXT, scope, text), what=f"the button {text}")

    def open_item(self, item, tool=None):
        d = self.d
        shown = f"return !!document.querySelector('.lib-det[data-item=\"{item['id']}\"]')"

        # A tile may still be sliding to its place after the list grew (a converted item came in),
        # and a click there can land beside it: click again when the details did not open.
        def opened():
            if d.execute_script(shown):
                return True
            try:
                d.find_element("css selector", f".lib-tile[data-id='{item['id']}']").click()
            except WebDriverException:
                return False  # covered for a moment by what moves
            try:
                return wait_for(lambda: d.execute_script(shown), what="the details", timeout=3)
            except AssertionError:
                return False

        self.wait(opened, what=f"the details of {item['title']}")
        if tool:
            self.click_text("[data-sec=tools] .ui-seg", tool)

    def convert_to_webm(self):
        d = self.d
        value = "return document.querySelector('[data-tool=convert] .ui-sel__value')?.innerText"
        self.wait(lambda: d.execute_script(value), what="the convert tool")
        if d.execute_script(value) != "WebM":
            d.execute_script("document.querySelector('[data-tool=convert] [role=combobox]').click()")
            try:
                self.wait(lambda: d.execute_script(
                    "const o = [...document.querySelectorAll('.ui-sel__list [role=option]')]"
                    ".find((e) => e.innerText.startsWith('WebM')); if (o) o.click(); return !!o;"), what="the WebM choice")
            except AssertionError:
                raise AssertionError(d.execute_script("return document.querySelector('[data-tool=convert]').outerHTML"
                                                      " + document.querySelectorAll('.ui-sel__list').length"))
            self.wait(lambda: d.execute_script(value) == "WebM", what="WebM chosen")
        d.execute_script("document.querySelector('[data-start=convert]').click()")

    def test_play_convert_cancel_trash_and_organise(self):
        s = self.s
        self.d = d = s.drive()
        media = s.tmp / "media"
        media.mkdir()
        short, long, sound = media / "Harbour.webm", media / "Long.mp4", media / "Chime.mp3"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=6", "-f", "lavfi", "-i", "sine=f=440:d=6",
               *VP8, "-b:v", "300k", "-c:a", "libvorbis", "-shortest", str(short))
        # Cheap to make, minutes to turn into VP9.
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=40", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", str(long))
        ffmpeg("-f", "lavfi", "-i", "sine=f=330:d=3", "-c:a", "libmp3lame", str(sound))
        ok, got = s.invoke("library_import", {"paths": [str(short), str(long), str(sound)]})
        self.assertTrue(ok, got)
        d.execute_script("location.hash = '#/library'")
        self.wait(lambda: d.execute_script("return document.querySelectorAll('.lib-tile').length") == 3, what="three tiles")
        items = self.items()

        # The details play the video in the view's own player.
        harbour = items["Harbour"]
        self.open_item(harbour)
        d.find_element("css selector", ".lib-play").click()
        self.wait(lambda: d.execute_script("const v = document.querySelector('.lib-preview video'); return !!v && v.currentTime > 1"),
                 what="the video playing")
        d.execute_script("document.querySelector('.lib-preview video').pause()")

        # Converting it to WebM shows progress on its tile and adds an item ffprobe reads as WebM.
        d.execute_script(WATCH_BAR, harbour["id"])
        self.click_text("[data-sec=tools] .ui-seg", "转换")
        self.convert_to_webm()
        wait_for(lambda: len(self.items()) == 4, what="the converted item", timeout=WAIT * 3)
        self.assertTrue(d.execute_script(f"return !!window.__sawBar[{harbour['id']}]"))
        made = next(a for t, a in self.items().items() if a["id"] not in {i["id"] for i in items.values()})
        self.assertEqual(Path(made["path"]).parent, media)
        self.assertTrue(Path(made["path"]).name.endswith(".webm"), made["path"])
        got = probe(made["path"])
        self.assertIn("webm", got["format"]["format_name"])
        self.assertEqual(sorted(st["codec_type"] for st in got["streams"]), ["audio", "video"])

        # A long conversion cancelled says so and leaves no file behind.
        before = sorted(p.name for p in media.iterdir())
        self.open_item(items["Long"], "转换")
        self.convert_to_webm()
        bar = f".lib-tile[data-id='{items['Long']['id']}'] .lib-tile-bar"
        self.wait(lambda: d.execute_script(f"return !!document.querySelector(\"{bar}\")"), what="the tile's progress")
        self.wait(lambda: d.execute_script("return !!document.querySelector('[data-cancel=convert]:not([disabled])')"),
                  what="the conversion running")
        wait_for(lambda: any(p.name not in before for p in media.iterdir()), what="the output begun")
        s.screenshot(self.shots / "library-converting.png")
        d.execute_script("document.querySelector('[data-cancel=convert]').click()")
        wait_for(lambda: "已取消转换" in d.execute_script(TOASTS), what="the cancel toast")
        wait_for(lambda: sorted(p.name for p in media.iterdir()) == before, what="the partial file removed")
        self.assertEqual(len(self.items()), 4)
        # The command answers once its work has cleared the file away; the bar goes with the answer.
        wait_for(lambda: not d.execute_script(f"return !!document.querySelector(\"{bar}\")"), what="the bar gone")

        # Moving the sound to the Trash waits out the undo, then the file is in the home's Trash.
        self.open_item(items["Chime"])
        d.execute_script("document.querySelector('[data-trash]').click()")
        self.click_text("dialog[open]", "移到回收站")
        moved_at = time.monotonic()
        trashed = Path(s.env["XDG_DATA_HOME"]) / "Trash" / "files" / "Chime.mp3"
        wait_for(lambda: "已移到回收站" in d.execute_script(TOASTS), what="the undo toast")
        self.assertTrue(sound.exists())
        wait_for(trashed.exists, what="the file in the Trash", timeout=WAIT)
        self.assertGreaterEqual(time.monotonic() - moved_at, 5.5)
        self.assertFalse(sound.exists())
        self.assertNotIn("Chime", self.items())

        # Organising against the loopback model: review, apply, and the sidebar lists the category.
        srv = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(s.tmp)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        s.procs.append(srv)
        port = int(srv.stdout.readline().decode().split()[1])
        design = {"categories": [{"key": "n1", "name": "Test clips", "desc": "Generated test pictures"}]}
        (s.tmp / "llm-org.json").write_text(json.dumps([json.dumps(design), {"file_all": "n1"}]))
        ok, got = s.invoke("set_settings", {"patch": {"llmBaseUrl": f"http://127.0.0.1:{port}/llm/scripted-org/v1",
                                                    "llmModel": "m", "aiSendCovers": False}})
        self.assertTrue(ok, got)
        d.execute_script("document.querySelector('[data-ai]').click()")
        self.wait(lambda: d.execute_script("return !!document.querySelector('dialog[open] [data-go]:not([disabled])')"),
                  what="the organise intro")
        d.execute_script("document.querySelector('dialog[open] [data-go]').click()")
        self.wait(lambda: d.execute_script("return !!document.querySelector('[data-stage=review]')"), what="the review",
                  timeout=WAIT * 2)
        row = d.execute_script("const r = document.querySelector('[data-stage=review] .org-row');"
                               "return [r.dataset.key, r.querySelector('[data-count]').innerText]")
        self.assertEqual(row[0], "n1")
        self.assertIn("3", row[1])
        # The sample covers are the items' thumbnails, loaded through the asset address.
        self.wait(lambda: d.execute_script(
            "const imgs = [...document.querySelectorAll('[data-stage=review] .org-samples img')];"
            "return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)"), what="the sample covers")
        s.screenshot(self.shots / "library-review.png")
        d.execute_script("document.querySelector('[data-apply]').click()")
        self.wait(lambda: d.execute_script(
            "return [...document.querySelectorAll('[data-sec=categories] .cp-side-row')].map((r) =>"
            " [r.querySelector('.cp-side-name').textContent, r.innerText.replace(/\\D/g, '')])")
            == [["Test clips", "3"]], what="the sidebar's category")


if __name__ == "__main__":
    unittest.main()
