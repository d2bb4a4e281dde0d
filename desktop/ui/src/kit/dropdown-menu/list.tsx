// The list of a menu: its items, submenus, keyboard, type-ahead and pointer habits. The dropdown
// menu and the context menu both draw it, each under its own class prefix.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { KitIcon, type IconInput } from "../icon";
import { isPrintable, naturalSize, place, TypeAhead, useFloating } from "../layer";

export type MenuItem = {
  label: string;
  icon?: IconInput;
  logo?: ReactNode;
  description?: string;
  shortcut?: string;
  checked?: boolean;
  type?: "checkbox" | "radio";
  disabled?: boolean;
  danger?: boolean;
  divider?: boolean;
  submenu?: MenuItem[];
  keepOpen?: boolean;
  onSelect?: () => void;
};

export const SUB_OPEN_MS = 90;
export const SUB_CLOSE_MS = 220;

export type ListFocus = "list" | "first" | "last" | "checked";

type ListProps = {
  items: MenuItem[];
  prefix: string;
  label?: string;
  emptyText: string;
  id?: string;
  initial: ListFocus;
  // Choosing an item that closes the menu.
  onChosen: () => void;
  // Escape in the main list, or ArrowLeft/Escape in a submenu.
  onBack: () => void;
  sub?: boolean;
};

const usable = (it: MenuItem) => !it.disabled;

export function MenuList({ items, prefix, label, emptyText, id, initial, onChosen, onBack, sub }: ListProps) {
  const list = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState(-1);
  // The open submenu: its row and whether the keyboard (focus inside) or the pointer opened it.
  const [openSub, setOpenSub] = useState<{ i: number; focus: ListFocus; byClick?: boolean } | null>(null);
  const typed = useRef(new TypeAhead());
  const timers = useRef<{ open?: ReturnType<typeof setTimeout>; close?: ReturnType<typeof setTimeout> }>({});
  const base = useId();
  const rows = () => Array.from(list.current?.querySelectorAll<HTMLElement>(`:scope > .${prefix}__item`) ?? []);

  const focusItem = (i: number) => {
    const el = rows()[i];
    if (el) el.focus();
    setActive(i);
  };
  const enabledIdx = () => items.map((it, i) => (usable(it) ? i : -1)).filter((i) => i >= 0);
  const stopTimers = () => {
    clearTimeout(timers.current.open);
    clearTimeout(timers.current.close);
  };
  useEffect(() => stopTimers, []);

  useEffect(() => {
    const en = enabledIdx();
    if (initial === "list" || !en.length) list.current?.focus();
    else if (initial === "last") focusItem(en[en.length - 1]);
    else if (initial === "checked") {
      const c = items.findIndex((it) => it.checked && usable(it));
      focusItem(c >= 0 ? c : en[0]);
    } else focusItem(en[0]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const choose = (i: number, how: "key" | "click") => {
    const it = items[i];
    if (!it || it.disabled) return;
    if (it.submenu) {
      if (how === "click" && openSub?.i === i && openSub.byClick) setOpenSub(null);
      else setOpenSub({ i, focus: how === "key" ? "first" : "list", byClick: how === "click" });
      return;
    }
    it.onSelect?.();
    if (!it.keepOpen) onChosen();
  };

  const current = () => {
    const at = rows().indexOf(document.activeElement as HTMLElement);
    return at >= 0 ? at : active;
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    // Keys typed in an open submenu are the submenu's.
    if (e.target !== list.current && !(e.target as HTMLElement).matches?.(`.${prefix}__item`)) return;
    if ((e.target as HTMLElement).closest(`.${prefix}__list`) !== list.current) return;
    const en = enabledIdx();
    const at = current();
    const move = (to: number | undefined) => {
      if (to === undefined) return;
      e.preventDefault();
      e.stopPropagation();
      focusItem(to);
    };
    switch (e.key) {
      case "ArrowDown":
        if (!en.length) return e.preventDefault();
        return move(at < 0 ? en[0] : (en.find((i) => i > at) ?? en[0]));
      case "ArrowUp":
        if (!en.length) return e.preventDefault();
        return move(at < 0 ? en[en.length - 1] : ([...en].reverse().find((i) => i < at) ?? en[en.length - 1]));
      case "Home":
      case "PageUp":
        return move(en[0]);
      case "End":
      case "PageDown":
        return move(en[en.length - 1]);
      case "ArrowRight":
        if (at >= 0 && items[at]?.submenu && !items[at].disabled) {
          e.preventDefault();
          e.stopPropagation();
          setOpenSub({ i: at, focus: "first" });
        }
        return;
      case "ArrowLeft":
        if (sub) {
          e.preventDefault();
          e.stopPropagation();
          onBack();
        }
        return;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        onBack();
        return;
      case "Enter":
        e.preventDefault();
        e.stopPropagation();
        if (at >= 0) choose(at, "key");
        return;
      case " ":
        if (!typed.current.searching()) {
          e.preventDefault();
          e.stopPropagation();
          if (at >= 0) choose(at, "key");
          return;
        }
    }
    if (isPrintable(e)) {
      e.preventDefault();
      e.stopPropagation();
      const found = typed.current.find(e.key, items.map((it) => it.label), items.map(usable), at);
      if (found >= 0) focusItem(found);
    }
  };

  const hoverItem = (i: number) => {
    const it = items[i];
    if (it.disabled) {
      list.current?.focus();
      setActive(-1);
      return;
    }
    if (document.activeElement !== rows()[i]) focusItem(i);
    clearTimeout(timers.current.open);
    if (openSub && openSub.i !== i) {
      clearTimeout(timers.current.close);
      timers.current.close = setTimeout(() => setOpenSub(null), SUB_CLOSE_MS);
    }
    if (it.submenu && openSub?.i !== i) timers.current.open = setTimeout(() => setOpenSub({ i, focus: "list" }), SUB_OPEN_MS);
    if (it.submenu && openSub?.i === i) clearTimeout(timers.current.close);
  };

  let seen = false;
  return (
    <div
      ref={list}
      id={id}
      role="menu"
      tabIndex={-1}
      className={`${prefix}__list`}
      aria-label={label}
      aria-orientation="vertical"
      onKeyDown={onKeyDown}
      onPointerLeave={(e) => {
        if (openSub && (e.relatedTarget as Node | null) && list.current?.querySelector(`.${prefix}__sub`)?.contains(e.relatedTarget as Node)) return;
        clearTimeout(timers.current.open);
        if (list.current && list.current.contains(document.activeElement) && document.activeElement !== list.current && !list.current.querySelector(`.${prefix}__sub`)?.contains(document.activeElement)) list.current.focus();
        setActive(-1);
      }}
    >
      {items.length === 0 ? <div className={`${prefix}__empty`}>{emptyText}</div> : null}
      {items.map((it, i) => {
        const sep = it.divider && seen ? <div key={`s${i}`} role="separator" className={`${prefix}__sep`} /> : null;
        seen = true;
        const role = it.type === "checkbox" ? "menuitemcheckbox" : it.checked !== undefined || it.type === "radio" ? "menuitemradio" : "menuitem";
        const subOpen = openSub?.i === i;
        return [
          sep,
          <div
            key={i}
            role={role}
            tabIndex={-1}
            id={`${base}-${i}`}
            className={`${prefix}__item`}
            data-active={active === i || undefined}
            data-danger={it.danger || undefined}
            data-disabled={it.disabled || undefined}
            aria-disabled={it.disabled || undefined}
            aria-checked={role === "menuitem" ? undefined : !!it.checked}
            aria-haspopup={it.submenu ? "menu" : undefined}
            aria-expanded={it.submenu ? subOpen : undefined}
            onFocus={() => setActive(i)}
            onPointerMove={() => {
              if (active !== i || document.activeElement === list.current) hoverItem(i);
            }}
            onPointerEnter={() => hoverItem(i)}
            onClick={(e) => {
              e.stopPropagation();
              choose(i, "click");
            }}
          >
            <span className={`${prefix}__check`} aria-hidden="true">
              {it.checked ? "✓" : null}
            </span>
            {it.logo ?? (it.icon ? <KitIcon icon={it.icon} size={15} className={`${prefix}__icon`} /> : null)}
            <span className={`${prefix}__text`}>
              <span className={`${prefix}__label`} title={it.label}>
                {it.label}
              </span>
              {it.description ? (
                <span className={`${prefix}__desc`} title={it.description}>
                  {it.description}
                </span>
              ) : null}
            </span>
            {it.shortcut ? <kbd className={`${prefix}__kbd`}>{it.shortcut}</kbd> : null}
            {it.submenu ? (
              <span className={`${prefix}__more`} aria-hidden="true">
                ›
              </span>
            ) : null}
            {subOpen && it.submenu ? (
              <SubPanel
                key={openSub.focus}
                prefix={prefix}
                row={() => rows()[i]}
                items={it.submenu}
                label={it.label}
                emptyText={emptyText}
                initial={openSub.focus}
                onEnter={stopTimers}
                onChosen={onChosen}
                onBack={() => {
                  setOpenSub(null);
                  focusItem(i);
                }}
              />
            ) : null}
          </div>,
        ];
      })}
    </div>
  );
}

function SubPanel(props: { prefix: string; row: () => HTMLElement | undefined; items: MenuItem[]; label: string; emptyText: string; initial: ListFocus; onEnter: () => void; onChosen: () => void; onBack: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  useFloating(true, panel, (el) => {
    const r = props.row()?.getBoundingClientRect();
    if (!r) return null;
    const { w, h } = naturalSize(el);
    return place({ left: r.left - 4, top: r.top - 4, right: r.right + 4, bottom: r.bottom + 4 }, w, h, { side: "right", align: "start", gap: 4, mode: "menu" });
  });
  return (
    <div
      ref={panel}
      className={`ui-layer ${props.prefix}__panel ${props.prefix}__sub`}
      onPointerEnter={props.onEnter}
      onClick={(e) => e.stopPropagation()}
      onPointerDown={(e) => e.stopPropagation()}
      onPointerMove={(e) => e.stopPropagation()}
    >
      <MenuList items={props.items} prefix={props.prefix} label={props.label} emptyText={props.emptyText} initial={props.initial} onChosen={props.onChosen} onBack={props.onBack} sub />
    </div>
  );
}

// The menu's look, shared by the dropdown and the context menu under their own prefixes.
export function menuCss(p: string): string {
  return `.${p}__panel{--ui-menu-bg:rgba(255,255,255,.98);--ui-menu-fg:#1d1d1f;--ui-menu-hi:rgba(10,132,255,.12);--ui-menu-radius:10px;min-width:180px;max-width:calc(100vw - 16px);overflow:auto;padding:4px;border-radius:var(--ui-menu-radius);background:var(--ui-menu-bg);color:var(--ui-menu-fg);box-shadow:0 10px 32px rgba(0,0,0,.18),0 0 0 .5px rgba(0,0,0,.12);font:13px var(--font-sans);animation:${p}-in .12s ease-out}
.${p}__title{padding:6px 10px 4px;font-size:11px;font-weight:600;color:#8e8e93}
.${p}__list{outline:0;display:flex;flex-direction:column}
.${p}__item{position:relative;display:flex;align-items:center;gap:8px;padding:6px 10px 6px 6px;border-radius:6px;cursor:default;outline:0;user-select:none}
.${p}__item:focus,.${p}__item[data-active]{background:var(--ui-menu-hi)}.${p}__item:focus-visible{box-shadow:inset 0 0 0 2px #0068da}.${p}__item[data-danger]{color:#d70015}.${p}__item[data-disabled]{opacity:.4}
.${p}__check{width:14px;flex:none;text-align:center;font-size:12px}
.${p}__text{flex:1;min-width:0;display:flex;flex-direction:column}.${p}__label,.${p}__desc{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.${p}__desc{font-size:11px;color:#8e8e93}.${p}__kbd{font:11px var(--font-mono);color:#8e8e93}.${p}__more{color:#8e8e93}
.${p}__sep{height:1px;margin:4px 6px;background:rgba(0,0,0,.08)}.${p}__empty{padding:10px;color:#8e8e93;text-align:center}
.dark .${p}__panel,[data-theme=dark] .${p}__panel{--ui-menu-bg:rgba(44,44,46,.98);--ui-menu-fg:#f5f5f7}
@keyframes ${p}-in{from{opacity:0;transform:translateY(-3px)}}
@media (prefers-reduced-motion: reduce){@keyframes ${p}-in{from{opacity:0}}}`;
}
