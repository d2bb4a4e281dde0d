"""What a person sees of a page, checked in the page itself: a handful of rules over the visible
elements, each failure naming the element it found. The rules:

- spill: an element's content is wider than its box, and the box is not a scroll container;
- clipped: a text is cut by a box that hides its overflow, without an ellipsis;
- unseen: a box that scrolls sideways holds content past an edge with nothing there to show that
  it scrolls (a scrollbar, a fade or an arrow), so that a row of choices cut there reads as
  ending where it is cut;
- overlap: two controls are drawn over each other with nothing opaque between them;
- touch: two controls drawn as bare text stand on one line with no room between them, so that
  they read as one;
- offscreen: a dialog, popover or menu runs past the page's edges;
- scrolled: the window holds more than it shows (an element escaped every box that clips it), or a
  box that hides its overflow (the window, the shell) has been scrolled by a script (a "scroll
  into view" asked more than the scroll container inside it could give), so the part it moved
  away, such as the title bar, is out of a person's reach;
- stale: a control on the screen is drawn unlike what a fresh repaint of the page draws (the
  engine left part of it unpainted, such as a label cut in half after a page turn).

`window_fits` checks the X windows of a session against its screen.
"""
import re
import time

RULES = r"""
const SLACK = 1.5;
const CONTROLS = "button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=radio], " +
  "[role=checkbox], [role=switch], [role=tab], [role=menuitem], [role=menuitemradio], [role=option], [role=slider], " +
  "[role=link]";
const FLOATING = "dialog[open], [popover], [role=dialog], [role=menu], [role=listbox], [role=tooltip], .ui-pop, .ui-dm";
const scrolls = (v) => v === "auto" || v === "scroll";
const hides = (v) => v === "hidden" || v === "clip";

// A short name for an element: its tag, first classes, a few identifying attributes, its text.
function name(el) {
  let out = el.tagName.toLowerCase();
  const cls = [...el.classList].slice(0, 3);
  if (cls.length) out += "." + cls.join(".");
  for (const a of ["data-view", "data-act", "data-sec", "data-overlay", "role", "aria-label"]) {
    const v = el.getAttribute(a);
    if (v) out += `[${a}=${v.slice(0, 30)}]`;
  }
  const text = (el.innerText || el.value || "").trim().replace(/\s+/g, " ");
  if (text) out += ` "${text.slice(0, 40)}"`;
  const parent = el.parentElement && el.parentElement.closest("[class]");
  if (parent && parent !== document.body) out = `${parent.tagName.toLowerCase()}.${[...parent.classList][0] || ""} > ` + out;
  return out;
}

// The parts of the page a person can see now: the top modal dialog when one is open, else the
// document; subtrees that are inert, hidden from assistive technology or not rendered are left out.
function roots() {
  const modals = [...document.querySelectorAll("dialog[open]")].filter((d) => d.matches(":modal"));
  const out = modals.length ? [modals[modals.length - 1]] : [document.body];
  // Toasts and popovers stand in the top layer above everything.
  for (const el of document.querySelectorAll("[data-sonner-toaster], [popover]")) {
    if (!out.some((r) => r.contains(el)) && (!el.matches("[popover]") || el.matches(":popover-open"))) out.push(el);
  }
  return out;
}

function shown(el) {
  if (el.closest("[inert], [aria-hidden=true]")) return false;
  const s = getComputedStyle(el);
  if (s.visibility !== "visible" || s.display === "contents") return s.display === "contents";
  if (Number(s.opacity) === 0) return false;
  const r = el.getBoundingClientRect();
  return r.width > 1 && r.height > 1;
}

// Whether el is moving or only fading in or out: a box in motion is measured once it rests.
function moving(el) {
  for (let e = el; e; e = e.parentElement) {
    if (e.getAnimations && e.getAnimations().some((a) => a.playState === "running" && a.effect &&
        a.effect.getComputedTiming().iterations !== Infinity)) return true;
  }
  return false;
}

function elements() {
  const out = [];
  for (const root of roots()) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT, {
      acceptNode: (el) => (el.matches("[inert], [aria-hidden=true], script, style, svg *") ? NodeFilter.FILTER_REJECT
        : NodeFilter.FILTER_ACCEPT),
    });
    for (let el = root; el; el = walk.nextNode()) out.push(el);
  }
  return out.filter(shown);
}

function spill(els, failures) {
  for (const el of els) {
    const s = getComputedStyle(el);
    if (scrolls(s.overflowX) || hides(s.overflowX) || s.display === "inline" || el.matches("svg, img, video, canvas"))
      continue;
    if (el.scrollWidth > el.clientWidth + SLACK && el.clientWidth > 0) {
      // Only content that a person sees past the box counts: a child's shadow or outline does not
      // widen scrollWidth, but an absolutely placed decoration inside the box's padding might.
      const box = el.getBoundingClientRect();
      const past = [...el.children].some((c) => {
        if (!shown(c)) return false;
        const cs = getComputedStyle(c);
        if (cs.position === "fixed" || cs.position === "absolute") return false;
        const r = c.getBoundingClientRect();
        return r.right > box.right + SLACK || r.left < box.left - SLACK;
      }) || textPast(el, box);
      if (past) failures.push(`spill: ${name(el)} holds ${el.scrollWidth}px in ${el.clientWidth}px`);
    }
  }
}

function textRects(el) {
  const rects = [];
  for (const node of el.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    rects.push(...range.getClientRects());
  }
  return rects.filter((r) => r.width > 0 && r.height > 0);
}

function textPast(el, box) {
  return textRects(el).some((r) => r.right > box.right + SLACK || r.left < box.left - SLACK);
}

function clipped(els, failures) {
  for (const el of els) {
    const rects = textRects(el);
    if (!rects.length) continue;
    if (el.closest(".cp-sr, [data-sr]")) continue;
    for (let box = el; box && box !== document.documentElement; box = box.parentElement) {
      const s = getComputedStyle(box);
      if (scrolls(s.overflowX) || scrolls(s.overflowY)) break;
      const hx = hides(s.overflowX), hy = hides(s.overflowY);
      if (!hx && !hy) continue;
      const r = box.getBoundingClientRect();
      const bl = r.left + box.clientLeft, bt = r.top + box.clientTop;
      const br = bl + box.clientWidth, bb = bt + box.clientHeight;
      const ellipsis = s.textOverflow === "ellipsis" || getComputedStyle(el).textOverflow === "ellipsis";
      const clamp = s.webkitLineClamp && s.webkitLineClamp !== "none";
      const cutX = hx && !ellipsis && rects.some((t) => t.right > br + SLACK || t.left < bl - SLACK);
      const cutY = hy && !clamp && rects.some((t) => t.bottom > bb + SLACK + 2 || t.top < bt - SLACK - 2);
      if (cutX || cutY) {
        failures.push(`clipped: ${name(el)} cut ${cutX ? "at the side" : "at the top or bottom"} by ${name(box)}`);
        break;
      }
    }
  }
}

// A sign that a sideways scroller holds more past its edge: a scrollbar that takes room, a fade
// (a mask, or a gradient laid over the edge), or an icon control at the edge or just past it.
function gradient(s) {
  return /gradient/.test(s.backgroundImage);
}

// A fade: a mask on the scroller or close around it, or a gradient laid over the edge (a pseudo
// element, a box of its own that the pointer may pass through, or one that sticks to the
// scroller's edge inside it).
function faded(el, x, y, els) {
  for (let e = el, n = 0; e && n < 3; e = e.parentElement, n++) {
    const s = getComputedStyle(e), mask = s.webkitMaskImage || s.maskImage;
    if (mask && mask !== "none") return true;
    for (const pseudo of ["::before", "::after"]) {
      const p = getComputedStyle(e, pseudo);
      if (p.content !== "none" && gradient(p)) return true;
    }
  }
  return els.some((e) => {
    const s = getComputedStyle(e);
    if (e.contains(el) || !gradient(s) || (el.contains(e) && s.position !== "sticky")) return false;
    const r = e.getBoundingClientRect();
    return r.left <= x && r.right >= x && r.top <= y && r.bottom >= y;
  });
}

// A scrollbar that takes room, or one the engine lays over the content: WebKitGTK draws its
// overlay scrollbar's thin indicator at rest, unless the page hides the bar.
function scrollbar(el, s) {
  if (el.offsetHeight - el.clientHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth) > 1) return true;
  const bar = getComputedStyle(el, "::-webkit-scrollbar");
  return s.scrollbarWidth !== "none" && bar.display !== "none" && parseFloat(bar.height) !== 0;
}

// An arrow: a small control of an icon or a glyph that the pointer reaches, at the edge or just
// past it (a card's own action laid over the whole card is none).
function arrow(el, box, side, controls) {
  const mid = (box.top + box.bottom) / 2;
  return controls.some((c) => {
    if (el.contains(c) || c.contains(el) || c.innerText.trim().length > 2) return false;
    const r = c.getBoundingClientRect();
    if (r.width > 48 || r.top > mid || r.bottom < mid || getComputedStyle(c).pointerEvents === "none") return false;
    return side === "right" ? r.left < box.right + 24 && r.right > box.right - 32
      : r.right > box.left - 24 && r.left < box.left + 32;
  });
}

function unseen(els, failures) {
  const controls = els.filter((el) => el.matches(CONTROLS));
  for (const el of els) {
    const s = getComputedStyle(el);
    if (!scrolls(s.overflowX) || el.scrollWidth <= el.clientWidth + SLACK) continue;
    const r = el.getBoundingClientRect();
    const box = {left: r.left + el.clientLeft, top: r.top + el.clientTop};
    box.right = box.left + el.clientWidth;
    box.bottom = box.top + el.clientHeight;
    if (scrollbar(el, s)) continue;
    const sides = [];
    if (el.scrollLeft > SLACK) sides.push("left");
    if (el.scrollLeft + el.clientWidth < el.scrollWidth - SLACK) sides.push("right");
    for (const side of sides) {
      const x = side === "right" ? box.right - 3 : box.left + 3, y = (box.top + box.bottom) / 2;
      if (faded(el, x, y, els) || arrow(el, box, side, controls)) continue;
      // Something else over the edge covers the row, which then shows nothing to be cut.
      const top = document.elementFromPoint(x, y);
      if (!top || !el.contains(top)) continue;
      const hidden = [...el.querySelectorAll("*")].filter((c) => c.matches(CONTROLS) || textRects(c).length).find((c) => {
        const cr = c.getBoundingClientRect();
        return cr.width > 1 && (side === "right" ? cr.right > box.right + SLACK : cr.left < box.left - SLACK);
      });
      failures.push(`unseen: ${name(el)} holds ${el.scrollWidth}px in ${el.clientWidth}px with no sign that it scrolls; ` +
        `past its ${side} edge: ${hidden ? name(hidden) : "content"}`);
    }
  }
}

function opaque(el) {
  const s = getComputedStyle(el);
  const m = s.backgroundColor.match(/rgba?\(([^)]+)\)/);
  const alpha = m ? (m[1].split(",")[3] === undefined ? 1 : Number(m[1].split(",")[3])) : 0;
  return alpha > 0.85 || s.backgroundImage !== "none" || s.backdropFilter && s.backdropFilter !== "none";
}

function overlap(els, failures) {
  // A control the pointer passes through (a card's own action laid over the card for the
  // keyboard) is drawn under what it covers by design.
  const controls = els.filter((el) => el.matches(CONTROLS) && !el.disabled && getComputedStyle(el).pointerEvents !== "none");
  const seen = new Set();
  for (let i = 0; i < controls.length; i++) {
    const a = controls[i], ra = a.getBoundingClientRect();
    for (let j = i + 1; j < controls.length; j++) {
      const b = controls[j];
      if (a.contains(b) || b.contains(a)) continue;
      const rb = b.getBoundingClientRect();
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w <= 2 || h <= 2) continue;
      const x = Math.max(ra.left, rb.left) + w / 2, y = Math.max(ra.top, rb.top) + h / 2;
      const stack = document.elementsFromPoint(x, y);
      const ia = stack.findIndex((e) => a.contains(e)), ib = stack.findIndex((e) => b.contains(e));
      if (ia < 0 && ib < 0) continue; // both under some third layer
      const [top, low, it, il] = ia >= 0 && (ib < 0 || ia < ib) ? [a, b, ia, ib] : [b, a, ib, ia];
      if (il < 0) {
        // The lower one does not reach the point at all: covered by something on top.
        const between = stack.slice(it + 1).filter((e) => !e.contains(low) && !top.contains(e));
        if (between.some(opaque) || stack.slice(it).some((e) => e.contains(top) && !e.contains(low) && opaque(e)))
          continue;
      } else if (stack.slice(it + 1, il).some((e) => !top.contains(e) && !e.contains(low) && opaque(e))) {
        continue;
      }
      const key = name(a) + "|" + name(b);
      if (seen.has(key)) continue;
      seen.add(key);
      failures.push(`overlap: ${name(top)} over ${name(low)} (${Math.round(w)}×${Math.round(h)}px)`);
    }
  }
}

function bare(el) {
  const s = getComputedStyle(el);
  const m = s.backgroundColor.match(/rgba\(([^)]+)\)/);
  const clear = s.backgroundColor === "transparent" || (m && Number(m[1].split(",")[3]) === 0);
  const border = ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s[`border${side}Width`]) > 0 &&
    s[`border${side}Style`] !== "none");
  return clear && s.backgroundImage === "none" && !border;
}

// Where a control's own text is drawn: padding inside a box parts two texts as well as a gap.
function inkOf(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  return range.getBoundingClientRect();
}

function touch(els, failures) {
  const links = els.filter((el) => el.matches(CONTROLS) && el.innerText.trim() && bare(el));
  for (const a of links) {
    const ra = inkOf(a);
    for (const b of links) {
      if (a === b || a.contains(b) || b.contains(a)) continue;
      const rb = inkOf(b);
      const sameLine = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > Math.min(ra.height, rb.height) / 2;
      const gap = rb.left - ra.right;
      if (sameLine && gap > -2 && gap < 4) failures.push(`touch: ${name(a)} runs into ${name(b)} (${Math.round(gap)}px apart)`);
    }
  }
}

function offscreen(els, failures) {
  const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
  for (const el of els) {
    if (!el.matches(FLOATING)) continue;
    const pos = getComputedStyle(el).position;
    if (!el.matches("dialog, [popover]") && pos !== "fixed" && pos !== "absolute") continue;
    const r = el.getBoundingClientRect();
    if (r.left < -SLACK || r.top < -SLACK || r.right > W + SLACK || r.bottom > H + SLACK)
      failures.push(`offscreen: ${name(el)} at ${Math.round(r.left)},${Math.round(r.top)} ` +
        `${Math.round(r.width)}×${Math.round(r.height)} in ${W}×${H}`);
  }
}

// The box whose overflow clips el: its parent, or for a placed element the box it is placed in,
// which may stand outside the scroll container around it.
function holder(el) {
  const pos = getComputedStyle(el).position;
  if (pos !== "absolute") return el.parentElement;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.position !== "static" || s.transform !== "none") return p;
  }
  return document.documentElement;
}

// Whether el reaches past the window with no box between it and the window to clip it.
function escapes(el, W, H) {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0 || (r.bottom <= H + SLACK && r.right <= W + SLACK)) return false;
  for (let e = el; ; ) {
    if (getComputedStyle(e).position === "fixed") return false;
    const p = holder(e);
    if (!p || p === document.documentElement || p === document.body) return true;
    const s = getComputedStyle(p);
    if (s.overflowX !== "visible" || s.overflowY !== "visible") return false;
    e = p;
  }
}

// Only a box that scrolls of its own can be scrolled back by a person; any other box a script
// scrolled keeps part of its content out of reach.
function scrolled(failures) {
  const page = document.scrollingElement, W = page.clientWidth, H = page.clientHeight;
  if (page.scrollHeight > H + SLACK || page.scrollWidth > W + SLACK) {
    const out = [...document.body.querySelectorAll("*")].filter((el) => escapes(el, W, H)).slice(0, 3);
    failures.push(`scrolled: the window holds ${page.scrollWidth}×${page.scrollHeight}px in ${W}×${H}px` +
      (out.length ? `, past it: ${out.map(name).join("; ")}` : ""));
  }
  for (const root of roots()) {
    for (let el = root; el; el = el.parentElement) moved(el, failures);
    for (const el of root.querySelectorAll("*")) moved(el, failures);
  }
}

function moved(el, failures) {
  if (!el.scrollTop && !el.scrollLeft) return;
  const s = getComputedStyle(el);
  const reach = (v) => scrolls(v) || v === "visible" && el === document.scrollingElement;
  if ((el.scrollTop && !reach(s.overflowY)) || (el.scrollLeft && !reach(s.overflowX)))
    failures.push(`scrolled: ${name(el)} hides its overflow but stands scrolled by ${el.scrollLeft},${el.scrollTop}px`);
}

const els = elements().filter((el) => !moving(el));
const failures = [];
spill(els, failures);
clipped(els, failures);
unseen(els, failures);
overlap(els, failures);
touch(els, failures);
offscreen(els, failures);
scrolled(failures);
return [...new Set(failures)];
"""


SETTLE = """
const done = arguments[0];
const end = performance.now() + 3000;
// An animation that runs without end, or that ends only past the 3 s (a pick card's countdown of
// minutes), is not waited for: waiting would change nothing but how long the page is looked at.
const calm = () => document.getAnimations().every((a) => {
  if (a.playState !== "running") return true;
  const t = a.effect.getComputedTiming();
  return t.iterations === Infinity || performance.now() + (t.endTime - (t.localTime ?? 0)) / Math.abs(a.playbackRate || 1) > end;
});
const frames = () => requestAnimationFrame(() => requestAnimationFrame(() =>
  calm() || performance.now() > end ? done() : setTimeout(frames, 50)));
document.fonts.ready.then(frames);
"""


# The controls with a fixed label that stand in the page uncovered and still: the boxes the stale
# rule compares, in page pixels.
STILL_CONTROLS = r"""
const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
const out = [];
for (const el of document.querySelectorAll("button, a[href], [role=tab], [role=radio], [role=switch], [role=menuitem]")) {
  if (el.closest("[inert], [aria-hidden=true]") || !el.innerText.trim()) continue;
  const r = el.getBoundingClientRect();
  if (r.width < 4 || r.height < 4 || r.left < 0 || r.top < 0 || r.right > W || r.bottom > H) continue;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !el.contains(hit)) continue;
  const busy = [el, ...el.querySelectorAll("*")].some((e) => e.getAnimations().length > 0) ||
    el.matches(":focus, :focus-within");
  if (busy || getComputedStyle(el).visibility !== "visible") continue;
  let name = el.tagName.toLowerCase() + [...el.classList].slice(0, 2).map((c) => "." + c).join("");
  // The exact place and the whole label go along: a box that moved by a fraction of a pixel, or
  // whose text changed past what the name shows (a time that counts on), draws its glyphs anew.
  out.push([`${name} "${el.innerText.trim().replace(/\s+/g, " ").slice(0, 30)}"`, Math.ceil(r.left), Math.ceil(r.top),
    Math.floor(r.width) - 1, Math.floor(r.height) - 1, `${r.left},${r.top},${r.width}|${el.innerText}`]);
}
return out;
"""

REPAINT = """
const done = arguments[0], root = document.documentElement;
root.style.opacity = "0.999";
requestAnimationFrame(() => requestAnimationFrame(() => {
  root.style.opacity = "";
  requestAnimationFrame(() => requestAnimationFrame(() => done()));
}));
"""


def grab(session):
    """(width, height, rgb bytes) of the session's screen."""
    return session.grab()


def page_origin(session):
    """Where the main window's page starts on the screen: its X window's corner, past the edges
    GTK draws around it."""
    info = session.window() or ""
    fields = dict((k.strip(), v.strip()) for k, v in (row.split(":", 1) for row in info.splitlines() if ":" in row))
    x, y = int(fields.get("Absolute upper-left X", 0)), int(fields.get("Absolute upper-left Y", 0))
    wid = info.split("Window id:")[1].split()[0] if "Window id:" in info else None
    if wid:
        region = session.x("xprop", "-id", wid, "_NET_WM_OPAQUE_REGION")
        numbers = region.split("=")[1].split(",") if "=" in region else []
        if len(numbers) == 4:
            x, y = x + int(numbers[0]), y + int(numbers[1])
    return x, y


def stale(session, driver):
    """The stale rule: the still controls whose pixels change when the page is painted afresh."""
    # The pointer leaves the page first: a row that moved under a resting pointer keeps its hover
    # look until the engine next looks at the pointer, which a repaint also does.
    session.x("xdotool", "mousemove", "0", "0")
    driver.execute_async_script(REPAINT)
    boxes = driver.execute_script(STILL_CONTROLS)
    if not boxes:
        return []
    ox, oy = page_origin(session)
    # Only the part of the screen the boxes lie in is read, as the server holds it.
    left, top = min(b[1] for b in boxes), min(b[2] for b in boxes)
    width, height = max(b[1] + b[3] for b in boxes) - left, max(b[2] + b[4] for b in boxes) - top

    def grab_boxes():
        w, h, pixels, stride, step, order = session.grab_raw(ox + left, oy + top, width, height)
        return pixels, stride, step, 0 if order == 0 else step - 3

    first, stride, step, colour = grab_boxes()
    time.sleep(0.3)
    before = grab_boxes()[0]
    driver.execute_async_script(REPAINT)
    after = grab_boxes()[0]
    # A control that moved or changed its label meanwhile (a countdown beside it) is not compared.
    still = {tuple(b) for b in driver.execute_script(STILL_CONTROLS)}

    def changed(box, repainted):
        _, bx, by, bw, bh, _ = box
        count = 0
        for row in range(by - top, by - top + bh):
            start = row * stride + (bx - left) * step
            end = start + bw * step
            if first[start:end] != before[start:end]:
                # Still being drawn (an update on its way on a loaded machine): stale is what stays.
                return 0
            a, b = before[start:end], repainted[start:end]
            if a != b:
                count += sum(1 for i in range(colour, len(a), step) if a[i:i + 3] != b[i:i + 3])
        return count

    # A few pixels of a glyph's edge may differ on a repaint; half a glyph does not.
    suspects = [b for b in boxes if tuple(b) in still and changed(b, after) > 40]
    if not suspects:
        return []
    # On a loaded machine the screen may still show a frame of the repaint itself (the page at
    # 0.999 opacity, a shade off everywhere): a box is stale only when it also differs once the
    # repaint has reached the screen.
    time.sleep(0.3)
    settled = grab_boxes()[0]
    return [f"stale: {b[0]} drawn unlike its repaint ({n} pixels)" for b in suspects if (n := changed(b, settled)) > 40]


# The visible texts in Chinese characters, for a page in a language written without them.
HAN = r"""
const out = [];
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walk.nextNode(); node; node = walk.nextNode()) {
  const el = node.parentElement;
  if (!/\p{Script=Han}/u.test(node.textContent) || !el || el.closest("[inert], [aria-hidden=true], script, style")) continue;
  const r = el.getBoundingClientRect(), s = getComputedStyle(el);
  if (r.width < 2 || r.height < 2 || s.visibility !== "visible") continue;
  out.push(`untranslated: ${el.tagName.toLowerCase()}.${[...el.classList][0] || ""} "${node.textContent.trim().slice(0, 50)}"`);
}
return [...new Set(out)];
"""


def untranslated(driver):
    """The texts a page in English or German shows in Chinese characters."""
    return driver.execute_script(HAN)


def settle(driver):
    """Waits for the page's fonts and for its transitions to end (3 s at most), so that boxes are
    measured and pictured as they rest."""
    driver.execute_async_script(SETTLE)


def check(driver):
    """The layout failures of the page as it is now, one line each."""
    return driver.execute_script(RULES)


def windows(session):
    """(title, x, y, width, height) of each mapped client window the window manager lists, its
    frame included."""
    out = []
    listed = session.x("xprop", "-root", "_NET_CLIENT_LIST")
    for wid in re.findall(r"0x[0-9a-f]+", listed.split("#", 1)[-1]):
        info = session.x("xwininfo", "-id", wid)
        if "IsViewable" not in info:
            continue
        fields = {}
        for row in info.splitlines():
            if ":" in row:
                k, v = row.split(":", 1)
                fields[k.strip()] = v.strip()
        title = info.split('"', 2)[1] if info.count('"') >= 2 else ""
        extents = re.findall(r"\d+", session.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS").split("=", 1)[-1])
        left, right, top, bottom = (list(map(int, extents)) + [0, 0, 0, 0])[:4]
        try:
            out.append((title, int(fields["Absolute upper-left X"]) - left, int(fields["Absolute upper-left Y"]) - top,
                        int(fields["Width"]) + left + right, int(fields["Height"]) + top + bottom))
        except (KeyError, ValueError):
            continue
    return out


def client_height(session, title):
    """The height of the client area of the window with this title, the frame left out."""
    for wid in re.findall(r"0x[0-9a-f]+", session.x("xprop", "-root", "_NET_CLIENT_LIST").split("#", 1)[-1]):
        info = session.x("xwininfo", "-id", wid)
        if f'"{title}"' in info:
            return int(info.split("Height:")[1].split()[0])
    return 0


def window_fits(session, width, height):
    """The failures of X windows that run past a screen of width × height."""
    failures = []
    for title, x, y, w, h in windows(session):
        if x < 0 or y < 0 or x + w > width or y + h > height:
            failures.append(f"offscreen: window \"{title}\" at {x},{y} {w}×{h} on a {width}×{height} screen")
    return failures
