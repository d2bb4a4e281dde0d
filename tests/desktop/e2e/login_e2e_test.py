"""Signing in from the main page of the real program: a loopback download refused with 403 waits
for a sign-in; the sign-in window opened for it loads the site's page, which leaves its cookie in
the program's store; the bar's "done" ends the sign-in, and the download is retried with the
cookie and finishes. Then a sign-in handed to the user's browser: a stand-in where the program
looks for Chrome records the hand-off page's address, and curl plays the extension against the
control API with the token from that address."""
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
from harness import SUPPORT, WAIT, wait_for  # noqa: E402


class SignInE2E(desktop_e2e_test.Case):
    def server(self, s):
        """A loopback site whose clip is behind a gate that wants the signed-in cookie."""
        root = s.tmp / "www"
        root.mkdir()
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                        "-t", "2", "-pix_fmt", "yuv420p", str(root / "clip.mp4")], check=True, timeout=WAIT)
        log = s.tmp / "server.log"
        proc = subprocess.Popen([sys.executable, str(SUPPORT / "testserver.py"), "--root", str(root), "--log", str(log)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        port = int(proc.stdout.readline().decode().split()[1])
        return port, lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    def test_a_refused_download_signs_in_and_finishes(self):
        s = self.session()
        port, requests = self.server(s)
        d = s.drive()
        d.execute_script("window.signIns = []; window.klipsoShell.listen('klipso://event', "
                         "(e) => e.payload && e.payload.type === 'login' && window.signIns.push(e.payload));")
        link = f"http://127.0.0.1:{port}/login/gate/clip.mp4?need=sid%3Ds3cret"
        ok, job = s.invoke("add_job", {"req": {"url": link, "origin": "ui"}})
        self.assertTrue(ok, job)
        state = lambda: next(j for j in s.invoke("boot")[1]["jobs"] if j["id"] == job["id"])  # noqa: E731
        failed = wait_for(lambda: state()["state"] == "failed" and state(), what="the refused download")
        self.assertEqual((failed.get("fail") or {}).get("code"), "need_verify", failed)

        ok, opened = s.invoke("login_open", {"jobId": job["id"]})
        self.assertTrue(ok, opened)
        self.assertEqual((opened["site"], opened["kind"], opened["waiting"], opened["url"]),
                         ("host:127.0.0.1", "login", 1, link))
        # The window's page load takes the site's cookie.
        wait_for(lambda: any(r["path"].startswith("/login/gate/") and "text/html" in r["headers"].get("Accept", "")
                             for r in requests()), what="the sign-in page")
        signed_in = lambda: any(r["site"] == "host:127.0.0.1" for r in s.invoke("login_sites")[1])  # noqa: E731
        ok, _ = s.invoke("login_done")
        self.assertTrue(ok)
        ended = wait_for(lambda: [e for e in d.execute_script("return window.signIns") if e["state"] == "done"],
                         what="the sign-in's end")
        self.assertEqual((ended[0]["retried"], ended[0]["jobs"]), (1, [job["id"]]))
        wait_for(lambda: state()["state"] == "done", what="the retried download")
        carried = [r for r in requests()
                   if r["path"].startswith("/login/gate/") and "sid=s3cret" in r["headers"].get("Cookie", "")]
        self.assertTrue(carried, requests())
        self.assertTrue(signed_in(), "the site is listed with its cookie")

    def test_two_openings_at_once_end_as_the_last_and_the_window_fits(self):
        s = self.session()  # a 1280 x 800 screen
        port, requests = self.server(s)
        colours = {"127.0.0.1": [255, 0, 0], "localhost": [0, 0, 255]}
        for name, rgb in (("red", "#ff0000"), ("blue", "#0000ff")):
            (s.tmp / "www" / f"{name}.html").write_text(
                f"<!doctype html><body style='margin:0;height:100vh;background:{rgb}'></body>")
        d = s.drive()
        d.execute_script("window.signIns = []; window.klipsoShell.listen('klipso://event', "
                         "(e) => e.payload && e.payload.type === 'login' && window.signIns.push(e.payload));")
        both = d.execute_async_script(
            "const done = arguments[arguments.length - 1]; const open = (url) => window.klipsoShell"
            ".invoke('login_open', {url}).then((v) => v.site, (e) => 'error ' + e);"
            "Promise.all([open(arguments[0]), open(arguments[1])]).then(done);",
            f"http://127.0.0.1:{port}/red.html", f"http://localhost:{port}/blue.html")
        self.assertEqual(sorted(both), ["host:127.0.0.1", "host:localhost"], both)
        ok, bar = s.invoke("login_bar_state")
        self.assertTrue(ok, bar)
        last = bar["site"].removeprefix("host:")
        # One window, whose title, bar and page are all the last call's.
        wids = wait_for(lambda: s.x("xdotool", "search", "--onlyvisible", "--name", "登录").split(), what="the window")
        self.assertEqual(len(wids), 1, wids)
        self.assertIn(last, s.x("xdotool", "getwindowname", wids[0]))
        info = {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in s.x("xwininfo", "-id", wids[0])
                                                      .splitlines())}
        x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        w, h = int(info["Width"]), int(info["Height"])
        left, right, top, bottom = (int(n) for n in
                                    s.x("xprop", "-id", wids[0], "_NET_FRAME_EXTENTS").split("=")[1].split(","))
        # The window and its frame on the screen.
        self.assertGreaterEqual(min(x - left, y - top), 0, (x, y, w, h, left, top))
        self.assertLessEqual((x + w + right, y + h + bottom), (1280, 800), (x, y, w, h, right, bottom))
        # The site's page fills the view down to the footer's strip (52 points), not into it.
        from window_frame_test import pixels
        above, inside = (x + w // 2, y + h - 52 - 4), (x + w // 2, y + h - 20)
        wait_for(lambda: pixels(s, [above])[0] == colours[last], what="the last call's page above the footer")
        self.assertNotEqual(pixels(s, [inside])[0], colours[last])
        # Every sign-in that was told "closed" was never told "open" after it.
        told = d.execute_script("return window.signIns")
        for site in both:
            states = [e["state"] for e in told if e["site"] == site]
            if "closed" in states:
                self.assertNotIn("open", states[states.index("closed"):], told)
        self.assertEqual([e["state"] for e in told if e["site"] == bar["site"]][-1], "open", told)

    def curl(self, s, path, body):
        info = wait_for(s.control, what="control.json")
        out = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "-H", "Authorization: Bearer " + info["token"],
                              "-H", "Content-Type: application/json", "--data-binary", json.dumps(body),
                              f"http://127.0.0.1:{info['port']}{path}"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_a_sign_in_handed_to_the_browser_ends_with_its_cookies(self):
        s = self.session()
        port, _ = self.server(s)
        opened = s.tmp / "opened.txt"
        chrome = Path(s.env["HOME"]) / ".local" / "bin" / "google-chrome"
        chrome.parent.mkdir(parents=True)
        chrome.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
        os.chmod(chrome, 0o755)
        d = s.drive()
        d.execute_script("window.signIns = []; window.klipsoShell.listen('klipso://event', "
                         "(e) => e.payload && e.payload.type === 'login' && window.signIns.push(e.payload));")
        self.assertTrue(self.curl(s, "/v1/hello", {"version": "1.0", "browser": "chrome", "caps": ["add", "login"]})["ok"])

        ok, got = s.invoke("login_open", {"url": f"http://localhost:{port}/html"})
        self.assertTrue(ok, got)
        self.assertEqual(got["site"], "host:localhost")
        ok, got = s.invoke("login_browser", {"on": True})
        self.assertTrue(ok, got)
        address = wait_for(lambda: opened.exists() and opened.read_text().strip(), what="the stand-in browser")
        self.assertTrue(address.startswith("chrome-extension://"), address)
        token = address.split("#", 1)[1]
        self.assertNotIn(token, s.log_text())

        begun = self.curl(s, "/v1/login/begin", {"token": token})
        self.assertEqual((begun.get("site"), begun.get("domains")), ("host:localhost", ["localhost"]), begun)
        cookie = {"name": "sid", "value": "handed", "domain": "localhost", "hostOnly": True, "path": "/"}
        other = {"name": "ad", "value": "x", "domain": ".elsewhere.test", "path": "/"}
        handed = self.curl(s, "/v1/login/cookies", {"token": token, "cookies": [cookie, other]})
        self.assertEqual(handed, {"done": False})
        ok, _ = s.invoke("login_done")
        self.assertTrue(ok)
        ended = wait_for(lambda: [e for e in d.execute_script("return window.signIns") if e["state"] == "done"],
                         what="the sign-in's end")
        self.assertEqual((ended[0]["site"], ended[0]["how"]), ("host:localhost", "login"))
        ok, listed = s.invoke("login_sites")
        self.assertIn("host:localhost", [row["site"] for row in listed if row["state"] == "in"], listed)
        gone = self.curl(s, "/v1/login/begin", {"token": token})
        self.assertIn("LOGIN_GONE", json.dumps(gone), "the ended sign-in's token is gone")
        self.assertNotIn(token, s.log_text())


if __name__ == "__main__":
    unittest.main()
