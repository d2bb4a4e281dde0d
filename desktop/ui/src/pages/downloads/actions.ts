// What a person can do to a job from its card or the detail panel, beyond `actOnJob`: the advice
// actions, copying, revealing and the subscribe button of an entry list.
import { commands, errorText, openUrl, revealFile } from "../../bridge";
import { tr } from "../../i18n";
import { advice, errorCopyText, logCopyText, type AdviceAction } from "../../jobs";
import { actOnJob, addJob, openJobLogin, type Job } from "../../store";
import { openOverlay } from "../../shell/router";
import { copyWithToast, showToast } from "../../toast";

// Ids whose last action was a retry: a card that fails again shakes once.
export const retried = new Set<number>();

export function retryJob(id: number): void {
  retried.add(id);
  void actOnJob(id, "retry");
}

export async function stopJob(id: number): Promise<void> {
  try {
    await commands.jobAction(id, "stop");
  } catch (error) {
    showToast(tr("没有停下来"), errorText(error));
  }
}

export async function openInBrowser(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (error) {
    showToast(tr("打不开网页"), errorText(error));
  }
}

export async function revealJob(job: Job): Promise<void> {
  try {
    await revealFile(String(job.path ?? ""));
  } catch (error) {
    showToast(tr("打不开文件夹"), errorText(error));
  }
}

export function copyError(job: Job): void {
  void copyWithToast(errorCopyText(job), tr("错误信息已复制"), tr("遇到问题时可以发给我们"));
}

export function copyLog(job: Job): void {
  void copyWithToast(logCopyText(job), tr("下载记录已复制"), tr("遇到问题时可以发给我们"));
}

export function copyLink(url: string): void {
  void copyWithToast(url, tr("链接已复制"));
}

export async function removeJob(job: Job, done: boolean): Promise<void> {
  if (!(await actOnJob(job.id, "remove"))) return;
  if (done) showToast(tr("已从列表里移除"), tr("文件还在，素材库里也还有"));
  else showToast(tr("已移除"), job.title);
}

export async function runAdvice(job: Job, action: AdviceAction = advice(job).action): Promise<void> {
  switch (action) {
    case "login":
    case "verify":
      await openJobLogin(job, action);
      return;
    case "retry":
      retryJob(job.id);
      return;
    case "open":
      await openInBrowser(job.url);
      return;
    case "record":
      try {
        await addJob({ url: job.url, record_live: true, origin: "ui" });
      } catch (error) {
        showToast(tr("没有开始录"), errorText(error));
        return;
      }
      await actOnJob(job.id, "remove");
      return;
    case "folder":
      try {
        const dir = await commands.chooseSaveDir();
        if (dir) retryJob(job.id);
      } catch (error) {
        showToast(tr("没有换成§换保存位置没有成功"), errorText(error));
      }
      return;
    case "settings":
      openOverlay("settings");
      return;
  }
}
