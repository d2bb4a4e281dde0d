"""klipso_desktop's services as the page meets them: subscriptions against a podcast feed on a
loopback server, the AI-assistant page against client files under a temporary HOME and a real
`klipso mcp` session, and the browser extension's host registered at start-up and tested end to
end. The programs run from a folder of the test's own (hard links), so that whether the
command-line program lies beside the desktop program is the test's choice."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import desktop_e2e_test  # noqa: E402
from harness import BIN, SUPPORT, WAIT, own_network, wait_for  # noqa: E402

CLI = os.environ.get("KLIPSO_CLI", "")


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


class Case(desktop_e2e_test.Case):
    def install(self, s, with_cli=True, extension=False):
        """The desktop program (and the command-line one) in a folder of the session's own."""
        app = s.tmp / "app"
        app.mkdir(exist_ok=True)
        link_or_copy(BIN, app / "klipso_desktop")
        if with_cli:
            link_or_copy(CLI, app / "klipso")
        if extension:
            (app / "extension").mkdir()
            (app / "extension" / "manifest.json").write_text('{"manifest_version": 3}')
        return app / "klipso_desktop"

    def drive(self, s, binary, env=None):
        """The session driven with the program at `binary`."""
        import harness
        saved = harness.BIN
        harness.BIN = str(binary)
        try:
            return s.drive(env=env)
        finally:
            harness.BIN = saved

    def invoke_text(self, s, cmd, args=None):
        """The answer of a command as the page's JSON text, read back with its keys in order (the
        driver's own transfer of objects does not keep their order)."""
        got = s.driver.execute_async_script(
            "const [cmd, args, done] = arguments;"
            "window.klipsoShell.invoke(cmd, args).then((v) => done(JSON.stringify(v)), (e) => done(null));",
            cmd, {} if args is None else args)
        return None if got is None else json.loads(got)

    def events(self, d, kind):
        return d.execute_script("return window.klipsoEvents.filter((e) => e.type === arguments[0])", kind)


class ServicesSubsE2E(Case):
    def feed_server(self, s):
        www = s.tmp / "www"
        www.mkdir()
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                        "sine=frequency=330", "-t", "1", str(www / "ep.mp3")], check=True, timeout=WAIT)
        log = s.tmp / "requests.log"
        srv = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(www), "--log", str(log)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        s.procs.append(srv)
        port = int(srv.stdout.readline().decode().split()[1])
        base = f"http://127.0.0.1:{port}"
        items = "".join(f'<item><title>Ep {i}</title><guid>ep{i}</guid><enclosure url="{base}/ep.mp3?n={i}" '
                        f'type="audio/mpeg" length="1"/></item>\n' for i in (2, 1))
        (www / "feed.xml").write_text('<?xml version="1.0"?><rss version="2.0"><channel><title>Loop Cast</title>'
                                      '<link>http://127.0.0.1/</link><description>d</description>\n'
                                      + items + "</channel></rss>")
        return base, log

    def test_the_subscription_commands(self):
        s = self.session()
        base, log = self.feed_server(s)
        d = s.drive()
        ok, view = s.invoke("sub_check", {})
        self.assertTrue(ok, view)
        self.assertEqual(view["checked"], {"n": 0, "fresh": 0, "failed": 0})
        wait_for(lambda: self.events(d, "subs"), what="the subs event")
        self.assertEqual(self.events(d, "subs")[0], {"type": "subs", "fresh": 0, "news": []})
        ok, view = s.invoke("sub_check", {"id": 4242})
        self.assertEqual(view["checked"], {"n": 1, "fresh": 0, "failed": 0})

        requests = lambda: log.read_text().count("\n") if log.exists() else 0  # noqa: E731
        before = requests()
        for args, want in [({"url": "x", "fmt": "ogg"}, "unknown subscription format: ogg"),
                           ({"url": "just some words"}, "链接好像不完整，检查一下是不是少复制了开头的 https://")]:
            with self.subTest(args=args):
                self.assertEqual(s.invoke("sub_add", args), (False, want))
        self.assertEqual(requests(), before)

        ok, view = s.invoke("sub_add", {"url": f"  {base}/feed.xml  "})
        self.assertTrue(ok, view)
        self.assertEqual([x["url"] for x in view["subs"]], [f"{base}/feed.xml"])
        sub = view["subs"][0]["id"]
        self.assertEqual(s.invoke("sub_add", {"url": f"{base}/feed.xml"}), (False, "已经订阅过了"))
        ok, view = s.invoke("sub_update", {"id": sub, "mode": "Auto", "fmt": "mp3"})
        self.assertEqual((view["subs"][0]["mode"], view["subs"][0]["fmt"]), ("notify", "mp3"))
        self.assertEqual(s.invoke("sub_item", {"id": 1, "act": "delete"}), (False, "unknown act delete"))
        ok, view = s.invoke("sub_check", {"id": sub})
        self.assertEqual(view["checked"], {"n": 1, "fresh": 0, "failed": 0})


class ServicesAgentE2E(Case):
    def test_agent_info_and_client_files(self):
        s = self.session()
        d = s.drive()
        home = Path(s.env["HOME"])
        info = self.invoke_text(s, "agent_info")
        self.assertEqual(list(info), ["home", "dirs", "configs", "mcpCommand", "skill"])
        self.assertEqual(list(info["dirs"]), ["movies", "music", "pictures", "shares"])
        self.assertEqual(info["home"], str(home))
        self.assertEqual(info["configs"], {"claude": str(home / ".config/Claude/claude_desktop_config.json"),
                                           "cursor": str(home / ".cursor/mcp.json")})
        self.assertTrue(info["skill"].startswith("---\nname: klipso\n"))
        entry = {"command": info["mcpCommand"], "args": ["mcp", "--stdio"]}

        self.assertEqual(s.invoke("mcp_config_plan", {"client": "gemini"}), (False, "不支持的客户端：gemini"))
        claude = home / ".config/Claude/claude_desktop_config.json"
        plan = self.invoke_text(s, "mcp_config_plan", {"client": "claude"})
        self.assertEqual(list(plan), ["path", "exists", "snippet", "previous", "unchanged", "others"])
        self.assertEqual(plan, {"path": str(claude), "exists": False,
                                "snippet": json.dumps({"mcpServers": {"klipso": entry}}, indent=2),
                                "previous": None, "unchanged": False, "others": []})
        self.assertEqual(s.invoke("mcp_config_write", {"client": "claude"}),
                         (True, {"path": str(claude), "backup": None, "unchanged": False}))
        self.assertEqual(json.loads(claude.read_text()), {"mcpServers": {"klipso": entry}})
        stamp = claude.stat().st_mtime_ns
        self.assertEqual(s.invoke("mcp_config_write", {"client": "claude"}),
                         (True, {"path": str(claude), "backup": None, "unchanged": True}))
        self.assertEqual(claude.stat().st_mtime_ns, stamp)

        cursor = home / ".cursor/mcp.json"
        cursor.parent.mkdir()
        cursor.write_text(json.dumps({"mcpServers": {"b": {"command": "b"}, "klipso": {"command": "old"},
                                                     "a": {"command": "a"}}}))
        (cursor.parent / "mcp.json.bak").write_text("older")
        ok, plan = s.invoke("mcp_config_plan", {"client": "cursor"})
        self.assertEqual((plan["others"], plan["previous"], plan["unchanged"]), (["b", "a"], {"command": "old"}, False))
        ok, wrote = s.invoke("mcp_config_write", {"client": "cursor"})
        self.assertTrue(ok, wrote)
        self.assertNotEqual(wrote["backup"], str(cursor.parent / "mcp.json.bak"))
        self.assertEqual((cursor.parent / "mcp.json.bak").read_text(), "older")
        self.assertEqual(list(json.loads(cursor.read_text())["mcpServers"]), ["b", "klipso", "a"])

        # A write that fails leaves the file as it was.
        broken = '{"mcpServers": {"klipso": 1}'
        cursor.write_text(broken)
        ok, text = s.invoke("mcp_config_write", {"client": "cursor"})
        self.assertFalse(ok)
        self.assertEqual(cursor.read_text(), broken)

    def test_no_home(self):
        s = self.session()
        s.drive(env={"HOME": ""})
        self.assertEqual(s.invoke("agent_info"), (False, "找不到用户目录"))
        self.assertEqual(s.invoke("mcp_config_plan", {"client": "cursor"}), (False, "找不到用户目录"))

    def test_mcp_status_lists_a_running_session(self):
        s = self.session()
        s.drive()
        env = dict(s.env)
        mcp = subprocess.Popen([CLI, "mcp", "--stdio"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        s.procs.append(mcp)
        hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                 "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                            "clientInfo": {"name": "Probe Client", "version": "9.1"}}}
        mcp.stdin.write((json.dumps(hello) + "\n").encode())
        mcp.stdin.flush()
        self.assertIn(b'"id":1', mcp.stdout.readline().replace(b" ", b""))
        mcp.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        mcp.stdin.flush()

        def listed():
            ok, status = s.invoke("mcp_status")
            return [c for c in status["clients"] if c["name"] == "Probe Client" and c["connected"]]
        got = wait_for(listed, what="the MCP client")
        self.assertEqual(got[0]["version"], "9.1")
        mcp.stdin.close()
        mcp.wait(timeout=WAIT)


class ServicesExtensionE2E(Case):
    def wrapper(self, s):
        return s.data / "klipso-native-host"

    def manifests(self, s):
        return sorted(Path(s.env["XDG_CONFIG_HOME"]).rglob("app.klipso.bridge.json"))

    def test_registration_at_start(self):
        for home, register, written in [("k", False, False), ("", False, True), ("k", True, True)]:
            with self.subTest(home=home, register=register):
                s = self.session(klipso_home=home)
                binary = self.install(s)
                env = {"KLIPSO_REGISTER_HOST": ""} if register else {}
                proc = s.start("--background", binary=str(binary), env=env)
                wait_for(lambda: "已注册浏览器插件宿主" in s.log_text() or not written, what="the registration")
                self.assertEqual(self.wrapper(s).exists(), written)
                self.assertEqual(bool(self.manifests(s)), written)
                if written:
                    self.assertIn(str(binary.parent / "klipso"), self.wrapper(s).read_text())
                    # The next start finds everything in place: nothing written, nothing logged.
                    stamp = self.wrapper(s).stat().st_mtime_ns
                    proc.terminate()
                    proc.wait(timeout=WAIT)
                    (s.data / "control.json").unlink(missing_ok=True)
                    s.log.write_text("")
                    s.start("--background", binary=str(binary), env=env)
                    time.sleep(1)
                    self.assertNotIn("浏览器插件宿主", s.log_text())
                    self.assertEqual(self.wrapper(s).stat().st_mtime_ns, stamp)

    def test_without_the_command_line_program(self):
        s = self.session(klipso_home="")
        binary = self.install(s, with_cli=False)
        self.drive(s, binary)
        self.assertIn("没有找到 klipso 命令行程序，浏览器插件暂时连不上桌面端", s.log_text())
        ok, status = s.invoke("extension_status")
        self.assertTrue(ok, status)
        self.assertEqual(status["host"], {"ok": False, "missing": True})
        self.assertEqual(s.invoke("extension_register"), (False, "没有找到 klipso 命令行程序"))
        self.assertEqual(s.invoke("extension_path"), (False, "没有找到插件文件夹"))
        self.assertEqual(s.invoke("agent_info")[1]["mcpCommand"], "klipso")
        ok, test = s.invoke("extension_test")
        self.assertEqual((test["reply"], test["error"]), (None, "宿主还没有注册"))

    def test_the_real_host_and_the_extension_folder(self):
        s = self.session(klipso_home="")
        binary = self.install(s, extension=True)
        self.drive(s, binary)
        wait_for(lambda: self.wrapper(s).exists(), what="the wrapper")
        test = self.invoke_text(s, "extension_test")
        self.assertEqual(list(test), ["host", "reply", "error", "extension"])
        self.assertIsNone(test["error"], test)
        self.assertIsInstance(test["reply"], dict)
        self.assertTrue(test["host"]["ok"], test["host"])
        self.assertEqual(s.invoke("extension_path"), (True, str((binary.parent / "extension").resolve())))
        self.assertEqual(s.invoke("agent_info")[1]["mcpCommand"], str(binary.parent / "klipso"))

        # The extensions page in the stand-in browser of the row; the folder in the file manager.
        shown = s.file_manager()
        bin_dir = Path(s.env["HOME"]) / ".local/bin"
        bin_dir.mkdir(parents=True)
        opened = s.tmp / "opened"
        opened.mkdir()
        for program in ["microsoft-edge-beta", "google-chrome"]:
            # Written aside and renamed, so the test never reads a file the stand-in has only created.
            (bin_dir / program).write_text(
                f"#!/bin/sh\nprintf '%s' \"$1\" > {opened}/.{program}.part && mv {opened}/.{program}.part {opened}/{program}\n")
            (bin_dir / program).chmod(0o755)
        for browser, program, page in [("edge-beta", "microsoft-edge-beta", "edge://extensions"),
                                       ("netscape", "google-chrome", "chrome://extensions")]:
            with self.subTest(browser=browser):
                self.assertEqual(s.invoke("extension_install_help", {"browser": browser}), (True, None))
                wait_for(lambda: (opened / program).exists(), what="the stand-in browser")
                self.assertEqual((opened / program).read_text(), page)
                (opened / program).unlink()
        calls = shown()
        self.assertIn((binary.parent / "extension").resolve().as_uri(), calls)
        ok, text = s.invoke("extension_install_help", {"browser": "brave"})
        self.assertEqual((ok, text), (False, "没有找到 Brave，请先安装它，或者换一个浏览器"))


class PhoneNamespace:
    """Runs the desktop in a private network namespace whose loopback also carries 10.0.0.5, the
    address the server offers to phones; tests/support/phone.py is the phone."""

    def setUp(self):
        if os.environ.get("KLIPSO_PHONE_NETNS") == "1":
            return
        if subprocess.run(own_network("true"), capture_output=True).returncode != 0:
            self.skipTest("no network or mount namespaces here")

    def in_namespace(self):
        """Runs this test again inside the namespace; answers True when this run was the outer one."""
        if os.environ.get("KLIPSO_PHONE_NETNS") == "1":
            return False
        script = ('ip link set lo up && ip addr add 10.0.0.5/32 dev lo && exec "$0" -m unittest -v '
                  + ".".join([type(self).__module__, type(self).__name__, self._testMethodName]))
        ran = subprocess.run([*own_network(script), sys.executable],
                             env=dict(os.environ, KLIPSO_PHONE_NETNS="1"), cwd=Path(__file__).resolve().parent,
                             capture_output=True, text=True, timeout=550)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        return True

    def phone(self, *args):
        got = subprocess.run([sys.executable, str(SUPPORT / "phone.py"), *args], capture_output=True, text=True,
                             timeout=WAIT)
        self.assertEqual(got.returncode, 0, got.stderr)
        return json.loads(got.stdout)


class ServicesPhoneE2E(PhoneNamespace, Case):
    def remote_events(self, d):
        return len(self.events(d, "remote"))

    def test_switching_pairing_and_revoking(self):
        if self.in_namespace():
            return
        s = self.session()
        d = s.drive()
        ok, status = s.invoke("remote_status")
        self.assertTrue(ok, status)
        self.assertEqual((status["enabled"], status["running"]), (False, False))
        self.assertEqual(s.invoke("remote_pairing", {}), (False, "先打开「让手机连接这台电脑」"))
        self.assertEqual(s.invoke("remote_revoke", {"id": "nope"}), (False, "没有这台手机"))

        # A first listen stores its port; when that fails, so does the listen, and nothing is saved.
        state = s.data / "remote" / "state.json"
        state.mkdir(parents=True)
        ok, text = s.invoke("remote_enable", {"on": True})
        self.assertFalse(ok, text)
        ok, status = s.invoke("remote_status")
        self.assertEqual((status["enabled"], status["running"]), (False, False))
        state.rmdir()

        seen = self.remote_events(d)
        ok, status = s.invoke("remote_enable", {"on": True})
        self.assertTrue(ok, status)
        self.assertEqual((status["enabled"], status["running"]), (True, True))
        wait_for(lambda: self.remote_events(d) > seen, what="the remote event")
        self.assertEqual(self.events(d, "remote")[-1], {"type": "remote"})

        # An offer stays the same until refreshed; offers send no event.
        seen = self.remote_events(d)
        ok, offer = s.invoke("remote_pairing", {})
        self.assertTrue(ok, offer)
        self.assertEqual(s.invoke("remote_pairing", {"refresh": False})[1]["code"], offer["code"])
        ok, fresh = s.invoke("remote_pairing", {"refresh": True})
        self.assertNotEqual(fresh["code"], offer["code"])
        time.sleep(0.5)
        self.assertEqual(self.remote_events(d), seen)

        # A phone paired by the offered code is listed, and the page hears of it.
        paired = self.phone("code", fresh["uri"], fresh["code"], "Test Phone", "android")
        self.assertTrue(paired["server_ok"], paired)
        wait_for(lambda: self.remote_events(d) > seen, what="the pairing event")
        ok, status = s.invoke("remote_status")
        self.assertEqual([x["name"] for x in status["devices"]], ["Test Phone"])
        seen = self.remote_events(d)
        ok, status = s.invoke("remote_revoke", {"id": status["devices"][0]["id"]})
        self.assertTrue(ok, status)
        self.assertEqual(status["devices"], [])
        wait_for(lambda: self.remote_events(d) > seen, what="the revocation event")

        seen = self.remote_events(d)
        ok, status = s.invoke("remote_enable", {"on": False})
        self.assertEqual((status["enabled"], status["running"]), (False, False))
        self.assertFalse(json.loads((s.data / "remote" / "state.json").read_text())["enabled"])
        wait_for(lambda: self.remote_events(d) > seen, what="the switch event")

        # Listening with the stored port but failing to save: the server runs, the choice is
        # kept in memory only, and the page hears nothing.
        state.unlink()
        state.mkdir()
        seen = self.remote_events(d)
        ok, text = s.invoke("remote_enable", {"on": True})
        self.assertFalse(ok, text)
        ok, status = s.invoke("remote_status")
        self.assertEqual((status["enabled"], status["running"]), (True, True))
        time.sleep(0.5)
        self.assertEqual(self.remote_events(d), seen)

    def test_saved_on_listens_at_start(self):
        if self.in_namespace():
            return
        s = self.session()
        remote = s.data / "remote"
        remote.mkdir(parents=True)
        (remote / "state.json").write_text(json.dumps({"enabled": True, "port": None, "devices": []}))
        s.drive()
        status = wait_for(lambda: (lambda r: r[1] if r[0] and r[1]["running"] else None)(s.invoke("remote_status")),
                          what="the server listening")
        self.assertTrue(status["enabled"])
        self.assertEqual(status["hosts"], ["10.0.0.5"])

        # A paired phone's event stream ends with 4002 when the program quits.
        ok, offer = s.invoke("remote_pairing", {})
        paired = self.phone("code", offer["uri"], offer["code"], "Kept Phone", "ios")
        token = json.loads(paired["finish"]["body"])["token"]
        frames = s.tmp / "frames.jsonl"
        with open(frames, "w") as out:
            stream = subprocess.Popen([sys.executable, str(SUPPORT / "ws_client.py"), "10.0.0.5", str(status["port"]),
                                       "/v1/events", "--tls", "--timeout", "120", "--header",
                                       "Authorization: Bearer " + token], stdout=out, stderr=subprocess.DEVNULL)
        s.procs.append(stream)
        wait_for(lambda: (lambda r: r[0] and r[1]["devices"] and r[1]["devices"][0]["online"])(
            s.invoke("remote_status")), what="the phone online")
        self.assertTrue(s.signal(s.pid(), signal.SIGTERM), "the program")
        stream.wait(timeout=WAIT)
        closes = [json.loads(line) for line in frames.read_text().splitlines() if '"close"' in line]
        self.assertEqual(closes, [{"close": 4002, "reason": "stopped"}])


if __name__ == "__main__":
    unittest.main()
