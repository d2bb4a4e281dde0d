// The entries of a job's "more" menu, by its state: groups of entries, each a label and what it
// does. The card draws them with the kit's menu.
import { tr } from "../../i18n";
import { isActivelyRecording, isRecording, subtitleOffer, type JobView } from "../../jobs";
import { revealLabel } from "../../shell/platform";
import { navigate } from "../../shell/router";
import { actOnJob, type Job } from "../../store";
import type { Entry } from "./kitMenu";
import { copyError, copyLink, openInBrowser, removeJob, retryJob, revealJob, stopJob } from "./actions";

export type MenuEntry = Entry;

export function jobMenu(job: Job, view: JobView, askCancel: (job: Job) => void): MenuEntry[][] {
  const link: MenuEntry[] = [
    { key: "copy", label: tr("复制链接"), run: () => copyLink(job.url) },
    { key: "open", label: tr("在浏览器里打开"), run: () => void openInBrowser(job.url) },
  ];
  if (job.state === "done") {
    const first: MenuEntry[] = [{ key: "reveal", label: revealLabel(), run: () => void revealJob(job) }];
    if (job.assetId !== undefined && job.assetId !== null) first.push({ key: "asset", label: tr("在素材库查看"), run: () => navigate("library", { asset: Number(job.assetId) }) });
    if (subtitleOffer(job)) first.push({ key: "subs", label: tr("生成字幕"), run: () => navigate("library", { asset: Number(job.assetId), tool: "subtitle" }) });
    return [first, link, [{ key: "remove", label: tr("从列表里移除"), run: () => void removeJob(job, true) }]];
  }
  if (job.state === "failed")
    return [
      [
        { key: "retry", label: tr("重试"), run: () => retryJob(job.id) },
        { key: "copyerr", label: tr("复制错误信息"), run: () => copyError(job) },
      ],
      link,
      [{ key: "remove", label: tr("移除"), danger: true, run: () => void removeJob(job, false) }],
    ];
  if (view === "choose") return [link, [{ key: "remove", label: tr("移除"), danger: true, run: () => void removeJob(job, false) }]];
  if (isRecording(job))
    return [
      ...(isActivelyRecording(job) ? [[{ key: "stop", label: tr("停止并保存"), run: () => void stopJob(job.id) }]] : []),
      link,
      [{ key: "cancel", label: tr("取消录制"), danger: true, run: () => askCancel(job) }],
    ];
  const order: MenuEntry[] = [];
  if (job.state === "queue" && !job.boost) order.push({ key: "now", label: tr("马上开始"), run: () => void actOnJob(job.id, "now") });
  order.push({ key: "up", label: tr("往前排"), run: () => void actOnJob(job.id, "up") }, { key: "down", label: tr("往后排"), run: () => void actOnJob(job.id, "down") });
  return [order, link, [{ key: "cancel", label: tr("取消下载"), danger: true, run: () => askCancel(job) }]];
}
