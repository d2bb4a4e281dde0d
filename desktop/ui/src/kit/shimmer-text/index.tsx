import { registerStyle } from "../style";

// The words are cut out of the sweep by their fill alone and keep their colour: the gradient's
// base is the text's own colour, so they show between sweeps (a transparent colour made that
// base transparent too, and only the light was ever seen).
registerStyle(
  "ui-shimmer-loader",
  `.ui-shm-text{--ui-shm-base:currentColor;--ui-shm-light:rgba(255,255,255,.95);display:inline-block;background:linear-gradient(100deg,var(--ui-shm-base) 40%,var(--ui-shm-light) 50%,var(--ui-shm-base) 60%) 0 0/250% 100% no-repeat,linear-gradient(var(--ui-shm-base),var(--ui-shm-base));-webkit-background-clip:text;background-clip:text;-webkit-text-fill-color:transparent;animation:ui-shm-sweep var(--ui-shm-dur,2s) linear infinite}
.dark .ui-shm-text,[data-theme=dark] .ui-shm-text{--ui-shm-light:rgba(0,0,0,.6)}
@keyframes ui-shm-sweep{from{background-position:100% 0,0 0}to{background-position:-150% 0,0 0}}
@media (prefers-reduced-motion: reduce){.ui-shm-text{animation:none;-webkit-text-fill-color:currentColor;background:none}}`,
);

// A waiting text with a light sweeping across it once per `duration` seconds.
export function ShimmerText({ text, duration = 2, className }: { text: string; duration?: number; className?: string }) {
  return (
    <span className={className ? `ui-shm-text ${className}` : "ui-shm-text"} style={{ "--ui-shm-dur": `${duration}s` } as React.CSSProperties}>
      {text}
    </span>
  );
}
