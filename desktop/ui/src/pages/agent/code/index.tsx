// The page's code block: a figure with a caption row, optional line numbers, marked lines,
// wrapping and a height limit past which it scrolls (and only then takes keyboard focus).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { copyText } from "../../../bridge";
import { registerStyle } from "../../../kit/style";
import { languageOf, tokenLines } from "./highlight";

registerStyle(
  "cp-code",
  `.cp-code{margin:0;border:1px solid rgba(0,0,0,.08);border-radius:10px;background:#f7f7f9;overflow:hidden}
.cp-code figcaption{display:flex;align-items:center;gap:8px;padding:6px 10px;font-size:12px;color:#6e6e73;border-bottom:1px solid rgba(0,0,0,.06)}
.cp-code figcaption span{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.cp-code pre{margin:0;padding:10px 12px;font:12px/1.55 var(--font-mono,monospace);overflow:auto}
.cp-code[data-wrap] pre{white-space:pre-wrap;word-break:break-word}
.cp-code-line{display:block;min-height:1.55em}.cp-code-line[data-mark]{background:rgba(10,132,255,.1)}
.cp-code-no{display:inline-block;width:2.5em;color:#aeaeb2;user-select:none}
.cp-tok-key{color:#9a3d9b}.cp-tok-string{color:#c41a16}.cp-tok-number,.cp-tok-literal{color:#1c00cf}
.cp-tok-comment{color:#6e7781;font-style:italic}.cp-tok-keyword{color:#ad3da4;font-weight:600}
.cp-tok-variable{color:#3f6e74}.cp-tok-command,.cp-tok-function{color:#0b4f79;font-weight:600}`,
);

export type CodeBlockProps = {
  code: string;
  language?: string;
  caption?: string | false;
  copy?: boolean;
  lineNumbers?: boolean;
  marked?: number[];
  wrap?: boolean;
  maxHeight?: number;
  captionTitle?: string;
};

const COPIED_MS = 1400;

async function copyPlain(text: string): Promise<void> {
  try {
    await copyText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    if (!ok) throw new Error("copy");
  }
}

export function CodeBlock({ code, language, caption, copy, lineNumbers, marked, wrap, maxHeight, captionTitle }: CodeBlockProps) {
  const lines = tokenLines(code, language);
  const label = caption === false ? undefined : (caption ?? languageOf(language).caption);
  const pre = useRef<HTMLPreElement>(null);
  const [overflows, setOverflows] = useState(false);
  const [copied, setCopied] = useState(false);
  useLayoutEffect(() => {
    const el = pre.current;
    if (el) setOverflows(el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
  }, [code, maxHeight, wrap]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <figure className="cp-code" data-wrap={wrap || undefined} data-lang={languageOf(language).lang}>
      {label || copy ? (
        <figcaption>
          <span title={captionTitle}>{label}</span>
          {copy ? (
            <button type="button" className="cp-code-copy" onClick={() => copyPlain(code).then(() => setCopied(true), () => {})}>
              {copied ? "✓" : "⧉"}
            </button>
          ) : null}
        </figcaption>
      ) : null}
      <pre ref={pre} style={maxHeight ? { maxHeight } : undefined} tabIndex={overflows ? 0 : undefined}>
        <code>
          {lines.map((tokens, i) => (
            <span key={i} className="cp-code-line" data-mark={marked?.includes(i + 1) || undefined}>
              {lineNumbers ? <span className="cp-code-no">{i + 1}</span> : null}
              {tokens.map((t, j) =>
                t.kind ? (
                  <span key={j} className={`cp-tok-${t.kind}`}>
                    {t.text}
                  </span>
                ) : (
                  t.text
                ),
              )}
            </span>
          ))}
        </code>
      </pre>
    </figure>
  );
}
