import type { ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "cp-steps",
  `.cp-steps{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:10px;font-size:13px}
.cp-step{display:flex;align-items:flex-start;gap:10px}.cp-step-mark{flex:none;width:18px;height:18px;margin-top:1px;color:#aeaeb2}
.cp-step[data-s=done] .cp-step-mark{color:#34c759}.cp-step[data-s=now] .cp-step-mark{color:#0a84ff}.cp-step[data-s=err] .cp-step-mark{color:#ff3b30}
.cp-step-text{flex:1;min-width:0;display:flex;flex-direction:column;gap:2px}.cp-step[data-s=todo] .cp-step-label{color:#6e6e73}
.cp-step-sub{font-size:12px;color:#6e6e73}.cp-step-trail{flex:none}
.cp-step-now{position:relative}.cp-step-now>svg{display:block;width:100%;height:100%}
.cp-step-dot{position:absolute;inset:0;background:currentColor;clip-path:circle(3.2px);animation:cp-step-beat 1.4s ease-in-out infinite}
.cp-step[data-fresh] .cp-step-tick{stroke-dasharray:12;stroke-dashoffset:12;animation:cp-step-draw .36s .05s ease-out forwards}
@keyframes cp-step-beat{50%{opacity:.45;clip-path:circle(2.24px)}}@keyframes cp-step-draw{to{stroke-dashoffset:0}}
@media (prefers-reduced-motion: reduce){.cp-step-dot{animation:none}.cp-step[data-fresh] .cp-step-tick{animation:none;stroke-dashoffset:0}}`,
);

export type StepState = "done" | "now" | "todo" | "err";
export type Step = { label: ReactNode; sub?: ReactNode; s: StepState; fresh?: boolean; trail?: ReactNode };

function Mark({ s }: { s: StepState }) {
  // The pulsing dot is a box of its own over the ring, cut round by a clip that shrinks. Without
  // compositing the engine paints every change: a clip changing inside a box repaints that one
  // box, where a shape scaled inside a drawing repaints across the page whenever anything else
  // changes in the same frame, and a scaled box leaves several pieces to repaint.
  if (s === "now")
    return (
      <span className="cp-step-mark cp-step-now" aria-hidden="true">
        <svg viewBox="0 0 18 18" fill="none" stroke="currentColor" strokeWidth="1.6">
          <circle cx="9" cy="9" r="7.5" opacity=".3" />
        </svg>
        <span className="cp-step-dot" />
      </span>
    );
  return (
    <svg className="cp-step-mark" viewBox="0 0 18 18" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {s === "done" ? (
        <>
          <circle cx="9" cy="9" r="8" fill="currentColor" stroke="none" />
          <path className="cp-step-tick" d="M5.5 9.3l2.3 2.3 4.7-4.9" stroke="#fff" />
        </>
      ) : s === "err" ? (
        <>
          <circle cx="9" cy="9" r="7.5" />
          <path d="M9 5.2v4.6M9 12.6v.1" />
        </>
      ) : (
        <circle cx="9" cy="9" r="7.5" />
      )}
    </svg>
  );
}

const STATES: StepState[] = ["done", "now", "todo", "err"];

export function StepList({ steps }: { steps: Step[] }) {
  return (
    <ol className="cp-steps">
      {steps.map((st, i) => {
        const s = STATES.includes(st.s) ? st.s : "todo";
        return (
          <li key={i} className="cp-step" data-s={s} data-fresh={(s === "done" && st.fresh) || undefined} aria-current={s === "now" ? "step" : undefined}>
            <Mark s={s} />
            <span className="cp-step-text">
              <span className="cp-step-label">{st.label}</span>
              {st.sub ? <span className="cp-step-sub">{st.sub}</span> : null}
            </span>
            {st.trail ? <span className="cp-step-trail">{st.trail}</span> : null}
          </li>
        );
      })}
    </ol>
  );
}
