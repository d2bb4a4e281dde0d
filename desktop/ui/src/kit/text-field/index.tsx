import { useId, useRef, useState, type InputHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";
import { copyText } from "../../bridge";
import { registerStyle } from "../style";

registerStyle(
  "ui-text-field",
  `.ui-tf{display:flex;flex-direction:column;gap:4px;font-size:13px}.ui-tf__label{font-weight:500}.ui-tf__optional{margin-left:6px;color:#8e8e93;font-weight:400}
.ui-tf__box{display:flex;align-items:center;gap:6px;height:32px;padding:0 8px;border:1px solid rgba(0,0,0,.15);border-radius:8px;background:#fff;cursor:text}
.ui-tf[data-size=sm] .ui-tf__box{height:26px}.ui-tf[data-size=lg] .ui-tf__box{height:40px}
.ui-tf__box:focus-within{border-color:#0068da;box-shadow:0 0 0 2px #0068da}.ui-tf[data-invalid] .ui-tf__box{border-color:#d70015}
.ui-tf__input{flex:1;min-width:0;border:0;outline:0;background:transparent;font:inherit;color:inherit}
.ui-tf__btn{border:0;background:transparent;color:#8e8e93;cursor:pointer;font:inherit;font-size:12px;padding:2px 4px}
.ui-tf__msg{font-size:12px;color:#6e6e73}.ui-tf[data-invalid] .ui-tf__msg{color:#d70015}
.ui-tf__counter{font:11px var(--font-mono);color:#8e8e93;align-self:flex-end}.ui-tf__counter[data-full]{color:#ff9f0a}.ui-tf__counter[data-over]{color:#d70015}
.ui-tf[data-disabled]{opacity:.5}`,
);

export type TextFieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, "size" | "prefix" | "onChange" | "value" | "defaultValue"> & {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  prefix?: ReactNode;
  suffix?: ReactNode;
  size?: string;
  optional?: boolean;
  clearable?: boolean;
  copyable?: boolean;
  counter?: boolean;
  value?: string;
  defaultValue?: string;
  onChange?: (value: string) => void;
  onClear?: () => void;
  inputClassName?: string;
};

export function TextField(props: TextFieldProps) {
  const { label, hint, error, prefix, suffix, size, optional, clearable, copyable, counter, value, defaultValue, onChange, onClear, className, inputClassName, disabled, readOnly, maxLength, onKeyDown, id, type = "text", ...rest } = props;
  const auto = useId();
  const own = id ?? auto;
  const input = useRef<HTMLInputElement>(null);
  const [inner, setInner] = useState(defaultValue ?? "");
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const text = value ?? inner;
  const set = (next: string) => {
    if (value === undefined) setInner(next);
    onChange?.(next);
  };
  const canClear = clearable && text !== "" && !disabled && !readOnly;
  const clear = () => {
    set("");
    input.current?.focus();
    onClear?.();
  };
  const message = error || hint;
  const named = label || rest["aria-label"] || rest["aria-labelledby"];
  return (
    <div className={className ? `ui-tf ${className}` : "ui-tf"} data-size={["sm", "lg"].includes(size ?? "") ? size : "md"} data-invalid={error ? "" : undefined} data-disabled={disabled || undefined} data-readonly={readOnly || undefined}>
      {label ? (
        <label className="ui-tf__label" htmlFor={own}>
          {label}
          {optional ? <span className="ui-tf__optional">Optional</span> : null}
        </label>
      ) : null}
      <div
        className="ui-tf__box"
        onMouseDown={(e) => {
          const t = e.target as HTMLElement;
          if (t === input.current || t.closest("button")) return;
          e.preventDefault();
          input.current?.focus();
        }}
      >
        {prefix}
        <input
          {...rest}
          ref={input}
          id={own}
          dir={rest.dir ?? "auto"}
          type={type === "password" && shown ? "text" : type}
          className={inputClassName ? `ui-tf__input ${inputClassName}` : "ui-tf__input"}
          value={text}
          disabled={disabled}
          readOnly={readOnly}
          maxLength={counter ? undefined : maxLength}
          aria-label={named ? rest["aria-label"] : rest.placeholder}
          aria-invalid={error ? true : undefined}
          aria-describedby={message ? `${own}-m` : undefined}
          onChange={(e) => set(e.target.value)}
          onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Escape" && canClear) {
              e.preventDefault();
              e.stopPropagation();
              clear();
            }
            onKeyDown?.(e);
          }}
        />
        {canClear ? (
          <button type="button" className="ui-tf__btn" tabIndex={-1} aria-label="Clear" onClick={clear}>
            ×
          </button>
        ) : null}
        {type === "password" ? (
          <button type="button" className="ui-tf__btn" aria-pressed={shown} aria-label={shown ? "Hide password" : "Show password"} onClick={() => setShown(!shown)}>
            {shown ? "Hide password" : "Show password"}
          </button>
        ) : null}
        {copyable ? (
          <button
            type="button"
            className="ui-tf__btn"
            data-copied={copied || undefined}
            onClick={async () => {
              try {
                await copyText(text);
                setCopied(true);
                setTimeout(() => setCopied(false), 1600);
              } catch {
                input.current?.focus();
                input.current?.select();
              }
            }}
          >
            <span aria-live="polite">{copied ? "Copied" : "Copy"}</span>
          </button>
        ) : null}
        {suffix}
      </div>
      {message ? (
        <div className="ui-tf__msg" id={`${own}-m`} aria-live={error ? "polite" : undefined}>
          {message}
        </div>
      ) : null}
      {counter && maxLength ? (
        <div className="ui-tf__counter" data-full={text.length === maxLength ? "" : undefined} data-over={text.length > maxLength ? "" : undefined}>
          {text.length}/{maxLength}
        </div>
      ) : null}
    </div>
  );
}
