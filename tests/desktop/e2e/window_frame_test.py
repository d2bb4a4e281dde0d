"""The main window's frame and top layer in the real program: GTK draws the frame around the page
with no title bar of the system's (the page's bar stands for it), and the toast layer stays above
a modal dialog that opens under a toast."""
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
from harness import crop, wait_for  # noqa: E402

SHOTS = os.environ.get("KLIPSO_UI_SHOTS")


def geometry(s):
    """(x, y, width, height) of the main window on the screen."""
    info = wait_for(s.window, what="the window")
    got = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        got[key] = value.strip()
    return (int(got["Absolute upper-left X"]), int(got["Absolute upper-left Y"]), int(got["Width"]),
            int(got["Height"]))


def window_id(s):
    return wait_for(s.window, what="the window").split("Window id:")[1].split()[0]


def page_origin(s, d):
    """Where the page's (0, 0) is on the screen, found by moving the pointer over the page."""
    x, y, w, h = geometry(s)
    d.execute_script("window.__at = null; addEventListener('mousemove', (e) => window.__at = [e.clientX, e.clientY])")
    to = (x + w // 3, y + h // 3)
    s.x("xdotool", "mousemove", str(to[0]), str(to[1]))
    at = wait_for(lambda: d.execute_script("return window.__at"), what="the pointer on the page")
    return to[0] - at[0], to[1] - at[1]


def pixels(s, points):
    """The colours at screen points, from a grab of the X server's screen."""
    shot = s.grab()
    return [list(crop(shot, x, y, 1, 1)) for x, y in points]


def keep(s, name):
    if SHOTS:
        s.screenshot(Path(SHOTS) / name)


class WindowFrameE2E(desktop_e2e_test.Case):
    def test_gtk_draws_the_frame_and_the_page_the_bar(self):
        s = self.session()
        d = s.drive()
        wid = window_id(s)
        # The window manager is asked for no decorations and draws none: no title bar of its own.
        hints = s.x("xprop", "-id", wid, "_MOTIF_WM_HINTS").split("=")[1].split(",")
        self.assertTrue(int(hints[0], 16) & 2, hints)
        self.assertEqual(int(hints[2], 16), 0, hints)
        extents = s.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS").split("=")[1]
        self.assertEqual([int(v) for v in extents.split(",")], [0, 0, 0, 0])
        # The page fills the window up to the same thin edge all round: no bar above it.
        x, y, w, h = geometry(s)
        inner = d.execute_script("return [innerWidth, innerHeight]")
        ox, oy = page_origin(s, d)
        left, top = ox - x, oy - y
        self.assertEqual((left, top), (w - inner[0] - left, h - inner[1] - top))
        self.assertLessEqual(top, 16)
        # The page's own bar and buttons stand in the top strip.
        self.assertTrue(d.execute_script("return !!document.querySelector('.cp-wc button')"))
        keep(s, "window-frame.png")
        # The edge resizes the window: pressed on the right edge and pulled outwards, it widens.
        # The steps wait for the window manager, which takes over the pointer after the press.
        self.assertGreater(left, 0)
        edge = (x + w - 1 - left // 2, y + h // 2)
        for step in [["mousemove", edge[0], edge[1]], ["mousedown", 1], ["mousemove", edge[0] + 30, edge[1]],
                     ["mousemove", edge[0] + 60, edge[1]], ["mouseup", 1]]:
            s.x("xdotool", *map(str, step))
            time.sleep(0.5)
        wait_for(lambda: s.size()[0] > w - 2 * left + 20, what="the widened window")


class ToastTopE2E(desktop_e2e_test.Case):
    def test_a_modal_opened_under_a_toast_leaves_it_on_top(self):
        s = self.session()
        d = s.drive()
        self.assertEqual(d.execute_script("return typeof HTMLElement.prototype.showPopover"), "function")
        ox, oy = page_origin(s, d)
        # A toast: the downloads page asked to paste a clipboard that holds no link.
        self.assertEqual(s.invoke("copy_text", {"text": "没有链接的一段字"}), (True, None))
        d.execute_script("location.hash = '#/downloads?paste=1'")
        toast = "document.querySelector('[data-sonner-toast]')"
        wait_for(lambda: d.execute_script(f"return {toast}?.getAttribute('data-mounted') === 'true'"), what="the toast")
        # Held as while the user presses on it, so that its time does not run out under a slow run.
        d.execute_script("document.querySelector('[data-sonner-toaster]')"
                         ".dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}))")
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 600);")  # the entry's motion
        box = d.execute_script(f"const r = {toast}.getBoundingClientRect();"
                               "return [r.left + 6, r.top + r.height / 2, r.top]")
        spot = (ox + round(box[0]), oy + round(box[1]))
        page = (ox + 40, oy + round(box[2]) - 40)
        before = pixels(s, [spot, page])
        # A modal dialog opens under it: the settings overlay, from the sidebar's button.
        d.execute_script("document.querySelector('.cp-side [aria-label=\"设置\"]').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('dialog[open]:modal')"), what="the dialog")
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 600);")  # the backdrop's fade
        self.assertTrue(d.execute_script(f"return {toast}.isConnected && "
                                         "document.querySelector('.cp-toast-layer').matches(':popover-open')"))
        after = pixels(s, [spot, page])
        keep(s, "toast-over-modal.png")
        # The backdrop darkens the page, not the toast.
        self.assertLess(sum(after[1]), sum(before[1]) - 60, (before, after))
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(after[0], before[0])), (before, after))


if __name__ == "__main__":
    unittest.main()
