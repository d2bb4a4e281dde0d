// The sidebar: brand and search, the pages with their counts, what is downloading now, what the
// browser found, categories, presets, and the AI assistants' state at the foot.
import { Bot, Download, Film, FolderOpen, Images, List, Music, PanelLeftClose, Puzzle, Rss, Search, Settings, type LucideIcon } from "lucide-react";
import { joinList } from "../i18n/format";
import { tr, trRuntime } from "../i18n";
import { downloadSniffed, isActiveJob, useStore, type Job, type McpClient } from "../store";
import { isMac, shortcutLabel } from "./platform";
import { navigate, openOverlay, useRoute, type Page } from "./router";
import { useSubsFresh } from "./subsCount";
import { UpdateCard } from "../update/UpdateCard";
import { ChecklistCard } from "../onboarding/Card";
import mark from "../art/klipso.svg";

const ACTIVE_ROWS = 4;
const SNIFFED_ROWS = 3;
const CATEGORY_ROWS = 8;

function Count({ n }: { n: number }) {
  return n > 0 ? <span className="cp-side-count">{n}</span> : null;
}

// A small ring of the job's progress, or a pulsing dot while nothing can be measured.
export function JobRing({ job }: { job: Job }) {
  const size = Number(job.size) || 0;
  const pulsing = job.state === "run" && (job.phase === "probe" || (job.phase === "dl" && size <= 0));
  if (pulsing) return <span className="cp-ring-dot" data-pulse="" aria-hidden="true" />;
  const p = size > 0 ? Math.min(1, Math.max(0, (Number(job.got) || 0) / size)) : 0;
  const r = 5.5;
  const len = 2 * Math.PI * r;
  return (
    <svg className="cp-ring" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" data-p={p.toFixed(2)}>
      <circle cx="7" cy="7" r={r} className="cp-ring-track" />
      <circle cx="7" cy="7" r={r} className="cp-ring-arc" strokeDasharray={len} strokeDashoffset={len * (1 - p)} transform="rotate(-90 7 7)" />
    </svg>
  );
}

function jobLabel(job: Job): string | undefined {
  if (job.state === "run") return undefined;
  if (job.choose) return tr("等你选");
  if (job.state === "pause") return tr("已暂停");
  if (job.boost) return tr("正在开始");
  return tr("排队");
}

function NavRow({ page, icon: Icon, name, count, current, onGo }: { page: Page; icon: LucideIcon; name: string; count?: number; current: boolean; onGo: () => void }) {
  return (
    <button type="button" className="cp-side-row" data-page={page} aria-current={current ? "page" : undefined} onClick={onGo}>
      <Icon size={16} strokeWidth={1.75} aria-hidden="true" />
      <span className="cp-side-name">{name}</span>
      <Count n={count ?? 0} />
    </button>
  );
}

function sniffIcon(kind: string | undefined): LucideIcon {
  if (kind === "list") return List;
  if (kind === "music") return Music;
  if (kind === "image") return Images;
  return Film;
}

function mcpStatus(on: boolean, clients: McpClient[] | undefined): { text: string; hint?: string; live: boolean } {
  if (!on) return { text: tr("已关闭"), hint: tr("AI 助手现在用不了 Klipso"), live: false };
  if (!clients) return { text: tr("已开启"), live: false };
  const connected = clients.filter((c) => c.connected);
  if (connected.length === 0) return { text: tr("未连接"), hint: tr("现在没有 AI 助手连着"), live: false };
  const hint = tr("已连接：{names}", { names: joinList(connected.map((c) => trRuntime(c.name))) });
  if (connected.length === 1) return { text: tr("已连接"), hint, live: true };
  return { text: tr("已连接{n}个", { n: connected.length }), hint, live: true };
}

function openJobs(s: { jobs: Record<number, Job> }): number {
  let n = 0;
  for (const id in s.jobs) if (s.jobs[id].state !== "done") n++;
  return n;
}

// The first active jobs with their rings: the one part of the sidebar that follows progress.
function ActiveJobs() {
  const jobs = useStore((s) => s.jobs);
  const active = Object.values(jobs).filter(isActiveJob).sort((a, b) => a.pri - b.pri);
  if (active.length === 0) return null;
  return (
    <section className="cp-side-sec" data-sec="active">
      <h2 className="cp-side-head">{tr("进行中")}</h2>
      {active.slice(0, ACTIVE_ROWS).map((job) => {
        const label = jobLabel(job);
        return (
          <button type="button" key={job.id} className="cp-side-row cp-side-job" data-job={job.id} onClick={() => navigate("downloads", { t: job.id })}>
            <JobRing job={job} />
            <span className="cp-side-name">{job.state === "run" && job.phase === "probe" ? tr("正在读取…") : job.title}</span>
            {label && <span className="cp-side-tag">{label}</span>}
          </button>
        );
      })}
    </section>
  );
}

export function Sidebar({ onCollapse }: { onCollapse: () => void }) {
  const route = useRoute();
  // A number, not the job table: the sidebar redraws when the count changes, not at every
  // progress event of every job (the section of running jobs follows them by itself).
  const open = useStore(openJobs);
  const sniffed = useStore((s) => s.sniffed);
  const libraryCount = useStore((s) => s.libraryCount);
  const categories = useStore((s) => s.categories);
  const uncategorized = useStore((s) => s.uncategorized);
  const libCat = useStore((s) => s.libCat);
  const presets = useStore((s) => s.presets);
  const settings = useStore((s) => s.settings);
  const mcpClients = useStore((s) => s.mcpClients);
  const fresh = useSubsFresh();

  const found = sniffed.filter((s) => s.i !== "image");
  const shown = found.slice(0, SNIFFED_ROWS);
  const mcp = mcpStatus(settings?.mcpOn !== false, mcpClients);
  const at = (p: Page) => route.page === p && !(p === "library" && libCat !== "");

  return (
    <nav className="cp-side" aria-label={tr("侧栏")}>
      {isMac && (
        <div className="cp-side-strip" data-drag="">
          <button type="button" className="cp-icon-btn" aria-label={tr("收起侧栏")} title={tr("收起侧栏")} onClick={onCollapse}>
            <PanelLeftClose size={16} strokeWidth={1.75} />
          </button>
        </div>
      )}
      <div className="cp-side-brand">
        <button type="button" className="cp-home" aria-label={tr("Klipso，回到下载")} onClick={() => navigate("downloads")}>
          <img src={mark} width={20} height={20} alt="" aria-hidden="true" draggable={false} />
          <span>Klipso</span>
        </button>
        <button
          type="button"
          className="cp-icon-btn"
          aria-label={tr("搜索素材 {key}", { key: shortcutLabel("K") })}
          title={tr("搜索素材 {key}", { key: shortcutLabel("K") })}
          onClick={() => navigate("library", { search: true })}
        >
          <Search size={16} strokeWidth={1.75} />
        </button>
      </div>
      <div className="cp-side-scroll">
        <div className="cp-side-group" role="group" aria-label={tr("页面")}>
          <NavRow page="downloads" icon={Download} name={tr("下载§侧栏、顶栏里的页面名（Downloads）")} count={open} current={at("downloads")} onGo={() => navigate("downloads")} />
          <NavRow page="library" icon={FolderOpen} name={tr("素材库")} count={libraryCount} current={at("library")} onGo={() => navigate("library", { cat: "" })} />
          <NavRow page="subs" icon={Rss} name={tr("订阅")} count={fresh} current={at("subs")} onGo={() => navigate("subs")} />
          <NavRow page="agent" icon={Bot} name={tr("AI 助手")} current={at("agent")} onGo={() => navigate("agent")} />
          <NavRow page="extension" icon={Puzzle} name={tr("浏览器插件")} current={at("extension")} onGo={() => navigate("extension")} />
        </div>

        <ActiveJobs />

        <section className="cp-side-sec" data-sec="sniffed">
          <h2 className="cp-side-head">
            {tr("浏览器里发现的")}
            <button type="button" className="cp-side-link" onClick={() => navigate("extension")}>
              {sniffed.length > shown.length ? tr("全部{n}个", { n: sniffed.length }) : tr("看看插件")}
            </button>
          </h2>
          {shown.length === 0 ? (
            <p className="cp-side-note">{tr("在浏览器里看视频时，能下载的会出现在这里")}</p>
          ) : (
            shown.map((s) => {
              const Icon = sniffIcon(s.i);
              return (
                <button type="button" key={s.url} className="cp-side-row" data-sniffed="" title={tr("点一下下载 · {meta}", { meta: s.m ?? "" })} onClick={() => void downloadSniffed(s.url)}>
                  <Icon size={15} strokeWidth={1.75} aria-hidden="true" />
                  <span className="cp-side-name">{s.t}</span>
                  <span className="cp-side-new" role="img" aria-label={tr("新发现")} />
                </button>
              );
            })
          )}
        </section>

        {categories.length > 0 && (
          <section className="cp-side-sec" data-sec="categories">
            <h2 className="cp-side-head">
              {tr("分类§侧栏里的一组：素材库的分类")}
              <button type="button" className="cp-side-link" onClick={() => navigate("library", { org: "manage" })}>
                {tr("管理")}
              </button>
            </h2>
            {categories.slice(0, CATEGORY_ROWS).map((c) => (
              <button
                type="button"
                key={c.id}
                className="cp-side-row"
                title={c.desc || undefined}
                aria-current={route.page === "library" && libCat === String(c.id) ? "page" : undefined}
                onClick={() => navigate("library", { cat: c.id })}
              >
                <span className="cp-side-name">{c.name}</span>
                <Count n={c.count} />
              </button>
            ))}
            {uncategorized > 0 && (
              <button
                type="button"
                className="cp-side-row"
                data-dim=""
                aria-current={route.page === "library" && libCat === "none" ? "page" : undefined}
                onClick={() => navigate("library", { cat: "none" })}
              >
                <span className="cp-side-name">{tr("未分类")}</span>
                <Count n={uncategorized} />
              </button>
            )}
          </section>
        )}

        {presets.length > 0 && (
          <section className="cp-side-sec" data-sec="presets">
            <h2 className="cp-side-head">
              {tr("预设")}
              <button type="button" className="cp-side-link" onClick={() => navigate("agent", { tab: "presets" })}>
                {tr("管理")}
              </button>
            </h2>
            {presets.map((p, i) => (
              <button type="button" key={String(p.id ?? i)} className="cp-side-row" onClick={() => navigate("agent", { tab: "presets" })}>
                <span className="cp-side-name">{String(p.name ?? "")}</span>
                <Count n={Array.isArray(p.steps) ? p.steps.length : 0} />
              </button>
            ))}
          </section>
        )}

        <div className="cp-side-slot" data-slot="checklist">
          <ChecklistCard />
        </div>
        <div className="cp-side-slot" data-slot="update">
          <UpdateCard />
        </div>
      </div>
      <div className="cp-side-foot">
        <button type="button" className="cp-side-row cp-side-ai" title={mcp.hint} onClick={() => navigate("agent")}>
          <span className="cp-live" data-on={mcp.live || undefined} aria-hidden="true" />
          <span className="cp-side-name">{tr("AI 助手§侧栏底部那一行的名字，后面跟着连接状态，地方很窄，尽量短")}</span>
          <span className="cp-side-tag">{mcp.text}</span>
        </button>
        <button type="button" className="cp-icon-btn" aria-label={tr("设置")} title={tr("设置")} onClick={() => openOverlay("settings")}>
          <Settings size={16} strokeWidth={1.75} />
        </button>
      </div>
    </nav>
  );
}
