"""The main window in the engine it runs in: events over a long session keep the web process's
memory bounded; a web process that dies leaves a window that loads its page again; toasts over a
modal dialog take the pointer; a dialog opened inside another closes only itself; the last
language asked for wins; and what the page sends that is no valid Unicode is mended or refused
in plain words."""
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import window_frame_test  # noqa: E402
from services_window_e2e_test import descendants  # noqa: E402
import window_queue_test  # noqa: E402
from harness import WAIT, crop, wait_for  # noqa: E402

MB = 1024 * 1024


def web_processes(pid):
    found = []
    for child in descendants(pid):
        try:
            if Path(f"/proc/{child}/comm").read_text().strip().startswith("WebKitWebProces"):
                found.append(child)
        except OSError:
            pass
    return found


def rss(pids):
    """Resident bytes of the processes together."""
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def post_sniffed(s, count, connections=8, batch=2):
    """`count` sniffed items through POST /v1/sniffed over kept-alive connections, `batch`
    requests written at once on each and answered in turn, all served by one thread that waits
    for whichever connection answers. Written and read as bytes on the sockets: http.client's own
    work per request, and a thread a connection fighting over the interpreter's lock, cost more
    CPU than the program's handling of them; and with a second request already waiting, the
    program's threads sleep and wake less often between requests."""
    info = wait_for(s.control, what="control.json")
    head = ("POST /v1/sniffed HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: " % (info["port"], info["token"])).encode()
    body = ('{"t":"video","m":"GET","host":"127.0.0.1","url":"http://127.0.0.1/v/%d.mp4",'
            '"page_url":"http://127.0.0.1/p/%d","page_title":"第 %d 段"}').encode()
    sent = 0

    def send(conn):
        """Writes the next batch; answers how many requests it holds (0 once all are sent)."""
        nonlocal sent
        last = min(sent + batch, count)
        texts = [body % (k, k, k) for k in range(sent, last)]
        conn.sendall(b"".join(b"%s%d\r\n\r\n%s" % (head, len(text), text) for text in texts))
        sent = last
        return len(texts)

    with selectors.DefaultSelector() as waiting:
        try:
            for _ in range(connections):
                if sent == count:
                    break
                conn = socket.create_connection(("127.0.0.1", info["port"]), timeout=WAIT)
                waiting.register(conn, selectors.EVENT_READ, [send(conn), b""])
            while waiting.get_map():
                ready = waiting.select(timeout=WAIT)
                if not ready:
                    raise AssertionError(f"posting failed: no answer in {WAIT} s")
                for key, _ in ready:
                    conn, state = key.fileobj, key.data
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise AssertionError("posting failed: the connection closed before an answer")
                    state[1] += chunk
                    while state[0]:
                        status, state[1] = answer(state[1])
                        if status is None:
                            break
                        if status >= 300:
                            raise AssertionError(f"posting failed: {status}")
                        state[0] -= 1
                    if state[0]:
                        continue
                    if sent < count:
                        state[0] = send(conn)
                    else:
                        waiting.unregister(conn)
                        conn.close()
        finally:
            for key in list(waiting.get_map().values()):
                key.fileobj.close()


def answer(pending):
    """(status, what follows it) of the HTTP answer at the start of `pending`; (None, pending)
    while it is not whole."""
    end = pending.find(b"\r\n\r\n")
    if end < 0:
        return None, pending
    lines = pending[:end].split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if len(pending) < end + 4 + length:
        return None, pending
    return int(lines[0].split()[1]), pending[end + 4 + length:]


class EventMemoryE2E(desktop_e2e_test.Case):
    EVENTS = int(os.environ.get("KLIPSO_TEST_EVENTS", "500000"))

    def test_half_a_million_events_keep_the_web_process_bounded(self):
        s = self.session()
        d = s.drive()
        app = s.pid()
        d.execute_script("window.__heard = 0; window.klipsoShell.listen('klipso://event', "
                         "(e) => { if (e.payload && e.payload.type === 'sniffed') window.__heard++; })")
        procs = wait_for(lambda: web_processes(app), what="the web process")
        # The start value: the page at rest after start-up, once its memory stops rising (a fixed
        # pause was not enough on a busy machine, where the page was still settling after it and
        # its settling counted as the run's rise).
        seen = [rss(procs)]

        def at_rest():
            time.sleep(1)
            seen.append(rss(procs))
            return len(seen) >= 4 and max(seen[-4:]) - min(seen[-4:]) < 2 * MB

        wait_for(at_rest, what="the page at rest")
        start = seen[-1]
        peak = [start]
        sending = threading.Event()
        sending.set()

        def sample():
            while sending.is_set():
                peak[0] = max(peak[0], rss(procs))
                time.sleep(0.2)

        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.monotonic()
        try:
            post_sniffed(s, self.EVENTS)
            # The page has heard what the core forwarded once its count stops moving.
            last = [-1]

            def settled():
                now = d.execute_script("return window.__heard")
                done = now == last[0]
                last[0] = now
                return done

            wait_for(settled, step=2, what="the page's last event")
        finally:
            sending.clear()
            sampler.join()
        heard = last[0]
        took = time.monotonic() - began
        # Then half a minute of rest; the engine gives memory back when its collector runs, so the
        # lowest figure of that half minute is where it settled.
        rest = peak[0]
        for _ in range(30):
            time.sleep(1)
            rest = min(rest, rss(procs))
        recorded = d.execute_script("return window.klipsoEvents.length")
        print(f"\nweb process: {start / MB:.0f} MB at start, {peak[0] / MB:.0f} MB at most during "
              f"{self.EVENTS} events ({heard} heard by the page in {took:.0f} s), {rest / MB:.0f} MB after idling; "
              f"the recorder holds {recorded}", file=sys.stderr)
        # The core's broadcast drops events for a receiver that falls behind; most still arrive.
        self.assertGreater(heard, self.EVENTS // 2)
        # A script per event kept about 1.7 KB of each for good (850 MB for this run), and a sidebar
        # redrawn at every frame about 115 MB. Now the run raises the web process by about 35 MB at
        # most on a quiet machine, and it comes back to within about 15 MB of its start. On a busy
        # one the page takes two or three times as long to hear the run, and what is on its way to
        # it then counts too: 51 to 55 MB were seen beside a whole suite or a cold build, so the bound
        # on the rise is 70 MB, which each of those faults still passes by far.
        self.assertLess(peak[0] - start, 70 * MB)
        self.assertLess(rest - start, 30 * MB)
        self.assertLessEqual(recorded, 6000)


def window_pixels(s):
    """The main window's pixels (RGB bytes) from a grab of the X server's screen."""
    x, y, w, h = window_frame_test.geometry(s)
    # Empty while the window does not fit the screen yet (it is made to fit after start), and
    # while the X server refuses a picture of the screen: it does, now and then, as the window's
    # view is put up again for the page's new process. The callers wait for a picture they know.
    try:
        grabbed = s.grab()
    except subprocess.CalledProcessError:
        return b""
    return crop(grabbed, x, y, w, h)


def differ(a, b):
    """The share of bytes that differ by more than a little between two equal-sized images."""
    if len(a) != len(b) or not a:
        return 1.0
    return sum(1 for p, q in zip(a[::7], b[::7]) if abs(p - q) > 24) / len(a[::7])


class WebProcessDeathE2E(desktop_e2e_test.Case):
    def test_a_killed_web_process_brings_the_page_back_with_its_route_and_jobs(self):
        # Started without a driver, which ends its session when the page's process dies; the
        # screen tells what the page shows. The first-run tour stands over the page.
        s = self.session()
        s.start()
        app = s.pid()
        last = [b""]

        def steady():
            now = window_pixels(s)
            same = differ(now, last[0]) == 0 and len(set(now[::97])) > 8
            last[0] = now
            return same

        wait_for(steady, step=1, what="the page at rest")
        downloads = last[0]
        # A job that fails at once stays in the list (the sidebar counts it); the page goes to
        # the library.
        s.api("POST", "/v1/jobs", {"url": "http://127.0.0.1:9/none.mp4"})
        s.api("POST", "/v1/focus", {"page": "library"})
        wait_for(lambda: steady() and differ(last[0], downloads) > 0.005, step=1, what="the library behind the tour")
        shown = last[0]
        window_frame_test.keep(s, "before-web-process-death.png")
        # Twice: the second death is as well taken as the first.
        for round in range(2):
            # The tour's next page, which only the page itself remembers: a reload shows its first.
            wid = window_frame_test.window_id(s)
            s.x("xdotool", "windowactivate", "--sync", wid)
            s.x("xdotool", "key", "Return")
            wait_for(lambda: steady() and differ(last[0], shown) > 0.005, step=0.5, what="the tour's next page")
            old = wait_for(lambda: web_processes(app), what="the web process")
            for pid in old:
                self.assertTrue(s.signal(pid, signal.SIGKILL), "the web process")
            killed = time.monotonic()
            wait_for(lambda: differ(window_pixels(s), shown) < 0.002, step=0.2, what="the page loaded again")
            took = time.monotonic() - killed
            print(f"\nthe page was back {took:.1f} s after its process was killed", file=sys.stderr)
            self.assertLess(took, 5, f"round {round}")
            self.assertTrue(set(web_processes(app)).isdisjoint(old))
        window_frame_test.keep(s, "after-web-process-death.png")
        self.assertEqual(s.log_text().count("窗口 main 的页面进程意外结束了"), 2)


class DialogLayersE2E(desktop_e2e_test.Case):
    server = window_queue_test.QueueE2E.server

    # The modals a toast can come over: how each is opened and what shows it is up.
    MODALS = [
        ("the settings overlay", "document.querySelector('.cp-side [aria-label=\"设置\"]').click()",
         "dialog[open]:modal #set-ai"),
        ("a confirm dialog",
         "localStorage.setItem('klipso3:agentTarget', JSON.stringify('cursor')); location.hash = '#/agent';"
         "const go = () => { const b = document.querySelector('[data-target=cursor] [data-act=write]');"
         " b ? b.click() : setTimeout(go, 100); }; go();",
         "dialog[open][role=alertdialog]:modal .cp-agent-plan"),
    ]

    def shared(self):
        """The session of the toast and list cases (`shared_page`) and its loopback server's port;
        the tour's case starts the program with the tour and keeps a session of its own."""
        s = self.shared_page()
        if not hasattr(s, "port"):
            s.port = self.server(s, for_session=True)
        return s, s.port

    def test_a_toast_over_a_modal_pauses_under_the_pointer_and_takes_a_real_click(self):
        s, port = self.shared()
        for k, (name, open_it, shown) in enumerate(self.MODALS):
            with self.subTest(name):
                if k:
                    self.leave_page(s)  # the first modal's job and toast gone, the page afresh
                d = s.driver
                ox, oy = window_frame_test.page_origin(s, d)
                d.execute_script(open_it)
                wait_for(lambda: d.execute_script(f"return !!document.querySelector('{shown}')"), what=name)
                ok, job = s.invoke("add_job", {"req": {"url": f"http://127.0.0.1:{port}/clip.mp4", "origin": "ui"}})
                self.assertTrue(ok, job)
                action = ("[...document.querySelectorAll('[data-sonner-toast] button')]"
                          ".find((b) => b.textContent === '查看')")
                wait_for(lambda: d.execute_script(f"const b = {action}; return !!b && "
                                                  "b.closest('[data-sonner-toast]').getAttribute('data-mounted') === 'true'"),
                         what="the finished toast")
                d.execute_async_script("const done = arguments[0]; setTimeout(done, 500);")  # the entry's motion
                box = d.execute_script(f"const r = {action}.getBoundingClientRect(); return [r.left + r.width / 2, "
                                       "r.top + r.height / 2]")
                spot = (ox + round(box[0]), oy + round(box[1]))
                s.x("xdotool", "mousemove", str(spot[0]), str(spot[1]))
                # Under the pointer the toasts spread out and their time stands still: well past its
                # own four seconds, the toast is still there.
                wait_for(lambda: d.execute_script(f"return {action}.closest('[data-sonner-toast]')"
                                                  ".getAttribute('data-expanded') === 'true'"), what="the hovered toast")
                d.execute_async_script("const done = arguments[0]; setTimeout(done, 6000);")
                self.assertTrue(d.execute_script(f"return !!{action}"))
                window_frame_test.keep(s, f"toast-over-{'settings' if 'settings' in name else 'confirm'}.png")
                s.x("xdotool", "click", "1")
                wait_for(lambda: d.execute_script("return location.hash").startswith("#/library"),
                         what="the library item")

    def test_escape_in_a_list_inside_the_presets_editor_closes_the_list_alone(self):
        s, _ = self.shared()
        d = s.driver
        ox, oy = window_frame_test.page_origin(s, d)
        d.execute_script("location.hash = '#/agent'")
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-act=new-preset]')"), what="the presets")
        d.execute_script("document.querySelector('[data-act=new-preset]').click()")
        editor = "return !!document.querySelector('dialog[open]:modal .cp-editor-steps')"
        wait_for(lambda: d.execute_script(editor), what="the presets editor")
        if not d.execute_script("return !!document.querySelector('dialog[open] .cp-editor-step')"):
            d.execute_script("document.querySelector('dialog[open] [data-act=add-step]').click()")
        trigger = "document.querySelector('dialog[open] .cp-editor-step [role=combobox]')"
        wait_for(lambda: d.execute_script(f"return !!{trigger}"), what="a step's list")
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 400);")  # the dialog's entry
        box = d.execute_script(f"const r = {trigger}.getBoundingClientRect(); return [r.left + r.width / 2, "
                               "r.top + r.height / 2]")
        wid = window_frame_test.window_id(s)
        s.x("xdotool", "windowactivate", "--sync", wid)
        s.x("xdotool", "mousemove", str(ox + round(box[0])), str(oy + round(box[1])), "click", "1")
        opened = "return !!document.querySelector('dialog[open] .ui-sel[data-open] [role=listbox]')"
        wait_for(lambda: d.execute_script(opened), what="the open list")
        # The engine's own Escape closes the top modal dialog unless the list keeps the key.
        s.x("xdotool", "key", "Escape")
        wait_for(lambda: not d.execute_script(opened), what="the list closed")
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 500);")
        self.assertTrue(d.execute_script(editor))
        self.assertTrue(d.execute_script(f"return document.activeElement === {trigger}"))
        s.x("xdotool", "key", "Escape")
        wait_for(lambda: not d.execute_script(editor), what="the editor closed")

    def goto_last_tour_page(self, d):
        tour = "document.querySelector('dialog[open].cp-tour')"
        wait_for(lambda: d.execute_script(f"return !!{tour}"), what="the tour")
        for _ in range(3):
            d.execute_script("document.querySelector('.cp-tour-next').click()")
        wait_for(lambda: d.execute_script("return document.querySelector('.cp-tour-frame').dataset.page") == "agent",
                 what="the tour's last page")

    def onboarded(self, d):
        return d.execute_script("return localStorage.getItem('klipso3:onboarded')")

    def test_the_tours_confirm_closes_only_itself(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        s = self.session()
        d = s.drive(tour=True)
        self.goto_last_tour_page(d)
        tour_open = "return !!document.querySelector('dialog[open].cp-tour')"
        confirm = "dialog[open][role=alertdialog]"

        def connect():
            d.find_element(By.XPATH, "//dialog[@open]//button[normalize-space()='连接']").click()
            wait_for(lambda: d.execute_script(f"return !!document.querySelector('{confirm}')"), what="the confirm")

        # Escape in the confirm, then its cancel button: each closes the confirm alone.
        connect()
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(lambda: not d.execute_script(f"return !!document.querySelector('{confirm}')"), what="the confirm gone")
        self.assertTrue(d.execute_script(tour_open))
        connect()
        d.find_element(By.CSS_SELECTOR, f"{confirm} [data-act=cancel]").click()
        wait_for(lambda: not d.execute_script(f"return !!document.querySelector('{confirm}')"), what="the confirm gone")
        self.assertTrue(d.execute_script(tour_open))
        # Writing: the tour stays on its last page and says so.
        connect()
        d.find_element(By.CSS_SELECTOR, f"{confirm} [data-act=confirm]").click()
        wait_for(lambda: "已经写好了" in d.execute_script("return document.querySelector('.cp-tour').innerText"),
                 what="the written line")
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 500);")  # the confirm's exit
        self.assertTrue(d.execute_script(tour_open))
        self.assertEqual(d.execute_script("return document.querySelector('.cp-tour-frame').dataset.page"), "agent")
        self.assertNotEqual(self.onboarded(d), "true")
        # The tour's own Escape ends it.
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(lambda: not d.execute_script(tour_open), what="the tour closed")
        self.assertEqual(self.onboarded(d), "true")



class PageTextE2E(desktop_e2e_test.Case):
    def test_the_language_asked_for_last_wins_over_slower_tables(self):
        s = self.session()
        d = s.drive(env={"KLIPSO_LANG": "en"})
        ok, _ = s.invoke("set_settings", {"patch": {"language": "en"}})
        self.assertTrue(ok)
        wait_for(lambda: d.execute_script("return document.documentElement.lang") == "en", what="English")
        # Japanese, then English again at once: the Japanese tables arrive after the second choice.
        d.execute_async_script(
            "const done = arguments[0]; const set = (language) => window.klipsoShell.invoke('set_settings',"
            " {patch: {language}});"
            "Promise.all([set('ja'), set('en')]).then(() => setTimeout(done, 3000), done);")
        self.assertEqual(s.invoke("boot")[1]["settings"]["language"], "en")
        self.assertEqual(d.execute_script("return document.documentElement.lang"), "en")
        self.assertIn("Downloads", d.execute_script("return document.querySelector('.cp-side').innerText"))

    def test_a_cut_report_reaches_the_log_and_a_lone_surrogate_is_refused_in_plain_words(self):
        s = self.session()
        d = s.drive()
        # A report whose cut at 2,000 units would fall inside a surrogate pair.
        d.execute_script("window.dispatchEvent(new ErrorEvent('error', {message: 'x'.repeat(1999) + '\\u{1F600}'}))")
        wait_for(lambda: "x" * 1999 in s.log_text(), what="the report in the log")
        self.assertNotIn("界面调用读不了", s.log_text())
        got = d.execute_async_script(
            "const done = arguments[0]; window.klipsoShell.invoke('js_log', {level: 'info', msg: 'a\\ud800b'})"
            ".then(() => done('answered'), (e) => done(String(e)));")
        self.assertEqual(got, "这次调用的内容读不懂，没有执行")
        self.assertIn("界面调用读不了", s.log_text())


class RealDragE2E(desktop_e2e_test.Case):
    """Drags from another program: a GTK window of the test's own, its button pulled by xdotool."""

    def hold_over_window(self, s, uris):
        """Starts dragging `uris` from the source window and holds them over the main window."""
        src = subprocess.Popen([sys.executable, str(Path(__file__).resolve().parent / "drag_source.py"), *uris],
                               env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        s.procs.append(src)
        self.assertEqual(src.stdout.readline().strip(), b"ready")
        wid = wait_for(lambda: s.x("xdotool", "search", "--name", "^drag source$").split(), what="the source")[0]
        s.x("xdotool", "windowmove", "--sync", wid, "0", "0")
        s.x("xdotool", "windowraise", wid)
        info = s.x("xwininfo", "-id", wid)
        got = {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in info.splitlines())}
        start = (int(got["Absolute upper-left X"]) + int(got["Width"]) // 2,
                 int(got["Absolute upper-left Y"]) + int(got["Height"]) // 2)
        x, y, w, h = window_frame_test.geometry(s)
        end = (x + w * 2 // 3, y + h // 2)
        s.x("xdotool", "mousemove", str(start[0]), str(start[1]))
        s.x("xdotool", "mousedown", "1")
        # Moved in steps, as a hand does: GTK starts the drag past its threshold, and the window
        # under the pointer hears each motion.
        for k in range(1, 13):
            s.x("xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * k // 12),
                str(start[1] + (end[1] - start[1]) * k // 12))
            time.sleep(0.15)
        return src

    def overlay(self, d):
        return d.execute_script("const c = document.querySelector('.cp-drop-card'); return c && c.innerText")

    def test_a_file_and_a_link_show_what_letting_go_will_do_before_the_release(self):
        s = self.session()
        d = s.drive()
        clip = s.tmp / "dragged.mp4"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1",
                        "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=WAIT)
        src = self.hold_over_window(s, [clip.as_uri()])
        text = wait_for(lambda: self.overlay(d), what="the overlay during the drag")
        self.assertIn("松手放进素材库", text)
        window_frame_test.keep(s, "drag-file-over-window.png")
        s.x("xdotool", "mouseup", "1")
        wait_for(lambda: s.invoke("library_count")[1] == 1, what="the dropped file in the library")
        wait_for(lambda: not self.overlay(d), what="the overlay gone")
        src.kill()
        src.wait()

        link = "http://127.0.0.1:9/dragged/clip.mp4"
        self.hold_over_window(s, [link])
        text = wait_for(lambda: self.overlay(d), what="the overlay during the drag")
        self.assertIn("松手开始下载", text)
        self.assertIn("127.0.0.1", text)
        # What the drag carries is what drag_link answers while it goes on, not the earlier drop.
        self.assertEqual(s.invoke("drag_link"), (True, link))
        s.x("xdotool", "mouseup", "1")
        wait_for(lambda: [j["url"] for j in s.invoke("boot")[1]["jobs"]] == [link], what="the dropped link's job")

if __name__ == "__main__":
    unittest.main()
