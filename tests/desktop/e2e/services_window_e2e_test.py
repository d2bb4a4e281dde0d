"""klipso_desktop end to end, the cases the shell and services suites leave: the MCP command the
start-up answer and the assistant page share, the skill export through the file-chooser
portal, the phone server's choice after a save that failed, quitting during a real aria2c
download, and the focus requests of the control API."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop_e2e_test import ended  # noqa: E402
from harness import SUPPORT, UPDATE_EXIT_BIN, WAIT, own_network, wait_for  # noqa: E402
from services_e2e_test import Case  # noqa: E402

HERE = Path(__file__).resolve().parent


def descendants(pid):
    """The pids of every process below `pid`, by /proc's parent links."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], [pid]
    while todo:
        up = todo.pop()
        for child, parent in parents.items():
            if parent == up:
                out.append(child)
                todo.append(child)
    return out


def serve(s):
    """The loopback test server over a folder of the session's own: (folder, base link)."""
    www = s.tmp / "www"
    www.mkdir(exist_ok=True)
    srv = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(www)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    s.procs.append(srv)
    return www, "http://127.0.0.1:%d" % int(srv.stdout.readline().decode().split()[1])


def name_of(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


class McpSkillE2E(Case):
    def test_boot_and_agent_info_name_one_mcp_command(self):
        for with_cli in (True, False):
            with self.subTest(with_cli=with_cli):
                s = self.session()
                binary = self.install(s, with_cli=with_cli)
                self.drive(s, binary)
                ok, boot = s.invoke("boot")
                self.assertTrue(ok, boot)
                ok, info = s.invoke("agent_info")
                self.assertTrue(ok, info)
                want = str(binary.parent / "klipso") if with_cli else "klipso"
                self.assertEqual(boot["mcpCommand"], want)
                self.assertEqual(info["mcpCommand"], want)

    def test_export_skill_through_the_dialog(self):
        s = self.session(env={"GTK_USE_PORTAL": "1"})
        s.drive()
        record, answer = s.portal()
        skill = s.invoke("agent_info")[1]["skill"]
        chosen = s.tmp / "chosen"
        chosen.mkdir()
        folder = chosen / "klipso"

        answer.write_text(json.dumps({"cancel": True}))
        self.assertEqual(s.invoke("export_skill"), (True, None))
        call = json.loads(record.read_text().splitlines()[-1])
        self.assertEqual((call["title"], call["directory"]), ("导出 Skill 到…", True))
        self.assertFalse(folder.exists())

        answer.write_text(json.dumps({"path": str(chosen)}))
        self.assertEqual(s.invoke("export_skill"), (True, str(folder / "SKILL.md")))
        self.assertEqual((folder / "SKILL.md").read_text(), skill)
        self.assertEqual(s.invoke("export_skill"), (True, str(folder / "SKILL.md")))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["SKILL.md"])
        for mine in ["mine", "mine again"]:
            (folder / "SKILL.md").write_text(mine)
            self.assertEqual(s.invoke("export_skill"), (True, str(folder / "SKILL.md")))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["SKILL.md", "SKILL.md (2).bak", "SKILL.md.bak"])
        self.assertEqual((folder / "SKILL.md.bak").read_text(), "mine")
        self.assertEqual((folder / "SKILL.md (2).bak").read_text(), "mine again")
        self.assertEqual((folder / "SKILL.md").read_text(), skill)

        # A chosen folder where the skill's own folder cannot be made.
        blocked = s.tmp / "blocked"
        blocked.mkdir()
        (blocked / "klipso").write_text("a file")
        answer.write_text(json.dumps({"path": str(blocked)}))
        ok, text = s.invoke("export_skill")
        self.assertFalse(ok)
        self.assertTrue(text.startswith("这个文件夹不能写入："), text)
        self.assertEqual((blocked / "klipso").read_text(), "a file")

        # The plain folder dialog: its title, the answer as chosen.
        answer.write_text(json.dumps({"path": str(chosen)}))
        self.assertEqual(s.invoke("pick_folder", {"title": "挑一个"}), (True, str(chosen)))
        self.assertEqual(json.loads(record.read_text().splitlines()[-1])["title"], "挑一个")
        answer.write_text(json.dumps({"cancel": True}))
        self.assertEqual(s.invoke("pick_folder"), (True, None))
        self.assertEqual(json.loads(record.read_text().splitlines()[-1])["title"], "选择文件夹")


class PhoneSaveE2E(Case):
    """In a private network and mount namespace: the phone server's folder is made read-only by
    a bind mount while the program runs."""

    def setUp(self):
        if os.environ.get("KLIPSO_PHONE_NETNS") == "1":
            return
        if subprocess.run(own_network("true"), capture_output=True).returncode != 0:
            self.skipTest("no network or mount namespaces here")

    def in_namespace(self):
        if os.environ.get("KLIPSO_PHONE_NETNS") == "1":
            return False
        script = ('ip link set lo up && ip addr add 10.0.0.5/32 dev lo && exec "$0" -m unittest -v '
                  "services_window_e2e_test.PhoneSaveE2E." + self._testMethodName)
        ran = subprocess.run([*own_network(script), sys.executable],
                             env=dict(os.environ, KLIPSO_PHONE_NETNS="1"), cwd=HERE, capture_output=True, text=True,
                             timeout=550)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        return True

    def test_a_choice_that_could_not_be_saved_is_off_at_the_next_start(self):
        if self.in_namespace():
            return
        s = self.session()
        d = s.drive()
        # A first switch on and off stores the port and the certificate, and the choice off.
        before = len(self.events(d, "remote"))
        self.assertTrue(s.invoke("remote_enable", {"on": True})[0])
        self.assertTrue(s.invoke("remote_enable", {"on": False})[0])
        # Each switch's event reaches the page on a way of its own, on a loaded machine after
        # the answer: both are counted in before the next switch is tried.
        wait_for(lambda: len(self.events(d, "remote")) == before + 2, what="the two switches' events")
        remote = s.data / "remote"
        saved = (remote / "state.json").read_bytes()
        self.assertFalse(json.loads(saved)["enabled"])

        subprocess.run(["mount", "--bind", str(remote), str(remote)], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", str(remote)], capture_output=True))
        subprocess.run(["mount", "-o", "remount,ro,bind", str(remote)], check=True)
        seen = len(self.events(d, "remote"))
        ok, text = s.invoke("remote_enable", {"on": True})
        self.assertFalse(ok, text)
        ok, status = s.invoke("remote_status")
        self.assertEqual((status["enabled"], status["running"]), (True, True))
        time.sleep(0.5)
        self.assertEqual(len(self.events(d, "remote")), seen)

        pid = s.pid()
        self.assertTrue(s.signal(pid, signal.SIGTERM), "the program")
        wait_for(lambda: ended(pid), what="the program's end")
        try:
            d.quit()
        except Exception:
            pass
        s.driver = None
        subprocess.run(["umount", str(remote)], check=True)
        self.assertEqual((remote / "state.json").read_bytes(), saved)

        s.drive()
        time.sleep(1)
        ok, status = s.invoke("remote_status")
        self.assertTrue(ok, status)
        self.assertEqual((status["enabled"], status["running"]), (False, False))


class QuitDownloadE2E(Case):
    """A download added over the control API, fetched by the real aria2c from a loopback server
    that sends the file slowly, when the program is told to quit."""

    def downloading(self, s, *args, **start):
        www, base = serve(s)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=size=640x360:rate=25:duration=20", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", str(www / "clip.mp4")], check=True, timeout=WAIT)
        proc = s.start(*args, binary=UPDATE_EXIT_BIN, **start)
        s.api("POST", "/v1/jobs", {"url": base + "/throttle/32/clip.mp4"})
        tools = wait_for(lambda: [p for p in descendants(proc.pid) if name_of(p) == "aria2c"], what="aria2c")
        wait_for(lambda: self.partial(s), what="the partial file")
        return proc, tools

    def partial(self, s):
        root = Path(s.env["KLIPSO_HOME"])
        return [p for p in root.rglob("clip*") if p.is_file()]

    def test_sigterm_during_a_download(self):
        s = self.session()
        proc, tools = self.downloading(s, "--background")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        log = s.log_text()
        self.assertIn("收到 SIGTERM：和 Ctrl+Q 一样收拾完再退出", log)
        self.assertIn("update exit: signal", log)
        self.assertFalse((s.data / "control.json").exists())
        for pid in tools:
            wait_for(lambda: ended(pid), what=f"aria2c {pid} to end")
        self.assertEqual(self.partial(s), [])

    def test_second_sigint_during_a_download(self):
        s = self.session()
        proc, tools = self.downloading(s, "--background", env={"KLIPSO_TEST_EXIT_SLEEP": "30"})
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: "update exit: signal" in s.log_text(), what="the exit step")
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertLess(time.monotonic() - started, 4.5)
        self.assertIn("又收到 SIGINT：不等了，直接收拾完退出", s.log_text())
        for pid in tools:
            wait_for(lambda: ended(pid), what=f"aria2c {pid} to end")

    def test_closing_the_window_during_a_download(self):
        s = self.session()
        proc, tools = self.downloading(s)
        wait_for(lambda: s.map_state() == "IsViewable", what="the window")
        wid = s.window().split("Window id:")[1].split()[0]
        # Where the quit stood, for a failure to say; printed also when it passes.
        start, steps = time.monotonic(), []

        def step(what):
            steps.append(f"{time.monotonic() - start:.1f}s {what}")

        def xdotool(*cmd):
            got = subprocess.run(["xdotool", *cmd], env=s.env, timeout=WAIT, capture_output=True, text=True)
            step(f"xdotool {cmd[0]}: {got.returncode} {got.stdout.strip()} {got.stderr.strip()}".rstrip())

        # Alt+F4: openbox asks the window to close, as its close button does.
        xdotool("windowactivate", "--sync", wid)
        xdotool("getactivewindow")
        xdotool("key", "--clearmodifiers", "alt+F4")
        try:
            wait_for(lambda: "主窗口关了：收拾完退出" in s.log_text(), what="the window's end")
            step("the window ended")
            ended_at = time.monotonic()
            self.assertEqual(proc.wait(WAIT), 0)
            step("the program ended")
            # With the download running, the end comes promptly, not after a limit of its own.
            self.assertLess(time.monotonic() - ended_at, 15)
        except (AssertionError, subprocess.TimeoutExpired) as failure:
            xdotool("getactivewindow")
            raise AssertionError("; ".join(steps)) from failure
        finally:
            print("quit:", "; ".join(steps), file=sys.stderr)
        self.assertFalse((s.data / "control.json").exists())
        for pid in tools:
            wait_for(lambda: ended(pid), what=f"aria2c {pid} to end")


class WindowFitE2E(Case):
    def test_fitted_window_is_centred(self):
        s = self.session()
        s.start()
        wait_for(lambda: s.size() == (1203, 752), what=f"the fitted size, got {s.size()}")

        def corner():
            info = s.window() or ""
            got = {}
            for line in info.splitlines():
                key, _, value = line.strip().partition(":")
                if key in ("Absolute upper-left X", "Absolute upper-left Y"):
                    got[key[-1]] = int(value)
            return got.get("X"), got.get("Y")
        # The window's own area, decorations aside, sits in the middle of the screen. The window
        # manager may place it first and see the program's move a moment later on a loaded
        # machine: the test waits for the centred place rather than taking the first one.
        def centred():
            x, y = corner()
            return x is not None and abs(x + 1203 / 2 - 1280 / 2) <= 16 and abs(y + 752 / 2 - 800 / 2) <= 32
        try:
            wait_for(centred, what="the centred position")
        except AssertionError:
            self.fail(f"not centred: upper-left corner at {corner()}")

    def test_focus_on_a_task_with_a_file_reveals_it(self):
        s = self.session()
        shown = s.file_manager()
        _, base = serve(s)
        proc = s.start("--background")
        task = s.api("POST", "/v1/subs", {"url": base + "/subs/ok/page.html", "code": "en"})["task"]
        record = wait_for(lambda: (lambda r: r if r["st"] != "run" else None)(s.api("GET", f"/v1/tasks/{task}")),
                          what="the subtitle task")
        self.assertEqual(record["st"], "ok", record)
        path = Path(record["result"]["path"])
        self.assertTrue(path.is_file())
        s.api("POST", "/v1/focus", {"task": task})
        calls = wait_for(lambda: (lambda out: out if "ShowItems" in out else None)(shown()),
                         what="the file manager's call")
        self.assertIn(path.resolve().as_uri(), calls)
        # The window stays as it was: not shown.
        time.sleep(0.5)
        self.assertNotEqual(s.map_state(), "IsViewable")
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
