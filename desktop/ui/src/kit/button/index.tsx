import { forwardRef, useLayoutEffect, useRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { Spinner } from "../spinner";
import { prefersReducedMotion, registerStyle } from "../style";

registerStyle(
  "ui-button",
  `.ui-button{--ui-button-bg:#1d1d1f;--ui-button-fg:#fff;--ui-button-radius:8px;display:inline-flex;align-items:center;justify-content:center;gap:6px;box-sizing:border-box;height:32px;padding:0 14px;border:0;border-radius:var(--ui-button-radius);background:var(--ui-button-bg);color:var(--ui-button-fg);font:500 13px var(--font-sans);cursor:pointer;white-space:nowrap;overflow:hidden;transition:transform .1s}
.ui-button[data-variant=secondary]{--ui-button-bg:#e8e8ed;--ui-button-fg:#1d1d1f}.ui-button[data-variant=ghost]{--ui-button-bg:transparent;--ui-button-fg:#1d1d1f}
.ui-button[data-variant=destructive]{--ui-button-bg:#d70015}.ui-button[data-size=sm]{height:26px;padding:0 10px;font-size:12px}.ui-button[data-size=lg]{height:40px;padding:0 18px;font-size:14px}
.ui-button[data-icon-only]{padding:0;width:32px}.ui-button:disabled{opacity:.45;cursor:default}
.ui-button:active:not(:disabled):not([data-loading]){transform:scale(.97)}.ui-button:focus-visible{outline:2px solid #0068da;outline-offset:2px}
.ui-button__label{overflow:hidden;text-overflow:ellipsis}
.ui-button[data-loading] .ui-button__label{opacity:.6;background:linear-gradient(90deg,currentColor 40%,rgba(255,255,255,.9) 50%,currentColor 60%) 0 0/200% 100%;-webkit-background-clip:text;background-clip:text;color:transparent;animation:ui-button-shine 1.4s linear infinite}
@keyframes ui-button-shine{to{background-position:-200% 0}}
.dark .ui-button[data-variant=secondary],[data-theme=dark] .ui-button[data-variant=secondary]{--ui-button-bg:#3a3a3c;--ui-button-fg:#f5f5f7}
@media (prefers-reduced-motion: reduce){.ui-button{transition:none}.ui-button[data-loading] .ui-button__label{animation:none}}`,
);

const VARIANTS = ["primary", "secondary", "ghost", "destructive"];
const SIZES = ["sm", "md", "lg"];

export type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> & {
  variant?: string;
  size?: string;
  loading?: boolean;
  icon?: ReactNode;
  iconAfter?: ReactNode;
  type?: "button" | "submit" | "reset";
};

function labelText(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(labelText).join("");
  return "\u0000";
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, size, loading, icon, iconAfter, children, type = "button", onClick, className, onPointerEnter, ...rest },
  outer,
) {
  const own = useRef<HTMLButtonElement | null>(null);
  const key = `${labelText(children)}|${icon ? "i" : ""}|${iconAfter ? "a" : ""}`;
  const lastKey = useRef(key);
  // The width before a new label is read while the old one is still drawn, and only then: a
  // measure at every mount would lay the page out again for each button of each card added.
  const before = useRef(0);
  if (lastKey.current !== key && own.current && !before.current) before.current = own.current.getBoundingClientRect().width;
  useLayoutEffect(() => {
    const el = own.current;
    const was = before.current;
    before.current = 0;
    const changed = lastKey.current !== key;
    lastKey.current = key;
    if (!el || !changed || !was || prefersReducedMotion() || !el.animate) return;
    const now = el.getBoundingClientRect().width;
    if (Math.abs(now - was) < 0.5) return;
    el.animate([{ width: `${was}px` }, { width: `${now}px` }], { duration: 480, easing: "cubic-bezier(0.25, 1, 0.5, 1)" });
  }, [key]);
  const iconOnly = !!icon && labelText(children) === "" && !children;
  return (
    <button
      {...rest}
      ref={(el) => {
        own.current = el;
        if (typeof outer === "function") outer(el);
        else if (outer) outer.current = el;
      }}
      type={type}
      className={className ? `ui-button ${className}` : "ui-button"}
      data-variant={VARIANTS.includes(variant ?? "") ? variant : "primary"}
      data-size={SIZES.includes(size ?? "") ? size : "md"}
      data-loading={loading || undefined}
      data-icon-only={iconOnly || undefined}
      aria-busy={loading || undefined}
      aria-disabled={loading || undefined}
      onClick={(e) => {
        if (loading) {
          e.preventDefault();
          e.stopPropagation();
          return;
        }
        onClick?.(e);
      }}
      onPointerEnter={(e) => {
        const label = own.current?.querySelector<HTMLElement>(".ui-button__label");
        if (label && rest.title === undefined) {
          if (label.scrollWidth - label.clientWidth > 1) label.title = label.textContent ?? "";
          else label.removeAttribute("title");
        }
        onPointerEnter?.(e);
      }}
    >
      {loading && icon ? <Spinner /> : icon}
      {children !== undefined && children !== null && children !== "" ? <span className="ui-button__label">{children}</span> : null}
      {iconAfter}
    </button>
  );
});
