"""The Debian package installed into a throwaway root: a private mount namespace whose / is an
overlay of the machine's own (writes go to a tmpfs and vanish with the namespace), the real /tmp
bound in for the X server's and the session's files. There the package installs with dpkg, its
desktop entry's Exec starts the window under Xvfb, the Downloads page shows with the mark, the
window's icon is the mark's 32 px rendering, the program knows it came from a Debian package, and
`klipso status` from PATH sees the window.

The package's path is in the file named by KLIPSO_DEB_FILE; the desktop harness is in
KLIPSO_TEST_E2E (tests/desktop/e2e). Needs root.
"""
import configparser
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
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
            (tmp / "scratch").mkdir()
            got = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                  __file__, "--inside", str(tmp)], capture_output=True, text=True, timeout=600)
            self.assertEqual(got.returncode, 0, got.stdout + got.stderr)

    @staticmethod
    def inside(tmp):
        tmp = Path(tmp)
        enter_throwaway_root(tmp / "scratch")
        run("dpkg", "-i", str(tmp / "klipso.deb"))
        sys.path.insert(0, str(tmp / "e2e"))
        import harness

        check = unittest.TestCase()
        check.maxDiff = None
        entry, words = desktop_exec()
        check.assertEqual(entry["Icon"], APP)
        program = shutil.which(words[0], path="/usr/bin:/bin")
        check.assertEqual(os.path.realpath(program), "/usr/lib/klipso/klipso_desktop")
        check.assertEqual(shutil.which("klipso", path="/usr/bin:/bin"), "/usr/bin/klipso")

        session = harness.Session(env={"PATH": "/usr/bin:/bin"})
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

            # The package's program updates itself as a Debian package.
            check.assertIn("安装方式 deb", session.log_text())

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


if __name__ == "__main__" and sys.argv[1:2] == ["--inside"]:
    PackageInstallE2E.inside(sys.argv[2])
elif __name__ == "__main__":
    unittest.main()
