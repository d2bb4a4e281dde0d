"""klipso_desktop as a user and a page meet it: started under Xvfb and openbox on a private
session bus, driven by WebKitWebDriver where the page is needed."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from selenium.common.exceptions import WebDriverException  # noqa: E402

from harness import BIN, SUPPORT, UPDATE_EXIT_BIN, WAIT, Session, wait_for  # noqa: E402


def ended(pid):
    """Whether the process is gone or only waits to be reaped."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Case(unittest.TestCase):
    def session(self, **kw):
        s = Session(**kw)
        self.addCleanup(s.close)
        self.addCleanup(lambda: self._dump(s))
        return s

    def _dump(self, s):
        if any(err for _, err in getattr(self._outcome, "errors", []) if err) or not self._outcome.success:
            sys.stderr.write("---- desktop log ----\n" + s.log_text()[-6000:] + "\n")


class DesktopStartE2E(Case):
    def test_start_page_from_the_command_line(self):
        for args, fragment in [(["--page", "library"], "#/library"), (["--page"], ""),
                               (["--page", "settings"], "")]:
            with self.subTest(args=args):
                s = self.session()
                d = s.drive(*args)
                wait_for(lambda: d.execute_script("return location.pathname") == "/index.html"
                         and d.execute_script("return location.hash") == fragment, what=f"the page of {args}")

    def test_background_start_writes_its_files_and_hides_the_window(self):
        s = self.session()
        proc = s.start("--background")
        self.assertIsNone(proc.poll(), s.log_text())
        info = s.control()
        self.assertEqual(info["pid"], proc.pid)
        self.assertEqual((s.data / "app_path").read_bytes(), os.path.realpath(BIN).encode())
        wait_for(lambda: s.map_state() == "IsUnMapped", what="the hidden window")

    def test_an_ai_call_left_running_is_interrupted(self):
        s = self.session()
        first = s.start("--background")
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(WAIT), 0)
        subprocess.run(["sqlite3", str(s.data / "library.sqlite"),
                        "INSERT INTO agent_calls (at, client, tool, args, status) VALUES (1, 'c', 't', '{}', 'run')"],
                       check=True, timeout=WAIT)
        s.app = None
        s.start("--background")
        row = subprocess.run(["sqlite3", str(s.data / "library.sqlite"), "SELECT status, result FROM agent_calls"],
                             capture_output=True, text=True, check=True, timeout=WAIT).stdout
        self.assertTrue(row.startswith("err|"), row)
        self.assertEqual(json.loads(row.split("|", 1)[1])["error"], "INTERRUPTED")

    def test_empty_klipso_home_is_the_users_folder(self):
        s = self.session(klipso_home="")
        proc = s.start("--background")
        self.assertIsNone(proc.poll(), s.log_text())
        self.assertTrue((Path(s.env["XDG_DATA_HOME"]) / "klipso" / "control.json").exists())

    def test_second_start_raises_the_first(self):
        s = self.session()
        first = s.start("--background")
        wait_for(lambda: s.map_state() == "IsUnMapped", what="the hidden window")
        second = s.start(wait_ready=False)
        self.assertEqual(second.wait(WAIT), 0)
        wait_for(lambda: s.map_state() == "IsViewable", what="the raised window")
        self.assertIsNone(first.poll())

    def test_failed_starts_say_why(self):
        s = self.session()
        no_display = dict(DISPLAY="")
        proc = s.start(env=no_display, wait_ready=False)
        self.assertNotEqual(proc.wait(WAIT), 0)
        self.assertIn("Klipso 启动失败", s.log_text())
        (s.data).mkdir(parents=True, exist_ok=True)
        (s.data / "library.sqlite").mkdir()
        proc = s.start(wait_ready=False)
        self.assertNotEqual(proc.wait(WAIT), 0)
        self.assertIn("library.sqlite", s.log_text().split("Klipso 启动失败")[-1])


class DesktopWindowE2E(Case):
    def test_fit_to_screen(self):
        for screen, env, want in [("1280x800x24", {}, (1203, 752)), ("2560x1600x24", {"GDK_SCALE": "2"}, (2406, 1504)),
                                  ("1920x1080x24", {}, (1440, 900))]:
            with self.subTest(screen=screen):
                s = self.session(screen=screen, env=env)
                s.start()
                wait_for(lambda: s.size() == want, what=f"the size {want}, got {s.size()}")

    def test_focus_requests_route_the_page(self):
        s = self.session()
        d = s.drive()
        s.api("POST", "/v1/focus", {"asset": 12})
        wait_for(lambda: d.execute_script("return window.klipsoRoutes").count("/library?asset=12") == 1,
                 what="the route")
        s.api("POST", "/v1/focus", {"paste": True})
        wait_for(lambda: "/downloads?paste" in d.execute_script("return window.klipsoRoutes"), what="the route")
        s.screenshot(s.tmp.parent / "klipso-desktop-shot.png")


class DesktopGateE2E(Case):
    def test_calls_and_answers(self):
        s = self.session()
        s.drive()
        cases = [
            ("Add_Job", {}, False, "Command Add_Job not found"),
            ("add_job ", {}, False, "Command add_job  not found"),
            ("add_job", {}, False, "invalid args `req` for command `add_job`: command add_job missing required key req"),
            ("job_action", {"id": "5", "action": "pause"}, False,
             "invalid args `id` for command `job_action`: invalid type: string \"5\", expected u64"),
            ("job_action", {"id": 5.5, "action": "pause"}, False,
             "invalid args `id` for command `job_action`: invalid type: floating point `5.5`, expected u64"),
            ("job_action", {"id": -1, "action": "pause"}, False,
             "invalid args `id` for command `job_action`: invalid value: integer `-1`, expected u64"),
            ("job_action", {"id": 5}, False,
             "invalid args `action` for command `job_action`: command job_action missing required key action"),
            ("set_variant", {"id": 1, "idx": -1}, False,
             "invalid args `idx` for command `set_variant`: invalid value: integer `-1`, expected u64"),
            ("library_count", {}, True, 0),
            ("sub_remove", {"id": 999}, True, None),
            ("media_src", {"path": "/x"}, False, "media server not running"),
            ("reveal", {"path": None}, False, "文件还没有生成"),
        ]
        for cmd, args, ok, want in cases:
            with self.subTest(cmd=cmd, args=args):
                got_ok, got = s.invoke(cmd, args)
                self.assertEqual(got_ok, ok, got)
                if want is not None:
                    self.assertEqual(got, want)
        ok, view = s.invoke("sub_remove", {"id": 999})
        self.assertTrue(ok)
        self.assertEqual(view["subs"], [])

    def test_library_event_once_per_change(self):
        s = self.session()
        d = s.drive()
        for cmd, args, answer in [("ai_tags_clear", {}, 0), ("category_reorder", {"ids": []}, None)]:
            with self.subTest(cmd=cmd):
                before = d.execute_script(
                    "return window.klipsoEvents.filter((e) => e.type === 'library').length")
                self.assertEqual(s.invoke(cmd, args), (True, answer))
                wait_for(lambda: d.execute_script(
                    "return window.klipsoEvents.filter((e) => e.type === 'library').length") == before + 1,
                    what="the library event")
                time.sleep(0.5)
                self.assertEqual(d.execute_script(
                    "return window.klipsoEvents.filter((e) => e.type === 'library').length"), before + 1)

    def test_sign_in_bar_and_page_reader(self):
        s = self.session()
        s.start("--background", binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_VIEWS": "1"})
        wait_for(lambda: "login-bar add_job:" in s.log_text(), what="the sign-in bar's calls")
        log = s.log_text()
        self.assertIn("login-bar add_job: refused add_job 不允许在这里调用", log)
        self.assertIn("界面 login-bar 不允许调用 add_job", log)
        wait_for(lambda: "界面 page-reader 不允许调用 js_log" in s.log_text(), what="the page reader's refusal")
        self.assertNotIn("page-reader was served", s.log_text())
        self.assertEqual(s.api("GET", "/v1/jobs"), [])

    def test_other_documents_never_reach_the_door(self):
        s = self.session()
        d = s.drive()
        # A data: frame inside our page: no bridge, and a call by hand is refused.
        d.execute_script(
            "const f = document.createElement('iframe'); f.id = 'x';"
            "f.src = 'data:text/html,<script>window.got = []; window.addEventListener(\"message\", () => {});"
            "try { window.webkit.messageHandlers.klipso.postMessage(JSON.stringify({cmd: \"library_count\"}))"
            ".then((a) => parent.postMessage(\"frame:\" + a, \"*\"), (e) => parent.postMessage(\"frame-err:\" + e, \"*\")); }"
            " catch (e) { parent.postMessage(\"frame-none:\" + e, \"*\"); }</script>';"
            "window.frameSaid = []; window.addEventListener('message', (m) => window.frameSaid.push(String(m.data)));"
            "document.body.appendChild(f);")
        said = wait_for(lambda: d.execute_script("return window.frameSaid"), what="the frame's answer")
        self.assertFalse(any(x.startswith("frame:") and '"ok":true' in x for x in said), said)
        # A blob: document in the main view.
        d.execute_script(
            "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));")
        wait_for(lambda: d.execute_script("return location.protocol") == "blob:", what="the blob page")
        self.assertFalse(d.execute_script("return !!window.klipsoShell"))
        self.assertIn("不允许在这里调用", self._raw_call(d))
        # A web page in the main view.
        import http.server
        import threading

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><p>remote</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        # The main view never leaves our pages for it: the navigation guard keeps the page.
        d.execute_script("location.href = arguments[0];", f"http://127.0.0.1:{server.server_address[1]}/")
        time.sleep(1)
        self.assertEqual(d.execute_script("return location.protocol"), "blob:")
        self.assertIn("拒绝了不是 Klipso 页面的调用", s.log_text())

    def _raw_call(self, d):
        return str(d.execute_async_script(
            "const done = arguments[0]; try { window.webkit.messageHandlers.klipso.postMessage("
            "JSON.stringify({cmd: 'library_count', token: 'x'})).then((a) => done(String(a)), (e) => done(String(e))); }"
            " catch (e) { done('none: ' + e); }"))


class DesktopTrashE2E(Case):
    def test_trash_hook(self):
        s = self.session()
        tool = os.environ["KLIPSO_DESKTOP_TRASH"]
        item = s.tmp / "home" / "old clip.mp4"
        item.write_text("x")
        got = subprocess.run([tool, str(item)], env=s.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(got.stdout.strip(), "ok", got.stderr)
        trash = Path(s.env["XDG_DATA_HOME"]) / "Trash"
        self.assertFalse(item.exists())
        self.assertEqual((trash / "files" / "old clip.mp4").read_text(), "x")
        self.assertIn("Path=", (trash / "info" / "old clip.mp4.trashinfo").read_text())
        if os.getuid() != 0:
            self.skipTest("the refused move needs root to change user")
        os.chmod(s.tmp, 0o755)
        locked = s.tmp / "locked"
        locked.mkdir()
        (locked / "kept.mp4").write_text("x")
        os.chmod(locked, 0o755)
        got = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool,
                              str(locked / "kept.mp4")], env=s.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertTrue(got.stdout.startswith("没能移到废纸篓："), got.stdout)
        self.assertGreater(len(got.stdout.strip()), len("没能移到废纸篓："))
        self.assertTrue((locked / "kept.mp4").exists())


class DesktopQuitE2E(Case):
    def test_sigterm_quits_in_order(self):
        s = self.session()
        proc = s.start("--background", binary=UPDATE_EXIT_BIN)
        control = s.data / "control.json"
        self.assertTrue(control.exists())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        log = s.log_text()
        self.assertIn("收到 SIGTERM：和 Ctrl+Q 一样收拾完再退出", log)
        self.assertIn("update exit: signal", log)
        self.assertFalse(control.exists())

    def test_second_sigint_ends_at_once(self):
        s = self.session()
        proc = s.start("--background", binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_EXIT_SLEEP": "30"})
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: "update exit: signal" in s.log_text(), what="the exit step")
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertLess(time.monotonic() - started, 4.5)
        self.assertIn("又收到 SIGINT：不等了，直接收拾完退出", s.log_text())
        self.assertFalse((s.data / "control.json").exists())

    def test_a_hanging_exit_ends_after_five_seconds(self):
        s = self.session()
        proc = s.start("--background", binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_EXIT_SLEEP": "30"})
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertLess(time.monotonic() - started, 29)
        self.assertIn("正常退出 5 秒还没走完：直接收拾完退出", s.log_text())

    def test_closing_the_window_quits(self):
        s = self.session()
        proc = s.start(binary=UPDATE_EXIT_BIN)
        control = s.data / "control.json"
        wait_for(lambda: s.map_state() == "IsViewable", what="the window")
        info = s.window()
        wid = info.split("Window id:")[1].split()[0]
        # Alt+F4: openbox asks the window to close, as its close button does.
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"], env=s.env,
                       timeout=WAIT)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertIn("update exit: normal", s.log_text())
        self.assertFalse(control.exists())


class DesktopOpenE2E(Case):
    """Default programs are a recorder that writes its arguments, named by a temporary
    mimeapps.list; the file manager is a python3-dbusmock FileManager1 on the private bus."""

    def open_session(self):
        s = self.session()
        rec = s.tmp / "recorder.sh"
        out = s.tmp / "opened"
        out.mkdir()
        rec.write_text("#!/bin/sh\nprintf '%s' \"$1\" > " + str(out) + "/$$.txt\nsleep 3\n"
                       "echo still > " + str(out) + "/$$.still\n")
        rec.chmod(0o755)
        apps = Path(s.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True)
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + str(rec) + " %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;inode/directory;\n")
        (Path(s.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
            "text/plain=recorder.desktop\ninode/directory=recorder.desktop\n")
        s.opened = out
        return s

    def opened(self, s):
        return sorted(p.read_text() for p in s.opened.glob("*.txt"))

    def test_open_url_and_open_path(self):
        s = self.open_session()
        s.drive()
        for url in ["HTTP://x", "file:///x", "http:/x"]:
            with self.subTest(url=url):
                self.assertEqual(s.invoke("open_url", {"url": url}), (False, "只能打开网页链接"))
        self.assertEqual(s.invoke("open_url", {"url": "http://127.0.0.1/?a=1&b=2"}), (True, None))
        wait_for(lambda: self.opened(s) == ["http://127.0.0.1/?a=1&b=2"], what="the opened link")
        gone = s.tmp / "gone.txt"
        gone.write_text("x")
        gone.unlink()
        self.assertEqual(s.invoke("open_path", {"path": str(gone)}),
                         (False, "No such file or directory (os error 2)"))
        self.assertEqual(s.invoke("reveal", {"path": None}), (False, "文件还没有生成"))
        time.sleep(1)
        self.assertEqual(len(self.opened(s)), 1)

    def test_an_opened_program_outlives_the_quit(self):
        s = self.open_session()
        note = s.tmp / "note.txt"
        note.write_text("hello")
        d = s.drive()
        self.assertEqual(s.invoke("open_path", {"path": str(note)}), (True, None))
        wait_for(lambda: self.opened(s), what="the opened file")
        # GIO hands a local file to a "%u" program as its path or as its file:// link.
        self.assertIn(self.opened(s), [[str(note)], [note.as_uri()]])
        pid = s.pid()
        # Closing the driver's window quits the program, which may end before the driver answers.
        try:
            d.quit()
        except WebDriverException:
            pass
        s.driver = None
        wait_for(lambda: ended(pid), what="the program's end")
        wait_for(lambda: list(s.opened.glob("*.still")), timeout=WAIT, what="the opened program's end")

    def test_reveal_asks_the_file_manager(self):
        s = self.open_session()
        mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--session", "org.freedesktop.FileManager1",
                                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"], env=s.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s.procs.append(mock)
        gdbus = ["gdbus", "call", "--session", "-d", "org.freedesktop.FileManager1", "-o",
                 "/org/freedesktop/FileManager1"]
        wait_for(lambda: subprocess.run(gdbus + ["-m", "org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass",
                                                 "", ""], env=s.env, capture_output=True).returncode == 0,
                 what="the mock file manager")
        s.drive()
        item = s.tmp / "clip one.mp4"
        item.write_text("x")
        self.assertEqual(s.invoke("reveal", {"path": str(item)}), (True, None))
        calls = subprocess.run(gdbus + ["-m", "org.freedesktop.DBus.Mock.GetCalls"], env=s.env, capture_output=True,
                               text=True).stdout
        self.assertIn("ShowItems", calls)
        self.assertIn(item.resolve().as_uri(), calls)
        self.assertEqual(self.opened(s), [])


if __name__ == "__main__":
    unittest.main()
