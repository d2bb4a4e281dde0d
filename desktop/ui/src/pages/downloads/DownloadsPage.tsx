// The home page: the job list with its three tabs and the selection, the detail panel of the
// selected job, and the dock with the clipboard prompt and the link composer.
import { Pause, Play, X } from "lucide-react";
import { AnimatePresence, motion, useIsPresent } from "motion/react";
import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { commands, errorText } from "../../bridge";
import { tr } from "../../i18n";
import { displayLink, formatDecimal } from "../../i18n/format";
import { isRecording, jobView } from "../../jobs";
import { formatKey } from "../../links";
import { Button } from "../../kit/button";
import { EmptyState } from "../../kit/empty-state";
import { useMinuteTicker } from "../../kit/hooks";
import { PageHeader } from "../../kit/page-header";
import { SegmentedControl } from "../../kit/segmented-control";
import { prefersReducedMotion } from "../../kit/style";
import { readPref, writePref } from "../../shell/prefs";
import { clearRouteParams, navigate, useRoute } from "../../shell/router";
import { actOnJob, getStore, isActiveJob, onDesktopEvent, queuePlaces, saveSettings, useStore, type Job, type Task } from "../../store";
import { loginMarks } from "../../store/loginMarks";
import { showToast } from "../../toast";
import { mergePasted, submitLinks } from "./adding";
import { ClipboardPrompt } from "./ClipboardPrompt";
import type { ComposerHandle } from "./Composer";
import { Details } from "./Details";
import { DraftComposer, makeDraft } from "./draft";
import { LAYOUT_LIMIT } from "./cardMotion";
import { JobCard } from "./JobCard";
import { useLeaving } from "./leaving";
import { makeSelection, SelectionContext } from "./selection";
import { SubsTaskCard } from "./SubsTaskCard";
import { CancelDialog, ChannelsNotice, HeaderMenu, SampleLinks } from "./dialogs";
import "./downloads.css";
import mark from "../../art/klipso.svg";

export type Tab = "run" | "done" | "fail";
const TABS: Tab[] = ["run", "done", "fail"];
const DOCK_WIDTH = 900;
const PANEL_FADE = { duration: 0.12 };

export function tabOf(job: Job): Tab | undefined {
  if (job.state === "queue" || job.state === "run" || job.state === "pause") return "run";
  if (job.state === "done") return "done";
  if (job.state === "failed") return "fail";
  return undefined;
}

function ordered(jobs: Job[], tab: Tab): Job[] {
  const list = jobs.filter((j) => tabOf(j) === tab);
  if (tab === "run") return list.sort((a, b) => a.pri - b.pri);
  if (tab === "done") return list.sort((a, b) => Number(b.doneAt ?? 0) - Number(a.doneAt ?? 0) || b.id - a.id);
  return list.sort((a, b) => b.id - a.id);
}

function taskTab(task: Task): Tab | undefined {
  return task.st === "run" ? "run" : task.st === "ok" ? "done" : task.st === "err" ? "fail" : undefined;
}

function estimateDocked(): boolean {
  const sideOff = readPref("sideOff", false);
  const w = window.innerWidth - 16 - (window.innerWidth <= 760 || sideOff ? 0 : 244);
  return w >= DOCK_WIDTH;
}

export function DownloadsPage() {
  const jobsMap = useJobsShape();
  const tasksMap = useStore((s) => s.tasks);
  const settings = useStore((s) => s.settings);
  const marks = useSyncExternalStore(loginMarks.subscribe, loginMarks.get);
  const route = useRoute();

  const [tab, setTab] = useState<Tab>("run");
  const [selected, setSelected] = useState<number | undefined>();
  // Bumped when the selection moves by keyboard: the panel then changes at once, without the
  // cross-fade a pointer selection gets.
  const [panelCut, setPanelCut] = useState(0);
  const [sheet, setSheet] = useState(false);
  const [draft] = useState(() => makeDraft({ text: "", fromShare: false, format: formatKey(readPref("fmt", "best")), preset: "", section: null, busy: false, match: null }));
  const busyRef = useRef(false);
  const [clip, setClip] = useState<string | undefined>();
  const [cancelling, setCancelling] = useState<Job | undefined>();
  const [notice, setNotice] = useState<{ text: string; fromClipboard: boolean } | undefined>();
  const [docked, setDocked] = useState(estimateDocked);
  const minute = useMinuteTicker(tab === "done");
  const composer = useRef<ComposerHandle>(null);
  const listCol = useRef<HTMLDivElement>(null);
  const main = useRef<HTMLDivElement>(null);
  // Whether the list is scrolled away from its top, as its scroll events tell.
  const listScrolled = useRef(false);

  const jobs = useMemo(() => Object.values(jobsMap), [jobsMap]);
  const subsTasks = useMemo(
    () =>
      Object.values(tasksMap)
        .filter((t) => t.kind === "subs" && t.st !== "cancel")
        .sort((a, b) => Number(b.id) - Number(a.id)),
    [tasksMap],
  );
  const lists = useMemo(() => ({ run: ordered(jobs, "run"), done: ordered(jobs, "done"), fail: ordered(jobs, "fail") }), [jobs]);
  const tabTasks = useMemo(() => subsTasks.filter((t) => taskTab(t) === tab), [subsTasks, tab]);
  const list = lists[tab];
  const mode = jobs.length > 0 || subsTasks.length > 0 ? "list" : "empty";
  // The main area fades in when the mode changes, never on the first render.
  const [shownMode, setShownMode] = useState(mode);
  const [modeFade, setModeFade] = useState(false);
  if (shownMode !== mode) {
    setShownMode(mode);
    setModeFade(true);
  }
  const current = list.find((j) => j.id === selected) ?? list[0];
  // The cards learn of the selection from here, each of its own, not through the list.
  const [selection] = useState(makeSelection);
  selection.mark(current?.id);
  useLayoutEffect(() => selection.publish());

  const setBusy = (b: boolean) => {
    busyRef.current = b;
    draft.set({ busy: b });
  };
  const setFormat = (key: string) => {
    const k = formatKey(key);
    writePref("fmt", k);
    draft.set({ format: k });
  };

  // Focus follows the mode: the empty block's composer and the list's are different inputs.
  const firstMode = useRef(true);
  useEffect(() => {
    if (firstMode.current) {
      firstMode.current = false;
      return;
    }
    composer.current?.focus();
  }, [mode]);

  // The detail panel docks beside the list when the page is wide enough.
  useLayoutEffect(() => {
    const el = main.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => setDocked(el.getBoundingClientRect().width >= DOCK_WIDTH));
    watch.observe(el);
    return () => watch.disconnect();
  }, [mode]);

  useEffect(() => onDesktopEvent("clipboard", (e) => setClip(String(e.url ?? "") || undefined)), []);

  // Route parameters are read once per change, then dropped.
  const paste = useCallback(async () => {
    try {
      const got = String((await commands.readClipboard()) ?? "").trim();
      const merged = mergePasted(draft.get().text, got);
      if (merged) draft.set(merged);
      else if (got) showToast(tr("剪贴板里没有链接"), displayLink(got).slice(0, 48));
    } catch {
      // nothing to paste
    }
    composer.current?.focus();
  }, [draft]);

  useEffect(() => {
    const p = route.params;
    if (route.page !== "downloads" || Object.keys(p).length === 0) return;
    if (p.tab === "run" || p.tab === "done" || p.tab === "fail") setTab(p.tab);
    const id = Number(p.t);
    if (id) {
      const job = jobsMap[id];
      if (job) {
        const holds = tabOf(job);
        if (holds) setTab(holds);
        setSelected(id);
        setSheet(true);
        requestAnimationFrame(() =>
          document.querySelector(`.cp-card[data-job="${id}"]`)?.scrollIntoView({ block: "nearest", behavior: prefersReducedMotion() ? "auto" : "smooth" }),
        );
      }
    }
    if ("paste" in p) void paste();
    clearRouteParams();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [route]);

  const added = (job: Job, fromClipboard: boolean) => {
    if (!fromClipboard) draft.set({ text: "", preset: "", section: null, fromShare: false });
    setTab("run");
    setSelected(job.id);
    // Only a list scrolled away from its top is scrolled back: asking it to scroll lays the page out
    // there and then, in the middle of drawing the new card.
    if (listScrolled.current) listCol.current?.querySelector(".cp-list")?.scrollTo({ top: 0, behavior: prefersReducedMotion() ? "auto" : "smooth" });
  };
  const submit = (source: string, fromClipboard: boolean, again = false) => {
    const { format, preset, section } = draft.get();
    return submitLinks(
      { text: source, fromClipboard, again, format, preset, section },
      { isBusy: () => busyRef.current, setBusy, askChannels: (t, c) => setNotice({ text: t, fromClipboard: c }), added },
    );
  };

  const askCancel = useCallback((asked: Job) => {
    // The newest record: the size downloaded decides what to ask.
    const job = getStore().jobs[asked.id] ?? asked;
    if (!(Number(job.got) > 0)) {
      actOnJob(job.id, "cancel").then((ok) => ok && showToast(tr("已取消"), job.title));
      return;
    }
    setCancelling(job);
  }, []);
  const select = useCallback((id: number) => {
    setSelected(id);
    setSheet(true);
  }, []);
  // Stable across renders, so that a job event redraws only the cards whose job changed.
  const listRef = useRef(list);
  listRef.current = list;
  const move = useCallback((id: number, step: 1 | -1) => {
    const now = listRef.current;
    const at = now.findIndex((j) => j.id === id);
    const next = now[Math.min(now.length - 1, Math.max(0, at + step))];
    if (!next) return;
    setSelected(next.id);
    setPanelCut((n) => n + 1);
    requestAnimationFrame(() => (document.querySelector(`.cp-card[data-job="${next.id}"] .cp-card-open`) as HTMLElement | null)?.focus());
  }, []);

  // Header summary and the round pause button.
  const running = jobs.filter((j) => j.state === "run");
  const counted = lists.run.filter((j) => isActiveJob(j) && !j.choose && !isRecording(j));
  const allPaused = counted.length > 0 && counted.every((j) => j.state === "pause");
  let summary: ReactNode = "";
  if (running.length > 0) summary = <RunningSummary />;
  else if (counted.length > 0) summary = allPaused ? tr("全部暂停了") : tr("{n}个等着下载", { n: counted.length });
  const pauseAll = async () => {
    try {
      await (allPaused ? commands.resumeAll() : commands.pauseAll());
    } catch (error) {
      showToast(tr("没有完成"), errorText(error));
    }
  };
  const clearTab = async (which: "done" | "fail") => {
    const ids = lists[which].map((j) => j.id);
    const results = await Promise.all(ids.map((id) => commands.jobAction(id, "remove").then(() => true, () => false)));
    const n = results.filter(Boolean).length;
    if (n === 0) return;
    if (which === "done") showToast(tr("已清空{n}个已完成的下载", { n }), tr("文件还在，素材库里也还有"));
    else showToast(tr("已清空{n}个失败的下载", { n }));
  };

  const composerEl = (
    <DraftComposer
      ref={composer}
      draft={draft}
      autoFocus
      onFormat={setFormat}
      onSubmit={() => void submit(draft.get().text, false)}
      onPaste={() => void paste()}
      onPasted={(pasted) => {
        const merged = mergePasted(draft.get().text, pasted);
        if (!merged) return false;
        draft.set(merged);
        return true;
      }}
      onOpenMatch={(id) => navigate("library", { asset: id })}
    />
  );
  const prompt = clip ? (
    <ClipboardPrompt
      url={clip}
      onFill={() => {
        draft.set({ text: clip, fromShare: false });
        setClip(undefined);
        composer.current?.focus();
      }}
      onDownload={() => {
        const url = clip;
        setClip(undefined);
        void submit(url, true);
      }}
      onDismiss={() => setClip(undefined)}
    />
  ) : null;
  const dialogs = (
    <>
      <CancelDialog job={cancelling} onClose={() => setCancelling(undefined)} />
      <ChannelsNotice
        open={!!notice}
        onClose={() => setNotice(undefined)}
        onConfirm={() => {
          const n = notice;
          setNotice(undefined);
          if (n) void submit(n.text, n.fromClipboard, true);
        }}
      />
    </>
  );

  if (mode === "empty")
    return (
      <section key="empty" className="cp-page cp-dl" data-page="downloads" data-mode="empty" data-fade={modeFade || undefined}>
        <div className="cp-dl-empty" data-drag="">
          <img className="cp-dl-logo" src={mark} width={44} height={44} alt="" aria-hidden="true" draggable={false} />
          <h1>{tr("粘贴链接，开始下载")}</h1>
          <p>{tr("YouTube、B 站、X、抖音等上千个网站都可以，M3U8 和直链也行")}</p>
          {prompt}
          {composerEl}
          <SampleLinks
            onPick={(url) => {
              draft.set({ text: url, fromShare: false });
              composer.current?.focus();
            }}
          />
          <p className="cp-dl-foot">{tr("装好浏览器插件以后，也可以在网页上直接点视频的「下载」")}</p>
        </div>
        {dialogs}
      </section>
    );

  const counts = (t: Tab) => lists[t].length + subsTasks.filter((x) => taskTab(x) === t).length;
  const empties: Record<Tab, [string, string]> = {
    run: [tr("没有进行中的下载"), tr("在下面粘贴链接，或者在浏览器里点视频上的「下载」")],
    done: [tr("还没有下载完成的"), tr("下载完成的会出现在这里，同时放进素材库")],
    fail: [tr("没有失败的下载"), tr("下载出了问题会在这里说明原因")],
  };
  const showPanel = current && (docked || sheet);
  return (
    <section key="list" className="cp-page cp-dl" data-page="downloads" data-mode="list" data-docked={docked || undefined} data-fade={modeFade || undefined}>
      <div className="cp-dl-main" ref={main}>
        <div className="cp-dl-col" ref={listCol} data-solo={!docked || undefined}>
          <PageHeader
            title={tr("下载§侧栏、顶栏里的页面名（Downloads）")}
            sub={<span className="cp-dl-summary">{summary}</span>}
            mid={
              <TabControl tab={tab} onTab={setTab} run={counts("run")} done={counts("done")} fail={counts("fail")} />
            }
            end={
              <>
                <Button
                  variant="secondary"
                  className="cp-round"
                  data-all={allPaused ? "resume" : "pause"}
                  disabled={counted.length === 0}
                  aria-label={allPaused ? tr("全部继续") : tr("全部暂停")}
                  title={allPaused ? tr("全部继续") : tr("全部暂停")}
                  icon={allPaused ? <Play size={14} /> : <Pause size={14} />}
                  onClick={() => void pauseAll()}
                />
                <HeaderMenu concurrency={Number(settings?.concurrency) || 3} hasDone={lists.done.length > 0} hasFail={lists.fail.length > 0} onClear={(w) => void clearTab(w)} onConcurrency={(n) => void saveSettings({ concurrency: n })} />
              </>
            }
          />
          <div
            className="cp-list"
            role={list.length + tabTasks.length > 0 ? "list" : "group"}
            aria-label={tr("下载列表")}
            data-tab={tab}
            onScroll={(e) => (listScrolled.current = e.currentTarget.scrollTop > 0)}
          >
            <SelectionContext.Provider value={selection}>
              <JobList
                tab={tab}
                tasks={tabTasks}
                list={list}
                jobs={jobsMap}
                marks={marks}
                minute={tab === "done" ? minute : 0}
                onSelect={select}
                onMove={move}
                onCancel={askCancel}
              />
            </SelectionContext.Provider>
            {list.length === 0 && tabTasks.length === 0 && <EmptyState icon={false} title={empties[tab][0]} text={empties[tab][1]} />}
          </div>
          <div className="cp-dock">
            {prompt}
            {composerEl}
          </div>
        </div>
        {showPanel && (
          <aside className="cp-details" data-floating={!docked || undefined} aria-label={tr("详情")}>
            {!docked && (
              <Button variant="ghost" size="sm" className="cp-details-close" aria-label={tr("关上详情")} icon={<X size={14} />} onClick={() => setSheet(false)} />
            )}
            <AnimatePresence key={panelCut} initial={false}>
              <PanelFade key={current.id}>
                <LiveDetails job={current} mark={marks.get(current.id)} onCancel={askCancel} />
              </PanelFade>
            </AnimatePresence>
          </aside>
        )}
      </div>
      {dialogs}
      {!docked && sheet && <EscapeCloser onClose={() => setSheet(false)} />}
    </section>
  );
}

// Fields that change with every progress event and that only the live parts show (card bodies,
// the detail panel, the header's speed): the page itself redraws only when something else changes.
const PROGRESS_FIELDS = new Set(["got", "speed", "size", "merge", "segs", "log"]);

function sameShape(a: Job, b: Job): boolean {
  if (a === b) return true;
  for (const k in a) if (!PROGRESS_FIELDS.has(k) && a[k] !== b[k]) return false;
  for (const k in b) if (!(k in a)) return false;
  return true;
}

// The jobs as far as the list's shape goes: the same record until a job comes, goes or changes
// more than its progress.
function useJobsShape(): Record<number, Job> {
  const last = useRef<Record<number, Job> | undefined>(undefined);
  return useStore((s) => {
    const prev = last.current;
    const now = s.jobs;
    if (prev && prev !== now) {
      const ids = Object.keys(now);
      if (ids.length === Object.keys(prev).length && ids.every((id) => prev[Number(id)] && sameShape(prev[Number(id)], now[Number(id)]))) return prev;
    }
    last.current = now;
    return now;
  });
}

type ListProps = {
  tab: Tab;
  tasks: Task[];
  list: Job[];
  jobs: Record<number, Job>;
  marks: ReadonlyMap<number, string>;
  minute: number;
  onSelect: (id: number) => void;
  onMove: (id: number, step: 1 | -1) => void;
  onCancel: (job: Job) => void;
};

// The cards of the tab. Memoised apart from the page, whose composer redraws it at every key
// typed and every add: with hundreds of jobs listed, the list redraws only when its jobs, their
// marks or the minute change (the selection reaches the cards apart).
const JobList = memo(function JobList({ tab, tasks, list, jobs, marks, minute, onSelect, onMove, onCancel }: ListProps) {
  const total = list.length + tasks.length;
  const short = total <= LAYOUT_LIMIT;
  const ahead = useMemo(() => queuePlaces(jobs), [jobs]);
  const shownTasks = useLeaving(tasks, taskKey, !short);
  const shownJobs = useLeaving(list, jobKey, !short);
  // The entries the tab is first drawn with do not enter; switching tabs shows the other list as
  // it is. A change between a short and a long tab draws the list anew, also without entrances.
  const drawnAs = `${tab}:${short}`;
  const first = useRef<{ as: string; keys: Set<string> } | undefined>(undefined);
  if (first.current?.as !== drawnAs) first.current = { as: drawnAs, keys: new Set([...tasks.map(taskKey), ...list.map(jobKey)]) };
  const firstKeys = first.current.keys;
  const cards = [
    ...shownTasks.drawn.map(({ item: t, leaving }) => (
      <SubsTaskCard key={taskKey(t)} task={t} moving={short} enter={!firstKeys.has(taskKey(t))} leaving={leaving} onGone={shownTasks.gone} />
    )),
    ...shownJobs.drawn.map(({ item: job, leaving }, i) => (
      <JobCard
        key={job.id}
        job={job}
        view={jobView(job, marks.get(job.id))}
        mark={marks.get(job.id)}
        ahead={ahead.get(job.id) ?? 0}
        minute={minute}
        moving={list.length <= LAYOUT_LIMIT}
        enter={!firstKeys.has(jobKey(job))}
        windowed={!short}
        near={short || shownTasks.drawn.length + i < NEAR}
        leaving={leaving}
        onGone={shownJobs.gone}
        onSelect={onSelect}
        onMove={onMove}
        onCancel={onCancel}
      />
    )),
  ];
  // Only cards that slide to their places need to redraw when another one comes or goes;
  // otherwise every card would redraw at every job event. A long tab keeps its leaving cards
  // itself: AnimatePresence's own components around each of hundreds of cards cost more than
  // drawing the card that changed.
  if (!short) return <Fragment key={drawnAs}>{cards}</Fragment>;
  return (
    <AnimatePresence key={drawnAs} initial={false} presenceAffectsLayout>
      {cards}
    </AnimatePresence>
  );
});

// The cards a long tab draws in full before it has seen which are on screen: a window's height
// of them, and a margin.
const NEAR = 20;
const jobKey = (job: Job) => String(job.id);
const taskKey = (task: Task) => `t${task.id}`;

function RunningSummary() {
  const jobs = useStore((s) => s.jobs);
  const running = Object.values(jobs).filter((j) => j.state === "run");
  const speed = running.filter((j) => j.phase === "dl").reduce((n, j) => n + (Number(j.speed) || 0), 0);
  return <>{tr("{n}个下载中 · {speed} MB/s", { n: running.length, speed: formatDecimal(speed, 1) })}</>;
}

function LiveDetails({ job, ...rest }: { job: Job; mark?: string; onCancel: (job: Job) => void }) {
  const live = useStore((s) => s.jobs[job.id]) ?? job;
  return <Details job={live} {...rest} />;
}

// The three tabs with their counts; memoised, as job events redraw the page many times a second
// and the counts rarely change.
const TabControl = memo(function TabControl({ tab, onTab, ...count }: { tab: Tab; onTab: (t: Tab) => void } & Record<Tab, number>) {
  return (
    <SegmentedControl
      aria-label={tr("下载列表")}
      value={tab}
      onChange={(v) => onTab(v as Tab)}
      options={TABS.map((t) => ({
        value: t,
        label: t === "run" ? tr("进行中") : t === "done" ? tr("已完成") : tr("失败"),
        count: count[t] || undefined,
      }))}
    />
  );
});

// One job's panel in the cross-fade: the leaving one takes no input, and its style takes it out of
// the flow (downloads.css) rather than a measure of it, which would lay the page out once more in
// the middle of the change.
function PanelFade({ children }: { children: ReactNode }) {
  const present = useIsPresent();
  return (
    <motion.div className="cp-details-fade" data-leaving={!present || undefined} inert={!present} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={PANEL_FADE}>
      {children}
    </motion.div>
  );
}

function EscapeCloser({ onClose }: { onClose: () => void }) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);
  return null;
}
