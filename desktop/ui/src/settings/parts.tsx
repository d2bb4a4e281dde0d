// The pieces every settings section is made of: a section with its heading, a row with a bold
// title, a small line and its control at the end, and a text field bound to one setting.
import { useEffect, useState, type ReactNode } from "react";
import { TextField } from "../kit/text-field";
import { saveSettings, useStore } from "../store";

export function Section({ title, id, children, note }: { title: ReactNode; id?: string; note?: ReactNode; children: ReactNode }) {
  return (
    <section className="cp-set-sec" id={id} data-sec={id}>
      <h3 className="cp-set-head">{title}</h3>
      {note ? <p className="cp-set-note">{note}</p> : null}
      <div className="cp-set-group">{children}</div>
    </section>
  );
}

export function Row({ title, small, tone, children, className }: { title: ReactNode; small?: ReactNode; tone?: string; children?: ReactNode; className?: string }) {
  return (
    <div className={className ? `cp-set-row ${className}` : "cp-set-row"}>
      <div className="cp-set-text">
        <div className="cp-set-title">{title}</div>
        {small ? (
          <div className="cp-set-small" data-tone={tone}>
            {small}
          </div>
        ) : null}
      </div>
      {children !== undefined && children !== null ? <div className="cp-set-end">{children}</div> : null}
    </div>
  );
}

export function useSetting<T>(key: string, fallback: T): T {
  return useStore((s) => (s.settings?.[key] ?? fallback) as T);
}

// Keeps its own text, follows the setting when that changes, and saves the trimmed text on leaving
// or on Enter when it passes the check and differs from the setting.
export function BoundField({ setting, label, placeholder, check, mono, name }: { setting: string; label: ReactNode; placeholder?: string; check?: (text: string) => string | undefined; mono?: boolean; name?: string }) {
  const stored = useSetting<string>(setting, "");
  const [text, setText] = useState(String(stored ?? ""));
  useEffect(() => setText(String(stored ?? "")), [stored]);
  const problem = check?.(text);
  const commit = () => {
    const t = text.trim();
    if (check?.(t) || t === String(stored ?? "")) return;
    void saveSettings({ [setting]: t });
  };
  return (
    <TextField
      className="cp-set-field"
      inputClassName={mono ? "cp-mono" : undefined}
      label={label}
      name={name ?? setting}
      value={text}
      placeholder={placeholder}
      error={problem}
      onChange={setText}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
    />
  );
}
