import { Globe } from "lucide-react";
import { registerStyle } from "../style";

registerStyle("ui-site-mark", `.cp-site-ico{display:inline-block;flex:none;vertical-align:middle}`);

export type MarkKey = "youtube" | "bilibili" | "tiktok" | "x" | "instagram";

export function markOf(site: string | null | undefined): MarkKey | undefined {
  const s = (site ?? "").toLowerCase().trim();
  if (!s) return undefined;
  if (s.includes("youtube") || s.includes("youtu.be")) return "youtube";
  if (s.includes("bilibili") || s.includes("b23.tv") || s.includes("哔哩哔哩")) return "bilibili";
  if (s.includes("douyin") || s.includes("tiktok") || s.includes("抖音")) return "tiktok";
  if (s === "x" || s.includes("twitter") || /(^|[/.])x\.com(\/|$)/.test(s) || s.split("/").includes("x.com")) return "x";
  if (s.includes("instagram")) return "instagram";
  return undefined;
}

// Plain drawings in each site's colours.
function Drawing({ mark }: { mark: MarkKey }) {
  switch (mark) {
    case "youtube":
      return (
        <>
          <rect x="1" y="3" width="14" height="10" rx="3" fill="#ff0033" />
          <path d="M6.5 5.6v4.8L10.6 8z" fill="#fff" />
        </>
      );
    case "bilibili":
      return (
        <>
          <rect x="1.5" y="4" width="13" height="10" rx="2.5" fill="#00a1d6" />
          <path d="M5 1.8l2 2.2M11 1.8L9 4" stroke="#00a1d6" strokeWidth="1.4" strokeLinecap="round" />
          <circle cx="5.8" cy="9" r="1" fill="#fff" />
          <circle cx="10.2" cy="9" r="1" fill="#fff" />
        </>
      );
    case "tiktok":
      return (
        <>
          <rect x="1" y="1" width="14" height="14" rx="3.5" fill="#111" />
          <path d="M9 4v6.2a1.9 1.9 0 1 1-1.9-1.9M9 4c.4 1.3 1.3 2 2.6 2.1" stroke="#25f4ee" strokeWidth="1.4" fill="none" strokeLinecap="round" />
        </>
      );
    case "x":
      return (
        <>
          <rect x="1" y="1" width="14" height="14" rx="3.5" fill="#000" />
          <path d="M4.5 4.5l7 7M11.5 4.5l-7 7" stroke="#fff" strokeWidth="1.4" strokeLinecap="round" />
        </>
      );
    case "instagram":
      return (
        <>
          <rect x="1" y="1" width="14" height="14" rx="4" fill="#e1306c" />
          <rect x="4" y="4" width="8" height="8" rx="2.5" stroke="#fff" strokeWidth="1.3" fill="none" />
          <circle cx="8" cy="8" r="1.8" stroke="#fff" strokeWidth="1.3" fill="none" />
        </>
      );
  }
}

export function SiteMark({ site, size = 13 }: { site: string | null | undefined; size?: number }) {
  const mark = markOf(site);
  if (!mark) return <Globe className="cp-site-ico" size={size} strokeWidth={1.75} aria-hidden="true" data-mark="globe" />;
  return (
    <svg className="cp-site-ico" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" data-mark={mark}>
      <Drawing mark={mark} />
    </svg>
  );
}
