// "You just copied …": offers a copied link for a while. The 15 s it stays count only while the
// prompt is visible and the pointer is not resting on it.
import { X } from "lucide-react";
import { useEffect, useRef } from "react";
import { tr } from "../../i18n";
import { displayLink } from "../../i18n/format";
import { describeLink, usable } from "../../links";
import { Button } from "../../kit/button";
import { SiteMark } from "../../kit/site-mark";
import { Tooltip } from "../../kit/tooltip";

export const PROMPT_MS = 15_000;
const TICK_MS = 500;

export function ClipboardPrompt({ url, onFill, onDownload, onDismiss }: { url: string; onFill: () => void; onDownload: () => void; onDismiss: () => void }) {
  const hovered = useRef(false);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    let left = PROMPT_MS;
    let last = Date.now();
    const id = setInterval(() => {
      const now = Date.now();
      if (!hovered.current && !document.hidden) left -= now - last;
      last = now;
      if (left <= 0) dismiss.current();
    }, TICK_MS);
    return () => clearInterval(id);
  }, [url]);
  const info = describeLink(url);
  return (
    <div className="cp-clip" data-clip="" onPointerEnter={() => (hovered.current = true)} onPointerLeave={() => (hovered.current = false)}>
      <SiteMark site={info?.site ?? null} />
      <span className="cp-clip-label">{tr("你刚复制了")}</span>
      <Tooltip content={tr("填进输入框，先选格式再下载")}>
        <button type="button" className="cp-clip-link cp-mono" onClick={onFill}>
          {displayLink(url)}
        </button>
      </Tooltip>
      <Button size="sm" disabled={!usable(info)} onClick={onDownload}>
        {tr("下载")}
      </Button>
      <Button size="sm" variant="ghost" icon={<X size={13} />} onClick={onDismiss}>
        {tr("不用了")}
      </Button>
    </div>
  );
}
