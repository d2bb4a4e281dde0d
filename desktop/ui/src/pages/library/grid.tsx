// The grid's tiles: cover (waveform for audio), pick mark, progress, title and the meta line.
import { Check } from "lucide-react";
import { memo, type KeyboardEvent, type MouseEvent } from "react";
import { assetUrl } from "../../bridge";
import { currentLang, tr, trRuntime } from "../../i18n";
import { timeOfDay } from "../../i18n/format";
import { FileBadge } from "../../kit/file-badge";
import { ProgressBar } from "../../kit/progress";
import { SiteMark } from "../../kit/site-mark";
import { registerStyle } from "../../kit/style";
import { useWaveform } from "./ops";
import type { Asset } from "./query";

registerStyle(
  "lib-grid",
  `.lib-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:12px;padding:4px 28px 24px;outline:none}
.lib-tile{position:relative;display:flex;flex-direction:column;gap:4px;border-radius:10px;padding:6px;cursor:default;outline:none;content-visibility:auto;contain-intrinsic-size:auto 200px auto 180px}
.lib-tile:hover{background:rgba(0,0,0,.04)}.lib-tile[aria-selected=true]{background:rgba(10,132,255,.1)}
.lib-tile:focus-visible{outline:2px solid #0068da;outline-offset:-2px}
.lib-cover{position:relative;aspect-ratio:16/10;border-radius:8px;overflow:hidden;background:#e4e4e8;display:flex;align-items:center;justify-content:center}
.lib-cover img{position:absolute;inset:0;width:100%;height:100%;object-fit:cover}.lib-cover[data-top] img{object-position:top}
.lib-cover img[data-fade]{animation:lib-fade .2s ease-out}@keyframes lib-fade{from{opacity:0}}
.lib-dur{position:absolute;right:6px;bottom:6px;padding:1px 5px;border-radius:4px;background:rgba(0,0,0,.6);color:#fff;font:500 11px var(--font-mono)}
.lib-wave{display:flex;align-items:center;gap:2px;width:86%;height:70%}.lib-wave i{flex:1;background:#8e8e93;border-radius:1px}
.lib-pick{position:absolute;top:10px;left:10px;z-index:2;width:22px;height:22px;border-radius:50%;border:1.5px solid #fff;background:rgba(0,0,0,.3);color:#fff;display:grid;place-items:center;font:600 11px var(--font-mono);opacity:0;padding:0;cursor:pointer}
.lib-tile:hover .lib-pick,.lib-tile:focus-within .lib-pick,.lib-grid[data-picking] .lib-pick,.lib-pick[data-on]{opacity:1}
.lib-pick[data-on]{background:#0a84ff;border-color:#0a84ff}
.lib-tile-bar{position:absolute;left:6px;right:6px;bottom:0}.lib-tile-bar[data-queued] .cp-progress{outline:1px dashed #0a84ff}
.lib-title{font-size:13px;font-weight:500;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.lib-meta{display:flex;align-items:center;gap:4px;font-size:11.5px;color:var(--text-2,#6e6e73);white-space:nowrap;overflow:hidden}
.lib-src,.lib-date{min-width:0;overflow:hidden;text-overflow:ellipsis}.lib-src{flex-shrink:0;max-width:50%}
.lib-tile[data-gone] .lib-cover{opacity:.45}.lib-tile[data-gone] .lib-title{color:#8e8e93}
.lib-ph{aspect-ratio:16/10;border-radius:8px;background:#ececf0}`,
);

const SITE_KEYS: Record<string, string> = { YouTube: "youtube", 哔哩哔哩: "bilibili", 抖音: "douyin", TikTok: "tiktok", X: "x", Instagram: "instagram" };

export function siteKey(label: string | undefined, fallback?: string): string | undefined {
  if (label && SITE_KEYS[label]) return SITE_KEYS[label];
  return fallback || label;
}

const shownOnce = new Set<string>();

export function Waveform({ item, bars }: { item: Asset; bars: number }) {
  const values = useWaveform(item, bars);
  return (
    <span className="lib-wave" aria-hidden="true" data-bars={bars}>
      {values.map((v, i) => (
        <i key={i} style={{ height: `${v * 100}%` }} />
      ))}
    </span>
  );
}

export function Cover({ item, bars = 32 }: { item: Asset; bars?: number }) {
  const top = item.type === "page" || item.type === "site";
  let src = item.thumb;
  if (!src && item.type === "image" && item.exists !== false) src = item.path;
  const url = src ? assetUrl(src) : "";
  const visual = ["video", "image", "page", "site"].includes(item.type);
  return (
    <div className="lib-cover" data-top={top || undefined}>
      {item.type === "audio" ? (
        <Waveform item={item} bars={bars} />
      ) : visual && url ? (
        <img
          src={url}
          alt=""
          loading="lazy"
          decoding="async"
          draggable={false}
          data-fade={shownOnce.has(url) ? undefined : ""}
          onLoad={() => shownOnce.add(url)}
        />
      ) : (
        <FileBadge format={item.fmt || "FILE"} />
      )}
      {item.dur ? <span className="lib-dur">{item.dur}</span> : null}
    </div>
  );
}

export function kindName(type: string): string {
  switch (type) {
    case "video":
      return tr("视频§一条素材的种类");
    case "audio":
      return tr("音频§一条素材的种类");
    case "image":
      return tr("图片§一条素材的种类");
    case "page":
      return tr("网页§一条素材的种类");
    case "site":
      return tr("整站§一条素材的种类");
    case "subtitle":
      return tr("字幕");
    default:
      return tr("文件§一条素材的种类");
  }
}

export function formatText(item: Asset): string {
  if (item.type === "site") return tr("整站 · {n} 页", { n: Math.max(1, Number(item.fmt) || 0) });
  if (item.type === "image" && item.res && item.res !== "—") return item.res;
  return item.fmt || kindName(item.type);
}

export function tileDate(item: Asset, now: Date = new Date()): string {
  if (item.created_at === undefined || item.created_at === null) return item.when ?? "";
  const d = new Date(item.created_at);
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (item.created_at >= midnight) return tr("今天{time}§素材卡片上的入库时间", { time: timeOfDay(d) });
  if (item.created_at >= midnight - 86_400_000) return tr("昨天{time}§素材卡片上的入库时间", { time: timeOfDay(d) });
  const otherYear = d.getFullYear() !== now.getFullYear();
  if (currentLang() === "zh-CN") return `${otherYear ? `${d.getFullYear()}年` : ""}${d.getMonth() + 1}月${d.getDate()}日`;
  return new Intl.DateTimeFormat(currentLang(), { month: "short", day: "numeric", ...(otherYear ? { year: "numeric" } : {}) }).format(d);
}

export type TileProps = {
  item: Asset;
  selected: boolean;
  focusable: boolean;
  pickNo: number;
  pickCount: number;
  progress: number | undefined;
  onClick: (item: Asset, e: MouseEvent) => void;
  onDoubleClick: (item: Asset) => void;
  onPick: (item: Asset) => void;
  onKeyDown: (item: Asset, e: KeyboardEvent) => void;
};

export const Tile = memo(function Tile({ item, selected, focusable, pickNo, pickCount, progress, onClick, onDoubleClick, onPick, onKeyDown }: TileProps) {
  const gone = item.exists === false;
  const picked = pickNo > 0;
  return (
    <div
      className="lib-tile"
      role="option"
      aria-selected={selected}
      data-id={item.id}
      data-gone={gone || undefined}
      data-picked={picked || undefined}
      tabIndex={focusable ? 0 : -1}
      onClick={(e) => onClick(item, e)}
      onDoubleClick={() => onDoubleClick(item)}
      onKeyDown={(e) => onKeyDown(item, e)}
    >
      {/* The pointer's way to pick; the keyboard picks with Space on the tile itself, and a control
          inside the tile would be a control inside another. */}
      <span
        className="lib-pick"
        aria-hidden="true"
        data-on={picked || undefined}
        onClick={(e) => {
          e.stopPropagation();
          onPick(item);
        }}
        onDoubleClick={(e) => e.stopPropagation()}
      >
        {picked ? pickCount > 1 ? pickNo : <Check size={13} strokeWidth={2.5} /> : null}
      </span>
      <Cover item={item} />
      {progress !== undefined && (
        <div className="lib-tile-bar" data-queued={progress < 0 || undefined}>
          <ProgressBar p={progress < 0 ? 0 : progress / 100} label={tr("进度")} />
        </div>
      )}
      <div className="lib-title" title={item.title}>
        {item.title}
      </div>
      {gone ? (
        <div className="lib-meta">{tr("文件已经不在了")}</div>
      ) : (
        <MetaLine item={item} />
      )}
    </div>
  );
});

// A narrow tile cuts the source label at half the line and the date at what is left, each with an
// ellipsis; the whole line stands in the tooltip.
function MetaLine({ item }: { item: Asset }) {
  const parts = [item.src ? trRuntime(item.src) : tr("本地"), formatText(item), tileDate(item)];
  return (
    <div className="lib-meta" title={parts.join(" · ")}>
      <SiteMark site={siteKey(item.src, item.page || item.url)} />
      <span className="lib-src">{parts[0]}</span>
      <span>·</span>
      <span>{parts[1]}</span>
      <span>·</span>
      <span className="lib-date">{parts[2]}</span>
    </div>
  );
}
