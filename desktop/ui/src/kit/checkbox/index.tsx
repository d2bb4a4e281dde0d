import { useEffect, useId, useRef, type InputHTMLAttributes, type ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-checkbox",
  `.ui-chk{display:flex;gap:8px;align-items:flex-start;font-size:13px;cursor:pointer}.ui-chk[data-variant=card]{padding:10px 12px;border:1px solid rgba(0,0,0,.1);border-radius:10px}
.ui-chk__input{position:absolute;opacity:0;width:16px;height:16px;margin:0}
.ui-chk__box{position:relative;flex:none;width:16px;height:16px;margin-top:1px;border:1.5px solid #aeaeb2;border-radius:4px;box-sizing:border-box;display:flex;align-items:center;justify-content:center;color:#fff}
.ui-chk__box svg{display:none}.ui-chk__input:checked+.ui-chk__box,.ui-chk__input:indeterminate+.ui-chk__box{background:#0a84ff;border-color:#0a84ff}
.ui-chk__input:checked:not(:indeterminate)+.ui-chk__box .ui-chk__tick,.ui-chk__input:indeterminate+.ui-chk__box .ui-chk__dash{display:block}
.ui-chk__input:focus-visible+.ui-chk__box{outline:2px solid #0068da;outline-offset:2px}.ui-chk[data-invalid] .ui-chk__box{border-color:#d70015}
.ui-chk[data-disabled]{opacity:.5;cursor:default}.ui-chk__desc{color:#6e6e73;font-size:12px}.ui-chk__error{color:#d70015;font-size:12px}`,
);

export type CheckboxProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type"> & {
  label?: ReactNode;
  description?: ReactNode;
  indeterminate?: boolean;
  error?: ReactNode;
  variant?: string;
};

export function Checkbox({ label, description, indeterminate = false, error, variant, disabled, id, ...rest }: CheckboxProps) {
  const input = useRef<HTMLInputElement>(null);
  const auto = useId();
  const own = id ?? auto;
  useEffect(() => {
    if (input.current) input.current.indeterminate = indeterminate;
  });
  return (
    <label className="ui-chk" data-variant={variant === "card" ? "card" : "plain"} data-invalid={error ? "" : undefined} data-disabled={disabled || undefined}>
      <span style={{ position: "relative", display: "inline-flex" }}>
        <input
          {...rest}
          ref={input}
          id={own}
          type="checkbox"
          className="ui-chk__input"
          disabled={disabled}
          aria-invalid={error ? true : undefined}
          aria-describedby={[description ? `${own}-d` : "", error ? `${own}-e` : ""].filter(Boolean).join(" ") || undefined}
        />
        <span className="ui-chk__box" aria-hidden="true">
          <svg className="ui-chk__tick" width="10" height="10" viewBox="0 0 10 10">
            <path d="M2 5.2l2 2L8 3" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
          </svg>
          <svg className="ui-chk__dash" width="10" height="10" viewBox="0 0 10 10">
            <path d="M2.5 5h5" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
          </svg>
        </span>
      </span>
      <span>
        {label}
        {description ? (
          <div className="ui-chk__desc" id={`${own}-d`}>
            {description}
          </div>
        ) : null}
        {error ? (
          <div className="ui-chk__error" id={`${own}-e`} aria-live="polite">
            {error}
          </div>
        ) : null}
      </span>
    </label>
  );
}
