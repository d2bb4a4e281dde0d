import { useId, type InputHTMLAttributes, type ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-switch",
  `.ui-sw{--ui-sw-on:#34c759;--ui-sw-off:#d1d1d6;--ui-sw-w:34px;--ui-sw-h:20px;display:flex;align-items:flex-start;gap:10px;font-size:13px;cursor:pointer;position:relative}
.ui-sw[data-placement=end]{flex-direction:row-reverse;justify-content:space-between}.ui-sw[data-size=sm]{--ui-sw-w:28px;--ui-sw-h:16px}
.ui-sw__input{position:absolute;opacity:0;width:var(--ui-sw-w);height:var(--ui-sw-h);margin:0}
.ui-sw__track{position:relative;flex:none;width:var(--ui-sw-w);height:var(--ui-sw-h);border-radius:999px;background:var(--ui-sw-off);transition:background-color .18s}
.ui-sw__thumb{position:absolute;top:2px;left:2px;width:calc(var(--ui-sw-h) - 4px);height:calc(var(--ui-sw-h) - 4px);border-radius:50%;background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.25);transition:transform .18s cubic-bezier(.25,1,.5,1)}
.ui-sw__input:checked+.ui-sw__track{background:var(--ui-sw-on)}.ui-sw__input:checked+.ui-sw__track .ui-sw__thumb{transform:translateX(calc(var(--ui-sw-w) - var(--ui-sw-h)))}
.ui-sw__input:focus-visible+.ui-sw__track{outline:2px solid #0068da;outline-offset:2px}
.ui-sw__text{display:flex;flex-direction:column;gap:2px}.ui-sw__desc{color:#6e6e73;font-size:12px}.ui-sw[data-disabled]{opacity:.5;cursor:default}
.dark .ui-sw,[data-theme=dark] .ui-sw{--ui-sw-off:#48484a}.dark .ui-sw__desc,[data-theme=dark] .ui-sw__desc{color:#98989d}
@media (prefers-reduced-motion: reduce){.ui-sw__track,.ui-sw__thumb{transition:none}}`,
);

export type SwitchProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "size"> & {
  label?: ReactNode;
  description?: ReactNode;
  placement?: string;
  size?: string;
};

export function Switch({ label, description, placement, size, disabled, id, className, ...rest }: SwitchProps) {
  const auto = useId();
  const own = id ?? auto;
  return (
    <label className={className ? `ui-sw ${className}` : "ui-sw"} data-placement={placement === "end" ? "end" : "start"} data-size={size === "sm" ? "sm" : "md"} data-disabled={disabled || undefined}>
      <input {...rest} id={own} type="checkbox" role="switch" className="ui-sw__input" disabled={disabled} aria-describedby={description ? `${own}-d` : undefined} />
      <span className="ui-sw__track" aria-hidden="true">
        <span className="ui-sw__thumb" />
      </span>
      {label || description ? (
        <span className="ui-sw__text">
          {label ? <span className="ui-sw__label">{label}</span> : null}
          {description ? (
            <span className="ui-sw__desc" id={`${own}-d`}>
              {description}
            </span>
          ) : null}
        </span>
      ) : null}
    </label>
  );
}
