"""The settings overlay in the real program: the About section shows the self-update status the
desktop answers under a temporary data folder, and choosing English rebuilds the overlay; the
model test reaches a loopback model service; a system proxy with a password shows masked; a phone
pairs with the code the page shows and is revoked from the page."""
import json
import subprocess
import urllib.parse
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import services_e2e_test  # noqa: E402
from harness import SUPPORT, WAIT, wait_for  # noqa: E402


class SettingsOverlayE2E(desktop_e2e_test.Case):
    """The cases share one session (`shared_page`), the system proxy's aside: its proxy is the
    program's environment from the start."""

    def text(self, d, selector):
        return d.execute_script("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())",
                                selector)

    def test_about_shows_the_desktop_status_and_english_rebuilds_the_overlay(self):
        s = self.shared_page()
        d = s.driver
        was = s.invoke("boot")[1]["settings"]["language"]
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
        # The session's next case meets the language it started with.
        ok, _ = s.invoke("set_settings", {"patch": {"language": was}})
        self.assertTrue(ok)
        wait_for(lambda: d.execute_script("return document.documentElement.lang") == "zh-CN", what="Chinese again")

    def open_settings(self, d):
        wait_for(lambda: d.execute_script("return !!document.querySelector('.cp-side')"), what="the sidebar")
        d.execute_script("document.querySelector('.cp-side-foot .cp-icon-btn').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('dialog[open] #set-ai')"), what="the overlay")

    def test_the_model_test_reaches_the_loopback_service(self):
        s = self.shared_page()
        srv = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(s.tmp)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        s.procs.append(srv)
        port = int(srv.stdout.readline().decode().split()[1])
        d = s.driver
        ok, _ = s.invoke("set_settings", {"patch": {"llmBaseUrl": f"http://127.0.0.1:{port}/llm/reply/v1",
                                                    "llmModel": "m"}})
        self.assertTrue(ok)
        self.open_settings(d)
        d.execute_script(
            "[...document.querySelectorAll('#set-ai button')].find((b) => b.innerText.trim() === '修改').click()")
        wait_for(lambda: d.execute_script(
            "return [...document.querySelectorAll('#set-ai button')].some((b) => b.innerText.trim() === '测试连接' && !b.disabled)"),
            what="the test button")
        d.execute_script(
            "[...document.querySelectorAll('#set-ai button')].find((b) => b.innerText.trim() === '测试连接').click()")
        wait_for(lambda: "连上了" in self.text(d, "#set-ai .cp-set-result")[0], what="the test's answer")
        self.assertRegex(self.text(d, "#set-ai .cp-set-result")[0], r"^连上了 · \d+(\.\d)? 秒 · 不能看图，整理时只看文字$")
        self.assertTrue((s.tmp / ".llm.jsonl").read_text())

    def test_another_site_opens_a_sign_in_whose_bar_shows_the_open_lock(self):
        from selenium.webdriver.common.keys import Keys
        s = self.shared_page()
        (s.tmp / "www").mkdir()
        (s.tmp / "www" / "login.html").write_text("<!doctype html><title>Sign in</title><p>Sign in here</p>")
        srv = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(s.tmp / "www")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        s.procs.append(srv)
        port = int(srv.stdout.readline().decode().split()[1])
        d = s.driver
        main = d.current_window_handle
        self.open_settings(d)
        other = wait_for(lambda: d.execute_script(
            "return [...document.querySelectorAll('dialog[open] button')].find((b) => b.innerText.trim() === '登录其他网站')"),
            what="the other-site button")
        d.execute_script("arguments[0].scrollIntoView(); arguments[0].click()", other)
        field = wait_for(lambda: d.execute_script("return document.querySelector('input[aria-label=要登录的网站]')"),
                         what="the address field")
        field.send_keys(f"http://127.0.0.1:{port}/login.html" + Keys.ENTER)

        def bar():
            for handle in d.window_handles:
                if handle == main:
                    continue
                d.switch_to.window(handle)
                if "login-bar" in d.current_url:
                    return handle
            d.switch_to.window(main)
            return None
        wait_for(bar, what="the sign-in bar's view")
        pill = wait_for(lambda: d.execute_script(
            "const e = document.querySelector('.cp-loginbar .site');"
            "return e && e.innerText.trim() && [e.innerText.trim(), e.getAttribute('data-lock')]"), what="the bar's site")
        self.assertEqual(pill, ["127.0.0.1", "open"])
        d.find_element("css selector", "body").send_keys(Keys.ESCAPE)
        d.switch_to.window(main)
        wait_for(lambda: any(e.get("state") == "closed" for e in d.execute_script(
            "return window.klipsoEvents.filter((e) => e.type === 'login')")), what="the closed sign-in")

    def test_a_system_proxy_with_a_password_shows_masked(self):
        s = self.session(env={"https_proxy": "http://u:p@127.0.0.1:7890"})
        d = s.drive()
        self.open_settings(d)
        wait_for(lambda: any("跟随系统：" in t for t in self.text(d, "dialog[open] .cp-set-row")), what="the proxy line")
        page = d.execute_script("return document.documentElement.outerHTML + document.body.innerText")
        self.assertIn("跟随系统：http://***@127.0.0.1:7890", page)
        self.assertNotIn("u:p", page)


class SettingsPhoneE2E(services_e2e_test.PhoneNamespace, desktop_e2e_test.Case):
    def test_pairing_from_the_page_and_revoking(self):
        if self.in_namespace():
            return
        s = self.session()
        d = s.drive()
        wait_for(lambda: d.execute_script("return !!document.querySelector('.cp-side')"), what="the sidebar")
        d.execute_script("document.querySelector('.cp-side-foot .cp-icon-btn').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('#set-phone input[type=checkbox]')"),
                 what="the phone section")
        d.execute_script("document.querySelector('#set-phone input[type=checkbox]').click()")
        # The code's place shows before the code itself on a loaded machine: its text is awaited.
        def shown_code():
            text = d.execute_script("const e = document.querySelector('#set-phone .cp-pair-code');"
                                    "return e ? e.innerText : ''")
            return "".join((text or "").split())
        code = wait_for(lambda: (lambda c: c if len(c) == 6 else None)(shown_code()), what="the pairing code")
        self.assertRegex(code, r"^\d{6}$")
        # The phone's camera: the QR drawn on the page, read back by zbarimg once the panel has
        # finished opening.
        shot = s.tmp / "qr.png"

        def scan():
            # Whole in view first: the overlay scrolls, and a code cut by its edge cannot be read.
            qr = d.find_element("css selector", "#set-phone .cp-pair-qr")
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", qr)
            qr.screenshot(str(shot))
            read = subprocess.run(["zbarimg", "--quiet", "--raw", str(shot)], capture_output=True, text=True,
                                  timeout=WAIT)
            return read.stdout.strip()
        uri = wait_for(scan, what="a readable QR code")
        self.assertTrue(uri.startswith("klipso://pair?"), uri)

        paired = self.phone("code", uri, code, "Desk Phone", "android")
        self.assertTrue(paired["server_ok"], paired)
        token = json.loads(paired["finish"]["body"])["token"]
        wait_for(lambda: d.execute_script("return [...document.querySelectorAll('#set-phone .cp-set-device .cp-set-title')]"
                                          ".map((e) => e.innerText.trim())") == ["Desk Phone"], what="the paired phone")
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(uri).query))
        where = ["10.0.0.5", q["p"], q["fp"], "GET", "/v1/me", token]
        self.assertEqual(self.phone(*where)["status"], 200)

        d.execute_script("[...document.querySelectorAll('#set-phone .cp-set-device button')].at(-1).click()")
        wait_for(lambda: "已撤销「Desk Phone」" in d.execute_script(
            "return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((e) => e.textContent)"),
            what="the revocation toast")
        self.assertFalse(d.execute_script("return !!document.querySelector('#set-phone .cp-set-device')"))
        self.assertEqual(self.phone(*where)["status"], 401)


if __name__ == "__main__":
    unittest.main()
