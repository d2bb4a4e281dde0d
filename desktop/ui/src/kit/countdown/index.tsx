import { useEffect, useRef, useState, type ReactNode } from "react";
import { prefersReducedMotion, registerStyle } from "../style";

registerStyle(
  "ui-countdown",
  `.cp-countdown{display:inline-flex;align-items:center;gap:6px}
.cp-countdown svg{transform:rotate(-90deg)}.cp-countdown circle{fill:none;stroke:currentColor;stroke-width:2}
.cp-countdown .cp-cd-track{opacity:.2}
@keyframes cp-cd-empty{from{stroke-dashoffset:0}to{stroke-dashoffset:var(--cd-len)}}`,
);

const R = 6;
const LEN = 2 * Math.PI * R;

export function secondsLeft(end: number, now: number): number {
  return Math.max(0, Math.ceil((end - now) / 1000));
}

export function Countdown({ end, children }: { end: number; children: (seconds: number) => ReactNode }) {
  const [now, setNow] = useState(() => Date.now());
  const span = useRef(Math.max(200, end - Date.now()));
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, []);
  const left = secondsLeft(end, now);
  const reduced = prefersReducedMotion();
  const ring = reduced
    ? { strokeDasharray: LEN, strokeDashoffset: LEN * (1 - Math.min(1, (left * 1000) / span.current)) }
    : ({ strokeDasharray: LEN, "--cd-len": `${LEN}px`, animation: `cp-cd-empty ${span.current}ms linear forwards` } as React.CSSProperties);
  return (
    <span className="cp-countdown" data-left={left}>
      <svg width={16} height={16} viewBox="0 0 16 16" aria-hidden="true">
        <circle className="cp-cd-track" cx={8} cy={8} r={R} />
        <circle cx={8} cy={8} r={R} style={ring} />
      </svg>
      {children(left)}
    </span>
  );
}
