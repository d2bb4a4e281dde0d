import { ChevronDown } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { KitIcon, type IconInput } from "../icon";
import { isPrintable, MARGIN, TypeAhead, useFloating } from "../layer";
import { registerStyle } from "../style";

registerStyle(
  "ui-select",
  `.ui-sel{--ui-sel-bg:#fff;--ui-sel-fg:#1d1d1f;--ui-sel-hi:rgba(10,132,255,.12);--ui-sel-radius:8px;display:flex;flex-direction:column;gap:4px;font-size:13px}
.ui-sel__label{font-weight:500}.ui-sel__optional{margin-left:6px;color:#8e8e93;font-weight:400}
.ui-sel__trigger{display:flex;align-items:center;gap:6px;height:32px;padding:0 8px 0 10px;border:1px solid rgba(0,0,0,.15);border-radius:var(--ui-sel-radius);background:var(--ui-sel-bg);color:var(--ui-sel-fg);font:inherit;text-align:start;cursor:pointer;min-width:0}
.ui-sel[data-size=sm] .ui-sel__trigger{height:26px}.ui-sel[data-size=lg] .ui-sel__trigger{height:40px}
.ui-sel__trigger:focus-visible,.ui-sel[data-open] .ui-sel__trigger{border-color:#0a84ff;box-shadow:0 0 0 3px rgba(10,132,255,.2);outline:0}.ui-sel__trigger:focus-visible{box-shadow:0 0 0 2px #0068da}
.ui-sel__value{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}.ui-sel__value[data-empty]{color:#8e8e93}
.ui-sel__chev{flex:none;color:#8e8e93}.ui-sel[data-invalid] .ui-sel__trigger{border-color:#d70015}.ui-sel[data-disabled]{opacity:.5}
.ui-sel__msg{font-size:12px;color:#6e6e73}.ui-sel[data-invalid] .ui-sel__msg{color:#d70015}
.ui-sel__list{overflow:auto;padding:4px;border-radius:10px;background:var(--ui-sel-bg);color:var(--ui-sel-fg);box-shadow:0 10px 32px rgba(0,0,0,.18),0 0 0 .5px rgba(0,0,0,.12);font:13px var(--font-sans);animation:ui-sel-in .12s ease-out}
.ui-sel__opt{display:flex;align-items:center;gap:8px;padding:6px 8px;border-radius:6px;cursor:default}.ui-sel__opt[data-active]{background:var(--ui-sel-hi)}
.ui-sel__opt[aria-disabled=true]{opacity:.4}.ui-sel__check{width:14px;flex:none;color:#0a84ff}.ui-sel__otext{display:flex;flex-direction:column;min-width:0}.ui-sel__odesc{font-size:11px;color:#8e8e93}
.dark .ui-sel,[data-theme=dark] .ui-sel,.dark .ui-sel__list,[data-theme=dark] .ui-sel__list{--ui-sel-bg:#2c2c2e;--ui-sel-fg:#f5f5f7}
@keyframes ui-sel-in{from{opacity:0}}`,
);

export type SelectOption = { value: string; label: string; icon?: IconInput; description?: string; disabled?: boolean };

export type SelectProps = {
  options: SelectOption[];
  value?: string;
  defaultValue?: string;
  onChange?: (value: string, option: SelectOption) => void;
  placeholder?: string;
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  optional?: boolean;
  size?: string;
  disabled?: boolean;
  name?: string;
  required?: boolean;
  className?: string;
  id?: string;
  "aria-label"?: string;
};

const UNMEASURED = 280;
const MAX_H = 288;
const MIN_W = 180;

// Where the list stands: below the trigger, or above when below is too short and above is roomier.
export function placeList(t: DOMRect, listH: number): { x: number; y: number; w: number; maxH: number; up: boolean } {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const h = Math.min(listH, MAX_H);
  const below = vh - t.bottom - 4 - MARGIN;
  const above = t.top - 4 - MARGIN;
  const up = below - 12 < Math.min(h, 160) && above > below;
  const room = up ? above : below;
  const maxH = Math.max(120, Math.min(MAX_H, room));
  const w = Math.max(t.width, MIN_W);
  const x = Math.max(MARGIN, Math.min(t.left, vw - MARGIN - w));
  const y = up ? t.top - 4 - Math.min(h, maxH) : t.bottom + 4;
  return { x, y, w, maxH, up };
}

export function Select(props: SelectProps) {
  const { options, onChange, placeholder = "Choose…", label, hint, error, optional, size, disabled, name, required, className } = props;
  const [inner, setInner] = useState<string | undefined>(props.defaultValue);
  const value = props.value !== undefined ? props.value : inner;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const typed = useRef(new TypeAhead());
  const auto = useId();
  const id = props.id ?? auto;
  const selected = options.findIndex((o) => o.value === value);
  const current = selected >= 0 ? options[selected] : undefined;
  const enabled = options.map((o) => !o.disabled);
  const firstOn = enabled.indexOf(true);
  const lastOn = enabled.lastIndexOf(true);
  const message = error || hint;

  const choose = (i: number) => {
    const o = options[i];
    if (!o || o.disabled) return;
    if (props.value === undefined) setInner(o.value);
    if (o.value !== value) onChange?.(o.value, o);
    setOpen(false);
    trigger.current?.focus();
  };
  const show = () => {
    if (disabled || !options.length) return;
    setActive(selected >= 0 && enabled[selected] ? selected : firstOn);
    setOpen(true);
  };

  useFloating(open, list, (el) => {
    const t = trigger.current;
    if (!t) return null;
    // Before the list is drawn its height is a guess; the size watcher places it again once known.
    const measured = el.dataset.measured ? el.scrollHeight : UNMEASURED;
    el.dataset.measured = "1";
    const p = placeList(t.getBoundingClientRect(), measured);
    el.style.width = `${p.w}px`;
    return { x: p.x, y: p.y, side: p.up ? "top" : "bottom", align: "start", maxH: p.maxH };
  });

  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      const n = e.target as Node;
      if (!trigger.current?.contains(n) && !list.current?.contains(n)) setOpen(false);
    };
    document.addEventListener("pointerdown", press, true);
    return () => document.removeEventListener("pointerdown", press, true);
  }, [open]);

  useEffect(() => {
    if (open && active >= 0) list.current?.querySelectorAll<HTMLElement>(".ui-sel__opt")[active]?.scrollIntoView({ block: "nearest" });
  }, [open, active]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (disabled) return;
    const step = (from: number, dir: 1 | -1) => {
      for (let i = from + dir; i >= 0 && i < options.length; i += dir) if (enabled[i]) return i;
      return from;
    };
    if (!open) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key) && !(e.key === " " && typed.current.searching())) {
        e.preventDefault();
        show();
        return;
      }
      if (isPrintable(e)) {
        e.preventDefault();
        const found = typed.current.find(e.key, options.map((o) => o.label), enabled, selected);
        if (found >= 0) {
          const o = options[found];
          if (props.value === undefined) setInner(o.value);
          if (o.value !== value) onChange?.(o.value, o);
        }
      }
      return;
    }
    const go = (i: number) => {
      e.preventDefault();
      if (i >= 0) setActive(i);
    };
    switch (e.key) {
      case "ArrowDown":
        return go(active < 0 ? firstOn : step(active, 1));
      case "ArrowUp":
        return go(active < 0 ? lastOn : step(active, -1));
      case "Home":
      case "PageUp":
        return go(firstOn);
      case "End":
      case "PageDown":
        return go(lastOn);
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        trigger.current?.focus();
        return;
      case "Tab":
        setOpen(false);
        return;
      case "Enter":
        e.preventDefault();
        if (active >= 0) choose(active);
        return;
      case " ":
        if (!typed.current.searching()) {
          e.preventDefault();
          if (active >= 0) choose(active);
          return;
        }
    }
    if (isPrintable(e)) {
      e.preventDefault();
      const found = typed.current.find(e.key, options.map((o) => o.label), enabled, active);
      if (found >= 0) setActive(found);
    }
  };

  const listId = `${id}-l`;
  const sz = size === "sm" || size === "lg" ? size : "md";
  return (
    <div className={className ? `ui-sel ${className}` : "ui-sel"} data-size={sz} data-open={open || undefined} data-invalid={error ? "" : undefined} data-disabled={disabled || undefined}>
      {label ? (
        <label className="ui-sel__label" id={`${id}-lb`} htmlFor={id}>
          {label}
          {optional ? <span className="ui-sel__optional">Optional</span> : null}
        </label>
      ) : null}
      <button
        ref={trigger}
        id={id}
        type="button"
        role="combobox"
        className="ui-sel__trigger"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && active >= 0 ? `${id}-o${active}` : undefined}
        aria-label={props["aria-label"]}
        aria-labelledby={label ? `${id}-lb ${id}` : undefined}
        aria-describedby={message ? `${id}-m` : undefined}
        aria-invalid={error ? true : undefined}
        aria-required={required || undefined}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
      >
        {current?.icon ? <KitIcon icon={current.icon} size={15} /> : null}
        <span className="ui-sel__value" data-empty={current ? undefined : ""} title={current?.label ?? placeholder}>
          {current?.label ?? placeholder}
        </span>
        <ChevronDown className="ui-sel__chev" size={15} aria-hidden="true" />
      </button>
      {name ? <input type="hidden" name={name} value={value ?? ""} /> : null}
      {message ? (
        <div className="ui-sel__msg" id={`${id}-m`} aria-live={error ? "polite" : undefined}>
          {message}
        </div>
      ) : null}
      {open ? (
        <div ref={list} id={listId} role="listbox" className="ui-layer ui-sel__list" aria-labelledby={label ? `${id}-lb` : undefined} aria-label={label ? undefined : props["aria-label"]} onPointerLeave={() => setActive(-1)}>
          {options.map((o, i) => (
            <div
              key={o.value}
              id={`${id}-o${i}`}
              role="option"
              className="ui-sel__opt"
              aria-selected={i === selected}
              aria-disabled={o.disabled || undefined}
              data-active={i === active || undefined}
              onPointerMove={() => {
                if (!o.disabled && active !== i) setActive(i);
              }}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              <span className="ui-sel__check" aria-hidden="true">
                {i === selected ? "✓" : null}
              </span>
              {o.icon ? <KitIcon icon={o.icon} size={15} /> : null}
              <span className="ui-sel__otext">
                <span>{o.label}</span>
                {o.description ? <span className="ui-sel__odesc">{o.description}</span> : null}
              </span>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
