import { forwardRef, type ButtonHTMLAttributes } from "react";
import { KitIcon, type IconInput } from "../icon";
import { registerStyle } from "../style";

registerStyle(
  "ui-icon-button",
  `.ui-icb{--ui-icb-bg:transparent;--ui-icb-fg:#3a3a3c;--ui-icb-hover:rgba(0,0,0,.06);--ui-icb-radius:7px;display:inline-flex;align-items:center;justify-content:center;flex:none;box-sizing:border-box;width:32px;height:32px;padding:0;border:0;border-radius:var(--ui-icb-radius);background:var(--ui-icb-bg);color:var(--ui-icb-fg);cursor:pointer;transition:background-color .12s,transform .1s}
.ui-icb:hover:not(:disabled){background:var(--ui-icb-hover)}.ui-icb[data-size=sm]{width:26px;height:26px}
.ui-icb[data-variant=secondary]{--ui-icb-bg:#e8e8ed;--ui-icb-hover:#dcdce1}.ui-icb[data-variant=primary]{--ui-icb-bg:#1d1d1f;--ui-icb-fg:#fff;--ui-icb-hover:#3a3a3c}
.ui-icb[aria-pressed=true]{--ui-icb-bg:rgba(10,132,255,.14);--ui-icb-fg:#0a84ff}.ui-icb:disabled{opacity:.45;cursor:default}
.ui-icb:active:not(:disabled){transform:scale(.94)}.ui-icb:focus-visible{outline:2px solid #0068da;outline-offset:2px}
.dark .ui-icb,[data-theme=dark] .ui-icb{--ui-icb-fg:#e5e5ea;--ui-icb-hover:rgba(255,255,255,.1)}
@media (prefers-reduced-motion: reduce){.ui-icb{transition:none}.ui-icb:active:not(:disabled){transform:none}}`,
);

export type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> & {
  icon: IconInput;
  // The accessible name and, unless a title is given, the hover text; an empty title hides it.
  label: string;
  variant?: string;
  size?: string;
  pressed?: boolean;
  type?: "button" | "submit" | "reset";
};

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton({ icon, label, variant, size, pressed, type = "button", title, className, ...rest }, ref) {
  const sz = size === "sm" ? "sm" : "md";
  return (
    <button
      {...rest}
      ref={ref}
      type={type}
      className={className ? `ui-icb ${className}` : "ui-icb"}
      data-variant={variant === "secondary" || variant === "primary" ? variant : "ghost"}
      data-size={sz}
      aria-label={label}
      aria-pressed={pressed === undefined ? undefined : pressed}
      title={title === undefined ? label : title || undefined}
    >
      <KitIcon icon={icon} size={sz === "sm" ? 14 : 16} />
    </button>
  );
});
