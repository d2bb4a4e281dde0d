// The details of the shown item: preview and player, title, actions, the information list with
// the tag editor, and the tools section.
import { ChevronDown, Copy, ExternalLink, FolderOpen, Play, Plus, Sparkles, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { assetUrl, commands, errorText, inDesktop } from "../../bridge";
import { currentLang, tr } from "../../i18n";
import { displayLink, homePath, timeOfDay } from "../../i18n/format";
import { Button } from "../../kit/button";
import { Spinner } from "../../kit/spinner";
import { registerStyle } from "../../kit/style";
import { os, revealLabel, trashName } from "../../shell/platform";
import { readPref, writePref } from "../../shell/prefs";
import { useStore } from "../../store";
import { showToast } from "../../toast";
import { copySource, downloadAgain, exists, fetchAsset, isWeb, knownAsset, openAsset, openSource, revealAsset, sourceLink } from "./actions";
import { CategoryField } from "./categories";
import { folderText } from "./folders";
import { Cover } from "./grid";
import { MoreMenu } from "./layers";
import { assetOpOf, useOpsVersion } from "./ops";
import type { Asset } from "./query";
import { shareAsset } from "./share";
import { Tools } from "./tools";
import type { DetailsApi } from "./detailsApi";

registerStyle(
  "lib-details",
  `.lib-det{display:flex;flex-direction:column;gap:12px;padding:16px}
.lib-det[data-fade]{animation:lib-det-in .12s ease-out}@keyframes lib-det-in{from{opacity:0}}
@media (prefers-reduced-motion: reduce){.lib-det[data-fade]{animation:none}}
.lib-det-close{align-self:flex-end}
.lib-preview{position:relative}.lib-preview video{width:100%;border-radius:8px;background:#000;aspect-ratio:16/10}
.lib-preview audio{width:100%;margin-top:6px}
.lib-play{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);width:44px;height:44px;border-radius:50%;border:0;background:rgba(0,0,0,.55);color:#fff;display:grid;place-items:center;cursor:pointer}
.lib-noplay{display:flex;flex-direction:column;align-items:center;gap:8px;padding:20px;border-radius:8px;background:#f2f2f5;font-size:13px}
.lib-det h2{margin:0;font-size:15px;font-weight:600;word-break:break-word}.lib-det-desc{font-size:12.5px;color:var(--text-2,#6e6e73);white-space:pre-wrap}
.lib-gone{padding:10px;border-radius:8px;background:rgba(255,69,58,.08);font-size:12.5px}.lib-gone b{display:block;color:#d70015}
.lib-row{display:flex;flex-wrap:wrap;gap:6px;align-items:center}.lib-row .lib-grow{flex:1}
.lib-ib{border:0;background:rgba(0,0,0,.05);border-radius:8px;height:30px;min-width:30px;padding:0 8px;display:inline-flex;align-items:center;gap:6px;cursor:pointer;font:inherit;font-size:12.5px;color:inherit}
.lib-ib:disabled{opacity:.5;cursor:default}
.lib-sec{border-top:1px solid rgba(0,0,0,.08);padding-top:8px}
.lib-sec>button{display:flex;align-items:center;gap:6px;width:100%;border:0;background:transparent;padding:4px 0;font:600 13px inherit;cursor:pointer;color:inherit}
.lib-sec>button svg{transition:transform .15s}.lib-sec>button[aria-expanded=false] svg{transform:rotate(-90deg)}
.lib-info{display:grid;grid-template-columns:auto 1fr;gap:6px 12px;margin:8px 0;font-size:12.5px}.lib-info dt{color:var(--text-2,#6e6e73)}.lib-info dd{margin:0;min-width:0;word-break:break-all}
.lib-link{border:0;background:transparent;padding:0;color:#0068da;cursor:pointer;font:inherit;text-align:left}
.lib-tags{display:flex;flex-wrap:wrap;gap:6px;align-items:center}
.lib-chip{display:inline-flex;align-items:center;gap:4px;padding:2px 4px 2px 8px;border-radius:12px;background:rgba(0,0,0,.06);font-size:12px}
.lib-chip button{border:0;background:transparent;padding:0;display:grid;cursor:pointer;color:#8e8e93}.lib-chip sup{font-size:9px;color:#0a84ff}
.lib-tag-in{width:120px;height:24px;border:1px solid rgba(0,0,0,.2);border-radius:12px;padding:0 8px;font:inherit;font-size:12px}`,
);

export type { DetailsApi } from "./detailsApi";

// ── Seek requests from the spoken-text results ──

export type Seek = { id: number; at: number; stamp: number };
let seek: Seek | undefined;
const seekWatchers = new Set<() => void>();

export function requestSeek(id: number, at: number): void {
  seek = { id, at, stamp: Date.now() + Math.random() };
  for (const w of [...seekWatchers]) w();
}

function useSeek(): Seek | undefined {
  return useSyncExternalStore(
    (fn) => {
      seekWatchers.add(fn);
      return () => seekWatchers.delete(fn);
    },
    () => seek,
  );
}

function consumeSeek(): void {
  seek = undefined;
}

// ── Preview ──

const NO_FRAME_MS = 4000;

function Preview({ item }: { item: Asset }) {
  const playable = exists(item) && (item.type === "video" || item.type === "audio");
  const [playing, setPlaying] = useState(false);
  const [broken, setBroken] = useState(false);
  const [src, setSrc] = useState<string | undefined>();
  const media = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const wanted = useSeek();

  const play = () => {
    setPlaying(true);
    if (os === "linux" && inDesktop)
      commands.mediaSrc(item.path).then(
        (got) => setSrc(got || assetUrl(item.path)),
        () => setSrc(assetUrl(item.path)),
      );
    else setSrc(assetUrl(item.path));
  };

  useEffect(() => {
    if (!playing) return;
    const t = setTimeout(() => {
      const el = media.current;
      if (!el || el.readyState < 2) setBroken(true);
    }, NO_FRAME_MS);
    return () => clearTimeout(t);
  }, [playing]);

  // A request to start at a line's time plays from there, once the player knows its length.
  useEffect(() => {
    if (!wanted || wanted.id !== item.id || !playable) return;
    consumeSeek();
    const at = wanted.at;
    const el = media.current;
    if (el && el.readyState >= 1) {
      el.currentTime = at;
      void el.play().catch(() => {});
      return;
    }
    pendingSeek.current = at;
    if (!playing) play();
  }, [wanted]); // eslint-disable-line react-hooks/exhaustive-deps
  const pendingSeek = useRef<number | undefined>(undefined);

  const onMeta = () => {
    const el = media.current;
    if (el && pendingSeek.current !== undefined) {
      el.currentTime = pendingSeek.current;
      pendingSeek.current = undefined;
    }
  };

  if (broken)
    return (
      <div className="lib-noplay">
        <span>{tr("这个文件在这里放不了")}</span>
        <Button onClick={() => void openAsset(item)}>{tr("用默认程序打开")}</Button>
      </div>
    );
  const events = { onError: () => setBroken(true), onLoadedMetadata: onMeta, controls: true, autoPlay: true, src };
  return (
    <div className="lib-preview">
      {playing && item.type === "video" ? (
        src !== undefined && <video ref={media} playsInline {...events} />
      ) : (
        <Cover item={item} bars={44} />
      )}
      {playing && item.type === "audio" && src !== undefined && <audio ref={media} {...events} />}
      {playable && !playing && (
        <button type="button" className="lib-play" aria-label={tr("在这里播放")} title={tr("在这里播放")} onClick={play}>
          <Play size={20} fill="currentColor" />
        </button>
      )}
    </div>
  );
}

// ── Sections ──

function Section({ id, title, force = 0, children }: { id: string; title: string; force?: number; children: ReactNode }) {
  const [open, setOpen] = useState(() => readPref(`lsec:${id}`, true));
  useEffect(() => {
    if (force > 0) setOpen(true);
  }, [force]);
  return (
    <section className="lib-sec" data-sec={id}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => {
          writePref(`lsec:${id}`, !open);
          setOpen(!open);
        }}
      >
        <ChevronDown size={14} />
        {title}
      </button>
      {open && children}
    </section>
  );
}

export function fullDate(ms: number): string {
  const d = new Date(ms);
  if (currentLang() === "zh-CN") return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 ${timeOfDay(d)}`;
  return new Intl.DateTimeFormat(currentLang(), { dateStyle: "medium", timeStyle: "short", hourCycle: "h23" }).format(d);
}

function Info({ item, api }: { item: Asset; api: DetailsApi }) {
  const categories = useStore((s) => s.categories);
  const link = sourceLink(item);
  const web = isWeb(item);
  const [parent, setParent] = useState<Asset | null | undefined>(() => (item.parent_id ? knownAsset(item.parent_id) : undefined));
  useEffect(() => {
    if (!item.parent_id || parent !== undefined) return;
    let live = true;
    void fetchAsset(item.parent_id).then((got) => live && setParent(got));
    return () => {
      live = false;
    };
  }, [item.parent_id, parent]);
  const rows: [string, ReactNode][] = [];
  if (categories.length > 0) rows.push([tr("分类"), <CategoryField item={item} />]);
  rows.push([
    tr("来源"),
    link ? (
      <button type="button" className="lib-link" title={tr("在浏览器里打开{url}", { url: link })} onClick={() => openSource(item)}>
        {displayLink(link)}
      </button>
    ) : (
      tr("本地文件")
    ),
  ]);
  rows.push([item.type === "site" ? tr("页数") : tr("格式"), item.type === "site" ? String(Math.max(1, Number(item.fmt) || 0)) : item.fmt || "—"]);
  if (item.res && item.res !== "—") rows.push([item.type === "image" ? tr("尺寸") : tr("分辨率"), item.res]);
  if (item.dur) rows.push([tr("时长"), item.dur]);
  rows.push([tr("大小"), item.size ?? "—"]);
  rows.push([web ? tr("存于") : tr("下载于"), item.created_at ? fullDate(item.created_at) : (item.when ?? "")]);
  rows.push([
    tr("位置"),
    exists(item) ? (
      <button type="button" className="lib-link" title={tr("{action}：{path}", { action: revealLabel(), path: item.path })} onClick={() => revealAsset(item.path)}>
        {folderText(item.path)}
      </button>
    ) : (
      <span title={item.path}>{folderText(item.path)}</span>
    ),
  ]);
  if (item.parent_id && parent)
    rows.push([
      tr("原素材"),
      <button type="button" className="lib-link" title={tr("看原来那一条")} onClick={() => api.openItem(parent.id)}>
        {parent.title}
      </button>,
    ]);
  return (
    <dl className="lib-info">
      {rows.map(([k, v]) => (
        <div key={k} style={{ display: "contents" }}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export const TAG_MAX = 24;

function TagEditor({ item }: { item: Asset }) {
  const [tags, setTags] = useState<string[]>(item.tags ?? []);
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState("");
  const addButton = useRef<HTMLButtonElement>(null);
  const key = JSON.stringify(item.tags ?? []);
  useEffect(() => setTags(item.tags ?? []), [item.id, key]); // eslint-disable-line react-hooks/exhaustive-deps
  const ai = new Set(item.ai_tags ?? []);

  const remove = (tag: string) => {
    setTags((t) => t.filter((x) => x !== tag));
    commands.libraryTags(item.id, { remove: tag }).then(
      (got) => Array.isArray(got) && setTags(got),
      (error) => showToast(tr("标签没有去掉"), errorText(error)),
    );
  };
  const add = () => {
    const tag = text.trim();
    setAdding(false);
    setText("");
    requestAnimationFrame(() => addButton.current?.focus());
    if (!tag || tags.includes(tag)) return;
    setTags((t) => [...t, tag]);
    commands.libraryTags(item.id, { add: tag }).then(
      (got) => Array.isArray(got) && setTags(got),
      (error) => showToast(tr("标签没有加上"), errorText(error)),
    );
  };
  return (
    <div className="lib-tags">
      {tags.map((tag) => (
        <span key={tag} className="lib-chip" title={ai.has(tag) ? tr("AI 加的标签") : undefined}>
          {tag}
          {ai.has(tag) && <sup>AI</sup>}
          <button type="button" aria-label={tr("去掉标签「{tag}」", { tag })} onClick={() => remove(tag)}>
            <X size={11} />
          </button>
        </span>
      ))}
      {adding ? (
        <input
          className="lib-tag-in"
          aria-label={tr("新标签")}
          placeholder={tr("标签名，回车加上")}
          maxLength={TAG_MAX}
          autoFocus
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={add}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setAdding(false);
              setText("");
              requestAnimationFrame(() => addButton.current?.focus());
            }
          }}
        />
      ) : (
        <button ref={addButton} type="button" className="lib-ib" onClick={() => setAdding(true)}>
          <Plus size={12} />
          {tr("标签§详情里加标签的按钮")}
        </button>
      )}
    </div>
  );
}

// ── Recorded sites ──

function SiteButtons({ item }: { item: Asset }) {
  const [snapshot, setSnapshot] = useState<string | null>(null);
  const [project, setProject] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.siteSnapshot(item.id).then((p) => live && setSnapshot(p || null), () => {});
    commands.siteProjectDir(item.id).then((p) => live && setProject(p || null), () => {});
    return () => {
      live = false;
    };
  }, [item.id]);
  return (
    <>
      {snapshot && (
        <button type="button" className="lib-ib" onClick={() => commands.openPath(snapshot).catch((e) => showToast(tr("这个复刻没有定格版"), errorText(e)))}>
          {tr("打开定格版（原网站的代码回放不了时看它）")}
        </button>
      )}
      {project && (
        <>
          <button type="button" className="lib-ib" onClick={() => commands.siteOpenProject(item.id).catch((e) => showToast(tr("AI 复刻的工程没能打开"), errorText(e)))}>
            {tr("预览 AI 复刻的工程")}
          </button>
          <button type="button" className="lib-ib" onClick={() => revealAsset(project)}>
            {tr("在访达中显示 AI 复刻的工程")}
          </button>
        </>
      )}
    </>
  );
}

// ── The panel ──

export function Details({ item, api, sheet, instant, onClose }: { item: Asset; api: DetailsApi; sheet: boolean; instant: boolean; onClose: () => void }) {
  useOpsVersion();
  const tasks = useStore((s) => s.tasks);
  const link = sourceLink(item);
  const web = isWeb(item);
  const there = exists(item);
  const sharing = assetOpOf(item.id, "share", tasks);
  const toolsFor = there && ["video", "audio", "image"].includes(item.type);
  return (
    <div className="lib-det" data-fade={instant ? undefined : ""} data-item={item.id}>
      {sheet && (
        <button type="button" className="lib-ib lib-det-close" aria-label={tr("关上详情")} title={tr("关上详情")} onClick={onClose}>
          <X size={14} />
        </button>
      )}
      <Preview item={item} />
      <div>
        <h2>{item.title}</h2>
        {item.desc && <div className="lib-det-desc">{item.desc}</div>}
      </div>
      {!there && (
        <div className="lib-gone">
          <b>{tr("文件已经不在了")}</b>
          {tr("原来放在 {path}，可能被移走或删掉了", { path: homePath(item.path) })}
        </div>
      )}
      <div className="lib-row" data-actions="">
        {there ? (
          <>
            <button type="button" className="lib-ib" aria-label={web ? tr("在浏览器中打开") : tr("用默认程序打开")} title={web ? tr("在浏览器中打开") : tr("用默认程序打开")} onClick={() => void openAsset(item)}>
              <ExternalLink size={14} />
            </button>
            <button type="button" className="lib-ib" aria-label={revealLabel()} title={revealLabel()} onClick={() => revealAsset(item.path)}>
              <FolderOpen size={14} />
            </button>
            {item.type === "site" && <SiteButtons item={item} />}
            {!web && item.type !== "image" && (
              <button type="button" className="lib-ib" data-share="" aria-busy={sharing?.st === "run" || undefined} onClick={() => shareAsset(item)}>
                {sharing?.st === "run" ? (
                  <>
                    <Spinner size={12} />
                    {tr("正在整理{pct}%", { pct: Math.round(sharing.p) })}
                  </>
                ) : (
                  <>
                    <Sparkles size={14} />
                    {tr("发给 AI：文字稿和关键帧放进剪贴板")}
                  </>
                )}
              </button>
            )}
            {link && (
              <button type="button" className="lib-ib" aria-label={tr("复制来源链接")} title={tr("复制来源链接")} onClick={() => copySource(item)}>
                <Copy size={14} />
              </button>
            )}
            <MoreMenu item={item} api={api} />
            <span className="lib-grow" />
            <button type="button" className="lib-ib" data-trash="" onClick={() => api.askTrash(item)}>
              <Trash2 size={14} />
              {tr("移到{trash}", { trash: trashName() })}
            </button>
          </>
        ) : (
          <>
            {link && (
              <Button variant="primary" onClick={() => void downloadAgain(item)}>
                {tr("重新下载")}
              </Button>
            )}
            {link && (
              <button type="button" className="lib-ib" onClick={() => copySource(item)}>
                {tr("复制来源链接")}
              </button>
            )}
            <span className="lib-grow" />
            <button type="button" className="lib-ib" data-remove="" onClick={() => api.askRemove(item)}>
              {tr("从素材库移除")}
            </button>
          </>
        )}
      </div>
      <Section id="info" title={tr("信息")}>
        <Info item={item} api={api} />
        <TagEditor item={item} />
      </Section>
      {toolsFor && (
        <Section id="tools" title={item.type === "image" ? tr("转换格式") : tr("处理")} force={api.toolsOpen}>
          <Tools item={item} api={api} />
        </Section>
      )}
    </div>
  );
}
