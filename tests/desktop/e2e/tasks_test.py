"""The desktop's task commands as the page meets them: a task started from the page, its first
"task" event read on "klipso://event", and its cancellation."""
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Session, wait_for  # noqa: E402


class DesktopTasksE2E(unittest.TestCase):
    def test_a_task_started_from_the_page_is_cancelled_from_it(self):
        s = Session()
        self.addCleanup(s.close)
        d = s.drive()
        clip = s.tmp / "Long.mp4"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=1280x720:r=30:d=30", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", str(clip)], check=True)
        # Filed through the control API: an AI client's trim files the input and its clip.
        made = s.api("POST", "/v1/call", {"client": "test", "tool": "trim",
                                          "args": {"path": str(clip), "start": 0, "end": 30}})
        item = made["asset_id"]
        d.execute_script(
            "window.converted = null;"
            "window.klipsoShell.invoke('task_convert', {id: arguments[0], format: 'webm'})"
            ".then((v) => { window.converted = {ok: true, value: v}; },"
            " (e) => { window.converted = {ok: false, error: String(e)}; });", item)
        task = wait_for(lambda: d.execute_script(
            "const t = window.klipsoEvents.find((e) => e.type === 'task' && e.task.kind === 'convert'"
            " && e.task.assetId === arguments[0]); return t ? t.task : null;", item), what="the first task event")
        self.assertEqual(task["st"], "run")
        self.assertEqual(task["pct"], 0)
        self.assertEqual(s.invoke("task_cancel", {"id": task["id"]}), (True, True))
        outcome = wait_for(lambda: d.execute_script("return window.converted"), what="the command's answer")
        self.assertEqual(outcome, {"ok": False, "error": "CANCELLED"})
        self.assertEqual(s.invoke("task_cancel", {"id": task["id"]}), (True, False))


if __name__ == "__main__":
    unittest.main()
