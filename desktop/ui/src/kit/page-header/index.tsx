import type { ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-page-header",
  `.cp-topbar{display:flex;align-items:center;gap:12px;padding:18px 28px 12px;min-height:40px}
.cp-topbar-lead{display:flex;flex-direction:column;min-width:0}
.cp-topbar h1{margin:0;font-size:20px;font-weight:650;letter-spacing:-.01em}
.cp-topbar-sub{font-size:12px;color:var(--text-2,#6e6e73)}
.cp-topbar-mid{flex:1;min-width:0}.cp-topbar-end{display:flex;gap:8px;align-items:center}`,
);

// A page's heading row; all but the middle part move the window when dragged.
export function PageHeader({ title, sub, mid, end }: { title: ReactNode; sub?: ReactNode; mid?: ReactNode; end?: ReactNode }) {
  return (
    <header className="cp-topbar" data-drag="">
      <div className="cp-topbar-lead" data-drag="">
        <h1>{title}</h1>
        {sub ? <div className="cp-topbar-sub">{sub}</div> : null}
      </div>
      <div className="cp-topbar-mid">{mid}</div>
      <div className="cp-topbar-end" data-drag="">
        {end}
      </div>
    </header>
  );
}
