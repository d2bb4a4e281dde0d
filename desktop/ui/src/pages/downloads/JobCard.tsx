// One job in the list: thumbnail, title, meta line, a body for its view and the actions at its
// end. Memoised: it redraws only when its record, view, mark, place or minute change, or when it
// is selected or no longer is.
// Its body cross-fades when the view changes kind (all progress views are one kind).
import { Circle, Copy, Pause, Play, RotateCw } from "lucide-react";
import { motion, useReducedMotion } from "motion/react";
import { memo, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { tr } from "../../i18n";
import { clockDuration, relativeTime } from "../../i18n/format";
import { advice, formatMB, galleryCount, isRecording, isUntitled, recordingLimit, siteOf, subtitleOffer, variantLabel, type JobView, type Rec } from "../../jobs";
import { Button } from "../../kit/button";
import { Countdown } from "../../kit/countdown";
import { ProgressBar } from "../../kit/progress";
import { SegmentedControl } from "../../kit/segmented-control";
import { ShimmerText } from "../../kit/shimmer-text";
import { SiteMark } from "../../kit/site-mark";
import { Spinner } from "../../kit/spinner";
import { BlockSwap } from "../../kit/swap";
import { Thumbnail } from "../../kit/thumbnail";
import { revealLabel } from "../../shell/platform";
import { navigate } from "../../shell/router";
import { actOnJob, closeJobLogin, pickVariant, useStore, type Job } from "../../store";
import { copyError, retried, revealJob, runAdvice, stopJob } from "./actions";
import { cardMotion, leaveFade } from "./cardMotion";
import { useSelected } from "./selection";
import { Elapsed, EntryList, ProgressBlock } from "./parts";
import { JobMenu, MENU_FIELDS } from "./JobMenu";

export type CardProps = {
  job: Job;
  view: JobView;
  mark?: string;
  ahead: number;
  minute: number;
  // Whether the card slides to its new place when the list's order changes.
  moving: boolean;
  // Whether it fades in (not when the tab is first drawn), and whether it is fading out of a
  // long tab; `onGone` hears when that fade has ended.
  enter: boolean;
  // In a long tab, a card away from the screen is drawn as its title alone and drawn in full as
  // it comes near: hundreds of full cards cost the page most of its memory and every layout.
  // `near`: whether it starts in full, before the page has seen where it lies.
  windowed: boolean;
  near: boolean;
  leaving: boolean;
  onGone: (key: string) => void;
  onSelect: (id: number, how: "click" | "key") => void;
  onMove: (id: number, step: 1 | -1) => void;
  onCancel: (job: Job) => void;
};

const PROGRESS: JobView[] = ["dl", "pause", "queue", "starting", "merge"];

export function canToggle(job: Job): boolean {
  if (isRecording(job) || job.rec) return false;
  return job.state === "run" || job.state === "queue" || (job.state === "pause" && !job.choose);
}

function FailNote({ job, view }: { job: Job; view: JobView }) {
  const a = advice(job);
  const [shake, setShake] = useState(false);
  useEffect(() => {
    if (view === "fail" && retried.has(job.id)) {
      retried.delete(job.id);
      setShake(true);
    }
  }, [job, view]);
  return (
    <div className="cp-note" data-tone={view === "fail" ? "err" : "warn"} data-shake={shake || undefined} onAnimationEnd={() => setShake(false)}>
      <div className="cp-note-title">{a.title}</div>
      {a.hint ? <div className="cp-note-hint">{a.hint}</div> : null}
      <div className="cp-note-actions">
        {view === "fail" && (
          <Button size="sm" variant="ghost" icon={<Copy size={13} />} onClick={() => copyError(job)}>
            {tr("复制错误信息")}
          </Button>
        )}
        {a.action !== "none" && (
          <Button size="sm" variant="secondary" data-advice={a.action} icon={a.action === "retry" ? <RotateCw size={13} /> : undefined} onClick={() => void runAdvice(job, a.action)}>
            {a.label}
          </Button>
        )}
      </div>
    </div>
  );
}

function DoneLine({ job }: { job: Job; minute: number }) {
  const rec = job.rec as Rec | undefined;
  const g = job.gallery as { n?: number; done?: number; failed?: number } | undefined;
  const parts: React.ReactNode[] = [];
  if (rec?.interrupted) parts.push(<span data-tone="warn">{tr("录制被中断，录到的已保存")}</span>);
  else if (rec?.full) parts.push(tr("录满设定的时长，自动停止"));
  else parts.push(tr("已完成"));
  if (rec?.secs) parts.push(tr("录了{time}", { time: clockDuration(rec.secs) }));
  if (g) {
    parts.push(galleryCount(g as never));
    if (Number(g.failed) > 0) parts.push(<span data-tone="warn">{tr("{n}张没下成", { n: Number(g.failed) })}</span>);
  }
  if (Number(job.size) > 0) parts.push(formatMB(job.size));
  parts.push(relativeTime(typeof job.doneAt === "number" ? job.doneAt : undefined, String(job.when ?? "")));
  return (
    <div className="cp-card-done">
      <span className="cp-stats">
        {parts.filter((p) => p !== "").map((p, i) => (
          <span key={i} className="cp-stat">
            {p}
          </span>
        ))}
      </span>
      <button type="button" className="cp-link" onClick={() => void revealJob(job)}>
        {revealLabel()}
      </button>
      {g && Number(g.failed) > 0 && (
        <button type="button" className="cp-link" onClick={() => void actOnJob(job.id, "retry")}>
          {tr("重试这{n}张", { n: Number(g.failed) })}
        </button>
      )}
      {subtitleOffer(job) && (
        <button type="button" className="cp-link" onClick={() => navigate("library", { asset: Number(job.assetId), tool: "subtitle" })}>
          {tr("生成字幕")}
        </button>
      )}
    </div>
  );
}

function probeStart(job: Job, seen: number): number {
  if (typeof job.probeAt === "number") return job.probeAt;
  const log = Array.isArray(job.log) ? (job.log as [number, string][]) : [];
  for (let i = log.length - 1; i >= 0; i--) if (String(log[i][1]).includes("正在读取视频信息")) return log[i][0];
  return seen;
}

export function CardBody({ job, view, mark, ahead, onCancel }: { job: Job; view: JobView; mark?: string; ahead: number; onCancel: (job: Job) => void }) {
  const seen = useRef(Date.now());
  const rec = job.rec as Rec | undefined;
  if (view === "rec")
    return (
      <div className="cp-card-rec">
        <div className="cp-rec-line">
          <Circle className="cp-rec-dot" size={9} fill="currentColor" aria-hidden="true" />
          <Elapsed since={Number(rec?.since ?? Date.now())} clock render={(t) => tr("正在录制 · 已录 {time}", { time: t })} />
        </div>
        <div className="cp-stats">{[formatMB(job.got), recordingLimit(job)].filter(Boolean).join(" · ")}</div>
        <div className="cp-note-actions">
          <Button size="sm" variant="ghost" onClick={() => onCancel(job)}>
            {tr("取消")}
          </Button>
          <Button size="sm" variant="secondary" onClick={() => void stopJob(job.id)}>
            {tr("停止并保存")}
          </Button>
        </div>
      </div>
    );
  if (view === "probe")
    return (
      <div className="cp-card-probe">
        <div className="cp-shimmer">
          <ShimmerText text={tr("正在读取视频信息…")} /> <Elapsed since={probeStart(job, seen.current)} />
        </div>
        <ProgressBar indeterminate label={tr("正在读取视频信息")} />
      </div>
    );
  if (view === "pick") {
    const vars = (Array.isArray(job.vars) ? job.vars : []) as { p: string; mb?: number }[];
    return (
      <div className="cp-card-pick">
        <SegmentedControl size="sm" wrap aria-label={tr("清晰度")} value={Number(job.vIdx ?? 0)} options={vars.map((v, i) => ({ value: i, label: v.p, count: formatMB(v.mb) }))} onChange={(v) => void pickVariant(job.id, Number(v))} />
        <div className="cp-stats">
          {typeof job.pickUntil === "number" && <Countdown end={job.pickUntil}>{(n) => tr("{n}秒后自动用{quality}", { n, quality: variantLabel(job) })}</Countdown>}
          <button type="button" className="cp-link" onClick={() => void actOnJob(job.id, "pickgo")}>
            {tr("马上开始")}
          </button>
        </div>
      </div>
    );
  }
  if (PROGRESS.includes(view)) return <ProgressBlock job={job} view={view} ahead={ahead} />;
  if (view === "choose") return <EntryList job={job} />;
  if (view === "login" || view === "verify" || view === "fail") return <FailNote job={job} view={view} />;
  if (view === "wait_login")
    return (
      <div className="cp-note" data-tone="wait">
        <div className="cp-note-title">
          <Spinner size={13} /> {mark === "verify" ? tr("正在等你在弹出的窗口里完成验证") : tr("正在等你在弹出的窗口里登录{site}", { site: siteOf(job) })}
        </div>
        <div className="cp-note-hint">{tr("完成以后会自动继续下载")}</div>
        <div className="cp-note-actions">
          <Button size="sm" variant="ghost" onClick={() => closeJobLogin(job.id)}>
            {tr("取消")}
          </Button>
        </div>
      </div>
    );
  if (view === "done") return <DoneLine job={job} minute={0} />;
  return null;
}


// Memoised apart from the card, which redraws at every progress event.
const Toggle = memo(function Toggle({ id, paused }: { id: number; paused: boolean }) {
  return (
    <Button size="sm" variant="ghost" data-act="toggle" icon={paused ? <Play size={13} /> : <Pause size={13} />} onClick={() => void actOnJob(id, "toggle")}>
      {paused ? tr("继续") : tr("暂停")}
    </Button>
  );
});

// The meta line's words: the site, what the job makes, where it came from and its link.
function MetaText({ job, view }: { job: Job; view: JobView }) {
  const untitled = isUntitled(job);
  const entries = Array.isArray(job.entries) ? job.entries.length : 0;
  return (
    <>
      <span>{siteOf(job)}</span>
      {view === "choose" ? <span>· {tr("{n}个视频", { n: entries })}</span> : !untitled && job.fmt ? <span>· {String(job.fmt)}</span> : null}
      {job.from ? <span>· {tr("来自{name}", { name: String(job.from) })}</span> : null}
      {!untitled && job.src ? <span className="cp-mono">· {String(job.src)}</span> : null}
    </>
  );
}

function CardImpl({ job, view, mark, ahead, minute, moving, enter, windowed, near, leaving, onGone, onSelect, onMove, onCancel }: CardProps) {
  const reduced = !!useReducedMotion();
  const selected = useSelected(job.id);
  const untitled = isUntitled(job);
  const key = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      onMove(job.id, e.key === "ArrowDown" ? 1 : -1);
    }
  };
  const toggle = canToggle(job);
  const kind = PROGRESS.includes(view) ? "progress" : view;
  const box = useRef<HTMLDivElement>(null);
  const shown = useShown(box, !windowed || near);
  // A card a long tab is first drawn with neither slides nor fades in: it is a plain element, not
  // an animated one, whose bookkeeping cost the page tens of kilobytes a card. Should it leave
  // the tab, the engine's own animation fades it out.
  const plain = useRef(windowed && !enter && !moving).current;
  useEffect(() => {
    if (!plain || !leaving) return;
    const done = () => onGone(String(job.id));
    const el = box.current;
    if (!el || typeof el.animate !== "function") return done();
    const fade = el.animate(...leaveFade(reduced));
    fade.onfinish = done;
    return () => fade.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plain, leaving]);
  // The selection (the list's one tab stop) keeps the card whole, as does focus inside it when it
  // leaves the screen.
  const full = !windowed || shown || selected || !!box.current?.contains(document.activeElement);
  const name = untitled ? String(job.src ?? job.url) : job.title;
  // The card's own action, choosing it, is one button laid over the card for the keyboard (its
  // click reaches the card); the controls in its body and at its end are its siblings, so that
  // no control is inside another. The pointer goes through it to the card and its controls.
  const frame = {
    ref: box,
    className: "cp-card",
    role: "listitem",
    "data-selected": selected || undefined,
    "data-job": job.id,
    "data-view": view,
    "data-leaving": leaving || undefined,
    "data-far": full ? undefined : "",
    onClick: () => onSelect(job.id, "click"),
  };
  const content = full ? (
    <>
      <button type="button" className="cp-card-open" aria-label={name} aria-current={selected || undefined} tabIndex={selected ? 0 : -1} onKeyDown={key} />
      <Thumbnail src={job.thumb as string | undefined} duration={job.dur as string | undefined} site={(job.plat as string) ?? undefined} />
      <div className="cp-card-main">
        <div className="cp-card-title" title={untitled ? job.url : job.title}>
          {name}
        </div>
        <div className="cp-card-meta">
          <SiteMark site={(job.plat as string) ?? null} />
          <MetaText job={job} view={view} />
        </div>
        <div className="cp-card-body" data-kind={kind} onClick={(e) => e.stopPropagation()}>
          <BlockSwap swapKey={kind}>
            <LiveBody job={job} view={view} mark={mark} ahead={ahead} minute={minute} onCancel={onCancel} shown={shown} />
          </BlockSwap>
        </div>
      </div>
      <div className="cp-card-end" onClick={(e) => e.stopPropagation()}>
        {toggle && <Toggle id={job.id} paused={job.state === "pause"} />}
        <JobMenu job={job} view={view} onCancel={onCancel} />
      </div>
    </>
  ) : (
    // Its place keeps the size it last had on screen (the list's cards are sized by their
    // contents only there), and its title and meta line stay for finding it in the page.
    <div className="cp-card-main">
      <div className="cp-card-title">{name}</div>
      <div className="cp-card-meta">
        <MetaText job={job} view={view} />
      </div>
    </div>
  );
  if (plain) return <div {...frame}>{content}</div>;
  return (
    <motion.div {...cardMotion(reduced, moving, enter, leaving ? () => onGone(String(job.id)) : undefined)} {...frame}>
      {content}
    </motion.div>
  );
}

// Whether elements are on screen (or near it), for all cards through one observer.
const onScreen = new Map<Element, (shown: boolean) => void>();
let screenWatch: IntersectionObserver | undefined;

function useShown(within: RefObject<Element | null>, first = true): boolean {
  const [shown, setShown] = useState(first);
  useEffect(() => {
    const el = within.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    screenWatch ??= new IntersectionObserver((seen) => seen.forEach((e) => onScreen.get(e.target)?.(e.isIntersecting)), { rootMargin: "300px 0px" });
    onScreen.set(el, setShown);
    screenWatch.observe(el);
    return () => {
      onScreen.delete(el);
      screenWatch?.unobserve(el);
    };
  }, [within]);
  return shown;
}

// The body follows the store by itself: a progress event redraws only it, not the card around it
// with its movement and menu, and only while it is on screen: with hundreds of jobs running, the
// cards out of view keep what they last drew and catch up when they come into view. The record
// the card was given stands in once the job has left the store (while the card fades out).
function LiveBody({ job, view, mark, ahead, minute, onCancel, shown }: { job: Job; view: JobView; mark?: string; ahead: number; minute: number; onCancel: (job: Job) => void; shown: boolean }) {
  const drawn = useRef<Job | undefined>(undefined);
  const live = useStore((s) => (shown || !drawn.current ? s.jobs[job.id] : drawn.current)) ?? job;
  drawn.current = live;
  return view === "done" ? <DoneLine job={live} minute={minute} /> : <CardBody job={live} view={view} mark={mark} ahead={ahead} onCancel={onCancel} />;
}

// What the card draws around its body, besides its other props: a change of these redraws it.
const FRAME: (keyof Job)[] = [...MENU_FIELDS, "thumb", "dur", "plat", "untitled", "src", "fmt", "from", "entries"];

export const JobCard = memo(CardImpl, (a, b) => {
  // `near` counts only when the card is first drawn: a card moving past it need not redraw.
  for (const k of Object.keys(a) as (keyof CardProps)[]) if (k !== "job" && k !== "near" && a[k] !== b[k]) return false;
  return FRAME.every((k) => a.job[k] === b.job[k]);
});
