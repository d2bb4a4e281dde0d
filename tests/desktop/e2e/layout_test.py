"""Every page of the real program as a person sees it, in Simplified Chinese, English and German, with
the window at 1280×800 and at its 640×560 minimum: the layout rules of layout.py run over each
page and state, and each screenshot is saved under KLIPSO_UI_SHOTS (the build tree) for a person
to look at. One desktop session serves both sizes of a language; the German one ends with a look
at the library in French and Japanese."""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import layout  # noqa: E402
import window_queue_test  # noqa: E402
from harness import VP8, WAIT, wait_for  # noqa: E402

SHOTS = Path(os.environ.get("KLIPSO_UI_SHOTS") or tempfile.gettempdir()) / "layout"
SIZES = [(1280, 800), (640, 560)]
# The languages whose own texts are written with Chinese characters: a page in one of them is not
# looked through for the source's texts.
HAN_WRITTEN = {"zh-CN", "zh-TW", "ja"}

CLICK_TEXT = """
const [selector, text] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.innerText.trim() === text || e.getAttribute('aria-label') === text);
if (el) el.click();
return !!el;
"""


# How far the pick card's pill stands from the quality chosen, at most along any edge.
PILL = """
const seg = document.querySelector('.cp-card[data-view=pick] .ui-seg');
const on = seg.querySelector('[aria-checked=true]').getBoundingClientRect();
const pill = seg.querySelector('.ui-seg__pill').getBoundingClientRect();
return Math.max(...['left', 'top', 'width', 'height'].map((k) => Math.abs(on[k] - pill[k])));
"""


# The library's details panel: where it is scrolled to and whether its preview shows whole.
PANEL = """
const panel = document.querySelector('.lib-side, .lib-sheet'), preview = panel.querySelector('.lib-preview');
const p = panel.getBoundingClientRect(), r = preview.getBoundingClientRect();
return {top: Math.round(panel.scrollTop), whole: r.top >= p.top - 1 && r.bottom <= p.bottom + 1};
"""


# The open dialog's footer buttons: the colours the one that starts and the other are drawn in.
FOOTER = """
const out = {};
for (const b of document.querySelectorAll('dialog[open] .ui-dlg__foot button')) {
  const s = getComputedStyle(b);
  out[b.hasAttribute('data-go') ? 'go' : 'cancel'] = [s.backgroundColor, s.color];
}
return out;
"""
# The kit's secondary button on a light page.
SECONDARY = ["rgb(232, 232, 237)", "rgb(29, 29, 31)"]


# The call log's rows: how far each tool label stands from the summary after it.
CALLS = """
return [...document.querySelectorAll('.cp-call-head')].map((head) => {
  const range = (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect(); };
  const t = range(head.querySelector('.cp-call-title')), s = range(head.querySelector('.cp-call-sum'));
  const stacked = s.top >= t.bottom - 1;
  return {text: head.innerText.replace(/\\s+/g, ' ').slice(0, 60), gap: stacked ? 99 : s.left - t.right};
});
"""


# Each step of a preset card: whether its state mark draws something, when a done mark's
# drawing-in ends (ms), how far its number's middle stands from the mark's.
MARKS = """
const card = document.querySelectorAll('.cp-preset')[arguments[0]];
return [...card.querySelectorAll('.cp-preset-step')].map((li) => {
  const mark = li.querySelector('.cp-preset-mark');
  if (!mark) return {state: li.dataset.state, drawn: false, drawIn: 0, number: 0};
  const own = getComputedStyle(mark), after = getComputedStyle(mark, '::after');
  const drawn = (own.borderTopStyle !== 'none' && parseFloat(own.borderTopWidth) > 0) &&
    (after.content !== 'none' && (parseFloat(after.width) > 0 || after.content.length > 2));
  const ms = (s) => s.split(',').map((t) => parseFloat(t) * (t.trim().endsWith('ms') ? 1 : 1000));
  const ends = (s) => s.animationName === 'none' || s.animationIterationCount === 'infinite' ? 0 :
    Math.max(...ms(s.animationDuration).map((d, i) => d + (ms(s.animationDelay)[i] || 0)));
  // A done mark's drawing-in, as a step that has just become done plays it.
  const icon = li.querySelector('.cp-preset-icon'), had = icon.hasAttribute('data-drawn');
  if (li.dataset.state === 'done') icon.setAttribute('data-drawn', '');
  const drawIn = Math.max(ends(getComputedStyle(mark)), ends(getComputedStyle(mark, '::after')));
  if (!had) icon.removeAttribute('data-drawn');
  const at = icon.getBoundingClientRect(), num = li.querySelector('.cp-preset-num').getBoundingClientRect();
  return {state: li.dataset.state, drawn, drawIn, number: (num.top + num.height / 2) - (at.top + at.height / 2),
    pulse: after.animationIterationCount === 'infinite'};
});
"""


# How far the tour's scene runs past the part of its picture the dialog shows (0 when whole).
SCENE = """
const scene = document.querySelector('dialog[open] .cp-tour-scene');
if (!scene) return 0;
let top = -Infinity, bottom = Infinity;
for (let box = scene.parentElement; box; box = box.parentElement) {
  if (getComputedStyle(box).overflowY === 'visible') continue;
  const r = box.getBoundingClientRect();
  top = Math.max(top, r.top); bottom = Math.min(bottom, r.bottom);
}
const r = scene.getBoundingClientRect();
return Math.max(0, Math.round(Math.max(r.bottom - bottom, top - r.top)));
"""


# The tiles' meta lines that a part of is cut short in: their tooltips and their whole texts.
META_CUT = """
return [...document.querySelectorAll('.lib-tile .lib-meta')]
  .filter((m) => [...m.children].some((c) => c.scrollWidth > c.clientWidth + 1))
  .map((m) => [m.title, [...m.children].map((c) => c.textContent).join(' ')]);
"""


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True, timeout=WAIT)


class Pages(desktop_e2e_test.Case):
    LANG = "zh-CN"
    # Languages the session turns to at its end, for a look at the library beside an item's details
    # at the first size: the narrowest tiles (a long date line) and the whole sidebar (its links
    # beside the getting-started list), where texts of other lengths met otherwise.
    ALSO = ()
    server = window_queue_test.QueueE2E.server

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def until(self, script, what, *args, timeout=WAIT):
        return wait_for(lambda: self.js("return " + script, *args), what=what, timeout=timeout)

    def click(self, selector, text=None):
        if text is None:
            wait_for(lambda: self.js("const e = document.querySelector(arguments[0]); e && e.click(); return !!e",
                                     selector), what=selector)
        else:
            wait_for(lambda: self.js(CLICK_TEXT, selector, text), what=f"{selector} {text}")

    def escape(self):
        self.js("const t = document.activeElement || document.body;"
                "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")

    def look(self, state):
        """Runs the rules over the page as it is and keeps its picture."""
        w, h = self.size
        name = f"{self.lang}-{w}x{h}-{state}"
        layout.settle(self.d)
        self.s.screenshot(self.shots / f"{name}.png")
        found = layout.check(self.d) + layout.stale(self.s, self.d)
        if self.lang not in HAN_WRITTEN:
            found += layout.untranslated(self.d)
        for failure in found:
            self.failures.append(f"{w}×{h} {state}: {failure}")

    def resize(self, w, h):
        self.size = (w, h)
        wid = wait_for(lambda: self.s.x("xdotool", "search", "--name", "^Klipso$").split(), what="the window")[0]
        self.s.x("xdotool", "windowsize", "--sync", wid, str(w), str(h))
        self.s.x("xdotool", "windowmove", "--sync", wid, "0", "0")
        wait_for(lambda: abs(self.js("return window.innerWidth") - w) < 40 and
                 abs(self.js("return window.innerHeight") - h) < 60, what=f"the window at {w}×{h}")

    # ---- what the pages show ----
    def make_data(self, port):
        s, root = self.s, self.s.tmp / "www"
        # An HLS master of five variants, as a site offers them: the pick view's longest row.
        heights = [720, 480, 360, 240, 144]
        for v in range(len(heights)):
            (root / f"v{v}").mkdir()
        split = "".join(f"[s{v}]" for v in range(len(heights)))
        scales = ";".join(f"[s{v}]scale=-2:{h}[o{v}]" for v, h in enumerate(heights))
        maps = [a for v in range(len(heights)) for a in ("-map", f"[o{v}]", f"-b:v:{v}", f"{100 + 50 * v}k")]
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t", "1",
               "-filter_complex", f"[0:v]split={len(heights)}{split};{scales}", *maps, "-c:v", "libx264",
               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "hls", "-hls_time", "1",
               "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8",
               "-var_stream_map", " ".join(f"v:{v}" for v in range(len(heights))),
               "-hls_segment_filename", str(root / "v%v" / "seg%d.ts"), str(root / "v%v" / "index.m3u8"))
        video, audio = s.tmp / "Harbour at dawn.webm", s.tmp / "Chime.mp3"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-f", "lavfi", "-i", "sine=f=440:d=4",
               *VP8, "-b:v", "300k", "-c:a", "libvorbis", "-shortest", str(video))
        ffmpeg("-f", "lavfi", "-i", "sine=f=330:d=3", "-c:a", "libmp3lame", str(audio))
        ok, got = s.invoke("library_import", {"paths": [str(video), str(audio)]})
        self.assertTrue(ok, got)
        # Two assistant calls for the call log, one ended well and one failed.
        now = "CAST(strftime('%s', 'now') AS INTEGER) * 1000"
        subprocess.run(["sqlite3", str(s.data / "library.sqlite"),
                        "INSERT INTO agent_calls (at, client, tool, args, status, result, ms) VALUES "
                        f"({now}, 'claude-ai', 'download', '{{\"url\": \"https://example.com/v/1\"}}', 'ok', '{{}}', 1200),"
                        f"({now}, 'cursor', 'download', '{{\"url\": \"ftp://x\"}}', 'err', "
                        "'{\"error\": \"BAD_URL\"}', 40)"], check=True, timeout=WAIT)
        # The page has them from the boot answer.
        self.d.refresh()
        self.until("!!document.querySelector('.cp-window')", "the shell again")
        ok, _ = s.invoke("set_settings", {"patch": {"pickSeconds": 600}})
        self.assertTrue(ok)
        for url in [f"http://127.0.0.1:{port}/clip.mp4", f"http://127.0.0.1:{port}/status/404/gone.mp4"]:
            ok, got = s.invoke("add_job", {"req": {"url": url, "origin": "ui"}})
            self.assertTrue(ok, got)
        wait_for(lambda: sorted(j["state"] for j in s.invoke("boot")[1]["jobs"]) == ["done", "failed"],
                 what="the finished and the failed job")
        ok, got = s.invoke("add_job", {"req": {"url": f"http://127.0.0.1:{port}/master.m3u8", "origin": "ui"}})
        self.assertTrue(ok, got)
        wait_for(lambda: any(j.get("phase") == "pick" for j in s.invoke("boot")[1]["jobs"]), what="the quality pick")
        # The tiles' dates read "today 08:58" whenever the suite runs, in the order they came: a time
        # of wide digits, so that whether a date line fits its tile does not hang on the clock (a "1"
        # is narrow).
        subprocess.run(["sqlite3", str(s.data / "library.sqlite"),
                        "UPDATE assets SET created_at = CAST(strftime('%s', 'now', 'localtime', 'start of day', "
                        "'+8 hours', '+58 minutes', 'utc') AS INTEGER) * 1000 + created_at - "
                        "(SELECT MIN(created_at) FROM assets)"], check=True, timeout=WAIT)

    def downloads(self):
        self.js("location.hash = '#/downloads'")
        self.until("!!document.querySelector('.cp-card[data-view=pick] [role=radio]')", "the pick view")
        self.look("downloads-list")
        # The last quality chosen, then the pick card beside its details, which take the list's
        # room: the options go on to a second line, and the pill goes along with the chosen one.
        self.click(".cp-card[data-view=pick] [role=radio]:last-child")
        self.until("document.querySelector('.cp-card[data-view=pick] [role=radio]:last-child')"
                   ".getAttribute('aria-checked') === 'true'", "the last quality chosen")
        self.click(".cp-card[data-view=pick]")
        self.until("!!document.querySelector('.cp-details')", "the pick card's details")
        self.look("downloads-pick-details")
        off = self.js(PILL)
        if self.size == SIZES[0]:
            # A narrower window moves the options between lines without the card drawing anew.
            w, h = self.size
            self.resize(w - 120, h)
            layout.settle(self.d)
            off = max(off, self.js(PILL))
            self.resize(w, h)
        if off > 1:
            self.failures.append(f"{self.size} downloads-pick-details: the pill stands {off:.0f}px off the chosen quality")
        self.js("location.hash = '#/downloads?tab=done'")
        self.click(".cp-card[data-view=done]")
        self.until("!!document.querySelector('.cp-details')", "the details")
        self.look("downloads-done")
        # The source link starts where the title starts.
        apart = self.js("const r = document.createRange(); r.selectNodeContents(document.querySelector('.cp-details-src'));"
                        "return r.getBoundingClientRect().left - "
                        "document.querySelector('.cp-details-title').getBoundingClientRect().left")
        if abs(apart) > 1:
            self.failures.append(f"{self.size} downloads-done: the source link starts {apart:.0f}px off its title")
        self.js("location.hash = '#/downloads?tab=fail'")
        self.until("!!document.querySelector('.cp-card[data-view=fail] .cp-note')", "the failed card")
        self.click(".cp-card[data-view=fail]")
        self.look("downloads-failed")
        # The failed job names the folder its file would have gone to.
        movies = self.s.invoke("agent_info")[1]["dirs"]["movies"]
        if movies not in self.js("return document.querySelector('.cp-details').innerText"):
            self.failures.append(f"{self.size} downloads-failed: the details do not name the folder {movies}")
        self.js("location.hash = '#/downloads'")

    def library(self):
        self.js("location.hash = '#/library'")
        self.until("document.querySelectorAll('.lib-tile').length >= 3", "the tiles")
        self.look("library-grid")
        # Each selection opens its details at the top, the whole preview in view.
        for i in range(3):
            self.js("document.querySelectorAll('.lib-tile')[arguments[0]].click()", i)
            self.until("document.querySelector('.lib-det')?.dataset.item === "
                       "document.querySelectorAll('.lib-tile')[arguments[0]].dataset.id", "the item's details", i)
            layout.settle(self.d)
            got = self.js(PANEL)
            if got["top"] != 0 or not got["whole"]:
                self.failures.append(f"{self.size} library-details: item {i + 1}'s details open at {got['top']}px, "
                                     f"preview {'whole' if got['whole'] else 'cut'}")
        self.until("!!document.querySelector('[data-sec=tools] .ui-seg')", "the item's tools")
        self.look("library-details")
        for tool in ["convert", "subtitle", "trim"]:
            self.click(f"[data-sec=tools] .ui-seg [data-value={tool}]")
            self.look(f"library-{tool}")
        # The join dialog over every item picked (two videos and a sound): its "取消" is drawn as the
        # kit's secondary button, apart from the primary one that starts.
        self.js("document.querySelectorAll('.lib-tile .lib-pick').forEach((p) => p.click())")
        self.until("document.querySelector('[data-join]')?.disabled === false", "the join button")
        self.click("[data-join]")
        self.until("!!document.querySelector('dialog[open] .lib-join')", "the join dialog")
        self.look("library-join")
        got = self.js(FOOTER)
        cancel = got.get("cancel")
        if cancel != SECONDARY or got.get("go") == cancel:
            self.failures.append(f"{self.size} library-join: the footer's buttons are drawn {got}, "
                                 f"\"取消\" wants the secondary {SECONDARY}")
        self.escape()
        self.until("!document.querySelector('dialog[open]')", "the join dialog closed")
        self.click(".lib-round[aria-pressed=true]")
        self.until("!document.querySelector('.lib-tile[data-picked]')", "the picks let go")

    def agent(self):
        self.js("location.hash = '#/agent'")
        self.until("!!document.querySelector('[data-page=agent]')", "the assistant page")
        self.look("agent")
        # Each call's tool and summary read as two texts: stacked, or apart on one line.
        self.until("document.querySelectorAll('.cp-call').length === 2", "the call log")
        for row in self.js(CALLS):
            if row["gap"] < 4:
                self.failures.append(f"{self.size} agent: call row \"{row['text']}\" runs its tool into its summary")
        self.js("document.querySelector('[data-section=presets]').scrollIntoView()")
        self.look("agent-presets")
        self.click("[data-act=new-preset]")
        self.until("!!document.querySelector('dialog[open]')", "the preset editor")
        self.look("agent-preset-editor")
        self.escape()
        self.until("!document.querySelector('dialog[open]')", "the editor closed")

    def trial(self):
        """The last preset (download, trim, mute, convert) run on the first file offered: each step's
        mark is drawn, the tick's drawing-in ends by 600 ms, the numbers stand on their steps."""
        card = "document.querySelectorAll('.cp-preset')[2]"
        self.js(f"{card}.scrollIntoView({{block: 'center'}}); {card}.querySelector('[data-act=trial]').click()")
        self.until("document.querySelector('dialog[open] [data-act=start-trial]')?.disabled === false", "the trial dialog")
        self.click("dialog[open] [data-act=start-trial]")
        # While a step runs its mark pulses: a dot in a ring, animated without end. Read in the same
        # look as the step's state: on a loaded machine the step may be done by a second look.
        pulsing = set()
        def ended():
            for step in self.js(MARKS, 2):
                if step["state"] == "now":
                    pulsing.add(step.get("pulse", False))
            return self.js(f"return !!{card}.querySelector('[data-trial=ok], [data-trial=err]')")
        wait_for(ended, timeout=WAIT * 2, step=0.05, what="the trial's end")
        if False in pulsing:
            self.failures.append(f"{self.size} agent-trial: a running step's mark does not pulse")
        self.look("agent-trial")
        for step in self.js(MARKS, 2):
            bad_draw = step["state"] == "done" and not 0 < step["drawIn"] <= 600
            if not step["drawn"] or bad_draw or abs(step["number"]) > 2:
                self.failures.append(f"{self.size} agent-trial: step {step}")

    def settings(self):
        self.click(".cp-side-foot .cp-icon-btn[aria-label]")
        self.until("!!document.querySelector('.cp-settings .cp-set section')", "the settings")
        for i, sec in enumerate(self.js("return [...document.querySelectorAll('.cp-set > section')].map((s) => s.id)")):
            self.js("document.getElementById(arguments[0]).scrollIntoView({block: 'start'})", sec)
            self.look(f"settings-{i:02d}-{sec}")

    def tour(self):
        self.js("document.getElementById('set-help').scrollIntoView()")
        self.click("#set-help button")
        self.until("!!document.querySelector('[data-overlay=onboarding] dialog[open]')", "the tour")
        for page in range(1, 5):
            self.look(f"tour-{page}")
            # The picture's scene is drawn for the eye only (hidden from the rules above): it
            # stands whole in the part of the picture the dialog shows.
            cut = self.js(SCENE)
            if cut:
                self.failures.append(f"{self.size} tour-{page}: the picture's scene runs {cut}px past what the dialog shows")
            if page < 4:
                self.click("dialog[open] .cp-tour-next")
        self.escape()

    def sign_in(self, port):
        """The sign-in window over a loopback page: it fits the screen, frame and all, and its bar's
        page has the whole window below the frame, so that nothing of the window's own (a menu
        bar) pushes its footer under the site's view."""
        d, main = self.d, self.d.current_window_handle
        ok, got = self.s.invoke("login_open", {"url": f"http://127.0.0.1:{port}/html"})
        self.assertTrue(ok, got)
        wait_for(lambda: len(layout.windows(self.s)) == 2 and len(d.window_handles) == 2, what="the sign-in window")
        d.switch_to.window(next(h for h in d.window_handles if h != main))
        try:
            self.until("!!document.querySelector('.cp-loginfoot')", "the sign-in bar")
            layout.settle(d)
            log = self.s.tmp / "server.log"
            wait_for(lambda: log.exists() and "/html" in log.read_text(), what="the site's page")
            self.s.screenshot(self.shots / f"{self.LANG}-sign-in.png")
            screen = self.s.x("xdpyinfo").split("dimensions:")[1].split()[0].split("x")
            self.failures += [f"sign-in: {f}" for f in layout.window_fits(self.s, int(screen[0]), int(screen[1]))]
            self.failures += [f"sign-in: {f}" for f in layout.check(d)]
            title, _, _, _, _ = next(w for w in layout.windows(self.s) if w[0] != "Klipso")
            client = layout.client_height(self.s, title)
            inner = self.js("return window.innerHeight")
            if inner < client - 1:
                self.failures.append(f"sign-in: the bar's page is {client - inner}px shorter than its window's "
                                     f"{client}px: something else of the window stands over it")
        finally:
            d.switch_to.window(main)
        ok, got = self.s.invoke("login_cancel")
        self.assertTrue(ok, got)
        wait_for(lambda: len(layout.windows(self.s)) == 1, what="the sign-in window closed")

    def other_language(self, lang):
        ok, got = self.s.invoke("set_settings", {"patch": {"language": lang}})
        self.assertTrue(ok, got)
        self.until("document.documentElement.lang === arguments[0]", f"the page in {lang}", lang)
        self.lang = lang
        self.resize(*SIZES[0])
        self.js("location.hash = '#/library'")
        self.until("document.querySelectorAll('.lib-tile').length >= 3", "the tiles")
        self.js("document.querySelector('.lib-tile').click()")
        self.until("document.querySelector('.lib-det')?.dataset.item === document.querySelector('.lib-tile').dataset.id",
                   "the first item's details")
        self.look("library-details")
        # A meta line cut short holds the whole of it in its tooltip.
        for title, text in self.js(META_CUT):
            if title.replace(" ", "") != text.replace(" ", ""):
                self.failures.append(f"{lang} library-details: a cut meta line \"{text}\" has the tooltip \"{title}\"")

    def test_pages(self):
        self.lang = self.LANG
        self.s = s = self.session(env={"KLIPSO_LANG": self.LANG})
        self.shots = SHOTS
        self.shots.mkdir(parents=True, exist_ok=True)
        self.failures = []
        port = self.server(s)
        self.d = s.drive()
        self.make_data(port)
        self.sign_in(port)
        for w, h in SIZES:
            self.resize(w, h)
            self.downloads()
            self.library()
            self.js("location.hash = '#/subs'")
            self.look("subs")
            self.agent()
            if (w, h) == SIZES[0]:
                self.trial()
            self.js("location.hash = '#/extension'")
            self.look("extension")
            self.settings()
            self.tour()
        for lang in self.ALSO:
            self.other_language(lang)
        self.assertEqual(self.failures, [], "\n".join(self.failures))


class LayoutZhE2E(Pages):
    LANG = "zh-CN"


class LayoutEnE2E(Pages):
    LANG = "en"


class LayoutDeE2E(Pages):
    LANG = "de"
    ALSO = ("fr", "ja")


# Rows of five 100 px choices in a 250 px scroller, laid over the page: each with what it shows of
# its being cut, and the edges the unseen rule names for it.
ROWS = [
    ("bare", "", "", ["right"]),
    ("scrolled", "", "scrollLeft=120", ["left", "right"]),
    ("fits", "width:560px", "", []),
    ("bar", "", "", []),
    ("plain", "", "", []),
    ("mask", "-webkit-mask-image:linear-gradient(to right,#000 80%,transparent)", "", []),
    ("shade", "", "shade", []),
    ("arrow", "", "arrow", []),
    ("covered", "", "cover", []),
]

ROW = """
const [key, style, extra] = arguments;
let host = document.getElementById('fx-rows');
if (!host) {
  host = document.createElement('div');
  host.id = 'fx-rows';
  host.style.cssText = 'position:fixed;left:20px;top:60px;z-index:9999;background:#fff;padding:8px;display:grid;gap:10px';
  const css = document.createElement('style');
  css.textContent = '.fx-row{display:flex;overflow-x:auto;width:250px}.fx-row button{flex:none;width:100px;height:26px}' +
    '.fx-row:not(.fx-bar, .fx-plain){scrollbar-width:none}.fx-row:not(.fx-bar, .fx-plain)::-webkit-scrollbar{display:none}' +
    '.fx-bar::-webkit-scrollbar{height:8px}.fx-bar::-webkit-scrollbar-thumb{background:#999;border-radius:4px}';
  host.append(css);
  document.body.append(host);
}
const wrap = document.createElement('div');
wrap.style.cssText = 'position:relative;display:flex;align-items:center;gap:4px';
const row = document.createElement('div');
row.className = `fx-row fx-${key}`;
row.style.cssText += style;
for (let i = 1; i <= 5; i++) {
  const b = document.createElement('button');
  b.textContent = `${key} ${i}`;
  row.append(b);
}
wrap.append(row);
if (extra === 'shade' || extra === 'cover') {
  const over = document.createElement('div');
  over.style.cssText = 'position:absolute;top:0;left:190px;width:60px;height:100%;' +
    (extra === 'shade' ? 'pointer-events:none;background:linear-gradient(to right,transparent,#fff)' : 'background:#fff');
  wrap.append(over);
}
if (extra === 'arrow') {
  const next = document.createElement('button');
  next.textContent = '›';
  next.setAttribute('aria-label', 'more');
  wrap.append(next);
}
host.append(wrap);
if (extra.startsWith('scrollLeft=')) row.scrollLeft = Number(extra.split('=')[1]);
"""


class LayoutRulesE2E(desktop_e2e_test.Case):
    """The unseen rule in the real engine: a row of choices cut at an edge of its scroller fails
    it unless a scrollbar, a fade or an arrow shows that the row goes on there, or the edge is
    covered."""

    def test_rows_cut_without_a_sign(self):
        s = self.session()
        d = s.drive()
        for key, style, extra, _ in ROWS:
            d.execute_script(ROW, key, style, extra)
        layout.settle(d)
        SHOTS.mkdir(parents=True, exist_ok=True)
        s.screenshot(SHOTS / "rules-unseen.png")
        found = [f for f in layout.check(d) if f.startswith("unseen:") and ".fx-row" in f]
        for key, _, _, edges in ROWS:
            with self.subTest(row=key):
                got = sorted(f.split("past its ")[1].split()[0] for f in found if f".fx-{key} " in f)
                self.assertEqual(got, edges, "\n".join(found))
        # The failure names a choice past the edge, not only the row.
        self.assertTrue(any('past its right edge: div.fx-row > button "bare' in f for f in found), "\n".join(found))

    def test_a_control_drawn_unlike_its_repaint(self):
        s = self.session()
        d = s.drive()
        d.execute_script(STALE)
        layout.settle(d)
        found = layout.stale(s, d)
        self.assertTrue(any(f.startswith('stale: button.fx-stale "drawn anew"') for f in found), "\n".join(found))


# A still button whose label the second repaint of the page draws in another colour, as the page
# looks where the engine left a control half painted: the stale rule compares the screen before
# and after the rule's own (second) repaint.
STALE = """
const b = document.createElement('button');
b.className = 'fx-stale';
b.textContent = 'drawn anew';
b.style.cssText = 'position:fixed;left:300px;top:400px;z-index:9999;font-size:20px;padding:8px 16px;' +
  'background:#fff;color:#000;border:1px solid #000;transition:none;animation:none';
document.body.append(b);
let repaints = 0;
new MutationObserver(() => {
  if (document.documentElement.style.opacity && ++repaints === 2) b.style.color = '#f00';
}).observe(document.documentElement, {attributes: true, attributeFilter: ['style']});
"""


# The tour's picture in device pixels within the window, its scene and button hidden so that
# only the still is pictured.
ART = """
const art = document.querySelector('dialog[open] .cp-tour-art'), r = art.getBoundingClientRect();
for (const el of art.children) el.style.visibility = 'hidden';
const k = window.devicePixelRatio, inset = 12;
return [Math.ceil((r.left + inset) * k), Math.ceil((r.top + inset) * k), Math.floor((r.width - 2 * inset) * k),
        Math.floor((r.height - 2 * inset) * k)];
"""


def block_edges(path, x, y, w, h, size):
    """How much more the colour changes across the borders of a grid of size × size blocks than
    inside them, over the region (1 for a picture without blocks; far more for one blown up from
    a smaller copy or compressed into blocks), and the spread of its grey levels (a picture's
    gradient, not a plain backdrop)."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(path), "-vf", f"crop={w}:{h}:{x}:{y}",
                          "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    across = inside = 0
    n_across = n_inside = 0
    for row in range(h):
        line = raw[row * w:(row + 1) * w]
        for col in range(w - 1):
            step = abs(line[col + 1] - line[col])
            if col % size == size - 1:
                across += step
                n_across += 1
            else:
                inside += step
                n_inside += 1
    return (across / max(n_across, 1) + 0.05) / (inside / max(n_inside, 1) + 0.05), max(raw) - min(raw)


class TourScaleE2E(desktop_e2e_test.Case):
    """The tour's pictures at the screen's scale 1 and 2 are drawn at the device's own pixels: no
    picture shows blocks where a smaller copy was blown up or squeezed."""

    def test_stills_are_sharp(self):
        SHOTS.mkdir(parents=True, exist_ok=True)
        failures = []
        for scale, screen in [(1, "1280x800x24"), (2, "2560x1600x24")]:
            s = self.session(screen=screen, env={"GDK_SCALE": str(scale)})
            d = s.drive(tour=True)
            wait_for(lambda: d.execute_script("return !!document.querySelector('[data-overlay=onboarding] dialog[open]')"),
                     what="the tour")
            info = s.window()
            left = int(info.split("Absolute upper-left X:")[1].split()[0])
            top = int(info.split("Absolute upper-left Y:")[1].split()[0])
            for page in range(1, 5):
                layout.settle(d)
                x, y, w, h = d.execute_script(ART)
                path = SHOTS / f"tour-still-{scale}x-{page}.png"
                s.screenshot(path)
                for size in (2, 8):
                    edges, spread = block_edges(path, left + x, top + y, w, h, size)
                    if spread < 40:
                        failures.append(f"{scale}×: the picture of tour page {page} is not where the page puts it")
                    elif edges > 1.5:
                        failures.append(f"{scale}×: the picture of tour page {page} shows {size}px blocks ({edges:.2f})")
                if page < 4:
                    d.execute_script("document.querySelector('dialog[open] .cp-tour-next').click()")
            s.close()
        self.assertEqual(failures, [], "\n".join(failures))


del Pages

if __name__ == "__main__":
    unittest.main()
