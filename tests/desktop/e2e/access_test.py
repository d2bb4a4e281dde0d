"""Keyboard focus and the accessibility checker in the real program: on the five pages, the
settings overlay and each page of the first-run tour, axe-core finds nothing serious or critical,
and every control the Tab key reaches shows a ring at least 2 px wide with 3:1 contrast against
what lies around it."""
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e_test  # noqa: E402
import window_frame_test  # noqa: E402
import window_queue_test  # noqa: E402
from window_engine_test import post_sniffed  # noqa: E402
from harness import WAIT, wait_for  # noqa: E402

# The checker comes from the npm registry into the build tree, put there by the tests' set-up.
AXE = Path(os.environ.get("KLIPSO_AXE", ""))

# What the focused control shows: the first of the control, the box drawn beside a hidden input
# (switches, check boxes) and its nearest parents that draws a ring of its own (text fields draw
# it on their box), with the ring's colour and the colour it stands on.
RING = r"""
const rgba = (s) => { const m = s.match(/[\d.]+/g); return m ? m.map(Number).concat(m.length < 4 ? [1] : []) : [0, 0, 0, 0]; };
const over = (top, under) => { const a = top[3]; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat([1]); };
const ground = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let c = [255, 255, 255, 1];
  for (const l of layers.reverse()) c = over(l, c);
  return c;
};
const light = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
const contrast = (a, b) => { const [x, y] = [light(a), light(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const ringOf = (e) => {
  const cs = getComputedStyle(e);
  if (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2)
    return { color: rgba(cs.outlineColor), inside: parseFloat(cs.outlineOffset) < 0, width: parseFloat(cs.outlineWidth) };
  for (const part of cs.boxShadow === "none" ? [] : cs.boxShadow.split(/,(?![^(]*\))/)) {
    const color = part.match(/rgba?\([^)]*\)/);
    const sizes = part.replace(/rgba?\([^)]*\)/, "").match(/-?[\d.]+px/g) || [];
    if (color && sizes.length >= 4 && parseFloat(sizes[2]) === 0 && parseFloat(sizes[3]) >= 2 && rgba(color[0])[3] >= 1)
      return { color: rgba(color[0]), inside: /inset/.test(part), width: parseFloat(sizes[3]) };
  }
  return null;
};
const el = document.activeElement;
if (!el || el === document.body) return null;
const name = (el.getAttribute("aria-label") || el.innerText || el.className || el.tagName).trim().slice(0, 40);
const what = `${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]} "${name}"`;
const candidates = [el, el.nextElementSibling];
for (let e = el.parentElement, i = 0; e && i < 3; e = e.parentElement, i++) candidates.push(e);
for (const c of candidates) {
  if (!c) continue;
  const r = ringOf(c);
  if (!r) continue;
  const back = r.inside ? ground(c) : ground(c.parentElement || c);
  return { what, width: r.width, contrast: contrast(over(r.color, back), back) };
}
return { what, width: 0, contrast: 0 };
"""


@unittest.skipUnless(AXE.is_file(), "axe-core is not installed in the build tree (the tests' set-up installs it)")
class AccessE2E(desktop_e2e_test.Case):
    server = window_queue_test.QueueE2E.server

    def axe(self, d, where):
        # A toast fades in and out, and the checker would read its colours half-way: it waits until
        # they have gone (a few seconds each).
        wait_for(lambda: d.execute_script("return !document.querySelector('[data-sonner-toast]')"), what="no toast")
        if not d.execute_script("return !!window.axe"):
            d.execute_script(AXE.read_text())
        found = d.execute_async_script(
            "const done = arguments[0];"
            "axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations"
            ".filter((v) => v.impact === 'serious' || v.impact === 'critical')"
            ".map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`)),"
            " (e) => done([String(e)]));")
        self.assertEqual(found, [], where)

    def rings(self, d, where):
        """Tabs through the view's controls, each once, and checks the ring of each."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        seen, bad = set(), []
        for _ in range(80):
            ActionChains(d).send_keys(Keys.TAB).perform()
            got = d.execute_script(RING)
            if got is None:
                continue
            if got["what"] in seen:
                break
            seen.add(got["what"])
            if got["width"] < 2 or got["contrast"] < 3:
                bad.append(f"{got['what']}: {got['width']:.0f} px at {got['contrast']:.2f}:1")
        self.assertGreater(len(seen), 1, where)
        self.assertEqual(bad, [], where)

    def menu_ring(self, d, where):
        """Opens the view's first menu from the keyboard and checks the ring of its first item."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ActionChains(d).send_keys(Keys.TAB).perform()
        d.execute_script("document.querySelector('.cp-main [aria-haspopup=menu]').focus()")
        ActionChains(d).send_keys(Keys.ENTER).perform()
        wait_for(lambda: (d.execute_script("return document.activeElement.getAttribute('role')") or "").startswith("menuitem"),
                 what="the menu's first item")
        got = d.execute_script(RING)
        self.assertGreaterEqual(got["width"], 2, f"{where}: {got}")
        self.assertGreaterEqual(got["contrast"], 3, f"{where}: {got}")
        ActionChains(d).send_keys(Keys.ESCAPE).perform()

    def settle(self, d):
        """Waits out the entrances and fades, which the checker would read half-way."""
        d.execute_async_script("const done = arguments[0]; setTimeout(done, 300);")  # the ones about to start
        wait_for(lambda: d.execute_script(
            "return document.getAnimations().every((a) => a.playState !== 'running' ||"
            " a.effect.getComputedTiming().endTime === Infinity)"), what="the view at rest")

    def test_every_view_passes_the_checker_and_shows_the_keyboard_focus(self):
        s = self.session()
        port = self.server(s)
        d = s.drive(tour=True)
        tour = "return !!document.querySelector('dialog[open].cp-tour')"
        wait_for(lambda: d.execute_script(tour), what="the tour")
        for page in range(4):
            self.settle(d)
            where = f"tour page {page + 1}"
            self.axe(d, where)
            self.rings(d, where)
            if page < 3:
                d.execute_script("document.querySelector('.cp-tour-next').click()")
        s.close_tour()
        # A finished download (a card with its links, a tile in the library), a failed one (its
        # advice and buttons) and a video the browser extension found (in the sidebar and on its
        # page).
        post_sniffed(s, 1)
        ok, done = s.invoke("add_job", {"req": {"url": f"http://127.0.0.1:{port}/clip.mp4", "origin": "ui"}})
        self.assertTrue(ok, done)
        ok, _ = s.invoke("add_job", {"req": {"url": "http://127.0.0.1:9/none.mp4", "origin": "ui"}})
        self.assertTrue(ok)
        wait_for(lambda: s.invoke("library_count")[1] == 1, what="the finished download")
        wait_for(lambda: sorted(j["state"] for j in s.invoke("boot")[1]["jobs"]) == ["done", "failed"],
                 what="both jobs at their end")
        for page in ["downloads", "library", "subs", "agent", "extension"]:
            d.execute_script(f"location.hash = '#/{page}'")
            wait_for(lambda: d.execute_script(f"return !!document.querySelector('.cp-side [data-page={page}]"
                                              "[aria-current=page]')"), what=f"the {page} page")
            self.settle(d)
            if page == "downloads":
                tabs = "document.querySelectorAll('.cp-dl [role=radiogroup] [role=radio]')"
                for tab in range(d.execute_script(f"return {tabs}.length")):
                    d.execute_script(f"{tabs}[arguments[0]].click()", tab)
                    self.settle(d)
                    d.execute_script("const c = document.querySelector('.cp-card'); c && c.click()")
                    self.settle(d)
                    self.axe(d, f"downloads, {tab}")
                    self.rings(d, f"downloads, {tab}")
                self.menu_ring(d, "the downloads menu")
                continue
            if page == "library":
                d.execute_script("document.querySelector('.lib-tile').click()")
                self.settle(d)
            self.axe(d, page)
            self.rings(d, page)
        window_frame_test.keep(s, "focus-ring.png")
        d.execute_script("document.querySelector('.cp-side [aria-label=\"设置\"]').click()")
        wait_for(lambda: d.execute_script("return !!document.querySelector('dialog[open]:modal #set-ai')"),
                 what="the settings overlay")
        self.settle(d)
        self.axe(d, "the settings overlay")
        self.rings(d, "the settings overlay")


if __name__ == "__main__":
    unittest.main()
