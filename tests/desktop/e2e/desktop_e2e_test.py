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

    def shared_session(self):
        """One driven session for those cases of a class that leave nothing another case reads
        and need nothing but a started page: started by the first case that asks, ended after
        the class's last case. A case that fails ends it, so that the next one starts afresh
        instead of meeting what the failure left."""
        cls = type(self)
        s = cls.__dict__.get("_shared")
        if s is None:
            s = Session()
            cls._shared = s
            cls.addClassCleanup(cls._end_shared, s)
            try:
                s.drive()
            except BaseException:
                cls._end_shared(s)
                raise
        self.addCleanup(self._after_shared, s)
        return s

    def shared_page(self):
        """The class's shared session (`shared_session`) for cases that each start from an empty
        queue on a page just loaded: once a case has passed, its jobs are removed, the pointer
        leaves the window and the page is loaded afresh at the route it started on, so that no
        toast, card or dialog of one case meets the next."""
        s = self.shared_session()
        if not hasattr(s, "start_hash"):
            s.start_hash = s.driver.execute_script("return location.hash")
        self.addCleanup(self.leave_page, s)
        return s

    def leave_page(self, s):
        if self._failed():
            return  # the session ends
        for job in s.invoke("boot")[1]["jobs"]:
            ok, why = s.invoke("job_action", {"id": job["id"], "action": "remove"})
            self.assertTrue(ok, why)
        wait_for(lambda: s.invoke("boot")[1]["jobs"] == [], what="the queue emptied")
        s.x("xdotool", "mousemove", "0", "0")
        d = s.driver
        d.execute_script("location.hash = arguments[0]", s.start_hash)
        d.refresh()
        wait_for(lambda: d.execute_script("return !!window.klipsoShell && document.readyState === 'complete'"
                                          " && !!document.querySelector('.cp-window')"), what="the page again")

    @classmethod
    def _end_shared(cls, s):
        if cls.__dict__.get("_shared") is s:
            cls._shared = None
            s.close()

    def _after_shared(self, s):
        if self._failed():
            self._dump(s)
            type(self)._end_shared(s)

    def _failed(self):
        # Asked of the result: inside a cleanup the outcome's own flag always reads as a success.
        result = self._outcome.result
        return any(getattr(test, "test_case", test) is self
                   for test, _ in [*getattr(result, "errors", []), *getattr(result, "failures", [])])

    def _dump(self, s):
        if self._failed():
            sys.stderr.write("---- desktop log ----\n" + s.log_text()[-6000:] + "\n")
            # A driver whose program died answers every later command with an error of no text.
            info = s.control()
            if info and ended(info["pid"]):
                sys.stderr.write(f"---- the program (pid {info['pid']}) is no longer running ----\n")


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
        # The control file comes first in start-up; the program's path is written a step later.
        wait_for(lambda: (s.data / "app_path").exists(), what="the program's path file")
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

    def test_the_session_bus_starts_nothing_of_the_machines(self):
        """The program and its page processes run on the session's own bus, which starts none of the
        machine's services: no accessibility bus of the machine's home folder, shared with every
        other session, is asked for or started."""
        s = self.session()
        s.drive()
        started = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if ("DBUS_STARTER_ADDRESS=" + s.bus).encode() in environ:
                started.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
        self.assertEqual(started, [])
        asked = subprocess.run(["gdbus", "call", "--session", "-d", "org.a11y.Bus", "-o", "/org/a11y/bus", "-m",
                                "org.a11y.Bus.GetAddress"], env=s.env, capture_output=True, text=True, timeout=WAIT)
        self.assertIn("org.freedesktop.DBus.Error.ServiceUnknown", asked.stderr)

    def test_the_x_server_keeps_no_socket_file(self):
        """The session's X server is reached through its network namespace alone: a socket file
        in the machine's /tmp/.X11-unix is seen by sessions in other namespaces too, which take
        the same display number and replace or remove it."""
        s = self.session()
        mine = {os.readlink(f"/proc/{s.xvfb.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{s.xvfb.pid}/fd")}
        # Where it listens (a connection it took names the same path).
        paths = [fields[7] for fields in map(str.split, Path("/proc/net/unix").read_text().splitlines()[1:])
                 if len(fields) == 8 and f"socket:[{fields[6]}]" in mine and int(fields[3], 16) & 0x10000]
        self.assertEqual(paths, ["@/tmp/.X11-unix/X" + s.display[1:]])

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
    """The cases through the main page share one session: none of them adds a job, an item or a
    category, and each counts only the events that come after its own start."""

    def test_calls_and_answers(self):
        s = self.shared_session()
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
            # A link past 64 KiB is no link: refused with a plain text, and no job is made.
            ("add_job", {"req": {"url": "https://example.com/v?" + "a" * 65536}}, False, "这个链接太长了，不像是视频链接"),
        ]
        for cmd, args, ok, want in cases:
            with self.subTest(cmd=cmd, args=args):
                got_ok, got = s.invoke(cmd, args)
                self.assertEqual(got_ok, ok, got)
                if want is not None:
                    self.assertEqual(got, want)
        self.assertEqual(s.api("GET", "/v1/jobs"), [])
        ok, view = s.invoke("sub_remove", {"id": 999})
        self.assertTrue(ok)
        self.assertEqual(view["subs"], [])

    def test_library_event_once_per_change(self):
        s = self.shared_session()
        d = s.driver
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
        s = self.shared_session()
        d = s.driver
        # A frame inside our page (the policy admits no data: frame): no bridge, and a call by
        # hand is refused.
        said = d.execute_async_script(
            "const done = arguments[0]; const f = document.createElement('iframe'); document.body.appendChild(f);"
            "const w = f.contentWindow; if (w.klipsoShell) { done('frame has the bridge'); return; }"
            "try { w.webkit.messageHandlers.klipso.postMessage(JSON.stringify({cmd: 'library_count'}))"
            ".then((a) => done('frame:' + a), (e) => done('frame-err:' + e)); } catch (e) { done('frame-none:' + e); }")
        self.assertFalse(said.startswith("frame:") and '"ok":true' in said, said)
        self.assertNotEqual(said, "frame has the bridge")
        # Other documents in the main view: a blob:, a data: and an asset: document, and web pages
        # on loopback hosts, the names of our own schemes among them. Every one is cancelled
        # before it loads; the page stays ours and the server hears nothing.
        import http.server
        import threading

        heard = []

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                heard.append(self.path)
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
        port = server.server_address[1]
        page = s.data.parent / "Movies" / "page.html"
        page.parent.mkdir(parents=True, exist_ok=True)
        page.write_text("<script>document.title = 'ran'</script>")
        for target in ["BLOB", "data:text/html,<p>data</p>", page.as_uri().replace("file://", "asset://localhost"),
                       f"http://asset.localhost:{port}/a", f"http://ipc.localhost:{port}/b", f"http://127.0.0.1:{port}/c"]:
            if target == "BLOB":
                d.execute_script("location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));")
            else:
                d.execute_script("location.href = arguments[0];", target)
        # The last one is logged once it was turned down; the ones before it were decided first.
        wait_for(lambda: "主窗口要打开 127.0.0.1：拦下" in s.log_text(), what="the last refusal")
        self.assertEqual(d.execute_script("return location.protocol"), "klipso-app:")
        self.assertFalse(d.execute_script("return !!document.title && document.title === 'ran'"))
        self.assertEqual(heard, [])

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
        # The answer is its last line (the log comes before it): a reason in the reader's
        # language, never GIO's own words.
        answer = got.stdout.strip().splitlines()[-1]
        self.assertTrue(answer.startswith("没能移到废纸篓："), got.stdout)
        self.assertGreater(len(answer), len("没能移到废纸篓："))
        self.assertNotRegex(answer, "[A-Za-z]")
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

    def open_session(self, **kw):
        s = self.session(**kw)
        rec = s.tmp / "recorder.sh"
        out = s.tmp / "opened"
        out.mkdir()
        # Written aside and renamed, so the test never reads a file the recorder has only created.
        rec.write_text("#!/bin/sh\nprintf '%s' \"$1\" > " + str(out) + "/$$.part && mv " + str(out) + "/$$.part "
                       + str(out) + "/$$.txt\nsleep 3\n"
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
        # What the file error means, never the system's own words.
        self.assertEqual(s.invoke("open_path", {"path": str(gone)}), (False, f"用不了 {gone}：这个位置不存在"))
        self.assertEqual(s.invoke("reveal", {"path": None}), (False, "文件还没有生成"))
        time.sleep(1)
        self.assertEqual(len(self.opened(s)), 1)

    def test_an_opened_program_outlives_the_quit(self):
        s = self.open_session()
        note = s.tmp / "note.txt"
        note.write_text("hello")
        s.drive()
        self.assertEqual(s.invoke("open_path", {"path": str(note)}), (True, None))
        wait_for(lambda: self.opened(s), what="the opened file")
        # GIO hands a local file to a "%u" program as its path or as its file:// link.
        self.assertIn(self.opened(s), [[str(note)], [note.as_uri()]])
        pid = s.pid()
        # The program is told to quit as the system's end does, through the same orderly quit
        # that ends its tools. Ending the driver's session is no quit: the driver kills the
        # program outright, and on a loaded machine the driver itself may be ended before it does.
        self.assertTrue(s.signal(pid, signal.SIGTERM), "the program")
        wait_for(lambda: ended(pid), what="the program's end")
        self.assertIn("收到 SIGTERM：和 Ctrl+Q 一样收拾完再退出", s.log_text())
        wait_for(lambda: list(s.opened.glob("*.still")), timeout=WAIT, what="the opened program's end")

    def test_reveal_asks_the_file_manager(self):
        s = self.open_session()
        shown = s.file_manager()
        s.drive()
        item = s.tmp / "clip one.mp4"
        item.write_text("x")
        self.assertEqual(s.invoke("reveal", {"path": str(item)}), (True, None))
        calls = wait_for(lambda: "ShowItems" in shown() and shown(), what="the file manager's call")
        self.assertIn(item.resolve().as_uri(), calls)
        self.assertEqual(self.opened(s), [])

    def test_a_file_manager_that_never_answers_holds_nothing(self):
        s = self.open_session(env={"KLIPSO_LOG": "debug"})
        asked = s.silent_file_manager()
        d = s.drive()
        item = s.tmp / "clip one.mp4"
        item.write_text("x")
        # The answer is kept as a record, not a bare time: the engine's clock counts whole
        # milliseconds, and an answer within the same one (0) read as none yet.
        d.execute_script("window.revealed = null; const t = performance.now();"
                         "window.klipsoShell.invoke('reveal', {path: arguments[0]}).then("
                         "() => { window.revealed = {ms: performance.now() - t}; },"
                         " (e) => { window.revealed = {error: String(e)}; });",
                         str(item))
        wait_for(lambda: asked(), what="the file manager's call")
        self.assertEqual(asked(), ["asked " + item.resolve().as_uri()])
        # The reveal answers without waiting for that call (which the bus gives up on after
        # 10 s), and while it waits a command of the main thread answers at once: timed in the
        # page, the best of three, so the driver's round trip and a busy machine do not count.
        try:
            revealed = wait_for(lambda: d.execute_script("return window.revealed"), what="the reveal's answer")
        except AssertionError:
            page = d.execute_script("return [location.href, typeof window.revealed, String(window.revealed),"
                                    " performance.now(), document.readyState]")
            raise AssertionError(f"no answer to the reveal; the page: {page}") from None
        self.assertEqual(list(revealed), ["ms"], revealed)
        self.assertLess(revealed["ms"], 1000)
        took = min(d.execute_async_script(
            "const done = arguments[0]; const t = performance.now();"
            "window.klipsoShell.invoke('library_count').then(() => done(performance.now() - t), (e) => done(1e9));")
            for _ in range(3))
        self.assertLess(took, 100, f"{took:.1f} ms")
        self.assertEqual(asked(), ["asked " + item.resolve().as_uri()])


if __name__ == "__main__":
    unittest.main()


class DesktopPageE2E(Case):
    """Our page under its policy in WebKitGTK, the shell's window operations, drops. The policy
    and the frame's calls share one session: neither changes the window, and what each adds to
    the page is its own."""

    def test_page_runs_under_its_policy(self):
        s = self.shared_session()
        d = s.driver
        wait_for(lambda: "Klipso" in d.execute_script("return document.getElementById('root').innerText"),
                 what="the page's script")
        self.assertEqual(d.execute_script("return document.documentElement.lang"), "zh-CN")
        wait_for(lambda: d.execute_script(
            "return [...document.fonts].filter((f) => f.status === 'loaded').length") >= 1, what="a font")
        # An inline script added later never runs; an inline style applies.
        d.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.__ran = 1';"
            "document.body.appendChild(s);"
            "const st = document.createElement('style'); st.textContent = 'body { border-top: 7px solid red }';"
            "document.head.appendChild(st); document.body.setAttribute('onclick', 'window.__clicked = 1');"
            "document.body.click();")
        time.sleep(0.5)
        self.assertIsNone(d.execute_script("return window.__ran"))
        self.assertIsNone(d.execute_script("return window.__clicked"))
        self.assertEqual(d.execute_script("return getComputedStyle(document.body).borderTopWidth"), "7px")
        # The network and the asset protocol are out of fetch's reach; a data: picture shows.
        for url in ["http://127.0.0.1:9/", f"http://127.0.0.1:{s.control()['port']}/v1/jobs",
                    "asset://localhost/%2Fetc%2Fhostname"]:
            with self.subTest(url=url):
                got = d.execute_async_script(
                    "const done = arguments[1]; fetch(arguments[0]).then(() => done('fetched'),"
                    " (e) => done('failed: ' + e));", url)
                self.assertTrue(got.startswith("failed"), got)
        shown = d.execute_async_script(
            "const done = arguments[0]; const img = new Image();"
            "img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1);"
            "img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';"
            "document.body.appendChild(img);")
        self.assertEqual(shown, 1)
        # Paths that name no file are the single page.
        for path in ["/library", "/nope.html", "/"]:
            with self.subTest(path=path):
                d.get("klipso-app://localhost" + path)
                wait_for(lambda: "Klipso" in d.execute_script("return document.getElementById('root').innerText"),
                         what=f"the page at {path}")
                self.assertTrue(d.execute_script("return !!window.klipsoShell"))

    def test_window_operations_of_the_main_page(self):
        s = self.session()
        d = s.drive()
        ok, state = s.op("window_state")
        self.assertTrue(ok, state)
        self.assertEqual((state["maximized"], state["minimized"], state["visible"]), (False, False, True))
        self.assertEqual(s.op("start_dragging"), (True, None))
        self.assertEqual(s.op("toggle_maximize"), (True, None))
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in s.wm_state(), what="the maximised window")
        wait_for(lambda: s.op("window_state")[1]["maximized"], what="the state read back")
        self.assertEqual(s.op("toggle_maximize"), (True, None))
        wait_for(lambda: "MAXIMIZED" not in s.wm_state(), what="the restored window")
        for name in ["save_dialog", "app_update_install", "nope", "Minimize"]:
            with self.subTest(name=name):
                self.assertEqual(s.op(name), (False, f"{name} 不允许在这里调用"))
        # Listening is one of the operations; the page's listener gets the desktop's events.
        d.execute_script("window.got = []; window.klipsoShell.listen('klipso://event', (e) => window.got.push(e.payload));")
        self.assertEqual(s.invoke("ai_tags_clear"), (True, 0))
        wait_for(lambda: d.execute_script("return window.got.some((p) => p.type === 'library')"), what="the event")
        self.assertEqual(s.op("minimize"), (True, None))
        wait_for(lambda: "Iconic" in s.wm_state(), what="the minimised window")
        d.execute_script("setTimeout(() => window.klipsoShell.op('close'), 100)")
        wait_for(lambda: s.map_state() != "IsViewable", what="the closed window")

    def test_other_callers_get_no_window_operations(self):
        s = self.shared_session()
        d = s.driver
        # An about:blank frame inside our page calls the handler by hand (the main view never shows
        # a document that is not ours).
        ask = ("const [w, done] = [arguments[0] || window, arguments[arguments.length - 1]];"
               "try { w.webkit.messageHandlers.klipso.postMessage(JSON.stringify({op: 'minimize', token: 'x'}))"
               ".then((a) => done('answered ' + a), (e) => done('refused ' + e)); } catch (e) { done('none ' + e); }")
        frame = d.execute_script("const f = document.createElement('iframe'); document.body.appendChild(f);"
                                 "return f.contentWindow.klipsoShell ? 'bridge' : 'none';")
        self.assertEqual(frame, "none")
        said = [d.execute_async_script("arguments[0] = document.querySelector('iframe').contentWindow;" + ask, None)]
        for m in said:
            self.assertIn('{"ok":false,"error":"minimize 不允许在这里调用"}', m)
        time.sleep(0.5)
        self.assertNotIn("Iconic", s.wm_state())

    def test_sign_in_bar_may_not_listen_or_drive_the_window(self):
        s = self.session()
        s.start("--background", binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_VIEWS": "1"})
        wait_for(lambda: "login-bar minimize:" in s.log_text() and "login-bar listen:" in s.log_text(),
                 what="the sign-in bar's operations")
        log = s.log_text()
        self.assertIn("login-bar listen: refused listen 不允许在这里调用", log)
        self.assertIn("login-bar minimize: refused minimize 不允许在这里调用", log)

    def test_main_window_keeps_its_minimum_size(self):
        s = self.session()
        s.start()
        wait_for(lambda: s.size()[0], what="the window")
        wid = [line.split()[0] for line in s.x("xwininfo", "-root", "-tree").splitlines()
               if '"Klipso"' in line and "0x" in line][0]
        s.x("xdotool", "windowsize", wid, "500", "400")
        time.sleep(1)
        w, h = s.size()
        self.assertGreaterEqual(w, 640)
        self.assertGreaterEqual(h, 560)

    def test_a_drop_reaches_the_page_as_one_event(self):
        s = self.session()
        d = s.drive(binary=UPDATE_EXIT_BIN, env={"KLIPSO_TEST_DROP": "1"})
        d.execute_script("window.drops = []; window.klipsoShell.listen('klipso://drag-drop', (e) => window.drops.push(e.payload));")
        drop = wait_for(lambda: d.execute_script("return window.drops[0]"), what="the drop")
        self.assertEqual(drop, {"type": "drop", "paths": ["/tmp/a b.mp4", "https://example.com/v?id=1"],
                                "position": {"x": 12, "y": 34}})
        # The recorder holds the same drop.
        self.assertEqual(s.invoke("drag_link"), (True, "https://example.com/v?id=1"))
