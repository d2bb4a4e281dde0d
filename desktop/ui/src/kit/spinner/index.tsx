import { registerStyle } from "../style";

registerStyle(
  "ui-spinner",
  `.ui-spn{display:inline-block;border-radius:50%;border:2px solid currentColor;border-right-color:transparent;opacity:.7;animation:ui-spn-turn .8s linear infinite;box-sizing:border-box;flex:none}
@keyframes ui-spn-turn{to{transform:rotate(360deg)}}
@media (prefers-reduced-motion: reduce){.ui-spn{animation-duration:2.4s}}`,
);

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  const box = { width: size, height: size };
  return label ? <span className="ui-spn" role="status" aria-label={label} style={box} /> : <span className="ui-spn" aria-hidden="true" style={box} />;
}
