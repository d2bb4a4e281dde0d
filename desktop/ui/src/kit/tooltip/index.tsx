import { cloneElement, forwardRef, isValidElement, useEffect, useId, useRef, useState, type ReactElement, type ReactNode } from "react";
import { IconButton, type IconButtonProps } from "../icon-button";
import { alignOf, isRtl, mergeRefs, naturalSize, place, sideOf, useFloating } from "../layer";
import { registerStyle } from "../style";

registerStyle(
  "ui-tooltip",
  `.ui-tip{--ui-tip-bg:rgba(29,29,31,.94);--ui-tip-fg:#fff;--ui-tip-radius:6px;max-width:min(320px,calc(100vw - 16px));padding:5px 8px;border-radius:var(--ui-tip-radius);background:var(--ui-tip-bg);color:var(--ui-tip-fg);font:500 12px/1.35 var(--font-sans);box-shadow:0 4px 14px rgba(0,0,0,.18);pointer-events:auto;animation:ui-tip-in .14s ease-out;display:flex;gap:8px;align-items:center}
.ui-tip[data-instant]{animation:none}.ui-tip__kbd{font:11px var(--font-mono);opacity:.7}
.dark .ui-tip,[data-theme=dark] .ui-tip{--ui-tip-bg:rgba(242,242,247,.96);--ui-tip-fg:#1d1d1f}
@keyframes ui-tip-in{from{opacity:0;transform:scale(.96)}}
@media (prefers-reduced-motion: reduce){@keyframes ui-tip-in{from{opacity:0}}}`,
);

// Only one tooltip is open in the page; one opened soon after another closed opens at once.
let openTip: { close: () => void } | null = null;
let lastClosed = -Infinity;
const INSTANT_WITHIN = 300;
const LEAVE_DELAY = 120;

export type TooltipProps = {
  content: ReactNode;
  shortcut?: string;
  children: ReactElement;
  side?: string;
  align?: string;
  gap?: number;
  delay?: number;
  disabled?: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
};

function accessibleName(el: Element): string {
  const label = el.getAttribute("aria-label");
  if (label) return label.trim();
  return (el.textContent ?? "").trim();
}

export function Tooltip({ content, shortcut, children, side, align, gap = 6, delay = 500, disabled, open, onOpenChange }: TooltipProps) {
  const empty = content === null || content === undefined || content === "" || typeof content === "boolean";
  const [inner, setInner] = useState(false);
  const [instant, setInstant] = useState(false);
  const shown = (open ?? inner) && !empty && !disabled;
  const trigger = useRef<HTMLElement | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Set when the user pressed, clicked or pressed Escape on the trigger; cleared on leaving.
  const hushed = useRef(false);
  const id = useId();
  const me = useRef({ close: () => {} });

  const setOpen = (next: boolean) => {
    if (open === undefined) setInner(next);
    onOpenChange?.(next);
  };
  const clear = () => clearTimeout(timer.current);
  const close = () => {
    clear();
    if (openTip === me.current) {
      openTip = null;
      lastClosed = Date.now();
    }
    setOpen(false);
  };
  me.current.close = close;

  const canOpen = () => !disabled && !empty && !hushed.current && trigger.current?.getAttribute("aria-expanded") !== "true";
  const show = (now: boolean) => {
    if (!canOpen()) return;
    clear();
    const quick = now || openTip !== null || Date.now() - lastClosed < INSTANT_WITHIN;
    const go = () => {
      if (!canOpen()) return;
      if (openTip && openTip !== me.current) openTip.close();
      openTip = me.current;
      setInstant(quick);
      setOpen(true);
    };
    if (quick) go();
    else timer.current = setTimeout(go, delay);
  };
  const leave = () => {
    clear();
    timer.current = setTimeout(close, LEAVE_DELAY);
  };

  useEffect(() => () => {
    clear();
    if (openTip === me.current) {
      openTip = null;
      lastClosed = Date.now();
    }
  }, []);

  // Escape is caught before the page sees it, so a dialog or menu below stays open.
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      hushed.current = true;
      close();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  useFloating(shown, panel, (el) => {
    const t = trigger.current;
    if (!t) return null;
    const { w, h } = naturalSize(el);
    return place(t.getBoundingClientRect(), w, h, { side: sideOf(side, "top"), align: alignOf(align, "center"), gap, mode: "tip", rtl: isRtl(t) });
  }, [side, align, gap]);

  if (!isValidElement(children)) return children ?? null;
  const props = children.props as Record<string, (e: never) => void> & { ref?: React.Ref<HTMLElement> };
  const chain = (name: string, own: (e: never) => void) => (e: never) => {
    props[name]?.(e);
    own(e);
  };
  const textOnly = typeof content === "string" || typeof content === "number";
  const same = shown && textOnly && trigger.current ? accessibleName(trigger.current) === String(content).trim() : false;
  const describedBy = shown ? (same ? (shortcut ? `${id}-k` : undefined) : id) : undefined;
  const child = cloneElement(children as ReactElement<Record<string, unknown>>, {
    ref: mergeRefs(trigger, (children as unknown as { props: { ref?: React.Ref<HTMLElement> } }).props.ref),
    "aria-describedby": [(children.props as { "aria-describedby"?: string })["aria-describedby"], describedBy].filter(Boolean).join(" ") || undefined,
    onPointerEnter: chain("onPointerEnter", (e: PointerEvent) => {
      if (e.pointerType !== "touch") show(false);
    }),
    onPointerLeave: chain("onPointerLeave", () => {
      hushed.current = false;
      leave();
    }),
    onPointerDown: chain("onPointerDown", () => {
      hushed.current = true;
      close();
    }),
    onClick: chain("onClick", () => {
      hushed.current = true;
      close();
    }),
    onFocus: chain("onFocus", (e: FocusEvent) => {
      const t = e.currentTarget as HTMLElement;
      if (t.matches(":focus-visible")) show(true);
    }),
    onBlur: chain("onBlur", () => {
      hushed.current = false;
      close();
    }),
  });
  return (
    <>
      {child}
      {shown ? (
        <div
          ref={panel}
          id={id}
          role="tooltip"
          className="ui-layer ui-tip"
          data-instant={instant || undefined}
          onPointerEnter={clear}
          onPointerLeave={leave}
        >
          <span className="ui-tip__text">{content}</span>
          {shortcut ? (
            <kbd className="ui-tip__kbd" id={`${id}-k`}>
              {shortcut}
            </kbd>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

// An icon button whose tip (by default its label) shows as a tooltip instead of a native title.
export const IconButtonTip = forwardRef<HTMLButtonElement, IconButtonProps & { tip?: ReactNode; shortcut?: string; side?: string; align?: string }>(function IconButtonTip(
  { tip, shortcut, side, align, ...rest },
  ref,
) {
  return (
    <Tooltip content={tip ?? rest.label} shortcut={shortcut} side={side} align={align}>
      <IconButton {...rest} ref={ref} title="" />
    </Tooltip>
  );
});
