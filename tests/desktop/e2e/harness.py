"""A desktop session of the test's own for klipso_desktop: an X server (Xvfb) with openbox, a
private session bus, and temporary HOME, XDG and KLIPSO_HOME folders; the program started
directly or by WebKitWebDriver, and its command door called from the page.

The program's path comes from KLIPSO_DESKTOP; the support folder from KLIPSO_TEST_SUPPORT.
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib
from pathlib import Path

BIN = os.environ.get("KLIPSO_DESKTOP", "")
UPDATE_EXIT_BIN = os.environ.get("KLIPSO_DESKTOP_UPDATE_EXIT", "")
SUPPORT = Path(os.environ.get("KLIPSO_TEST_SUPPORT", Path(__file__).resolve().parents[2] / "support"))
# Where a run keeps what its sessions share (the build tree's); unset, each session keeps its own.
CACHE = os.environ.get("KLIPSO_TEST_CACHE", "")
WAIT = int(os.environ.get("KLIPSO_TEST_WAIT", "60"))  # seconds; generous for a loaded machine


# Every outside address the program might reach on its own (the self-update's feed when the data
# folder is the user's, which a test folder's guard does not cover) goes to a closed loopback
# port: the request fails at once, and no outside name is even looked up. Loopback addresses
# never go through a proxy. A test that sets a proxy of its own keeps only its own.
QUIET_NETWORK = {"http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
                 "no_proxy": "localhost,127.0.0.1,::1"}

# VP8 as the tests make it: quickly, on one thread. libvpx's threads wait on each other by spinning,
# and beside a busy page a 4 s clip took 6.5 s of CPU instead of 0.2 s.
VP8 = ("-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1")


# The command that runs a shell script in a network namespace of its own (as root). Display
# numbers are free or taken per network namespace, so its X servers take numbers that servers
# outside use too; the keymap each server compiles at start goes to a file named by its number
# in the machine's /var/lib/xkb (made with O_EXCL), and two servers of one number starting at
# once made one of them fail ("Failed to compile keymap"). The namespace gets a folder of its own.
def own_network(script):
    return ["unshare", "-n", "-m", "sh", "-c", "mkdir -p /var/lib/xkb && mount -t tmpfs tmpfs /var/lib/xkb && "
            + script]


def wait_for(check, timeout=WAIT, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def _rgb(pixels, w, h, stride, step, order):
    """RGB bytes of true-colour pixel rows, 3 or 4 bytes a pixel in the given byte order (0: the
    lowest byte first), each row `stride` bytes long."""
    if stride != w * step:
        pixels = b"".join(pixels[row * stride:row * stride + w * step] for row in range(h))
    red, green, blue = (2, 1, 0) if order == 0 else (step - 3, step - 2, step - 1)
    out = bytearray(w * h * 3)
    out[0::3], out[1::3], out[2::3] = pixels[red::step], pixels[green::step], pixels[blue::step]
    return bytes(out)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


class ScreenReader:
    """The screen of an X server read over a connection of the test's own (XGetImage): a picture
    asked of xwd cost a process, a file of the whole screen and its parsing each time, which on
    the suites that look at the screen after every step was a fifth of their CPU."""
    BAD_MATCH = 8
    _x = None
    _errors = []

    def __init__(self, display):
        cls = ScreenReader
        if cls._x is None:
            x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
            x.XOpenDisplay.restype = ctypes.c_void_p
            x.XOpenDisplay.argtypes = [ctypes.c_char_p]
            x.XCloseDisplay.argtypes = [ctypes.c_void_p]
            x.XDefaultScreen.argtypes = [ctypes.c_void_p]
            x.XRootWindow.restype = ctypes.c_ulong
            x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
            x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
            x.XGetImage.restype = ctypes.POINTER(_XImage)
            x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
            x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            # Xlib's own handler ends the process on any error, such as a refused picture: the
            # error is noted instead, and the call that met it answers nothing.
            handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))(
                lambda _, event: cls._errors.append(event.contents.error_code) or 0)
            x.XSetErrorHandler.argtypes = [type(handler)]
            x.XSetErrorHandler(handler)
            cls._handler, cls._x = handler, x
        self.conn = cls._x.XOpenDisplay(display.encode())
        if not self.conn:
            raise OSError(f"cannot open the X display {display}")

    def read(self):
        """(width, height, RGB bytes) of the whole screen; raises `subprocess.CalledProcessError`
        with "BadMatch" in its stderr where the server refuses it, as xwd failed."""
        w, h, pixels, stride, step, order = self.read_raw()
        return w, h, _rgb(pixels, w, h, stride, step, order)

    def read_raw(self, left=0, top=0, width=None, height=None):
        """(width, height, pixels, bytes a row, bytes a pixel, byte order) of a part of the screen
        (the whole of it by default) as the server holds it, cut to the screen; raises as `read`."""
        x, conn = ScreenReader._x, self.conn
        screen = x.XDefaultScreen(conn)
        sw, sh = x.XDisplayWidth(conn, screen), x.XDisplayHeight(conn, screen)
        left, top = max(0, left), max(0, top)
        w = max(1, min(sw - left, sw if width is None else width))
        h = max(1, min(sh - top, sh if height is None else height))
        del ScreenReader._errors[:]
        image = x.XGetImage(conn, x.XRootWindow(conn, screen), left, top, w, h, ctypes.c_ulong(-1).value, 2)
        x.XSync(conn, 0)
        if not image:
            errors = list(ScreenReader._errors)
            text = b"BadMatch" if self.BAD_MATCH in errors else b"X error %r" % errors
            raise subprocess.CalledProcessError(1, ["XGetImage"], stderr=text)
        try:
            img = image.contents
            step = img.bits_per_pixel // 8
            if step not in (3, 4) or (img.red_mask, img.green_mask, img.blue_mask) != (0xFF0000, 0xFF00, 0xFF):
                raise ValueError("not a true-colour screen of 24 or 32 bits a pixel")
            pixels = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            return img.width, img.height, pixels, img.bytes_per_line, step, img.byte_order
        finally:
            image.contents.destroy_image(ctypes.cast(image, ctypes.c_void_p))

    def close(self):
        if self.conn:
            ScreenReader._x.XCloseDisplay(self.conn)
            self.conn = None


def write_png(path, shot):
    """Writes a grabbed screen (`Session.grab`) as an RGB PNG, compressed at zlib's fastest level:
    the pictures are kept for a person to look at, and level 6 took three times the CPU (25 ms a
    screen) for files a seventh smaller."""
    w, h, rgb = shot
    rows = b"".join(b"\0" + rgb[row * w * 3:(row + 1) * w * 3] for row in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                           chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def crop(shot, x, y, w, h):
    """The RGB bytes of a region of a grabbed screen (`Session.grab`), empty where the region does
    not lie wholly on it."""
    width, height, rgb = shot
    if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > width or y + h > height:
        return b""
    return b"".join(rgb[((y + row) * width + x) * 3:((y + row) * width + x + w) * 3] for row in range(h))


def _line(fd):
    out = b""
    while not out.endswith(b"\n"):
        chunk = os.read(fd, 1)
        if not chunk:
            break
        out += chunk
    return out.decode().strip()


def _x_answer(display):
    """How the X server of `display` answers a client's opening request on its socket, in words:
    Xlib says nothing of a refusal's reason, nor tells a refusal from a server that never answers."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(5)
            conn.connect("\0/tmp/.X11-unix/X" + display.lstrip(":"))
            conn.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")  # protocol 11.0, no authorization
            head = conn.recv(8)
            if not head:
                return "it closed a new connection unanswered"
            if head[0] == 1:
                return "it accepts a new connection"
            reason = conn.recv(head[1]).decode(errors="replace") if head[0] == 0 and len(head) > 1 else ""
            return f"it refuses a new connection ({head[0]}: {reason!r})"
    except socket.timeout:
        return "it takes a new connection but does not answer it"
    except OSError as error:
        return f"a new connection fails ({error})"


class Session:
    def __init__(self, screen="1280x800x24", klipso_home="k", env=None, xvfb_args=()):
        self.tmp = Path(tempfile.mkdtemp(prefix="klipso-desktop-"))
        self.procs = []
        r, w = os.pipe()
        # What the server says goes to a file of the session's, for a start that fails to say why.
        # It listens on its abstract socket alone, which belongs to the network namespace: a
        # session in a namespace of its own (the suite's, a test's) sees none of the others' and
        # takes the same display number, and a socket file in the machine's /tmp/.X11-unix would
        # be replaced or removed by the other's server, after which the first one's next reset
        # left new clients hanging or unable to open the display.
        with open(self.tmp / "xvfb.log", "wb") as said:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-nolisten", "unix",
                                          "-screen", "0", screen, *xvfb_args], pass_fds=[w],
                                         stdout=subprocess.DEVNULL, stderr=said)
        os.close(w)
        number = _line(r)
        os.close(r)
        if not number:
            # It ended before it took a display: said at once, not after two starts of openbox.
            self.xvfb.wait()
            said = (self.tmp / "xvfb.log").read_text(errors="replace")[-2000:]
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise AssertionError(f"the X server ended with {self.xvfb.returncode} before it took a display; "
                                 f"it said: {said!r}")
        self.display = ":" + number
        self.dbus = subprocess.Popen(["dbus-daemon", "--config-file", str(self._bus_config()), "--nofork",
                                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.bus = self.dbus.stdout.readline().decode().strip()
        home = self.tmp / "home"
        for sub in ["config", "data", "cache", "runtime"]:
            (home / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(home / "runtime", 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_RUNTIME_DIR": str(home / "runtime"),
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "KLIPSO_LANG": "zh-CN",
            "LANG": "C.UTF-8",
            "KLIPSO_LOG": "info",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        }
        if klipso_home is not None:
            self.env["KLIPSO_HOME"] = str(self.tmp / klipso_home) if klipso_home else ""
        self.env.update(QUIET_NETWORK if not any(name.lower().endswith("_proxy") for name in env or {}) else {})
        # Nothing of the machine's own system bus (its avahi-daemon would advertise the phone
        # server on the machine's network); a test that needs one brings its own.
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + str(self.tmp / "no-system-bus")
        # GStreamer's list of its plugins, which a fresh cache folder makes it scan for again in
        # helper processes at every start: one list for the whole run (written whole, then renamed
        # into place, so sessions starting at once never read half of one).
        if CACHE:
            Path(CACHE).mkdir(parents=True, exist_ok=True)
            self.env["GST_REGISTRY_1_0"] = str(Path(CACHE) / "gstreamer-registry.bin")
        self.env.update(env or {})
        self._quiet_engine_check()
        self.app = None
        self.driver = None
        self.screen = None
        self.log = self.tmp / "desktop.log"
        self.wm = None
        # A session that cannot start stops what it started: a server left running would hold the
        # test's output open, and the test would hang to its time limit instead of failing.
        try:
            self._start_wm()
        except BaseException:
            self.close()
            raise

    def _bus_config(self):
        """The session bus's own configuration: a session bus on a socket in the session's folder that
        starts none of the machine's services. The machine's accessibility bus, started on a
        program's first question, lives in the machine's home folder (~/.cache/at-spi/bus): one
        socket for every session running at once, served by whichever started last and outliving
        it, whose registry has kept a page's process waiting the 25 s of a D-Bus call."""
        services = self.tmp / "bus-services"
        services.mkdir()
        config = self.tmp / "bus.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={self.tmp}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        return config

    def _start_wm(self):
        # On a starved machine openbox has been seen not to take the screen at all, or to hold the
        # server while it starts so that a question to it hangs: a question that hangs counts as
        # "not yet", and a second openbox is started before the session gives up.
        last = {}

        def managed():
            try:
                got = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                     capture_output=True, text=True, timeout=10)
            except subprocess.TimeoutExpired:
                last["xprop"] = "hung"
                return False
            last["xprop"] = (got.stdout + got.stderr).strip()[-200:]
            return "window id" in got.stdout

        # What openbox says goes to a file of the session's, so that a start that fails says why.
        said = self.tmp / "openbox.log"
        for attempt in (1, 2):
            with open(said, "ab") as out:
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=out, stderr=out)
            try:
                wait_for(managed, what="openbox")
                self._settle_keys()
                return
            except AssertionError as e:
                if attempt == 2:
                    alive = "running" if self.wm.poll() is None else f"ended with {self.wm.returncode}"
                    server = "running" if self.xvfb.poll() is None else f"ended with {self.xvfb.returncode}"
                    def tail(path):
                        return path.read_text(errors="replace")[-2000:]
                    raise AssertionError(f"{e} (openbox {alive}; it said: {tail(said)!r}; xprop last said: "
                                         f"{last.get('xprop')!r}; the X server on {self.display!r} {server}, "
                                         f"{_x_answer(self.display)}; it said: {tail(self.tmp / 'xvfb.log')!r})") from None
                self.wm.kill()
                self.wm.wait()

    def _settle_keys(self):
        """The first key sent to the server makes openbox reload its key bindings, and a key that
        arrives meanwhile slips past them (an Alt+F4 went to the window and closed nothing). A
        harmless key goes first; openbox handles its events in turn, so once it has answered a
        request made after that key, the reload is done."""
        self.x("xdotool", "key", "shift")

        def desktops():
            got = self.x("xprop", "-root", "_NET_NUMBER_OF_DESKTOPS").rpartition("=")[2].strip()
            return int(got) if got.isdigit() else None

        count = wait_for(desktops, what="openbox's desktops")
        for ask in (count + 1, count):
            self.x("xdotool", "set_num_desktops", str(ask))
            wait_for(lambda: desktops() == ask, what="openbox's answer")

    def _quiet_engine_check(self):
        """Marks the engine as checked just now, so that the program's daily engine check (due 30 s
        after start) finds nothing to do for a day: a test never waits on the public release feed."""
        state = self.data / "engines" / "yt-dlp" / "state.json"
        state.parent.mkdir(parents=True, exist_ok=True)
        state.write_text(json.dumps({"active": None, "previous": None, "lastCheck": int(time.time() * 1000),
                                     "latest": None, "lastResult": None, "lastError": None, "faults": 0,
                                     "bad": [], "lastHealth": None, "log": []}, indent=2))

    # ---- the data folder ----
    @property
    def data(self):
        home = self.env.get("KLIPSO_HOME")
        if home:
            return Path(home) / "data"
        return Path(self.env["XDG_DATA_HOME"]) / "klipso"

    def control(self):
        path = self.data / "control.json"
        try:
            return json.loads(path.read_text())
        except (OSError, ValueError):
            return None

    def api(self, method, path, body=None):
        info = wait_for(self.control, what="control.json")
        req = urllib.request.Request(f"http://127.0.0.1:{info['port']}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + info["token"],
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=WAIT) as answer:
            text = answer.read().decode()
            return json.loads(text) if text else None

    # ---- X ----
    def x(self, *cmd):
        got = subprocess.run(list(cmd), env=self.env, capture_output=True, text=True, timeout=WAIT)
        return got.stdout

    def window(self):
        """xwininfo of the program's main window (by its title), or None."""
        out = self.x("xwininfo", "-root", "-tree")
        for line in out.splitlines():
            if '"Klipso"' in line and "0x" in line:
                wid = line.split()[0]
                return self.x("xwininfo", "-id", wid)
        return None

    def map_state(self):
        info = self.window()
        if not info:
            return None
        for line in info.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def size(self):
        """The main window's own size: its X window's, less the edges GTK draws around it when it
        draws the frame itself; the window's opaque region then names what is left."""
        info = self.window() or ""
        w = h = None
        for line in info.splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                w = int(line.split(":")[1])
            if line.startswith("Height:"):
                h = int(line.split(":")[1])
        if "Window id:" in info:
            region = self.x("xprop", "-id", info.split("Window id:")[1].split()[0], "_NET_WM_OPAQUE_REGION")
            numbers = region.split("=")[1].split(",") if "=" in region else []
            if len(numbers) == 4:
                w, h = int(numbers[2]), int(numbers[3])
        return w, h

    def grab(self):
        """(width, height, RGB bytes) of the screen as it is now."""
        return self._read_screen(lambda screen: screen.read())

    def grab_raw(self, left, top, width, height):
        """A part of the screen as the server holds it (`ScreenReader.read_raw`): for comparing
        pictures of the same part, where turning each into RGB first cost more than the rest."""
        return self._read_screen(lambda screen: screen.read_raw(left, top, width, height))

    def _read_screen(self, read):
        if self.screen is None:
            self.screen = ScreenReader(self.display)
        # The server refuses a picture of the screen (BadMatch) taken while a window of another
        # depth is being put up or taken down, as the program does when its page's process is
        # replaced: the screen is asked again, the refusal being the server's, not the page's.
        for attempt in range(5):
            try:
                return read(self.screen)
            except subprocess.CalledProcessError as error:
                if b"BadMatch" not in error.stderr or attempt == 4:
                    raise
            time.sleep(0.1)

    def screenshot(self, path):
        write_png(path, self.grab())

    # ---- stand-ins on the session bus ----
    def file_manager(self):
        """A python3-dbusmock FileManager1 whose ShowItems calls are recorded; answers a function
        that returns the calls made so far, as gdbus prints them."""
        mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--session", "org.freedesktop.FileManager1",
                                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(mock)
        gdbus = ["gdbus", "call", "--session", "-d", "org.freedesktop.FileManager1", "-o",
                 "/org/freedesktop/FileManager1"]
        wait_for(lambda: subprocess.run(gdbus + ["-m", "org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass",
                                                 "", ""], env=self.env, capture_output=True).returncode == 0,
                 what="the mock file manager")
        return lambda: subprocess.run(gdbus + ["-m", "org.freedesktop.DBus.Mock.GetCalls"], env=self.env,
                                      capture_output=True, text=True).stdout

    def silent_file_manager(self):
        """A FileManager1 that never answers (silent_file_manager.py): answers a function that
        returns the lines it printed so far, one "asked <uri>" a call."""
        proc = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).resolve().parent / "silent_file_manager.py")],
                                env=self.env, stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        if proc.stdout.readline().strip() != "ready":
            raise AssertionError("the silent file manager did not start")
        lines = []

        def read():
            for line in proc.stdout:
                lines.append(line.strip())

        threading.Thread(target=read, daemon=True).start()
        return lambda: list(lines)

    def portal(self):
        """The file-chooser portal stand-in (portal_standin.py): answers its record and answer files."""
        record, answer = self.tmp / "portal.jsonl", self.tmp / "portal-answer.json"
        proc = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).resolve().parent / "portal_standin.py"),
                                 str(record), str(answer)], env=self.env, stdout=subprocess.PIPE)
        self.procs.append(proc)
        if proc.stdout.readline().strip() != b"ready":
            raise AssertionError("the portal stand-in did not start")
        return record, answer

    # ---- the program ----
    def start(self, *args, env=None, wait_ready=True, binary=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        with open(self.log, "ab") as log:
            proc = subprocess.Popen([binary or BIN, *args], env=run_env, stdout=log, stderr=log, start_new_session=True)
        self.procs.append(proc)
        if self.app is None:
            self.app = proc
        if wait_ready:
            wait_for(lambda: self.control() or proc.poll() is not None, what="control.json")
        return proc

    def log_text(self):
        """What the program wrote, started directly or by the driver."""
        out = ""
        for path in [self.log, self.tmp / "driver.log"]:
            try:
                out += path.read_text(errors="replace")
            except OSError:
                pass
        return out

    def drive(self, *args, env=None, binary=None, tour=False):
        """The program (or `binary`) started by WebKitWebDriver; answers the selenium driver. The
        first-run tour, which covers the window, is marked as seen unless `tour` asks for it."""
        from selenium.webdriver.webkitgtk.options import Options
        from selenium.webdriver.webkitgtk.webdriver import WebDriver

        run_env = dict(self.env)
        run_env.update(env or {})
        class Caps(Options):
            # Only what the driver matches against the program: no empty version or "ANY"
            # platform, which it cannot match.
            def to_capabilities(self):
                caps = super().to_capabilities()
                caps.pop("version", None)
                caps.pop("platform", None)
                caps.pop("browserName", None)
                return caps

        options = Caps()
        options.binary_location = binary or BIN
        # The driver compares the browser's name with the one the program reports.
        options.set_capability("browserName", "Klipso")
        # The program lets a driver in only when started for automation.
        options.add_argument("--automation")
        for arg in args:
            options.add_argument(arg)
        # The driver, and the program it starts, take this process's environment.
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(run_env)
        try:
            self.driver = WebDriver(executable_path=shutil.which("WebKitWebDriver", path=run_env["PATH"]) or
                                    "WebKitWebDriver", options=options, service_log_path=str(self.tmp / "driver.log"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(WAIT)
        def ready():
            return self.driver.execute_script("return !!window.klipsoShell && document.readyState === 'complete'")
        wait_for(ready, what="the page")
        if not tour:
            self.close_tour()
        wait_for(self.control, what="control.json")
        return self.driver

    def close_tour(self):
        """Marks the first-run tour as seen and closes it if it opened before, as Escape does (a
        reload would lose what the page heard at start)."""
        d = self.driver
        d.execute_script("localStorage.setItem('klipso3:onboarded', 'true')")
        # The tour opens with the boot answer, which also brings up the shell.
        try:
            wait_for(lambda: d.execute_script("return !!document.querySelector('.cp-window, .cp-offline')"),
                     timeout=15, what="the shell")
        except AssertionError:
            return
        d.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        tour = "document.querySelector('[data-overlay=onboarding]')"
        if d.execute_script(f"return !!{tour}"):
            d.execute_script("const dlg = document.querySelector('dialog.ui-dlg[open]');"
                             "dlg && dlg.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
            wait_for(lambda: not d.execute_script(f"return !!{tour}"), what="the tour closed")

    def invoke(self, cmd, args=None):
        """(ok, value or error text) of one command called from the page."""
        return self._ask("invoke", cmd, args)

    def op(self, name, args=None):
        """(ok, value or error text) of one shell operation asked by the page."""
        return self._ask("op", name, args)

    def _ask(self, method, name, args):
        got = self.driver.execute_async_script(
            "const [method, name, args, done] = arguments;"
            "window.klipsoShell[method](name, args).then((v) => done({ok: true, value: v === undefined ? null : v}),"
            " (e) => done({ok: false, error: String(e)}));", method, name, {} if args is None else args)
        return (True, got["value"]) if got["ok"] else (False, got["error"])

    def wm_state(self):
        """The main window's _NET_WM_STATE and WM_STATE as xprop prints them."""
        out = self.x("xwininfo", "-root", "-tree")
        for line in out.splitlines():
            if '"Klipso"' in line and "0x" in line:
                wid = line.split()[0]
                return self.x("xprop", "-id", wid, "_NET_WM_STATE", "WM_STATE")
        return ""

    def pid(self):
        info = wait_for(self.control, what="control.json")
        return info["pid"]

    def signal(self, pid, sig):
        """Sends the signal to a process of this session (the program, or one it started) named by
        a pid from its control file or /proc, which are no hold on the process: it goes through a
        pidfd, after a look at the process's environment, so that a pid whose process ended and
        was handed on never reaches another test's process. Whether it was delivered."""
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return False
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            if ("HOME=" + self.env["HOME"]).encode() not in environ:
                return False
            signal.pidfd_send_signal(fd, sig)
            return True
        except OSError:
            return False
        finally:
            os.close(fd)

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    proc.kill()  # a helper of the test's own, not leading a group
                proc.wait()
        if self.screen is not None:
            self.screen.close()
        for proc in [self.wm, self.dbus, self.xvfb]:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)
