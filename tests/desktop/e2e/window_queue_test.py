"""What the page lives on, driven through the page: the boot answer, the window buttons, the
page's log lines, the queue commands, the asset protocol in the view, the navigation guard and
the clipboard prompt."""
import datetime
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from selenium.common.exceptions import WebDriverException

sys.path.insert(0, str(Path(__file__).resolve().parent))
import asset_media_test  # noqa: E402
import desktop_e2e_test  # noqa: E402
from harness import BIN, SUPPORT, UPDATE_EXIT_BIN, WAIT, wait_for  # noqa: E402
from desktop_e2e_test import ended  # noqa: E402

BOOT_KEYS = ["systemLang", "lang", "settings", "jobs", "sniffed", "presets", "libraryCount", "categories", "tools",
             "calls", "mcpCommand"]
LINK = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"
OTHER_LINK = "https://www.youtube.com/watch?v=9bZkp7q19f0"


class Case(desktop_e2e_test.Case):
    def listen(self, d, event):
        name = "got_" + event.replace(":", "_").replace("/", "_").replace("-", "_")
        d.execute_script(f"window.{name} = []; window.klipsoShell.listen({json.dumps(event)}, "
                         f"(e) => window.{name}.push(e.payload));")
        return lambda: d.execute_script(f"return window.{name}")

    def events(self, d, kind):
        return d.execute_script("return window.klipsoEvents.filter((e) => e.type === arguments[0])", kind)


class BootE2E(Case):
    def test_boot_answers_the_first_screen(self):
        for lang in ["zh-CN", "en"]:
            with self.subTest(lang=lang):
                s = self.session(env={"KLIPSO_LANG": lang})
                d = s.drive()
                ok, boot = s.invoke("boot")
                self.assertTrue(ok, boot)
                # The page's own reading of the answer, whose key order the driver does not keep.
                text = d.execute_async_script("window.klipsoShell.invoke('boot').then((v) => arguments[0]"
                                              "(JSON.stringify(v)));")
                self.assertEqual(list(json.loads(text).keys()), BOOT_KEYS)
                self.assertEqual(boot["lang"], lang)
                self.assertEqual(boot["systemLang"], lang)
                self.assertEqual((boot["libraryCount"], boot["categories"], boot["calls"], boot["jobs"]), (0, [], [], []))
                self.assertEqual(len(boot["tools"]), 14)
                self.assertIn({"name": "klipso.library.query", "label": "在素材库里找东西"}, boot["tools"])
                self.assertTrue(all(t["name"].startswith("klipso.") for t in boot["tools"]))
                self.assertEqual(boot["mcpCommand"], "klipso")
                self.assertIn("clipboard", boot["settings"])

    def test_boot_with_many_calls_and_a_broken_library(self):
        s = self.session()
        s.drive()
        db = s.data / "library.sqlite"
        with sqlite3.connect(db, timeout=WAIT) as con:
            con.executemany("insert into agent_calls (at, client, tool, args, status) values (?, 't', "
                            "'klipso.library.query', '{}', 'ok')", [(1000 + i,) for i in range(101)])
        ok, boot = s.invoke("boot")
        self.assertTrue(ok, boot)
        self.assertEqual(len(boot["calls"]), 100)
        self.assertEqual(boot["calls"][0]["at"], 1100)
        with sqlite3.connect(db, timeout=WAIT) as con:
            con.execute("drop table assets")
        ok, text = s.invoke("boot")
        self.assertFalse(ok)
        self.assertIsInstance(text, str)
        self.assertTrue(text)

    def test_mcp_command(self):
        s = self.session()
        folder = s.tmp / "app"
        folder.mkdir()
        exe = folder / "klipso_desktop"
        shutil.copy(BIN, exe)
        beside = folder / "klipso"
        beside.write_text("#!/bin/sh\n")
        beside.chmod(0o755)
        on_path = s.tmp / "path"
        on_path.mkdir()
        (on_path / "klipso").write_text("#!/bin/sh\n")
        (on_path / "klipso").chmod(0o755)
        plain = os.environ.get("PATH", "/usr/bin:/bin")
        cases = [(str(on_path) + ":" + plain, True, "klipso"), (plain, True, str(beside)), (plain, False, "klipso")]
        for path, keep_beside, want in cases:
            with self.subTest(path=path, beside=keep_beside):
                if not keep_beside and beside.exists():
                    beside.unlink()
                t = self.session(env={"PATH": path})
                t.drive(binary=str(exe))
                ok, boot = t.invoke("boot")
                self.assertTrue(ok, boot)
                self.assertEqual(boot["mcpCommand"], want)
                t.close()


class WindowE2E(Case):
    def wid(self, s):
        return wait_for(lambda: (s.window() or "").split("Window id:")[1].split()[0] if s.window() else None,
                        what="the window")

    def state(self, s, wid):
        return s.x("xprop", "-id", wid, "_NET_WM_STATE", "WM_STATE")

    def test_window_buttons(self):
        s = self.session()
        s.drive()
        wid = self.wid(s)
        self.assertEqual(s.invoke("window_ctl", {"action": "max"}), (True, None))
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self.state(s, wid), what="maximised")
        self.assertEqual(s.invoke("window_ctl", {"action": "max"}), (True, None))
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in self.state(s, wid), what="restored")
        self.assertEqual(s.invoke("window_ctl", {"action": "spin"}), (True, None))
        self.assertEqual(s.invoke("window_ctl", {"action": "min"}), (True, None))
        wait_for(lambda: "Iconic" in self.state(s, wid), what="iconified")

    def test_close_quits_in_order(self):
        s = self.session()
        s.drive()
        pid = s.pid()
        control = s.data / "control.json"
        try:
            self.assertEqual(s.invoke("window_ctl", {"action": "close"}), (True, None))
        except WebDriverException as e:
            # The window may be gone before the driver reads the answer; the exit below is the proof.
            self.assertIn("Could not parse script result", str(e))
        wait_for(lambda: not control.exists(), what="the orderly exit")
        wait_for(lambda: ended(pid), what="the exit")

    def test_page_log_lines(self):
        s = self.session()
        s.drive()
        for level, msg in [("error", "boom\nsecond line"), ("warn", "careful {} %s"), ("info", "plain")]:
            self.assertEqual(s.invoke("js_log", {"level": level, "msg": msg}), (True, None))
        wait_for(lambda: "plain" in s.log_text(), what="the lines")
        log = s.log_text()
        self.assertIn(" error ui boom\nsecond line\n", log)
        self.assertIn(" info ui careful {} %s\n", log)
        self.assertIn(" info ui plain\n", log)


class QueueE2E(Case):
    def server(self, s, for_session=False):
        """The loopback server's port; it ends with the case, or `for_session` with the session."""
        root = s.tmp / "www"
        root.mkdir()
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                        "-t", "3", "-pix_fmt", "yuv420p", str(root / "clip.mp4")], check=True, timeout=WAIT)
        proc = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(root), "--log",
                                 str(s.tmp / "server.log")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if for_session:
            s.procs.append(proc)
        else:
            self.addCleanup(lambda: (proc.kill(), proc.wait()))
        line = proc.stdout.readline().decode()
        return int(line.split()[1])

    def test_queue_commands(self):
        s = self.session()
        port = self.server(s)
        d = s.drive()
        ok, job = s.invoke("add_job", {"req": {"url": f"http://127.0.0.1:{port}/clip.mp4", "origin": "ui"}})
        self.assertTrue(ok, job)
        wait_for(lambda: any(e["job"]["id"] == job["id"] for e in self.events(d, "job")), what="the job event")

        before = len(self.events(d, "job"))
        cases = [
            ("add_job", {}, "invalid args `req` for command `add_job`: command add_job missing required key req"),
            ("add_job", {"req": {"url": f"http://127.0.0.1:{port}/a.mp4 http://127.0.0.1:{port}/b.mp4"}},
             "这段文字里有 2 个链接，一次给一个"),
            ("job_action", {"id": job["id"] + 100, "action": "pickgo"}, "没有这个任务"),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(s.invoke(cmd, args), (False, want))
        for action in ["unpause", "pick"]:
            ok, text = s.invoke("job_action", {"id": job["id"], "action": action})
            self.assertFalse(ok)
            self.assertTrue(text.startswith("invalid args `action` for command `job_action`"), text)
        self.assertEqual(s.invoke("set_variant", {"id": job["id"] + 100, "idx": 0}), (True, None))
        time.sleep(1)
        self.assertEqual([e for e in self.events(d, "job")[before:] if e["job"]["id"] != job["id"]], [])

        wait_for(lambda: s.invoke("boot")[1]["jobs"][0]["state"] in ("done", "failed"), what="the job's end")
        before = len(self.events(d, "job"))
        self.assertEqual(s.invoke("pause_all"), (True, None))
        self.assertEqual(s.invoke("resume_all"), (True, None))
        time.sleep(1)
        self.assertEqual(len(self.events(d, "job")), before)
        self.assertIn(s.invoke("boot")[1]["jobs"][0]["state"], ("done", "failed"))


    def test_what_was_acknowledged_is_saved_by_an_end_signal(self):
        # The queue is saved on a thread of its own: jobs added and acted on just before the
        # program is told to end are still in queue.json once it has ended.
        s = self.session()
        # A port that takes connections and never answers: the jobs stay in their first step.
        held = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        s.drive()
        pid = s.pid()
        ids = []
        for n in range(5):
            ok, job = s.invoke("add_job", {"req": {"url": f"http://127.0.0.1:{port}/kept/{n}.mp4", "origin": "ui"}})
            self.assertTrue(ok, job)
            ids.append(job["id"])
        self.assertEqual(s.invoke("job_action", {"id": ids[0], "action": "pause"}), (True, None))
        self.assertTrue(s.signal(pid, signal.SIGTERM), "the program")
        wait_for(lambda: ended(pid), what="the exit")
        saved = {e["job"]["id"]: e for e in json.loads((s.data / "queue.json").read_text())}
        self.assertEqual(sorted(saved), sorted(ids))
        self.assertEqual(saved[ids[0]]["req"]["url"], f"http://127.0.0.1:{port}/kept/0.mp4")
        self.assertEqual(saved[ids[0]]["job"]["state"], "pause")

    def test_pause_all_leaves_a_live_recording(self):
        s = self.session()
        port = self.server(s)
        root = s.tmp / "www"
        (root / "cam").mkdir()
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=60", "-f",
                        "lavfi", "-i", "sine=d=60", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                        "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
                        str(root / "cam" / "seg%d.ts"), str(root / "cam" / "all.m3u8")], check=True, timeout=WAIT)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20", "-c:v",
                        "libx264", "-preset", "ultrafast", str(root / "big.mp4")], check=True, timeout=WAIT)
        d = s.drive()
        base = f"http://127.0.0.1:{port}"
        links = [f"{base}/livehls/cam/index.m3u8", f"{base}/throttle/4/big.mp4", f"{base}/throttle/4/big.mp4?b"]
        ids = []
        for link in links:
            ok, job = s.invoke("add_job", {"req": {"url": link, "origin": "ui", "record_live": "livehls" in link}})
            self.assertTrue(ok, job)
            ids.append(job["id"])

        def jobs():
            return {j["id"]: j for j in s.invoke("boot")[1]["jobs"]}
        running = lambda: all(jobs()[i]["state"] == "run" and jobs()[i]["phase"] == "dl" for i in ids)  # noqa: E731
        try:
            wait_for(running, what="three running downloads")
        except AssertionError:
            self.fail(json.dumps([(j["state"], j["phase"], j.get("err")) for j in jobs().values()], ensure_ascii=False))
        live = ids[0]
        self.assertTrue(jobs()[live]["live"])
        ok, text = s.invoke("job_action", {"id": live, "action": "pause"})
        self.assertEqual((ok, text), (False, "录直播不能暂停：点「停止并保存」把录到的部分放进素材库，或者「取消」"))
        self.assertEqual(s.invoke("pause_all"), (True, None))
        wait_for(lambda: [jobs()[i]["state"] for i in ids] == ["run", "pause", "pause"], what="the two paused")
        time.sleep(1)
        self.assertEqual(jobs()[live]["state"], "run")


class AssetE2E(Case, asset_media_test.MediaCase):
    def test_the_page_reads_only_what_is_opened(self):
        s = self.session(env={"KLIPSO_LOG": "debug"})
        movies = s.tmp / "k" / "Movies"
        clip = asset_media_test.webm(movies / "a clip.webm", 8, noise=True)
        # The same bytes in Documents (not opened until an item there is answered) and elsewhere.
        docs = s.tmp / "k" / "Documents"
        docs.mkdir(parents=True)
        shutil.copy(clip, docs / "note.webm")
        shutil.copy(clip, s.tmp / "secret.webm")
        d = s.drive()
        self.assert_plays(self.play(d, clip), 8)
        self.assert_plays(self.play(d, clip, seek=7.0), 8, seek=7.0)
        url = self.url(d, clip)
        self.assertTrue(any(r.startswith("bytes=") for r in self.ranges(s, url)), s.log_text()[-3000:])
        for path in [docs / "note.webm", s.tmp / "secret.webm"]:
            with self.subTest(path=path):
                self.assert_refused(self.play(d, path))
        secret = f"asset {self.url(d, s.tmp / 'secret.webm')} "
        self.assertTrue([line for line in s.log_text().splitlines() if secret in line and line.endswith(" 403")])


class GuardE2E(Case):
    def test_a_dropped_link_becomes_an_event(self):
        s = self.session()
        d = s.drive()
        drops = self.listen(d, "klipso://drop-link")
        d.execute_script("location.href = 'http://127.0.0.1:47999/x?y=1';")
        wait_for(lambda: drops() == ["http://127.0.0.1:47999/x?y=1"], what="the drop-link event")
        self.assertEqual(d.execute_script("return location.protocol"), "klipso-app:")
        d.execute_script("location.href = 'file:///etc/hostname';")
        time.sleep(1)
        self.assertEqual(drops(), ["http://127.0.0.1:47999/x?y=1"])
        self.assertEqual(d.execute_script("return location.protocol"), "klipso-app:")
        self.assertIn("主窗口要打开 127.0.0.1：拦下，当成拖进来的链接", s.log_text())


class ClipboardE2E(Case):
    def copy(self, s, text):
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env=s.env, timeout=WAIT,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # xclip takes the clipboard in a child it leaves behind, whose request may reach the X
        # server only after xclip has returned: the copy is made once the clipboard answers it.
        wait_for(lambda: s.x("xclip", "-selection", "clipboard", "-o") == text, what="the copy")

    def other_window(self, s):
        proc = subprocess.Popen(["xmessage", "-name", "otherwin", "-geometry", "+600+400", "elsewhere"], env=s.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return wait_for(lambda: s.x("xdotool", "search", "--sync", "--classname", "otherwin").split()[:1],
                        what="the other window")[0]

    def main_wid(self, s):
        return wait_for(lambda: (s.window() or "").split("Window id:")[1].split()[0] if s.window() else None,
                        what="the window")

    def activate(self, s, wid):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=s.env, timeout=WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def copy_elsewhere(self, s, other, main, text):
        """Copied in another program, then back to the main window."""
        self.activate(s, other)
        self.copy(s, text)
        self.activate(s, main)

    def offers(self, d):
        return [e["url"] for e in self.events(d, "clipboard")]

    def test_copies_elsewhere_are_offered_once(self):
        s = self.session()
        self.copy(s, LINK)  # on the clipboard before the start: never offered
        d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_TIMES": "20000,30000,4000,100"})
        main, other = self.main_wid(s), self.other_window(s)
        self.activate(s, main)
        self.assertEqual(s.invoke("clip_check"), (True, None))
        self.activate(s, other)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [])

        # Copied elsewhere, then back: one offer, however often the window is focused.
        self.copy_elsewhere(s, other, main, OTHER_LINK)
        wait_for(lambda: self.offers(d) == [OTHER_LINK], what="the offer")
        self.activate(s, other)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [OTHER_LINK])

        # Copied in our own window: never offered.
        self.assertEqual(s.invoke("copy_text", {"text": LINK}), (True, None))
        self.assertEqual(s.x("xclip", "-selection", "clipboard", "-o"), LINK)
        time.sleep(1)
        self.activate(s, other)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [OTHER_LINK])

        # Past the limit: not offered.
        self.activate(s, other)
        self.copy(s, LINK + "&t=1")
        time.sleep(5)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [OTHER_LINK])

        # Not a media link: not offered.
        for text in ["x" * 2049, "a " * 251 + LINK, LINK + " " + OTHER_LINK]:
            self.activate(s, other)
            self.copy(s, text)
            self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [OTHER_LINK])
        self.assertIn("剪贴板提示：问一句要不要下载（www.youtube.com）", s.log_text())

    def test_a_copy_in_the_sign_in_window_is_ours(self):
        s = self.session()
        d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_TIMES": "20000,30000,20000,100"})
        main, other = self.main_wid(s), self.other_window(s)
        self.activate(s, main)
        self.assertEqual(s.invoke("clip_check"), (True, None))
        ok, got = s.invoke("login_open", {"url": "http://127.0.0.1:9/"})
        self.assertTrue(ok, got)
        login = wait_for(lambda: s.x("xdotool", "search", "--sync", "--name", "127.0.0.1").split()[:1],
                         what="the sign-in window")[0]
        # Moved and resized while it has the focus, it still has it: what is copied there is ours.
        for move in (["windowmove", "--sync", login, "40", "40"], ["windowsize", "--sync", login, "900", "700"]):
            self.activate(s, login)
            s.x("xdotool", *move)
            self.copy(s, LINK + "&m=" + move[0])
            time.sleep(1.2)  # the watcher looks every 100 ms here
            self.activate(s, main)
        # Copied there just before it closed.
        self.activate(s, login)
        self.copy(s, LINK + "&m=closed")
        self.assertEqual(s.invoke("login_close"), (True, None))
        wait_for(lambda: not s.x("xdotool", "search", "--name", "127.0.0.1").split(), what="the closed window")
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [])
        # Gone, it no longer makes the copies of other programs ours.
        self.copy_elsewhere(s, other, main, OTHER_LINK)
        wait_for(lambda: self.offers(d) == [OTHER_LINK], what="the offer")

    def test_a_focus_before_the_page_is_ready_waits_for_clip_check(self):
        s = self.session()
        # The page says it is ready as it starts: the test build holds that call until told.
        ready = s.tmp / "page-ready"
        d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_TIMES": "20000,30000,20000,100",
                                                 "KLIPSO_TEST_HOLD_READY": str(ready)})
        self.assertEqual(s.invoke("read_clipboard"), (False, "剪贴板里没有文字"))
        main, other = self.main_wid(s), self.other_window(s)
        self.activate(s, other)
        time.sleep(0.5)
        self.copy(s, LINK)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [])
        ready.touch()
        self.assertEqual(s.invoke("clip_check"), (True, None))
        wait_for(lambda: self.offers(d) == [LINK], what="the offer")
        self.assertEqual(s.invoke("read_clipboard"), (True, LINK))

    def test_a_hint_from_the_extension(self):
        # A limit long enough for a loaded machine to start the program within it.
        cases = [("  " + LINK + " ", 0, LINK, [LINK]), (OTHER_LINK, 0, LINK, []), (LINK, 150, LINK, [])]
        for hint, age, clip, want in cases:
            with self.subTest(hint=hint, age=age):
                s = self.session()
                s.data.mkdir(parents=True, exist_ok=True)
                (s.data / "copied-link.json").write_text(
                    json.dumps({"url": hint, "at": int((time.time() - age) * 1000)}))
                self.copy(s, clip)
                d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_TIMES": "20000,30000,120000,100"})
                self.assertFalse((s.data / "copied-link.json").exists())
                main = self.main_wid(s)
                self.activate(s, main)
                self.assertEqual(s.invoke("clip_check"), (True, None))
                time.sleep(1.5)
                self.assertEqual(self.offers(d), want)
                s.close()

    def test_the_setting_switched_off_and_on(self):
        s = self.session()
        d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_TIMES": "20000,30000,20000,100"})
        main, other = self.main_wid(s), self.other_window(s)
        self.activate(s, main)
        self.assertEqual(s.invoke("clip_check"), (True, None))
        ok, got = s.invoke("set_settings", {"patch": {"clipboard": False}})
        self.assertTrue(ok, got)
        self.activate(s, other)
        self.copy(s, LINK)
        self.activate(s, main)
        time.sleep(1)
        self.assertEqual(self.offers(d), [])
        # Switched on again within the limit, the copy made meanwhile is offered at the next focus.
        ok, got = s.invoke("set_settings", {"patch": {"clipboard": True}})
        self.assertTrue(ok, got)
        self.activate(s, other)
        self.activate(s, main)
        wait_for(lambda: self.offers(d) == [LINK], what="the offer")

    def test_copied_files_reach_other_programs_as_a_uri_list(self):
        s = self.session()
        clips = s.tmp / "clips"
        clips.mkdir()
        files = [clips / "a clip.mp4", clips / "b.mp4"]
        for f in files:
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                            "-t", "1", "-pix_fmt", "yuv420p", str(f)], check=True, timeout=WAIT)
        s.drive()
        ok, got = s.invoke("library_import", {"paths": [str(f) for f in files]})
        self.assertTrue(ok, got)
        self.assertEqual(s.invoke("copy_files", {"ids": got["added"]}), (True, 2))
        listed = wait_for(lambda: s.x("xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o").split(),
                          what="the uri list")
        self.assertEqual(listed, [f.as_uri() for f in files])


class StartupE2E(Case):
    def test_tools_are_warmed_up(self):
        s = self.session()
        s.start("--background")
        # The warm-up's own line, or its note that the first-run tour's check came first.
        wait_for(lambda: "外部工具预热" in s.log_text(), what="the warm-up line")

    def test_the_warm_up_follows_the_first_paint_and_asks_each_program_once(self):
        # With a fresh data folder the first-run tour asks for the tools' report too.
        s = self.session(env={"KLIPSO_LOG": "debug"})
        d = s.drive(tour=True)
        painted = wait_for(lambda: d.execute_script(
            "const e = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint');"
            "return e ? (performance.timeOrigin + e.startTime) / 1000 : null"), what="the first paint")
        wait_for(lambda: "外部工具预热" in s.log_text(), what="the warm-up line")
        time.sleep(2)  # what else the start asks for comes by now
        started = {}
        for line in s.log_text().splitlines():
            if " proc.cpp:" not in line or " starting " not in line:
                continue
            name = os.path.basename(line.split(" starting ", 1)[1].split(" with ", 1)[0])
            if name in ("yt-dlp", "ffmpeg", "aria2c", "node", "python3"):
                started.setdefault(name, []).append(datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%f"))
        self.assertTrue(started, s.log_text())
        for name, times in started.items():
            self.assertEqual(len(times), 1, name)
            self.assertGreater(times[0].timestamp(), painted, name)


if __name__ == "__main__":
    unittest.main()
