"""The AI assistant and extension pages in the real program: writing Klipso into Cursor's
configuration merges it into the temporary HOME's file, keeps the other servers and leaves a
backup beside it; the extension page's test reaches the registered host, and 修复 registers it
again once the browsers have forgotten it."""
import json
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import services_e2e_test  # noqa: E402
from harness import wait_for  # noqa: E402


class AgentPageE2E(desktop_e2e_test.Case):
    def test_write_for_cursor_merges_into_its_configuration(self):
        s = self.session()
        config = Path(s.env["HOME"]) / ".cursor" / "mcp.json"
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text(json.dumps({"mcpServers": {"git": {"command": "git-mcp", "args": ["serve"]}}}))
        d = s.drive()
        d.execute_script("localStorage.setItem('klipso3:agentTarget', JSON.stringify('cursor')); location.hash = '#/agent'")
        d.refresh()
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-target=cursor] [data-act=write]')"),
                 what="the Cursor connect section")
        d.execute_script("document.querySelector('[data-target=cursor] [data-act=write]').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('dialog[open] [data-act=confirm]')"),
                 what="the write dialog")
        notes = d.execute_script("return [...document.querySelectorAll('dialog[open] .cp-agent-plan-notes li')].map((e) => e.innerText)")
        self.assertIn("文件里另外 1 个 MCP 服务器（git）保持不变。", notes)
        d.execute_script("document.querySelector('dialog[open] [data-act=confirm]').click()")
        wait_for(lambda: "已写入 Cursor 的设置" in d.execute_script(
            "return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((e) => e.textContent)"),
            what="the written toast")
        written = json.loads(config.read_text())
        self.assertEqual(written["mcpServers"]["git"], {"command": "git-mcp", "args": ["serve"]})
        self.assertEqual(written["mcpServers"]["klipso"]["args"], ["mcp", "--stdio"])
        backups = list(config.parent.glob("mcp.json*.bak")) + list(config.parent.glob("mcp.bak*"))
        self.assertTrue(backups, "a backup beside the file")

    def test_a_trial_run_turns_its_step_done_and_adds_an_mp4(self):
        s = self.session()
        clip = s.tmp / "clip.mov"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                        "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=120)
        d = s.drive()
        ok, got = s.invoke("library_import", {"paths": [str(clip)]})
        self.assertTrue(ok, got)
        ok, got = s.invoke("set_presets", {"presets": [{"name": "转为 MP4", "steps": ["转为 MP4"], "agent": True}]})
        self.assertTrue(ok, got)
        d.execute_script("location.hash = '#/agent'")
        d.refresh()
        wait_for(lambda: d.execute_script("return !!document.querySelector(\"[data-preset='转为 MP4'] [data-act=trial]\")"),
                 what="the preset card")
        d.execute_script("document.querySelector(\"[data-preset='转为 MP4'] [data-act=trial]\").click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('dialog[open] [data-act=start-trial]:not([disabled])')"),
                 what="the trial dialog")
        d.execute_script("document.querySelector('dialog[open] [data-act=start-trial]').click()")
        wait_for(lambda: d.execute_script(
            "return document.querySelector(\"[data-preset='转为 MP4'] [data-step='0']\")?.dataset.state") == "done",
            what="the step done", timeout=120)
        wait_for(lambda: "生成了 1 个文件" in d.execute_script(
            "return [...document.querySelectorAll('[data-sonner-toast] [data-description]')].map((e) => e.textContent)"),
            what="the finished toast", timeout=120)
        ok, got = s.invoke("library_query", {"q": {"limit": 5}})
        self.assertTrue(ok, got)
        newest = got["items"][0]
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "json", newest["path"]],
                               capture_output=True, text=True, timeout=60, check=True)
        self.assertIn("mp4", json.loads(probe.stdout)["format"]["format_name"])


class ExtensionPageE2E(services_e2e_test.Case):
    def test_the_connection_test_reaches_the_registered_host(self):
        s = self.session(klipso_home="")
        binary = self.install(s, extension=True)
        d = self.drive(s, binary)
        d.execute_script("location.hash = '#/extension'")
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-act=test]')"), what="the test button")
        wait_for(lambda: d.execute_script("return document.querySelector('[data-testid=ext-path]').innerText") != "…",
                 what="the extension folder")
        d.execute_script("document.querySelector('[data-act=test]').click()")
        wait_for(lambda: "Klipso 这边准备好了" in d.execute_script(
            "return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((e) => e.textContent)"),
            what="the ready toast")
        steps = d.execute_script(
            "return [...document.querySelectorAll('[data-testid=test-steps] .cp-step')].map((e) => e.dataset.s)")
        self.assertEqual(steps[:2], ["done", "done"])
        self.assertEqual(d.execute_script("return document.querySelector('[data-testid=ext-path]').innerText"),
                         str((binary.parent / "extension").resolve()))

        # The browsers forget the host: the next test offers 修复, which registers it again.
        manifests = lambda: sorted(Path(s.env["XDG_CONFIG_HOME"]).rglob("app.klipso.bridge.json"))  # noqa: E731
        self.assertTrue(manifests())
        for m in manifests():
            m.unlink()
        d.execute_script("document.querySelector('[data-act=test]').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-act=repair]')"), what="the repair button")
        d.execute_script("document.querySelector('[data-act=repair]').click()")
        wait_for(lambda: bool(manifests()), what="the host registered again")
        wait_for(lambda: d.execute_script(
            "return [...document.querySelectorAll('[data-testid=test-steps] .cp-step')].map((e) => e.dataset.s)")[:2]
            == ["done", "done"], what="the steps after the repair")
        self.assertIn(str(binary.parent / "klipso"), (s.data / "klipso-native-host").read_text())


if __name__ == "__main__":
    unittest.main()
