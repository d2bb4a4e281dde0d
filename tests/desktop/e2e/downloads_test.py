"""The Downloads and Subscriptions pages in the real program: a link typed into the composer
downloads from a loopback server and ends in the library, a link the server refuses lands in the
failed tab with its advice, an HLS master offers its variants and starts the chosen one at once,
the card pauses and continues a download, a long list's far cards are found and its removed cards leave, and a loopback feed subscribed from the popover brings a new episode
that downloads."""
import json
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import window_queue_test  # noqa: E402
from harness import WAIT, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402


class DownloadsE2E(desktop_e2e_test.Case):
    # The loopback server with a three-second clip, as the queue's cases serve it.
    server = window_queue_test.QueueE2E.server

    def js(self, d, script, *args):
        return d.execute_script(script, *args)

    def focused(self, d, selector, what):
        # A field can stand in the page a while before it takes input (the page or a popover still
        # coming in, a start-up layer going): wait until it holds the focus.
        wait_for(lambda: self.js(d, "const b = document.querySelector(arguments[0]);"
                                    "if (!b) return false; b.focus(); return document.activeElement === b;", selector),
                 what=what)
        return d.find_element(By.CSS_SELECTOR, selector)

    def type_link(self, d, url):
        box = self.focused(d, ".cp-composer-input", "the composer")
        box.send_keys(url)
        wait_for(lambda: self.js(d, "return !document.querySelector('.cp-send').disabled"), what="the send button")
        box.send_keys(Keys.ENTER)

    def shared(self):
        """(session, server port, driver) of the cases that share one session (`shared_page`).
        The long list and the feed keep sessions of their own: the one has its queue written
        before the program starts, the other leaves a subscription whose checks would add jobs."""
        s = self.shared_page()
        if not hasattr(s, "port"):
            s.port = self.server(s, for_session=True)
        return s, s.port, s.driver

    def toast_titles(self, d):
        return self.js(d, "return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map(e => e.textContent)")

    def test_a_typed_mp4_link_downloads_and_opens_in_the_library(self):
        s, port, d = self.shared()
        self.type_link(d, f"http://127.0.0.1:{port}/clip.mp4")
        wait_for(lambda: "下载完成" in self.toast_titles(d), what="the finished toast")
        self.js(d, "[...document.querySelectorAll('[data-sonner-toast] button')].find(b => b.textContent === '查看').click()")
        wait_for(lambda: self.js(d, "return location.hash").startswith("#/library"), what="the library item")
        done = s.invoke("boot")[1]["jobs"]
        self.assertEqual([j["state"] for j in done], ["done"])

    def test_a_refused_link_lands_in_the_failed_tab_with_its_advice(self):
        s, port, d = self.shared()
        self.type_link(d, f"http://127.0.0.1:{port}/status/404/gone.mp4")
        wait_for(lambda: s.invoke("boot")[1]["jobs"][0]["state"] == "failed", what="the job's failure")
        self.js(d, "location.hash = '#/downloads?tab=fail'")
        wait_for(lambda: self.js(d, "return !!document.querySelector('.cp-card[data-view=fail] .cp-note')"),
                 what="the failed card")
        card = self.js(d, "return document.querySelector('.cp-card[data-view=fail] .cp-note').innerText")
        job = s.invoke("boot")[1]["jobs"][0]
        self.assertEqual(job["state"], "failed")
        title = (job.get("fail") or {}).get("message") or job.get("err")
        self.assertIn(title, card)
        self.assertTrue(self.js(d, "return !!document.querySelector('.cp-card[data-view=fail] [data-advice]')")
                        or (job.get("fail") or {}).get("action") == "none")


    def test_an_hls_master_shows_the_pick_view_and_starts_the_chosen_variant(self):
        s, port, d = self.shared()
        root = s.tmp / "www"
        for v in range(3):
            (root / f"v{v}").mkdir()
        # Below the program's priority: made beside an open page, the page must not starve.
        subprocess.run(["nice", "-n", "10", "ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "3",
                        "-filter_complex", "[0:v]split=3[a][b][c];[b]scale=240:180[b2];[c]scale=160:120[c2]",
                        "-map", "[a]", "-map", "[b2]", "-map", "[c2]", "-c:v", "libx264", "-g", "10",
                        "-b:v:0", "600k", "-b:v:1", "300k", "-b:v:2", "150k", "-pix_fmt", "yuv420p",
                        "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8",
                        "-var_stream_map", "v:0 v:1 v:2", "-hls_segment_filename", str(root / "v%v" / "seg%d.ts"),
                        str(root / "v%v" / "index.m3u8")], check=True, timeout=WAIT)
        # A long pick window: a loaded machine must not miss the pick view before it ends by itself;
        # the session's other cases get back the window they had.
        was = s.invoke("boot")[1]["settings"]["pickSeconds"]
        ok, _ = s.invoke("set_settings", {"patch": {"pickSeconds": 60}})
        self.assertTrue(ok)
        self.addCleanup(lambda: self.assertTrue(s.invoke("set_settings", {"patch": {"pickSeconds": was}})[0]))
        self.type_link(d, f"http://127.0.0.1:{port}/master.m3u8")
        wait_for(lambda: self.js(d, "return !!document.querySelector('.cp-card[data-view=pick]')"), what="the pick view")
        options = self.js(d, "return document.querySelectorAll('.cp-card[data-view=pick] [role=radio]').length")
        self.assertEqual(options, 3)
        self.js(d, "[...document.querySelectorAll('.cp-card[data-view=pick] [role=radio]')][1].click()")
        wait_for(lambda: s.invoke("boot")[1]["jobs"][0].get("vIdx") == 1, what="the chosen variant")
        self.js(d, "[...document.querySelectorAll('.cp-card[data-view=pick] button')].find(b => b.textContent === '马上开始').click()")
        wait_for(lambda: s.invoke("boot")[1]["jobs"][0]["phase"] != "pick", what="the start after the pick")
        self.assertEqual(s.invoke("boot")[1]["jobs"][0]["vIdx"], 1)

    def test_pause_and_continue_from_the_card(self):
        s, port, d = self.shared()
        self.type_link(d, f"http://127.0.0.1:{port}/slow/20000/clip.mp4")
        state = lambda: s.invoke("boot")[1]["jobs"][0]["state"]  # noqa: E731
        wait_for(lambda: self.js(d, "return !!document.querySelector('.cp-card [data-act=toggle]')"), what="the pause button")
        self.assertEqual(self.js(d, "return document.querySelector('.cp-card [data-act=toggle]').innerText.trim()"), "暂停")
        self.js(d, "document.querySelector('.cp-card [data-act=toggle]').click()")
        wait_for(lambda: state() == "pause", what="the paused job")
        wait_for(lambda: self.js(d, "return document.querySelector('.cp-card [data-act=toggle]')?.innerText.trim()") == "继续",
                 what="the continue button")
        self.js(d, "document.querySelector('.cp-card [data-act=toggle]').click()")
        wait_for(lambda: state() in ("queue", "run", "done"), what="the continued job")

    def test_a_long_list_finds_its_far_cards_and_its_removed_cards_leave(self):
        # Past 40 cards the list draws a card away from the screen as a stand-in: the engine's find
        # still reaches it by what its meta line shows. And it fades its leaving cards out itself;
        # each must end, also for a card outside the view, whose drawing the engine skips.
        s = self.session()
        saved = [{"req": {"url": f"http://127.0.0.1:9/v/{i}.mp4"}, "title": f"视频 {i}", "pri": i, "err": None,
                  "job": {"id": i, "title": f"视频 {i}", "url": f"http://127.0.0.1:9/v/{i}.mp4", "src": f"127.0.0.1/v/{i}.mp4",
                          "state": "pause", "phase": "dl", "pri": i, "size": 500, "got": 0, "log": []}} for i in range(1, 61)]
        s.data.mkdir(parents=True, exist_ok=True)
        (s.data / "queue.json").write_text(json.dumps(saved))
        d = s.drive()
        cards = lambda: self.js(d, "return [...document.querySelectorAll('.cp-card[data-job]')].map(e => e.dataset.job)")  # noqa: E731
        wait_for(lambda: len(cards()) == 60, what="the 60 cards")
        # The list runs newest first: the job first saved is at its far end.
        title = "return [...document.querySelectorAll('.cp-card[data-far] .cp-card-title')].map(e => e.textContent)"
        wait_for(lambda: "视频 2" in self.js(d, title), what="the card of 视频 2 drawn far")
        found = self.js(d, "getSelection().removeAllRanges(); if (!window.find(arguments[0])) return null;"
                           "return getSelection().anchorNode?.parentElement?.closest('.cp-card')?.querySelector('.cp-card-title')?.textContent",
                        "127.0.0.1/v/2.mp4")
        self.assertEqual(found, "视频 2")
        # The find may have scrolled it into view: back to the top, where the cards started.
        self.js(d, "getSelection().removeAllRanges(); document.querySelector('.cp-list').scrollTo({top: 0})")
        first = cards()
        for pick in (first[1], first[-2]):
            self.assertTrue(s.invoke("job_action", {"id": int(pick), "action": "remove"})[0])
            wait_for(lambda: pick not in cards(), what=f"card {pick} gone")
        self.assertEqual(cards(), [c for c in first if c not in (first[1], first[-2])])

    def test_a_feed_subscribed_from_the_popover_brings_an_item_that_downloads(self):
        s = self.session()
        port = self.server(s)
        root = s.tmp / "www"
        for name in ["one", "two"]:
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                            str(root / f"{name}.mp3")], check=True, timeout=WAIT)

        def feed(names):
            items = "".join(
                f"<item><title>第{n}集</title><guid>{n}</guid><pubDate>Mon, 0{i + 1} Jun 2026 10:00:00 GMT</pubDate>"
                f"<enclosure url=\"http://127.0.0.1:{port}/{n}.mp3\" type=\"audio/mpeg\" length=\"1\"/></item>"
                for i, n in enumerate(names))
            (root / "feed.xml").write_text(
                f"<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>回环电台</title>"
                f"<link>http://127.0.0.1:{port}/</link>{items}</channel></rss>", encoding="utf-8")

        feed(["one"])
        d = s.drive()
        self.js(d, "location.hash = '#/subs'")
        wait_for(lambda: self.js(d, "return !!document.querySelector('[data-act=add]')"), what="the subscriptions page")
        self.js(d, "document.querySelector('[data-act=add]').click()")
        self.focused(d, ".sb-add input", "the add popover").send_keys(f"http://127.0.0.1:{port}/feed.xml")
        self.js(d, "document.querySelector('.sb-add button[type=submit]').click()")
        wait_for(lambda: self.js(d, "return !!document.querySelector('.sb-sub')"), what="the subscription row")
        feed(["two", "one"])
        self.js(d, "document.querySelector('[data-act=check]').click()")
        wait_for(lambda: self.js(d, "return !!document.querySelector('.sb-item[data-state=new] [data-act=download]')"),
                 what="the new item")
        self.js(d, "document.querySelector('.sb-item[data-state=new] [data-act=download]').click()")
        self.js(d, "[...document.querySelectorAll('[role=radio]')].find(b => b.textContent.includes('全部')).click()")
        wait_for(lambda: self.js(d, "return !!document.querySelector('.sb-item[data-state=done]')"), what="the item's end")
        status = self.js(d, "return document.querySelector('.sb-item[data-state=done] .sb-status').innerText")
        self.assertIn("已下载", status)
        self.assertIn("在素材库查看", status)


if __name__ == "__main__":
    unittest.main()
