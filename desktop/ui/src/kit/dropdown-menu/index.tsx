import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { alignOf, isRtl, naturalSize, place, sideOf, useFloating } from "../layer";
import { registerStyle } from "../style";
import { MenuList, menuCss, type ListFocus, type MenuItem } from "./list";

export type { MenuItem } from "./list";

registerStyle("ui-dropdown-menu", `.ui-dm{display:contents}${menuCss("ui-dm")}`);

export type TriggerProps = {
  id: string;
  ref: (el: HTMLElement | null) => void;
  "aria-haspopup": "menu";
  "aria-expanded": boolean;
  "aria-controls"?: string;
  onClick: (e: React.MouseEvent) => void;
  onKeyDown: (e: React.KeyboardEvent) => void;
};

export type DropdownMenuProps = {
  trigger: (s: { open: boolean; toggle: () => void; props: TriggerProps }) => ReactNode;
  items: MenuItem[];
  side?: string;
  align?: string;
  title?: ReactNode;
  header?: ReactNode;
  open?: boolean;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  panelClassName?: string;
  width?: number;
  emptyText?: string;
  "aria-label"?: string;
};

export function DropdownMenu({ trigger, items, side, align, title, header, open: given, defaultOpen, onOpenChange, panelClassName, width, emptyText = "Nothing here yet", ...aria }: DropdownMenuProps) {
  const [inner, setInner] = useState(!!defaultOpen);
  const open = given ?? inner;
  const [focusAt, setFocusAt] = useState<ListFocus>("list");
  const root = useRef<HTMLSpanElement>(null);
  const btn = useRef<HTMLElement | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const id = useId();
  const menuId = `${id}-m`;

  const setOpen = (next: boolean) => {
    if (given === undefined) setInner(next);
    onOpenChange?.(next);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) btn.current?.focus();
  };
  const openWith = (f: ListFocus) => {
    setFocusAt(f);
    setOpen(true);
  };

  // A press outside or focus leaving the menu's wrapper closes it.
  useEffect(() => {
    if (!open) return;
    const inside = (n: EventTarget | null) => !!n && !!root.current?.contains(n as Node);
    const press = (e: PointerEvent) => {
      if (!inside(e.target)) close(false);
    };
    const focus = (e: FocusEvent) => {
      if (e.target instanceof Node && e.target !== document.body && !inside(e.target)) close(false);
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("focusin", focus, true);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("focusin", focus, true);
    };
  });

  useFloating(open, panel, (el) => {
    const t = btn.current;
    if (!t) return null;
    const r = t.getBoundingClientRect();
    el.style.setProperty("--ui-dm-trigger-w", `${r.width}px`);
    const { w, h } = naturalSize(el);
    return place(r, w, h, { side: sideOf(side, "bottom"), align: alignOf(align, "start"), gap: 6, mode: "menu", rtl: isRtl(t) });
  }, [side, align]);

  const props: TriggerProps = {
    id: `${id}-t`,
    ref: (el) => {
      btn.current = el;
    },
    "aria-haspopup": "menu",
    "aria-expanded": open,
    "aria-controls": open ? menuId : undefined,
    onClick: (e) => {
      if (open) return close(false);
      // A click by the keyboard (no pointer detail) focuses the first or checked item.
      openWith(e.detail === 0 ? "checked" : "list");
    },
    onKeyDown: (e) => {
      if (open) return;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        openWith(e.key === "ArrowDown" ? "first" : "last");
      }
    },
  };

  return (
    <span ref={root} className="ui-dm" data-open={open || undefined}>
      {trigger({ open, toggle: () => (open ? close(false) : openWith("list")), props })}
      {open ? (
        <div
          ref={panel}
          className={panelClassName ? `ui-layer ui-dm__panel ${panelClassName}` : "ui-layer ui-dm__panel"}
          style={width ? { width } : undefined}
          onKeyDown={(e) => {
            if (e.key === "Tab") close(true);
          }}
        >
          {title ? <div className="ui-dm__title">{title}</div> : null}
          {header}
          <MenuList
            items={items}
            prefix="ui-dm"
            id={menuId}
            label={aria["aria-label"] ?? (typeof title === "string" ? title : undefined)}
            emptyText={emptyText}
            initial={focusAt}
            onBack={() => close(true)}
            onChosen={() => {
              setOpen(false);
              setTimeout(() => {
                const a = document.activeElement;
                if ((!a || a === document.body) && btn.current?.isConnected) btn.current.focus();
              }, 0);
            }}
          />
        </div>
      ) : null}
    </span>
  );
}
