import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-segmented-control",
  `.ui-seg{position:relative;display:inline-flex;box-sizing:border-box;max-width:100%;padding:2px;border-radius:9px;background:#e8e8ed;font-size:13px;user-select:none;touch-action:pan-y}
.ui-seg[data-variant=underline]{background:transparent;border-bottom:1px solid rgba(0,0,0,.1);border-radius:0}
.ui-seg__scroller{display:flex;overflow-x:auto;scrollbar-width:none;position:relative}
.ui-seg__pill{position:absolute;top:0;bottom:0;left:0;border-radius:7px;background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.12);pointer-events:none}
.ui-seg[data-variant=underline] .ui-seg__pill{top:auto;height:2px;border-radius:1px;background:#0a84ff;box-shadow:none}
.ui-seg__pill[data-moving]{transition:transform .22s cubic-bezier(.25,1,.5,1),width .22s cubic-bezier(.25,1,.5,1)}
.ui-seg__opt{position:relative;z-index:1;display:inline-grid;place-items:center;height:26px;padding:0 12px;border:0;background:transparent;color:#3a3a3c;font:inherit;cursor:pointer;white-space:nowrap}
.ui-seg__opt>span{grid-area:1/1;display:inline-flex;gap:5px;align-items:center}.ui-seg__opt .ui-seg__bold{font-weight:600;visibility:hidden}
.ui-seg__opt[aria-checked=true] .ui-seg__text{font-weight:600;color:#1d1d1f}.ui-seg__opt:disabled{opacity:.4;cursor:default}
.ui-seg__count{font:11px var(--font-mono);color:#8e8e93}.ui-seg[data-full] .ui-seg__opt{flex:1}
.ui-seg[data-wrap] .ui-seg__scroller{flex-wrap:wrap;overflow-x:visible}.ui-seg[data-wrap] .ui-seg__pill{bottom:auto}
@media (prefers-reduced-motion: reduce){.ui-seg__pill[data-moving]{transition:opacity .15s}}`,
);

export type SegOption = { value: string | number; label?: ReactNode; icon?: ReactNode; count?: number | string; badge?: ReactNode; disabled?: boolean; ariaLabel?: string };

export type SegmentedProps = {
  options: SegOption[];
  value?: string | number;
  defaultValue?: string | number;
  onChange?: (value: string | number) => void;
  size?: string;
  variant?: string;
  fullWidth?: boolean;
  // Options that do not fit go on to further lines, all in sight, instead of scrolling sideways.
  wrap?: boolean;
  disabled?: boolean;
  "aria-label"?: string;
  "aria-labelledby"?: string;
  className?: string;
};

const DRAG_MOUSE = 3;
const DRAG_TOUCH = 8;

function uniqueOptions(options: SegOption[]): SegOption[] {
  const seen = new Set<string>();
  return options.filter((o) => {
    if (o.value === undefined || o.value === null || o.value === "") return false;
    const key = String(o.value);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

function countText(count: number | string): string {
  return typeof count === "number" && Number.isFinite(count) ? count.toLocaleString("en-US") : String(count);
}

// Lays the pill over the chosen option: along the row, and onto the option's line when they wrap.
function cover(pill: HTMLElement, btn: HTMLElement, wrap: boolean) {
  pill.style.width = `${btn.offsetWidth}px`;
  if (wrap) pill.style.height = `${btn.offsetHeight}px`;
  pill.style.transform = wrap ? `translate(${btn.offsetLeft}px, ${btn.offsetTop}px)` : `translateX(${btn.offsetLeft}px)`;
}

export function SegmentedControl(props: SegmentedProps) {
  const options = uniqueOptions(props.options);
  const enabled = (o: SegOption) => !o.disabled && !props.disabled;
  const [inner, setInner] = useState<string | number | undefined>(() => props.defaultValue ?? options.find(enabled)?.value);
  const current = props.value ?? inner;
  const selected = options.findIndex((o) => String(o.value) === String(current));
  const root = useRef<HTMLDivElement>(null);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const pill = useRef<HTMLSpanElement>(null);
  const placed = useRef<number | undefined>(undefined);
  const [pressed, setPressed] = useState(false);

  // The value last chosen, ahead of the render that shows it: pointer moves come faster than frames.
  const latest = useRef(current);
  latest.current = current;
  const choose = (value: string | number, focus = false) => {
    const i = options.findIndex((o) => String(o.value) === String(value));
    if (i < 0 || !enabled(options[i]) || String(value) === String(latest.current)) return;
    latest.current = value;
    if (props.value === undefined) setInner(value);
    props.onChange?.(value);
    if (focus) buttons.current[i]?.focus();
  };

  // The pill is placed when the choice or the options change, not at every render: a parent that
  // redraws often (a count in a label) would otherwise lay the whole page out again to measure it.
  // A change of an option's size (a longer count, another language) moves it once the page has
  // been laid out anyway.
  const shown = selected >= 0 && enabled(options[selected]);
  const values = options.map((o) => String(o.value)).join("\n");
  useLayoutEffect(() => {
    const el = pill.current;
    const btn = selected >= 0 ? buttons.current[selected] : null;
    if (!el) return;
    if (!btn || !shown) {
      el.hidden = true;
      return;
    }
    el.hidden = false;
    const moving = placed.current !== undefined && placed.current !== selected;
    if (moving) el.dataset.dir = selected > placed.current! ? "right" : "left";
    if (moving) el.setAttribute("data-moving", "");
    else el.removeAttribute("data-moving");
    cover(el, btn, !!props.wrap);
    placed.current = selected;
    if (moving && root.current?.contains(document.activeElement)) btn.focus();
    // Only the options scroll to bring the chosen one into view: scrolling it into view would also
    // scroll every box around the control, such as a details panel that just opened.
    const scroller = btn.parentElement;
    if (scroller && scroller.scrollWidth > scroller.clientWidth)
      scroller.scrollTo?.({ left: Math.max(0, btn.offsetLeft - (scroller.clientWidth - btn.offsetWidth) / 2), behavior: moving ? "smooth" : "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected, shown, values]);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      const el = pill.current;
      const btn = placed.current !== undefined ? buttons.current[placed.current] : null;
      if (!el || !btn || el.hidden) return;
      el.style.width = `${btn.offsetWidth}px`;
      el.style.transform = `translateX(${btn.offsetLeft}px)`;
    });
    for (const b of buttons.current.slice(0, options.length)) if (b) watch.observe(b);
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [values]);

  // Wrapped options move between lines as the control's width changes: the pill goes with its own.
  const wrap = !!props.wrap;
  useEffect(() => {
    const scroller = pill.current?.parentElement;
    if (!wrap || !scroller || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      const el = pill.current;
      const btn = placed.current === undefined ? null : buttons.current[placed.current];
      if (!el || !btn || el.hidden) return;
      el.removeAttribute("data-moving");
      cover(el, btn, true);
    });
    watch.observe(scroller);
    return () => watch.disconnect();
  }, [wrap]);

  const step = (from: number, dir: 1 | -1) => {
    for (let k = 1; k <= options.length; k++) {
      const i = (from + dir * k + options.length * k) % options.length;
      if (enabled(options[i])) return i;
    }
    return -1;
  };
  const nearest = (x: number) => {
    let best = -1;
    let dist = Infinity;
    buttons.current.forEach((b, i) => {
      if (!b || !enabled(options[i])) return;
      const r = b.getBoundingClientRect();
      const d = x < r.left ? r.left - x : x > r.right ? x - r.right : 0;
      if (d < dist) {
        dist = d;
        best = i;
      }
    });
    return best;
  };
  const drag = useRef<{ x: number; touch: boolean; moved: boolean; live: boolean } | null>(null);
  const focusable = selected >= 0 && enabled(options[selected]) ? selected : options.findIndex(enabled);

  return (
    <div
      ref={root}
      className={props.className ? `ui-seg ${props.className}` : "ui-seg"}
      role="radiogroup"
      aria-label={props["aria-label"]}
      aria-labelledby={props["aria-labelledby"]}
      data-size={["sm", "lg"].includes(props.size ?? "") ? props.size : "md"}
      data-variant={props.variant === "underline" ? "underline" : "tray"}
      data-full={props.fullWidth || undefined}
      data-wrap={props.wrap || undefined}
      data-disabled={props.disabled || undefined}
      data-pressed={pressed || undefined}
      onKeyDown={(e) => {
        const from = selected >= 0 ? selected : focusable;
        let to = -1;
        if (e.key === "ArrowRight" || e.key === "ArrowDown") to = step(from, 1);
        else if (e.key === "ArrowLeft" || e.key === "ArrowUp") to = step(from, -1);
        else if (e.key === "Home") to = options.findIndex(enabled);
        else if (e.key === "End") to = options.length - 1 - [...options].reverse().findIndex(enabled);
        else return;
        e.preventDefault();
        if (to >= 0 && to < options.length) {
          choose(options[to].value);
          buttons.current[to]?.focus();
        }
      }}
      onPointerDown={(e) => {
        if (props.disabled) return;
        const touch = e.pointerType === "touch";
        const at = nearest(e.clientX);
        const live = !touch || at === selected;
        drag.current = { x: e.clientX, touch, moved: false, live };
        setPressed(true);
        if (!touch && at >= 0) choose(options[at].value);
        if (live) (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        if (!d.moved && Math.abs(e.clientX - d.x) > (d.touch ? DRAG_TOUCH : DRAG_MOUSE)) d.moved = true;
        if (d.moved && d.live) {
          const at = nearest(e.clientX);
          if (at >= 0) choose(options[at].value);
        }
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        drag.current = null;
        setPressed(false);
        if (d?.touch && !d.moved) {
          const at = nearest(e.clientX);
          if (at >= 0) choose(options[at].value);
        }
      }}
      onPointerCancel={() => {
        drag.current = null;
        setPressed(false);
      }}
    >
      <div className="ui-seg__scroller">
        <span ref={pill} className="ui-seg__pill" aria-hidden="true" />
        {options.map((o, i) => (
          <button
            key={String(o.value)}
            ref={(el) => {
              buttons.current[i] = el;
            }}
            type="button"
            role="radio"
            className="ui-seg__opt"
            aria-checked={i === selected}
            aria-label={o.ariaLabel}
            disabled={!enabled(o)}
            tabIndex={i === focusable ? 0 : -1}
            data-value={String(o.value)}
            onClick={(e) => {
              // Pointer presses chose already; a click from the keyboard chooses here.
              if (e.detail === 0) choose(o.value);
            }}
          >
            <span className="ui-seg__bold" aria-hidden="true">
              {o.icon}
              {o.label}
              {o.count !== undefined ? <span className="ui-seg__count">{countText(o.count)}</span> : null}
              {o.badge}
            </span>
            <span className="ui-seg__text">
              {o.icon}
              {o.label}
              {o.count !== undefined ? <span className="ui-seg__count">{countText(o.count)}</span> : null}
              {o.badge}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
