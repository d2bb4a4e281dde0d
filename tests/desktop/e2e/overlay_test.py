"""The settings overlay in the real program: the About section shows the self-update status the
desktop answers under a temporary data folder, and choosing English rebuilds the overlay."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
from harness import wait_for  # noqa: E402


class SettingsOverlayE2E(desktop_e2e_test.Case):
    def text(self, d, selector):
        return d.execute_script("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())",
                                selector)

    def test_about_shows_the_desktop_status_and_english_rebuilds_the_overlay(self):
        s = self.session()
        d = s.drive()
        wait_for(lambda: d.execute_script("return !!document.querySelector('.cp-side')"), what="the sidebar")
        ok, status = s.invoke("app_update_status", {})
        self.assertTrue(ok)
        self.assertEqual(status.get("blocked"), "test")
        d.execute_script("document.querySelector('.cp-side-foot .cp-icon-btn').click()")
        wait_for(lambda: self.text(d, "#set-about .cp-set-upd") == ["测试数据目录下不自动更新"], what="the About line")
        self.assertEqual(self.text(d, "#set-about .cp-set-title"), ["Klipso " + status["current"]])
        self.assertFalse(d.execute_script("return !!document.querySelector('#set-about .ui-sw')"))
        ok, _ = s.invoke("set_settings", {"patch": {"language": "en"}})
        self.assertTrue(ok)
        wait_for(lambda: self.text(d, "dialog[open] .ui-dlg__title") == ["Settings"], what="the English overlay")
        self.assertEqual(self.text(d, "#set-about .cp-set-upd"), ["No automatic updates with a test data folder"])


if __name__ == "__main__":
    unittest.main()
