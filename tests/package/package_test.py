"""The Debian package installed into a throwaway root: a private mount namespace whose / is an
overlay of the machine's own (writes go to a tmpfs and vanish with the namespace), the real /tmp
bound in for the X server's and the session's files. There the package installs with dpkg, its
desktop entry's Exec starts the window under Xvfb, the Downloads page shows with the mark, the
window's icon is the mark's 32 px rendering, the program knows it came from a Debian package and
registers the command-line program beside it as the browsers' host, and `klipso status` from
PATH sees the window.

The self-update from real packages, in such a root with a network namespace of its own: the
installed 0.5.0 asks a loopback HTTPS feed (its test certificate trusted only in that root) that
names 0.5.1, downloads and verifies the package signed with the test key, installs it at the
restart command through a stand-in of the password prompt, and starts again as 0.5.1.

The package's path is in the file named by KLIPSO_DEB_FILE, the self-update's test packages and
key in KLIPSO_UPDATE_TEST_DIR; the desktop harness is in KLIPSO_TEST_E2E (tests/desktop/e2e).
Needs root.
"""
import configparser
import http.server
import json
import os
import shlex
import shutil
import subprocess
import ssl
import sys
import tempfile
import threading
import unittest
from pathlib import Path

E2E = Path(os.environ.get("KLIPSO_TEST_E2E", Path(__file__).resolve().parents[1] / "desktop" / "e2e"))
APP = "app.klipso.desktop"


def run(*cmd, text=True):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=text, timeout=300)


def enter_throwaway_root(scratch):
    """Called inside the private mount namespace: mounts the overlay root and changes into it."""
    run("mount", "-t", "tmpfs", "tmpfs", str(scratch))
    for sub in ["upper", "work", "root"]:
        (scratch / sub).mkdir()
    root = scratch / "root"
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir=/,upperdir={scratch}/upper,workdir={scratch}/work", str(root))
    run("mount", "-t", "proc", "proc", str(root / "proc"))
    for shared in ["dev", "sys"]:
        run("mount", "--rbind", f"/{shared}", str(root / shared))
    # The real /tmp, without the tmpfs above: X's lock files stay visible to the machine.
    run("mount", "--bind", "/tmp", str(root / "tmp"))
    os.chroot(root)
    os.chdir("/")


def desktop_exec():
    """The desktop entry's Exec line, its field codes dropped, as a launcher runs it."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(f"/usr/share/applications/{APP}.desktop", encoding="utf-8")
    words = [w for w in shlex.split(entry["Desktop Entry"]["Exec"]) if not w.startswith("%")]
    return entry["Desktop Entry"], words


def rgba(png):
    return run("ffmpeg", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgba", "-",
               text=False).stdout


class PackageInstallE2E(unittest.TestCase):
    def test_installed_window_reaches_the_downloads_page(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package into a throwaway root needs root")
        deb = Path(os.environ["KLIPSO_DEB_FILE"]).read_text().strip()
        with tempfile.TemporaryDirectory(prefix="klipso-package-") as tmp:
            tmp = Path(tmp)
            # What the namespace reads, in the bound /tmp: the package and the harness.
            shutil.copy(deb, tmp / "klipso.deb")
            shutil.copytree(E2E, tmp / "e2e")
            inside(self, tmp, "install")

    @staticmethod
    def inside(tmp, check, harness):
        run("dpkg", "-i", str(tmp / "klipso.deb"))
        entry, words = desktop_exec()
        check.assertEqual(entry["Icon"], APP)
        program = shutil.which(words[0], path="/usr/bin:/bin")
        check.assertEqual(os.path.realpath(program), "/usr/lib/klipso/klipso_desktop")
        check.assertEqual(shutil.which("klipso", path="/usr/bin:/bin"), "/usr/bin/klipso")

        # A test data folder registers the browsers' host only when asked.
        session = harness.Session(env={"PATH": "/usr/bin:/bin", "KLIPSO_REGISTER_HOST": "1"})
        try:
            # The driver adds only its own flag to the entry's command.
            d = session.drive(*words[1:], binary=program)
            harness.wait_for(lambda: d.execute_script(
                "const p = document.querySelector('[data-page=downloads][data-mode=empty]');"
                "const i = p && p.querySelector('img.cp-dl-logo');"
                "return !!(i && i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width === 44)"),
                what="the empty Downloads page with the mark")

            # The window's icon is the installed 32 px mark, pixel for pixel (ARGB cardinals).
            wid = session.window().split("Window id:")[1].split()[0]
            prop = session.x("xprop", "-id", wid, "-f", "_NET_WM_ICON", "32c", " = $0+", "_NET_WM_ICON")
            numbers = [int(n) for n in prop.split("=", 1)[1].replace(",", " ").split()]
            check.assertEqual(numbers[:2], [32, 32])
            px = rgba(f"/usr/share/icons/hicolor/32x32/apps/{APP}.png")
            want = [(px[i + 3] << 24) | (px[i] << 16) | (px[i + 1] << 8) | px[i + 2] for i in range(0, len(px), 4)]
            check.assertEqual(numbers[2:2 + 1024], want)

            # The package's program updates itself as a Debian package, and registers the
            # command-line program beside it as the browsers' host.
            check.assertIn("安装方式 deb", session.log_text())
            harness.wait_for(lambda: "已注册浏览器插件宿主：/usr/lib/klipso/klipso\n" in session.log_text(),
                             what="the browsers' host registered")

            status = subprocess.run(["klipso", "status"], env=session.env, capture_output=True, text=True,
                                    timeout=harness.WAIT)
            check.assertEqual(status.returncode, 0, status.stderr)
            check.assertIn("桌面端：运行中", status.stdout)
            # The outside programs are the package's dependencies, found where Debian puts them.
            found = {l.split()[0]: l for l in status.stdout.splitlines() if l.strip()}
            for tool in ["ffmpeg", "aria2c", "yt-dlp"]:
                check.assertIn(tool, found, status.stdout)
                check.assertNotIn("未找到", found[tool], status.stdout)
            check.assertIn("JS 运行时：node", status.stdout)
        finally:
            session.close()


class PackageUpdateE2E(unittest.TestCase):
    def test_installed_package_updates_itself_to_the_newer_one(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package into a throwaway root needs root")
        packages = Path(os.environ["KLIPSO_UPDATE_TEST_DIR"])
        with tempfile.TemporaryDirectory(prefix="klipso-update-") as tmp:
            tmp = Path(tmp)
            shutil.copytree(E2E, tmp / "e2e")
            for name in ["klipso-desktop_0.5.0_amd64.deb", "klipso-desktop_0.5.1_amd64.deb",
                         "klipso-desktop_0.5.1_amd64.deb.minisig"]:
                shutil.copy(packages / name, tmp / name)
            inside(self, tmp, "update", network=True)

    @staticmethod
    def inside(tmp, check, harness):
        run("dpkg", "-i", str(tmp / "klipso-desktop_0.5.0_amd64.deb"))
        # The password prompt's stand-in: this root is the test's own and it runs as root; like
        # pkexec it runs the command with the system's own PATH.
        prompt = Path("/usr/local/bin/pkexec")
        prompt.write_text('#!/bin/sh\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin exec "$@"\n')
        prompt.chmod(0o755)
        served = serve_feed(tmp)

        session = harness.Session(env={"PATH": "/usr/local/bin:/usr/bin:/bin"})
        try:
            session.drive(binary="/usr/bin/klipso-desktop")
            ok, status = session.invoke("app_update_status")
            check.assertTrue(ok, status)
            check.assertEqual((status["current"], status["kind"], status["blocked"]), ("0.5.0", "deb", None))
            old_pid = session.pid()

            ok, status = session.invoke("app_update_check")
            check.assertTrue(ok, status)

            def ready():
                ok, status = session.invoke("app_update_status")
                check.assertTrue(ok, status)
                check.assertIsNone(status["error"], status)
                if status["state"] == "available":
                    session.invoke("app_update_download")
                return status["state"] == "ready" and status
            status = harness.wait_for(ready, what="the downloaded update")
            check.assertEqual(status["latest"], "0.5.1")
            check.assertIn("/klipso-desktop_0.5.1_amd64.deb", served)

            # The program quits as it installs: the command's answer never comes.
            session.driver.execute_script("window.klipsoShell.invoke('app_update_restart'); return true;")
            version = ["dpkg-query", "-W", "-f=${Version}", "klipso-desktop"]
            try:
                harness.wait_for(lambda: run(*version).stdout == "0.5.1", what="0.5.1 installed")
            except AssertionError:
                raise AssertionError("0.5.1 not installed: " + session.log_text()[-3000:])
            state = session.data / "app-update" / "state.json"

            def relaunched():
                info = session.control()
                try:
                    saved = json.loads(state.read_text())
                except (OSError, ValueError):
                    return False
                return info and info["pid"] != old_pid and saved.get("lastRun") == "0.5.1"
            harness.wait_for(relaunched, what="0.5.1 running")
            check.assertIn("Klipso 更新：退出以后重新打开：/usr/lib/klipso/klipso_desktop", session.log_text())
            # The program running now is the newly installed file, not the replaced one.
            check.assertEqual(os.readlink(f"/proc/{session.pid()}/exe"), "/usr/lib/klipso/klipso_desktop")
            status = subprocess.run(["klipso", "status"], env=session.env, capture_output=True, text=True,
                                    timeout=harness.WAIT)
            check.assertIn("桌面端：运行中", status.stdout)
        finally:
            session.close()


def serve_feed(tmp):
    """The release feed and the newer package over HTTPS on 127.0.0.1:8443, with a certificate
    that only this root trusts; answers the list of the paths asked so far."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(tmp / "feed.key"), "-out", str(tmp / "feed.crt"))
    shutil.copy(tmp / "feed.crt", "/usr/local/share/ca-certificates/klipso-test-feed.crt")
    run("update-ca-certificates")
    name = "klipso-desktop_0.5.1_amd64.deb"
    feed = json.dumps({"version": "0.5.1", "notes": "test release", "pub_date": "2026-12-28T00:00:00Z",
                       "platforms": {"linux-x86_64-deb": {
                           "url": f"https://127.0.0.1:8443/{name}",
                           "signature": (tmp / f"{name}.minisig").read_text()}}}).encode()
    files = {"/latest.json": ("application/json", feed), f"/{name}": ("application/vnd.debian.binary-package",
                                                                     (tmp / name).read_bytes())}
    served = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            served.append(self.path)
            kind, body = files.get(self.path, ("text/plain", b""))
            self.send_response(200 if self.path in files else 404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp / "feed.crt", tmp / "feed.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return served


def inside(case, tmp, which, network=False):
    """Runs the named case's inside part in a throwaway root: private mount and process namespaces
    (everything started there ends with it) and, with `network`, a network of its own."""
    (tmp / "scratch").mkdir()
    spaces = ["--mount", "--pid", "--fork", "--propagation", "private"] + (["--net"] if network else [])
    got = subprocess.run(["unshare", *spaces, sys.executable, __file__, "--inside", which, str(tmp)],
                         capture_output=True, text=True, timeout=600)
    case.assertEqual(got.returncode, 0, got.stdout + got.stderr)


def main_inside(which, tmp):
    tmp = Path(tmp)
    if which == "update":
        run("ip", "link", "set", "lo", "up")
    enter_throwaway_root(tmp / "scratch")
    sys.path.insert(0, str(tmp / "e2e"))
    import harness

    check = unittest.TestCase()
    check.maxDiff = None
    {"install": PackageInstallE2E, "update": PackageUpdateE2E}[which].inside(tmp, check, harness)


if __name__ == "__main__" and sys.argv[1:2] == ["--inside"]:
    main_inside(sys.argv[2], sys.argv[3])
elif __name__ == "__main__":
    unittest.main()
