"""The self-update as the page meets it in the real klipso_desktop: its status command, and an
end by signal that leaves app-update/ as it was."""
import json
import signal
import time
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop_e2e_test import Case  # noqa: E402
from harness import WAIT, wait_for  # noqa: E402

KEYS = ["current", "state", "latest", "notes", "progress", "lastCheck", "error", "blocked", "kind",
        "updatedFrom", "installOnQuit", "auto"]


class AppUpdateE2E(Case):
    def test_status_answers_every_key(self):
        s = self.session()
        s.drive()
        ok, status = s.invoke("app_update_status")
        self.assertTrue(ok, status)
        # The order as the page sees it (the driver's answer does not keep it).
        order = s.driver.execute_async_script(
            "const done = arguments[0]; window.klipsoShell.invoke('app_update_status')"
            ".then((v) => done(JSON.stringify(Object.keys(v))), (e) => done(String(e)));")
        self.assertEqual(json.loads(order), KEYS)
        self.assertEqual(status["current"], "0.5.0")
        # A build tree is no application folder, and a test data folder with the public feed
        # never updates itself: either way this copy is blocked.
        self.assertIn(status["blocked"], ("test", "unsupported"))
        self.assertEqual(status["state"], "idle")
        state = json.loads((s.data / "app-update" / "state.json").read_text())
        self.assertEqual(state["lastRun"], "0.5.0")

    def test_sigterm_leaves_the_update_folder_as_it_was(self):
        s = self.session()
        folder = s.data / "app-update"
        folder.mkdir(parents=True)
        state = {"lastCheck": 1, "error": None, "fails": {"0.6.0": 1}, "lastRun": "0.5.0",
                 "ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz", "raw": {"version": "0.6.0"}}}
        (folder / "state.json").write_text(json.dumps(state, indent=2))
        (folder / "Klipso_0.6.0.app.tar.gz").write_bytes(b"package")
        proc = s.start("--background")
        # The set-up step runs once control.json is there; give it a moment to finish.
        time.sleep(3)
        before = {p.name: p.read_bytes() for p in folder.iterdir()}
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        after = {p.name: p.read_bytes() for p in folder.iterdir()}
        self.assertEqual(before, after)
        self.assertIn("Klipso_0.6.0.app.tar.gz", after)


if __name__ == "__main__":
    unittest.main()
