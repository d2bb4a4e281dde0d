// The detail panel of the selected job: preview, title, playlist note, actions by state, and the
// collapsible sections (steps, qualities, segments, save place, log).
import { ChevronDown, Copy, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../bridge";
import { tr } from "../../i18n";
import {
  advice,
  formatMB,
  formatPair,
  isHls,
  isRecording,
  isUntitled,
  jobView,
  logLines,
  logTime,
  progressFraction,
  remainingText,
  savePlace,
  segmentCells,
  segmentCounts,
  speedText,
  stepIndex,
  steps,
  variantLabel,
  type JobView,
} from "../../jobs";
import { Button } from "../../kit/button";
import { Collapsible } from "../../kit/collapsible";
import { StepList as StepListView, type StepState } from "../../kit/step-list";
import { FileBadge } from "../../kit/file-badge";
import { ProgressBar } from "../../kit/progress";
import { Thumbnail } from "../../kit/thumbnail";
import { Tooltip } from "../../kit/tooltip";
import { revealLabel } from "../../shell/platform";
import { useAgentInfo } from "../agent/logic";
import { readPref, writePref } from "../../shell/prefs";
import { navigate } from "../../shell/router";
import { actOnJob, addJob, pickVariant, useStore, type Job } from "../../store";
import { showToast } from "../../toast";
import { copyError, copyLog, openInBrowser, removeJob, revealJob, runAdvice, stopJob } from "./actions";
import { canToggle } from "./JobCard";

const STEP_FLASH_MS = 700;

function Section({ id, title, count, defaultOpen = true, extra, children }: { id: string; title: string; count?: number; defaultOpen?: boolean; extra?: ReactNode; children: ReactNode }) {
  const [open, setOpen] = useState(() => readPref(`dsec:${id}`, defaultOpen));
  return (
    <section className="cp-dsec" data-sec={id} data-open={open || undefined}>
      <header>
        <button
          type="button"
          aria-expanded={open}
          onClick={() => {
            writePref(`dsec:${id}`, !open);
            setOpen(!open);
          }}
        >
          <ChevronDown size={13} aria-hidden="true" /> {title}
          {count !== undefined ? <span className="cp-count">{count}</span> : null}
        </button>
        {open ? extra : null}
      </header>
      <Collapsible open={open} className="cp-dsec-body">
        {children}
      </Collapsible>
    </section>
  );
}

function currentSub(job: Job, settingsConc: number): { text: string; error?: boolean } | undefined {
  const f = job.fail as { message?: string } | undefined;
  if (job.state === "failed") return { text: f?.message || String(job.err ?? "") || tr("没有成功"), error: true };
  if (job.state === "queue") return { text: job.boost ? tr("正在开始…") : tr("排队中 · 最多同时下载{n}个", { n: settingsConc }) };
  if (job.state === "pause") {
    if (job.choose) return { text: tr("选好要下载的视频后继续") };
    return { text: Number(job.got) > 0 ? tr("已暂停 · 已下载的{size}会保留", { size: formatMB(job.got) }) : tr("已暂停 · 已下载的部分会保留") };
  }
  if (job.state !== "run") return undefined;
  const rec = job.rec as { interrupted?: boolean } | undefined;
  if (job.phase === "probe") return { text: tr("正在打开网页") };
  if (job.phase === "pick") return { text: tr("选一个清晰度，倒计时结束自动用{quality}", { quality: variantLabel(job) }) };
  if (rec && (job.phase === "merge" || job.phase === "post")) return { text: rec.interrupted ? tr("上次退出时还在录，正在整理录到的部分") : tr("正在保存录到的部分") };
  if (rec && job.phase === "dl") return { text: tr("正在录制 · 已录{size}", { size: formatMB(job.got) }) };
  if (job.phase === "merge" || job.phase === "post") return { text: `${Math.round(Number(job.merge) || 0)}%` };
  if (job.phase === "dl") {
    const got = Number(job.size) > 0 ? `${Math.floor(progressFraction(job) * 100)}%` : formatMB(job.got);
    return { text: `${got} · ${speedText(job.speed)}` };
  }
  return undefined;
}

function StepList({ job }: { job: Job }) {
  const settings = useStore((s) => s.settings);
  const list = steps(job, settings, useAgentInfo()?.dirs);
  const at = stepIndex(job);
  const last = useRef({ id: job.id, at });
  const [flash, setFlash] = useState<[number, number] | null>(null);
  useEffect(() => {
    const before = last.current;
    last.current = { id: job.id, at };
    if (before.id !== job.id || at <= before.at || job.state === "failed") return;
    setFlash([before.at, at]);
    const id = setTimeout(() => setFlash(null), STEP_FLASH_MS);
    return () => clearTimeout(id);
  }, [job.id, at, job.state]);
  const sub = currentSub(job, Number(settings?.concurrency) || 3);
  return (
    <StepListView
      steps={list.map((st, i) => {
        const state: StepState = i < at ? "done" : i === at ? (job.state === "failed" ? "err" : "now") : "todo";
        return { label: st.label, sub: (i === at && sub ? sub.text : st.sub) || undefined, s: state, fresh: !!flash && i >= flash[0] && i < flash[1] };
      })}
    />
  );
}

function Qualities({ job, view }: { job: Job; view: JobView }) {
  const vars = (job.vars as { p: string; mb?: number }[]) ?? [];
  const idx = Number(job.vIdx ?? 0);
  const tag = (i: number) => (vars.length < 2 ? "" : i === 0 ? tr("最清晰") : i === vars.length - 1 ? tr("省流量") : i === 1 ? tr("高清") : tr("标清"));
  return (
    <div className="cp-vars">
      <div role="radiogroup" aria-label={tr("清晰度")}>
        {vars.map((v, i) => (
          <label key={i} className="cp-var" data-on={i === idx || undefined}>
            <input type="radio" name={`v${job.id}`} checked={i === idx} disabled={view !== "pick"} onChange={() => void pickVariant(job.id, i)} />
            <span>{v.p}</span>
            {tag(i) ? <span className="cp-tag">{tag(i)}</span> : null}
            <span className="cp-mono">{tr("约{size}", { size: formatMB(v.mb) })}</span>
          </label>
        ))}
      </div>
      {view === "pick" ? (
        <Button size="sm" onClick={() => void actOnJob(job.id, "pickgo")}>
          {tr("就用{quality}", { quality: variantLabel(job) })}
        </Button>
      ) : view !== "probe" ? (
        <p className="cp-small">{tr("已经开始下载，清晰度不能再改了")}</p>
      ) : null}
    </div>
  );
}

function Segments({ job }: { job: Job }) {
  const segs = (job.segs as number[]) ?? [];
  const c = segmentCounts(job);
  const cells = segmentCells(segs);
  const running = job.state === "run" && job.phase === "dl";
  const left = job.state === "pause" ? tr("已暂停") : job.state === "queue" ? tr("排队中") : running ? remainingText(job) || tr("计算中") : tr("快好了");
  return (
    <div className="cp-segs">
      <div className="cp-figures">
        <div>
          <b>{Math.floor(progressFraction(job) * 100)}%</b>
          <span>{tr("完成§分段下载的统计：百分比下面的字")}</span>
        </div>
        <div>
          <b>{formatMB(job.got)}</b>
          <span>{tr("已下载")}</span>
        </div>
        <div>
          <b>{running ? speedText(job.speed) : "0 MB/s"}</b>
          <span>{tr("速度")}</span>
        </div>
        <div>
          <b>{left}</b>
          <span>{tr("剩余§分段下载的统计：剩余时间下面的字")}</span>
        </div>
      </div>
      <div
        className="cp-seg-grid"
        role="img"
        aria-label={c.retrying + c.failed > 0 ? tr("已下载{done}段，一共{n}段，有几段在重新下载", { done: c.done, n: c.all }) : tr("已下载{done}段，一共{n}段", { done: c.done, n: c.all })}
      >
        {cells.map((s, i) => (
          <i key={i} data-s={s} />
        ))}
      </div>
      <div className="cp-legend">
        <span data-s="2">{tr("已下载")}</span>
        <span data-s="1">{tr("正在下载")}</span>
        <span data-s="0">{tr("还没开始")}</span>
        {c.retrying > 0 && <span data-s="3">{tr("重新下载中")}</span>}
        {c.failed > 0 && <span data-s="4">{tr("没下载成功")}</span>}
      </div>
      {c.failed > 0 ? (
        <p className="cp-small" data-tone="err">
          {tr("有一小部分一直没下载成功")}{" "}
          <Button size="sm" variant="secondary" onClick={() => void actOnJob(job.id, "segretry")}>
            {tr("再试一次")}
          </Button>
        </p>
      ) : c.retrying > 0 ? (
        <p className="cp-small" data-tone="warn">
          {tr("网络有点不稳，有几段正在自动重新下载")}
        </p>
      ) : null}
    </div>
  );
}

function SaveAs({ job, view }: { job: Job; view: JobView }) {
  const settings = useStore((s) => s.settings);
  const folders = useAgentInfo()?.dirs;
  const pair = formatPair(job);
  const done = job.state === "done";
  const size = Number(job.size) || 0;
  const fmt = String(job.fmt ?? "");
  return (
    <div className="cp-saveas">
      <FileBadge format={pair.to} />
      <div>
        <div>{isUntitled(job) && view === "probe" ? tr("{fmt} · 读到以后再定", { fmt }) : fmt}</div>
        <div className="cp-small">
          {savePlace(job, settings, folders)}
          {size > 0 ? ` · ${done ? formatMB(size) : tr("约{size}", { size: formatMB(size) })}` : ""}
        </div>
        {!done && pair.from ? (
          <div className="cp-small">
            {view === "merge" ? tr("正在转成{fmt} · {pct}%", { fmt: pair.to, pct: Math.round(Number(job.merge) || 0) }) : tr("下载的是{from}，下完会自动转成{to}", { from: pair.from, to: pair.to })}
          </div>
        ) : null}
        {view === "merge" ? <ProgressBar p={(Number(job.merge) || 0) / 100} label={tr("转换进度")} /> : null}
      </div>
    </div>
  );
}

function Actions({ job, view, onCancel }: { job: Job; view: JobView; onCancel: (job: Job) => void }) {
  const cancel = (
    <Button size="sm" variant="ghost" className="cp-end" onClick={() => onCancel(job)}>
      {tr("取消")}
    </Button>
  );
  if (job.state === "done")
    return (
      <>
        {job.assetId !== undefined && job.assetId !== null && (
          <Button size="sm" onClick={() => navigate("library", { asset: Number(job.assetId) })}>
            {tr("在素材库查看")}
          </Button>
        )}
        <Button size="sm" variant="secondary" onClick={() => void revealJob(job)}>
          {revealLabel()}
        </Button>
        <Button size="sm" variant="ghost" className="cp-end" aria-label={tr("从列表里移除")} title={tr("从列表里移除")} icon={<Trash2 size={14} />} onClick={() => void removeJob(job, true)} />
      </>
    );
  if (job.state === "failed") {
    const a = advice(job);
    return (
      <>
        {view !== "wait_login" && a.action !== "none" && (
          <Button size="sm" onClick={() => void runAdvice(job, a.action)}>
            {a.label}
          </Button>
        )}
        <Button size="sm" variant="secondary" icon={<Copy size={13} />} onClick={() => copyError(job)}>
          {tr("复制错误信息")}
        </Button>
        <Button size="sm" variant="ghost" className="cp-end" onClick={() => void removeJob(job, false)}>
          {tr("移除")}
        </Button>
      </>
    );
  }
  if (view === "rec")
    return (
      <>
        <Button size="sm" onClick={() => void stopJob(job.id)}>
          {tr("停止并保存")}
        </Button>
        {cancel}
      </>
    );
  if (isRecording(job)) return cancel;
  if (view === "choose")
    return (
      <Button size="sm" variant="ghost" className="cp-end" onClick={() => void removeJob(job, false)}>
        {tr("移除")}
      </Button>
    );
  return (
    <>
      {canToggle(job) && (
        <Button size="sm" variant="secondary" onClick={() => void actOnJob(job.id, "toggle")}>
          {job.state === "pause" ? tr("继续") : tr("暂停")}
        </Button>
      )}
      {job.state === "queue" && !job.boost && (
        <Button size="sm" variant="ghost" onClick={() => void actOnJob(job.id, "now")}>
          {tr("马上开始")}
        </Button>
      )}
      <Button size="sm" variant="ghost" onClick={() => void actOnJob(job.id, "up")}>
        {tr("往前排")}
      </Button>
      <Button size="sm" variant="ghost" onClick={() => void actOnJob(job.id, "down")}>
        {tr("往后排")}
      </Button>
      {cancel}
    </>
  );
}

function PlaylistNote({ job }: { job: Job }) {
  const pl = job.playlist as { url: string; count?: number; index?: number } | undefined;
  if (!pl?.url) return null;
  let bili = false;
  try {
    bili = /(^|\.)bilibili\.com$/.test(new URL(pl.url).hostname);
  } catch {
    // a playlist link that does not parse reads as another site's
  }
  const known = !!pl.count && !!pl.index;
  const note = bili ? (known ? tr("这是分 P 视频里的第{index} P，共{n} P，只下了这一 P。", { index: pl.index, n: pl.count }) : tr("这是分 P 视频里的一 P，只下了这一 P。")) : tr("这个视频在一个播放列表里，只下了这一个。");
  const link = bili ? (pl.count ? tr("选别的分 P") : tr("下载全部分 P")) : tr("下载整个列表");
  const add = async () => {
    try {
      const got = await addJob({ url: pl.url, origin: "ui" });
      navigate("downloads", { t: got.id });
    } catch (error) {
      showToast(tr("没有开始下载"), errorText(error));
    }
  };
  return (
    <p className="cp-small cp-playlist">
      {note}{" "}
      <button type="button" className="cp-link" onClick={() => void add()}>
        {link}
      </button>
    </p>
  );
}

export function Details({ job, mark, onCancel }: { job: Job; mark?: string; onCancel: (job: Job) => void }) {
  const view = jobView(job, mark);
  const untitled = isUntitled(job);
  const lines = logLines(job);
  const hasVars = isHls(job) && Array.isArray(job.vars) && job.vars.length > 0;
  const hasSegs = isHls(job) && Array.isArray(job.segs) && job.segs.length > 0 && job.state !== "done";
  return (
    <div className="cp-details-body" data-job={job.id} data-view={view}>
      <Thumbnail className="cp-details-thumb" src={job.thumb as string | undefined} duration={job.dur as string | undefined} site={(job.plat as string) ?? undefined} />
      <h2 className="cp-details-title">{untitled ? (view === "probe" ? tr("还没读到标题") : String(job.src ?? job.url)) : job.title}</h2>
      <Tooltip content={tr("在浏览器里打开")}>
        <button type="button" className="cp-link cp-mono cp-details-src" onClick={() => void openInBrowser(job.url)}>
          {String(job.src ?? job.url)}
        </button>
      </Tooltip>
      <PlaylistNote job={job} />
      <div className="cp-details-actions">
        <Actions job={job} view={view} onCancel={onCancel} />
      </div>
      <Section id="steps" title={tr("进行到哪一步")}>
        <StepList job={job} />
      </Section>
      {hasVars && (
        <Section id="vars" title={tr("清晰度")}>
          <Qualities job={job} view={view} />
        </Section>
      )}
      {hasSegs && (
        <Section id="segs" title={tr("分段下载")}>
          <p className="cp-small">{tr("视频分成很多小段下载，每格是一段")}</p>
          <Segments job={job} />
        </Section>
      )}
      {job.state !== "failed" && view !== "choose" && (
        <Section id="save" title={job.state === "done" ? tr("已保存为") : tr("会保存为")}>
          <SaveAs job={job} view={view} />
        </Section>
      )}
      <Section
        id="log"
        title={tr("下载记录")}
        count={lines.length}
        defaultOpen={false}
        extra={
          <Button size="sm" variant="ghost" icon={<Copy size={12} />} onClick={() => copyLog(job)}>
            {tr("复制下载记录")}
          </Button>
        }
      >
        {lines.length === 0 ? (
          <p className="cp-small">{tr("还没有记录")}</p>
        ) : (
          <ol className="cp-log">
            {[...lines].reverse().map(([at, text, level], i) => (
              <li key={i} data-level={level ?? "info"}>
                <span className="cp-mono">{logTime(at)}</span> {text}
              </li>
            ))}
          </ol>
        )}
      </Section>
    </div>
  );
}
