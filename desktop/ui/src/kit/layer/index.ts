// What the floating layers share: standing in the top layer, placing a panel beside an anchor,
// keeping that placement while the page moves, and the keyboard's type-ahead.
import { useLayoutEffect, type RefObject } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-layer",
  `.ui-layer{position:fixed;inset:auto;margin:0;padding:0;border:0;background:transparent;overflow:visible;color:inherit;left:0;top:0;box-sizing:border-box;z-index:1000}`,
);

export type Side = "top" | "bottom" | "left" | "right";
export type Align = "start" | "center" | "end";
export type Placed = { x: number; y: number; side: Side; align: Align; maxH?: number };
// "tip" flips and clamps only; "menu" and "pop" also limit the height and handle a side that
// cannot hold the panel at all, each in its own way.
export type PlaceMode = "tip" | "menu" | "pop";

export const MARGIN = 8;
const SIDES: Side[] = ["top", "bottom", "left", "right"];
const ALIGNS: Align[] = ["start", "center", "end"];
const OPPOSITE: Record<Side, Side> = { top: "bottom", bottom: "top", left: "right", right: "left" };

export const sideOf = (s: string | undefined, fallback: Side): Side => (SIDES.includes(s as Side) ? (s as Side) : fallback);
export const alignOf = (a: string | undefined, fallback: Align): Align => (ALIGNS.includes(a as Align) ? (a as Align) : fallback);

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

function alongStart(a0: number, a1: number, size: number, align: Align): number {
  if (align === "start") return a0;
  if (align === "end") return a1 - size;
  return (a0 + a1) / 2 - size / 2;
}

// Places a panel of size w×h beside the anchor rectangle inside the viewport.
export function place(anchor: { left: number; top: number; right: number; bottom: number }, w: number, h: number, opts: { side: Side; align: Align; gap: number; mode: PlaceMode; rtl?: boolean }): Placed {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const { gap, mode } = opts;
  const space: Record<Side, number> = {
    top: anchor.top - gap - MARGIN,
    bottom: vh - anchor.bottom - gap - MARGIN,
    left: anchor.left - gap - MARGIN,
    right: vw - anchor.right - gap - MARGIN,
  };
  const need = (s: Side) => (s === "top" || s === "bottom" ? h : w);
  let side = opts.side;
  let align = opts.align;
  if (space[side] < need(side) && space[OPPOSITE[side]] > space[side]) side = OPPOSITE[side];
  const across = side === "left" || side === "right";
  if (across && space[side] < w) {
    if (mode === "menu") {
      // Below the anchor, a little inside it, as tall as the viewport allows.
      const y = anchor.bottom - 2;
      const x = clamp(anchor.left + 16, MARGIN, vw - MARGIN - w);
      return { x, y, side: "bottom", align: "start", maxH: Math.max(120, vh - MARGIN - y) };
    }
    if (mode === "pop") side = space.bottom >= space.top ? "bottom" : "top";
    else side = space.top >= h || space.top >= space.bottom ? "top" : "bottom";
  }
  let x: number;
  let y: number;
  let maxH: number | undefined;
  if (side === "top" || side === "bottom") {
    if (opts.rtl && align !== "center") align = align === "start" ? "end" : "start";
    x = alongStart(anchor.left, anchor.right, w, align);
    if (mode !== "tip") {
      if (align === "start" && x + w > vw - MARGIN && anchor.right - w >= MARGIN) {
        align = "end";
        x = anchor.right - w;
      } else if (align === "end" && x < MARGIN && anchor.left + w <= vw - MARGIN) {
        align = "start";
        x = anchor.left;
      }
      maxH = Math.max(120, space[side]);
    }
    const shown = maxH === undefined ? h : Math.min(h, maxH);
    y = side === "top" ? anchor.top - gap - shown : anchor.bottom + gap;
    x = clamp(x, MARGIN, vw - MARGIN - w);
    if (mode === "tip") y = clamp(y, MARGIN, vh - MARGIN - h);
  } else {
    y = alongStart(anchor.top, anchor.bottom, h, align);
    if (mode === "pop") {
      if (align === "start" && y + h > vh - MARGIN && anchor.bottom - h >= MARGIN) {
        align = "end";
        y = anchor.bottom - h;
      } else if (align === "end" && y < MARGIN && anchor.top + h <= vh - MARGIN) {
        align = "start";
        y = anchor.top;
      }
    }
    x = side === "left" ? anchor.left - gap - w : anchor.right + gap;
    if (mode !== "tip") maxH = vh - 2 * MARGIN;
    y = clamp(y, MARGIN, vh - MARGIN - Math.min(h, maxH ?? h));
    x = clamp(x, MARGIN, vw - MARGIN - w);
  }
  return { x, y, side, align, maxH };
}

export const supportsPopover = () => typeof HTMLElement !== "undefined" && "showPopover" in HTMLElement.prototype;

// Lifts an open panel into the top layer; without popover support it stays a fixed element.
export function showInTopLayer(el: HTMLElement) {
  if (!supportsPopover()) return;
  if (!el.hasAttribute("popover")) el.setAttribute("popover", "manual");
  try {
    if (!el.matches(":popover-open")) el.showPopover();
  } catch {
    // Not connected yet or already shown: the fixed position still holds it in place.
  }
}

export function applyPlacement(el: HTMLElement, p: Placed) {
  el.style.left = `${Math.round(p.x)}px`;
  el.style.top = `${Math.round(p.y)}px`;
  if (p.maxH !== undefined) el.style.maxHeight = `${Math.floor(p.maxH)}px`;
  el.dataset.side = p.side;
  el.dataset.align = p.align;
}

// While open, shows the panel in the top layer and places it now and again on every resize,
// scroll anywhere in the document, and change of the panel's own size.
export function useFloating(open: boolean, panel: RefObject<HTMLElement | null>, compute: (el: HTMLElement) => Placed | null, deps: unknown[] = []) {
  useLayoutEffect(() => {
    const el = panel.current;
    if (!open || !el) return;
    showInTopLayer(el);
    const run = () => {
      const p = compute(el);
      if (p) applyPlacement(el, p);
    };
    run();
    window.addEventListener("resize", run);
    document.addEventListener("scroll", run, true);
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(run);
    watch?.observe(el);
    return () => {
      window.removeEventListener("resize", run);
      document.removeEventListener("scroll", run, true);
      watch?.disconnect();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, ...deps]);
}

// The panel's natural size, measured without the height limit of an earlier placement.
export function naturalSize(el: HTMLElement): { w: number; h: number } {
  const old = el.style.maxHeight;
  el.style.maxHeight = "none";
  const r = el.getBoundingClientRect();
  const h = Math.max(r.height, el.scrollHeight);
  el.style.maxHeight = old;
  return { w: r.width, h };
}

export const isRtl = (el: Element | null) => !!el && getComputedStyle(el).direction === "rtl";

export const TYPE_PAUSE = 700;

// Type-ahead over a list: characters typed within 700 ms build one search text. A single
// character searches from the entry after the current one, a longer text from the current one;
// the first enabled entry, going round, whose label starts with the text is the answer.
export class TypeAhead {
  text = "";
  at = -Infinity;
  // Whether a space now continues a search rather than choosing.
  searching(now = Date.now()): boolean {
    return this.text !== "" && now - this.at < TYPE_PAUSE;
  }
  find(key: string, labels: string[], enabled: boolean[], current: number, now = Date.now()): number {
    this.text = now - this.at < TYPE_PAUSE ? this.text + key : key;
    this.at = now;
    const want = this.text.toLocaleLowerCase();
    const n = labels.length;
    if (!n) return -1;
    const from = this.text.length === 1 ? current + 1 : Math.max(current, 0);
    for (let k = 0; k < n; k++) {
      const i = (((from + k) % n) + n) % n;
      if (enabled[i] && labels[i].toLocaleLowerCase().startsWith(want)) return i;
    }
    return -1;
  }
}

export const isPrintable = (e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }) => e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;

const FOCUSABLE = "button,a[href],input:not([type=hidden]),select,textarea,summary,[tabindex]";

export function focusables(root: Element | null): HTMLElement[] {
  if (!root) return [];
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0 && !e.closest("[hidden],[inert]") && e.getClientRects().length > 0,
  );
}

export function mergeRefs<T>(...refs: (React.Ref<T> | undefined)[]) {
  return (el: T | null) => {
    for (const r of refs) {
      if (typeof r === "function") r(el);
      else if (r) (r as React.RefObject<T | null>).current = el;
    }
  };
}
