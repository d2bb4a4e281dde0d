// Pieces the card and the detail panel share: the live elapsed timer, the progress block and the
// entry list of a playlist, channel or post waiting for a choice.
import { useEffect, useState } from "react";
import { commands, errorText } from "../../bridge";
import { tr } from "../../i18n";
import { clockDuration, timeWaited } from "../../i18n/format";
import { formatMB, isHls, progressFraction, remainingText, segmentCounts, speedText, type JobView, type Rec } from "../../jobs";
import { Button } from "../../kit/button";
import { Checkbox } from "../../kit/checkbox";
import { ProgressBar } from "../../kit/progress";
import { Spinner } from "../../kit/spinner";
import { navigate } from "../../shell/router";
import { actOnJob, chooseEntries, type Job } from "../../store";
import { showToast } from "../../toast";

export function Elapsed({ since, clock, render }: { since: number; clock?: boolean; render?: (text: string) => string }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), clock ? 250 : 100);
    return () => clearInterval(id);
  }, [clock]);
  const text = clock ? clockDuration(Math.floor(Math.max(0, now - since) / 1000)) : timeWaited(since, now);
  return <span className="cp-elapsed">{render ? render(text) : text}</span>;
}

function tickOf(job: Job, view: JobView): number {
  if (view === "merge") return 500;
  if (job.eng === "aria2") return 1000;
  if (isHls(job)) return 400;
  return 250;
}

export function ProgressBlock({ job, view, ahead }: { job: Job; view: JobView; ahead: number }) {
  const rec = job.rec as Rec | undefined;
  const gallery = job.gallery as { n?: number; done?: number } | undefined;
  const size = Number(job.size) || 0;
  const merge = Number(job.merge) || 0;
  const segs = segmentCounts(job);
  const retrying = segs.retrying > 0 || segs.failed > 0;
  const muted = view === "pause" || view === "queue" || view === "starting";
  const indeterminate = (view === "dl" && !size && !gallery) || (view === "merge" && !!rec);
  const stats: React.ReactNode[] = [];
  if (view === "dl" && gallery) {
    const n = Number(gallery.n) || 0;
    stats.push(tr("第{i}/{n}张", { i: Math.min(n, (Number(gallery.done) || 0) + 1), n }), tr("已下载{size}", { size: formatMB(job.got) }));
  } else if (view === "dl") {
    if (size > 0) stats.push(`${Math.floor(progressFraction(job) * 100)}%`, `${formatMB(job.got)} / ${formatMB(size)}`);
    else stats.push(tr("已下载{size}", { size: formatMB(job.got) }));
    stats.push(speedText(job.speed));
    const left = remainingText(job);
    if (left) stats.push(tr("剩余{time}", { time: left }));
  } else if (view === "merge" && rec) {
    stats.push(<Spinner size={12} />, rec.interrupted ? tr("上次退出时还在录，正在整理录到的部分") : tr("正在保存录到的部分"));
    if (Number(job.got) > 0) stats.push(formatMB(job.got));
  } else if (view === "merge") {
    stats.push(<Spinner size={12} />, isHls(job) ? tr("快好了，正在生成视频文件") : job.audio ? tr("下载好了，正在转换格式") : tr("下载好了，正在整理成视频文件"), `${Math.round(merge)}%`);
  } else if (view === "pause") {
    stats.push(tr("已暂停"));
    if (isHls(job)) stats.push(tr("已下载的部分会保留"));
    else if (size > 0) stats.push(`${formatMB(job.got)} / ${formatMB(size)}`);
  } else if (view === "starting") {
    stats.push(<Spinner size={12} />, tr("正在开始…"));
  } else if (view === "queue") {
    stats.push(tr("排队中 · 前面还有{n}个", { n: ahead }));
  }
  return (
    <div className="cp-progress-block" data-view={view}>
      <ProgressBar p={view === "merge" ? merge / 100 : progressFraction(job)} indeterminate={indeterminate} tone={muted ? "muted" : undefined} tick={tickOf(job, view)} label={view === "merge" ? tr("处理进度") : tr("下载进度")} />
      <div className="cp-stats">
        {stats.map((s, i) => (
          <span key={i} className="cp-stat">
            {s}
          </span>
        ))}
        {view === "dl" && retrying && (
          <span className="cp-stat" data-tone="warn">
            {tr("网络有点不稳，正在自动重试")}
          </span>
        )}
        {view === "queue" && (
          <button type="button" className="cp-link" onClick={() => void actOnJob(job.id, "now")}>
            {tr("马上开始")}
          </button>
        )}
      </div>
    </div>
  );
}

type Entry = { id: string; title?: string; thumb?: string; dur?: number };

export function EntryList({ job }: { job: Job }) {
  const entries = (Array.isArray(job.entries) ? job.entries : []) as Entry[];
  const [off, setOff] = useState<Set<number>>(() => new Set());
  const [sub, setSub] = useState<"idle" | "busy" | "done">("idle");
  const checked = entries.filter((_, i) => !off.has(i));
  const kind = String(job.listKind ?? "");
  const subLabel = kind === "channel" ? tr("订阅这个频道") : kind === "playlist" ? tr("订阅这个播放列表") : kind === "podcast" ? tr("订阅这个播客") : "";
  const subscribe = async () => {
    setSub("busy");
    try {
      const got = await commands.subAdd(job.url, "notify", "best");
      setSub("done");
      showToast(tr("订阅了"), tr("{name}出新视频时，在「订阅」里告诉你", { name: got?.subs?.[0]?.title || job.title }), { label: tr("查看"), run: () => navigate("subs") });
    } catch (error) {
      setSub("idle");
      showToast(tr("没订阅上"), errorText(error));
    }
  };
  return (
    <div className="cp-entries">
      <div className="cp-entry-rows">
        {entries.map((e, i) => (
          <div className="cp-entry" key={i}>
            <Checkbox
              aria-label={e.title ?? ""}
              checked={!off.has(i)}
              onChange={() =>
                setOff((s) => {
                  const next = new Set(s);
                  if (next.has(i)) next.delete(i);
                  else next.add(i);
                  return next;
                })
              }
            />
            {e.thumb ? <img className="cp-entry-thumb" src={e.thumb} alt="" loading="lazy" referrerPolicy="no-referrer" /> : <span className="cp-entry-thumb" />}
            <span className="cp-entry-title">{e.title}</span>
            <span className="cp-mono">{typeof e.dur === "number" ? clockDuration(e.dur) : ""}</span>
          </div>
        ))}
      </div>
      <div className="cp-entry-foot">
        <Button size="sm" disabled={checked.length === 0} onClick={() => void chooseEntries(job.id, checked.map((e) => e.id))}>
          {tr("下载{n}个", { n: checked.length })}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => setOff(off.size === 0 ? new Set(entries.map((_, i) => i)) : new Set())}>
          {off.size === 0 ? tr("全不选") : tr("全部选上")}
        </Button>
        {subLabel && (
          <Button size="sm" variant="secondary" data-subscribe="" loading={sub === "busy"} disabled={sub !== "idle"} onClick={() => void subscribe()}>
            {sub === "done" ? tr("订阅了") : subLabel}
          </Button>
        )}
      </div>
    </div>
  );
}
