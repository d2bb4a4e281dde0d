import { cloneElement, isValidElement, useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { MenuList, menuCss, type MenuItem } from "../dropdown-menu/list";
import { isRtl, naturalSize, place, useFloating } from "../layer";
import { registerStyle } from "../style";

registerStyle("ui-context-menu", menuCss("ui-ctx"));

const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP = 10;
const SWALLOW_MS = 600;
const TEXTY = "input,textarea,select,[contenteditable]:not([contenteditable=false])";
const FOCUSABLE = "button,a[href],input,select,textarea,summary,[tabindex]:not([tabindex^='-'])";

export type ContextMenuProps = {
  children: ReactElement;
  items: MenuItem[] | ((pressed: Element) => (MenuItem | null | undefined | false)[]);
  title?: ReactNode;
  "aria-label"?: string;
  disabled?: boolean;
  width?: number;
  panelClassName?: string;
  onOpenChange?: (open: boolean, pressed: Element | null) => void;
};

type OpenState = { x: number; y: number; pressed: Element; back: HTMLElement | null; keyboard: boolean; n: number; items: MenuItem[] };

export function ContextMenu({ children, items, title, disabled, width, panelClassName, onOpenChange, ...aria }: ContextMenuProps) {
  const [state, setState] = useState<OpenState | null>(null);
  const child = useRef<HTMLElement | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const lastQuick = useRef(-Infinity);
  const press = useRef<{ x: number; y: number; id: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const counter = useRef(0);
  const stateRef = useRef(state);
  stateRef.current = state;

  const listFor = (pressed: Element): MenuItem[] => {
    const got = typeof items === "function" ? items(pressed) : items;
    return (got ?? []).filter(Boolean) as MenuItem[];
  };

  const openAt = (x: number, y: number, pressed: Element, keyboard: boolean): boolean => {
    if (disabled || !child.current) return false;
    if (pressed.closest(TEXTY)) return false;
    const list = listFor(pressed);
    if (!list.length) return false;
    const root = child.current;
    const active = document.activeElement as HTMLElement | null;
    let back: HTMLElement | null = null;
    if (active && active !== document.body && root.contains(active)) back = active;
    else {
      const near = pressed.closest<HTMLElement>(FOCUSABLE);
      if (near && root.contains(near)) back = near;
      else if (root.matches(FOCUSABLE)) back = root;
    }
    setState({ x, y, pressed, back, keyboard, n: ++counter.current, items: list });
    onOpenChange?.(true, pressed);
    return true;
  };

  const close = (refocus: "now" | "later" | "no") => {
    const s = stateRef.current;
    if (!s) return;
    setState(null);
    onOpenChange?.(false, null);
    if (refocus === "now") s.back?.focus();
    if (refocus === "later")
      setTimeout(() => {
        const a = document.activeElement;
        if ((!a || a === document.body) && s.back?.isConnected) s.back.focus();
      }, 0);
  };

  const stopPress = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };
  useEffect(() => stopPress, []);

  // While open: a press outside, a scroll of the document or of what holds the pressed element,
  // a resize or the window losing focus closes it.
  useEffect(() => {
    if (!state) return;
    const outside = (e: PointerEvent) => {
      if (!panel.current?.contains(e.target as Node)) close("no");
    };
    const scroll = (e: Event) => {
      const t = e.target as Node;
      if (panel.current?.contains(t)) return;
      if (t === document || t === document.documentElement || (t instanceof Element && t.contains(state.pressed))) close("no");
    };
    const gone = () => close("no");
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("scroll", scroll, true);
    window.addEventListener("resize", gone);
    window.addEventListener("blur", gone);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("scroll", scroll, true);
      window.removeEventListener("resize", gone);
      window.removeEventListener("blur", gone);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  useFloating(!!state, panel, (el) => {
    const s = stateRef.current;
    if (!s) return null;
    const { w, h } = naturalSize(el);
    const rtl = isRtl(s.pressed);
    return place({ left: s.x, top: s.y, right: s.x, bottom: s.y }, w, h, { side: "bottom", align: rtl ? "end" : "start", gap: 0, mode: "menu" });
  }, [state?.n]);

  if (!isValidElement(children)) return children ?? null;
  const own = children.props as Record<string, ((e: never) => void) | undefined> & { style?: React.CSSProperties };
  // The child's own handlers run first; one that prevents the event keeps it from the menu.
  const chain =
    <E extends React.SyntheticEvent>(name: string, mine: (e: E) => void) =>
    (e: E) => {
      own[name]?.(e as never);
      if (!e.defaultPrevented) mine(e);
    };
  const recent = () => performance.now() - lastQuick.current < SWALLOW_MS;

  const trigger = cloneElement(children as ReactElement<Record<string, unknown>>, {
    ref: (el: HTMLElement | null) => {
      child.current = el;
      const r = (children.props as { ref?: React.Ref<HTMLElement> }).ref;
      if (typeof r === "function") r(el);
      else if (r) (r as React.RefObject<HTMLElement | null>).current = el;
    },
    style: disabled ? own.style : { ...own.style, WebkitTouchCallout: "none" },
    onContextMenu: (e: React.MouseEvent) => {
      own.onContextMenu?.(e as never);
      if (e.defaultPrevented) return;
      if (recent()) {
        e.preventDefault();
        return;
      }
      if (openAt(e.clientX, e.clientY, e.target as Element, false)) e.preventDefault();
    },
    onKeyDown: chain("onKeyDown", (e: React.KeyboardEvent) => {
      if (!(e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey))) return;
      const t = (document.activeElement && child.current?.contains(document.activeElement) ? document.activeElement : e.target) as HTMLElement;
      const r = t.getBoundingClientRect();
      const inset = Math.min(12, r.width / 2);
      const x = isRtl(t) ? r.right - inset : r.left + inset;
      const y = r.top + Math.min(r.height, 26);
      if (openAt(x, y, t, true)) {
        e.preventDefault();
        lastQuick.current = performance.now();
      }
    }),
    onPointerDown: chain("onPointerDown", (e: React.PointerEvent) => {
      if (e.pointerType !== "touch") return;
      stopPress();
      const target = e.target as Element;
      const at = { x: e.clientX, y: e.clientY };
      press.current = {
        ...at,
        id: e.pointerId,
        timer: setTimeout(() => {
          press.current = null;
          if (openAt(at.x, at.y, target, false)) lastQuick.current = performance.now();
        }, LONG_PRESS_MS),
      };
    }),
    onPointerMove: chain("onPointerMove", (e: React.PointerEvent) => {
      const p = press.current;
      if (p && p.id === e.pointerId && Math.hypot(e.clientX - p.x, e.clientY - p.y) > LONG_PRESS_SLOP) stopPress();
    }),
    onPointerUp: chain("onPointerUp", stopPress),
    onPointerCancel: chain("onPointerCancel", stopPress),
    onClickCapture: (e: React.MouseEvent) => {
      // The click that ends a long press or follows a keyboard opening is not a click.
      if (recent()) {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      (own.onClickCapture as ((e: React.MouseEvent) => void) | undefined)?.(e);
    },
  });

  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <>
      {trigger}
      {state ? (
        <div
          key={state.n}
          ref={panel}
          className={panelClassName ? `ui-layer ui-ctx ui-ctx__panel ${panelClassName}` : "ui-layer ui-ctx ui-ctx__panel"}
          style={width ? { width: Math.min(width, window.innerWidth - 16) } : undefined}
          onPointerDown={stop}
          onClick={stop}
          onDoubleClick={stop}
          onContextMenu={(e) => {
            e.preventDefault();
            e.stopPropagation();
          }}
          onKeyDown={(e) => {
            if (e.key === "Tab") {
              e.preventDefault();
              close("now");
            }
            e.stopPropagation();
          }}
        >
          {title ? <div className="ui-ctx__title">{title}</div> : null}
          <MenuList
            items={state.items}
            prefix="ui-ctx"
            label={title ? (typeof title === "string" ? title : undefined) : (aria["aria-label"] ?? "Actions")}
            emptyText="Nothing here yet"
            initial={state.keyboard ? "first" : "list"}
            onBack={() => close("now")}
            onChosen={() => close("later")}
          />
        </div>
      ) : null}
    </>
  );
}
