import { Film } from "lucide-react";
import { useState } from "react";
import { assetUrl } from "../../bridge";
import { markOf, SiteMark } from "../site-mark";
import { registerStyle } from "../style";

registerStyle(
  "ui-thumbnail",
  `.cp-thumb{position:relative;overflow:hidden;border-radius:8px;background:#dcdce0;aspect-ratio:16/9;display:flex;align-items:center;justify-content:center;color:#8e8e93}
.cp-thumb .cp-cover{position:absolute;inset:0;width:100%;height:100%;object-fit:cover;opacity:0;transition:opacity .2s}
.cp-thumb .cp-cover[data-on]{opacity:1}
.cp-thumb-dur{position:absolute;right:6px;bottom:6px;padding:1px 5px;border-radius:4px;background:rgba(0,0,0,.6);color:#fff;font:500 11px var(--font-mono)}
@media (prefers-reduced-motion: reduce){.cp-thumb .cp-cover{transition:none}}`,
);

// Covers that loaded once in this page show at once next time.
const loaded = new Set<string>();

export function Thumbnail({ src, duration, site, className = "cp-thumb" }: { src?: string | null; duration?: string; site?: string | null; className?: string }) {
  const url = assetUrl(src);
  const [on, setOn] = useState(() => loaded.has(url));
  if (!url) {
    return (
      <div className={`${className} is-empty`}>
        {markOf(site) ? <SiteMark site={site} size={22} /> : <Film size={22} strokeWidth={1.5} aria-hidden="true" />}
      </div>
    );
  }
  return (
    <div className={className}>
      <img
        className="cp-cover"
        src={url}
        alt=""
        draggable={false}
        referrerPolicy="no-referrer"
        data-on={on || undefined}
        onLoad={() => {
          loaded.add(url);
          setOn(true);
        }}
      />
      {duration ? <span className="cp-thumb-dur">{duration}</span> : null}
    </div>
  );
}
