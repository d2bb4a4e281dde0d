import { FileText } from "lucide-react";
import type { ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle(
  "ui-empty-state",
  `.ui-est{display:flex;flex-direction:column;align-items:center;justify-content:center;text-align:center;gap:8px;padding:32px 16px;color:var(--text-2,#6e6e73)}
.ui-est[data-tall]{min-height:50vh}.ui-est[data-bare] .ui-est-ico{display:none}
.ui-est-title{font-size:15px;font-weight:600;color:var(--text,#1d1d1f)}.ui-est-text{font-size:13px;max-width:420px}`,
);

export function EmptyState(props: { icon?: ReactNode | false; title?: ReactNode; text?: ReactNode; action?: ReactNode; bare?: boolean; tall?: boolean }) {
  const icon = props.icon === undefined ? <FileText size={28} strokeWidth={1.5} /> : props.icon;
  return (
    <div className="ui-est" data-bare={props.bare || undefined} data-tall={props.tall || undefined}>
      {icon !== false && <span className="ui-est-ico">{icon}</span>}
      {props.title && <div className="ui-est-title">{props.title}</div>}
      {props.text && <div className="ui-est-text">{props.text}</div>}
      {props.action}
    </div>
  );
}
