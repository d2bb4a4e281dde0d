import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from "react";
import { alignOf, focusables, isRtl, naturalSize, place, sideOf, useFloating } from "../layer";
import { registerStyle } from "../style";

registerStyle(
  "ui-popover",
  `.ui-pop{--ui-pop-bg:#fff;--ui-pop-fg:#1d1d1f;--ui-pop-radius:12px;max-width:calc(100vw - 16px);overflow:auto;padding:12px;border-radius:var(--ui-pop-radius);background:var(--ui-pop-bg);color:var(--ui-pop-fg);box-shadow:0 12px 36px rgba(0,0,0,.18),0 0 0 .5px rgba(0,0,0,.12);font:13px var(--font-sans);outline:0;animation:ui-pop-in .14s ease-out}
.ui-pop[data-unstyled]{padding:0;background:transparent;box-shadow:none;border-radius:0}
.ui-pop__title{margin:0 0 4px;font-size:14px;font-weight:600}.ui-pop__desc{margin:0 0 8px;color:#6e6e73}
.dark .ui-pop,[data-theme=dark] .ui-pop{--ui-pop-bg:#2c2c2e;--ui-pop-fg:#f5f5f7}
@keyframes ui-pop-in{from{opacity:0;transform:translateY(-3px)}}
@media (prefers-reduced-motion: reduce){@keyframes ui-pop-in{from{opacity:0}}}`,
);

export type PopoverProps = {
  open: boolean;
  onClose: () => void;
  children?: ReactNode;
  side?: string;
  align?: string;
  gap?: number;
  // The element the popover stands beside; by default the popover's parent element.
  anchor?: HTMLElement | null;
  title?: ReactNode;
  description?: ReactNode;
  width?: number | string;
  focusOnOpen?: boolean;
  unstyled?: boolean;
  role?: string;
  className?: string;
};

export function Popover({ open, onClose, children, side, align, gap = 6, anchor, title, description, width, focusOnOpen = true, unstyled, role = "dialog", className }: PopoverProps) {
  const panel = useRef<HTMLDivElement>(null);
  const parent = useRef<HTMLElement | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const id = useId();
  const anchorEl = () => anchor ?? parent.current;

  useLayoutEffect(() => {
    if (open && panel.current) parent.current = panel.current.parentElement;
  }, [open]);

  useFloating(open, panel, (el) => {
    const a = anchorEl();
    if (!a) return null;
    const { w, h } = naturalSize(el);
    return place(a.getBoundingClientRect(), w, h, { side: sideOf(side, "bottom"), align: alignOf(align, "start"), gap, mode: "pop", rtl: isRtl(a) });
  }, [side, align, gap, anchor]);

  // Focus goes inside on opening, unless it is there already.
  useLayoutEffect(() => {
    const el = panel.current;
    if (!open || !focusOnOpen || !el || el.contains(document.activeElement)) return;
    (focusables(el)[0] ?? el).focus();
  }, [open, focusOnOpen]);

  const giveBack = () => {
    const a = anchorEl();
    if (!a) return;
    const target = a.matches("button,a[href],input,select,textarea,[tabindex]") && !panel.current?.contains(a) ? a : focusables(a).find((e) => !panel.current?.contains(e));
    target?.focus();
  };

  useEffect(() => {
    if (!open) return;
    const inPair = (n: EventTarget | null) => !!n && (!!panel.current?.contains(n as Node) || !!anchorEl()?.contains(n as Node));
    const press = (e: PointerEvent) => {
      if (!inPair(e.target)) closeRef.current();
    };
    const focus = (e: FocusEvent) => {
      if (e.target instanceof Node && e.target !== document.body && !inPair(e.target)) closeRef.current();
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("focusin", focus, true);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("focusin", focus, true);
      // Closed with focus inside: once the panel is gone, focus is put back on the anchor.
      const el = panel.current;
      if (el && el.contains(document.activeElement)) {
        setTimeout(() => {
          const a = document.activeElement;
          if (!a || a === document.body) giveBack();
        }, 0);
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  // Escape is caught before the page sees it, except from a nested popover, which goes first.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const el = panel.current;
      const t = e.target as Element | null;
      if (el && t && el !== t && el.contains(t) && t.closest(".ui-pop") !== el) return;
      e.preventDefault();
      e.stopPropagation();
      const inside = !!el && el.contains(document.activeElement);
      closeRef.current();
      if (inside) giveBack();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;
  return (
    <div
      ref={panel}
      className={className ? `ui-layer ui-pop ${className}` : "ui-layer ui-pop"}
      role={role}
      tabIndex={-1}
      data-unstyled={unstyled || undefined}
      data-open=""
      aria-labelledby={title ? `${id}-t` : undefined}
      aria-describedby={description ? `${id}-d` : undefined}
      style={width !== undefined ? { width } : undefined}
    >
      {title ? (
        <h3 className="ui-pop__title" id={`${id}-t`}>
          {title}
        </h3>
      ) : null}
      {description ? (
        <p className="ui-pop__desc" id={`${id}-d`}>
          {description}
        </p>
      ) : null}
      {children}
    </div>
  );
}
