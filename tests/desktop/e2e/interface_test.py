"""The web interface in the real program: the boot answer fills the sidebar, and a language set
through the settings command rebuilds the page from the desktop's settings event."""
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
from harness import wait_for  # noqa: E402

SHOTS = os.environ.get("KLIPSO_UI_SHOTS")


class InterfaceE2E(desktop_e2e_test.Case):
    def text(self, d, selector):
        return d.execute_script("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())",
                                selector)

    def test_boot_fills_the_sidebar_and_a_language_change_rebuilds_it(self):
        s = self.session()
        d = s.drive()
        self.assertTrue(d.execute_script("return Array.isArray(window.klipsoEvents)"))
        ok, _ = s.invoke("add_job", {"req": {"url": "http://127.0.0.1:9/never.mp4", "origin": "ui"}})
        self.assertTrue(ok)
        d.refresh()
        wait_for(lambda: d.execute_script("return !!document.querySelector('.cp-side')"), what="the sidebar")
        wait_for(lambda: self.text(d, "[data-page=downloads] .cp-side-count") == ["1"], what="the job count")
        self.assertEqual(self.text(d, ".cp-side-group .cp-side-name"), ["下载", "素材库", "订阅", "AI 助手", "浏览器插件"])
        self.assertEqual(d.execute_script("return document.documentElement.dataset.os"), "linux")
        self.assertIsNone(d.execute_script("return document.querySelector('.cp-offline')"))
        d.execute_script("location.hash = '#/library'")
        if SHOTS:
            s.screenshot(Path(SHOTS) / "desktop-zh.png")
        ok, _ = s.invoke("set_settings", {"patch": {"language": "en"}})
        self.assertTrue(ok)
        wait_for(lambda: self.text(d, ".cp-side-group .cp-side-name")[:2] == ["Downloads", "Library"],
                 what="the English sidebar")
        self.assertEqual(d.execute_script("return document.documentElement.lang"), "en")
        self.assertEqual(d.execute_script("return location.hash"), "#/library")
        self.assertEqual(self.text(d, ".cp-topbar h1"), ["Library"])
        if SHOTS:
            s.screenshot(Path(SHOTS) / "desktop-en.png")


if __name__ == "__main__":
    unittest.main()
