import { registerStyle } from "../style";

// The fill, a plain colour inside the bar's rounded clip, is scaled from its left end: it looks
// as the bar clipped from the right, and the engine moves a scaled layer without painting it
// again, where a clip that changes is painted anew at every frame of its transition.
registerStyle(
  "ui-progress",
  `.cp-progress{display:block;position:relative;height:4px;border-radius:2px;background:rgba(0,0,0,.08);overflow:hidden}
.cp-progress-fill{position:absolute;inset:0;background:var(--accent,#0a84ff);transform-origin:left;transition:transform var(--tick,300ms) linear}
.cp-progress[data-tone=warn] .cp-progress-fill{background:#ff9f0a}.cp-progress[data-tone=err] .cp-progress-fill{background:#ff453a}
.cp-progress[data-ind] .cp-progress-fill{animation:cp-progress-run 1.2s ease-in-out infinite}
@keyframes cp-progress-run{from{transform:translateX(-60%) scaleX(.4)}to{transform:translateX(160%) scaleX(.4)}}`,
);

export function ProgressBar({ p, tone, indeterminate, tick = 300, label }: { p?: number; tone?: string; indeterminate?: boolean; tick?: number; label?: string }) {
  const f = Number.isFinite(p) ? Math.min(1, Math.max(0, p as number)) : 0;
  return (
    <div
      className="cp-progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(f * 100)}
      data-tone={tone}
      data-ind={indeterminate || undefined}
      style={{ "--tick": `${tick}ms` } as React.CSSProperties}
    >
      <div className="cp-progress-fill" style={indeterminate ? undefined : { transform: `scaleX(${f})` }} />
    </div>
  );
}
