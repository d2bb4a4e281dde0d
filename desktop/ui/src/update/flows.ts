// What the interface does with the desktop's self-update status: the texts of blocked reasons,
// the check, download and restart flows with their toasts, and the count of work a restart
// would interrupt. Every view reads the one status in the store as `appUpdate`.
import { useSyncExternalStore } from "react";
import { commands, errorText, type UpdateError, type UpdateStatus } from "../bridge";
import { tr } from "../i18n";
import { notesFromText, openReleasePage } from "../notes";
import { getStore, isActiveJob, patchStore, type Job } from "../store";
import { showToast } from "../toast";

export type { UpdateError, UpdateStatus };

const NOTICE_MS = 8000;

export function blockedReasonText(reason: string | null | undefined): string {
  switch (reason) {
    case "dmg":
      return tr("在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹");
    case "translocated":
      return tr("先把 Klipso 拖进「应用程序」文件夹再打开，才能自动更新");
    case "readonly":
      return tr("Klipso 所在的文件夹不能写入，不能自动更新");
    case "no_pkexec":
      return tr("系统里没有输入密码用的 pkexec，不能自动更新");
    case "test":
      return tr("测试数据目录下不自动更新");
    default:
      return tr("这个版本的 Klipso 不能自动更新");
  }
}

export function currentStatus(): UpdateStatus | undefined {
  return (getStore().appUpdate as UpdateStatus | null | undefined) ?? undefined;
}

export function storeUpdateStatus(status: UpdateStatus): UpdateStatus {
  patchStore({ appUpdate: status }, true);
  return status;
}

const upToDate = (s: UpdateStatus) => showToast(tr("已经是最新的"), `Klipso ${s.current ?? ""}`);

export async function checkForUpdate(): Promise<void> {
  let s: UpdateStatus;
  try {
    s = storeUpdateStatus(await commands.appUpdateCheck());
  } catch (error) {
    showToast(tr("没有检查成"), errorText(error));
    return;
  }
  if (s.error?.step === "check" && s.state !== "downloading") showToast(tr("没有检查成"), s.error.message ?? "");
  else if (!s.latest && s.state === "idle") upToDate(s);
  else if (s.state === "available") showToast(tr("有新版本 {version}", { version: s.latest ?? "" }), s.blocked ? blockedReasonText(s.blocked) : undefined);
}

// Set while a download the user started has not reached its outcome: reaching "ready" then
// leads straight on to the restart request.
let restartAfterDownload = false;

export async function startUpdateDownload(): Promise<void> {
  restartAfterDownload = true;
  let s: UpdateStatus;
  try {
    s = storeUpdateStatus(await commands.appUpdateDownload());
  } catch (error) {
    restartAfterDownload = false;
    showToast(tr("没有下载成"), errorText(error));
    return;
  }
  if (s.state === "ready") continueToRestart(s);
  else if (s.state === "available" && s.error) {
    restartAfterDownload = false;
    showToast(tr("没有下载成"), s.error.message ?? "");
  } else if (s.state === "idle") {
    restartAfterDownload = false;
    upToDate(s);
  }
}

export function continueToRestart(status: UpdateStatus | undefined): void {
  if (status?.state !== "ready" || !restartAfterDownload) return;
  restartAfterDownload = false;
  requestRestart();
}

export function countActiveWork(jobs: Record<number, Job> | Job[] = getStore().jobs): { downloads: number; recordings: number } {
  let downloads = 0;
  let recordings = 0;
  for (const job of Object.values(jobs)) {
    if (!isActiveJob(job) || job.state === "pause") continue;
    const rec = job.rec as { until?: unknown; stopping?: unknown } | undefined;
    if (job.state === "run" && job.phase === "dl" && rec && !rec.until && !rec.stopping) recordings++;
    else downloads++;
  }
  return { downloads, recordings };
}

// ── The restart dialog's open state, shared by every view ──

let dialogOpen = false;
const dialogWatchers = new Set<() => void>();

export function setRestartDialog(open: boolean): void {
  dialogOpen = open;
  for (const fn of [...dialogWatchers]) fn();
}

export function isRestartDialogOpen(): boolean {
  return dialogOpen;
}

export function useRestartDialog(): boolean {
  return useSyncExternalStore(
    (fn) => {
      dialogWatchers.add(fn);
      return () => dialogWatchers.delete(fn);
    },
    () => dialogOpen,
  );
}

export function offeredNotes(status: UpdateStatus | undefined = currentStatus()): string[] {
  return notesFromText(status?.notes ?? null);
}

export function requestRestart(): void {
  const work = countActiveWork();
  if (work.downloads > 0 || work.recordings > 0 || offeredNotes().length > 0) setRestartDialog(true);
  else void restartToUpdate().catch(() => {});
}

export async function restartToUpdate(): Promise<void> {
  try {
    await commands.appUpdateRestart();
  } catch (error) {
    showToast(tr("没有更新成"), errorText(error));
    throw error;
  }
}

let noticeShown = false;

export function showUpdatedNotice(status: UpdateStatus): void {
  if (noticeShown || !status.updatedFrom) return;
  noticeShown = true;
  showToast(tr("已更新到 {version}", { version: status.current ?? "" }), undefined, { label: tr("看看改了什么"), run: () => void openReleasePage(status.current) }, { duration: NOTICE_MS });
}

// Only for the tests: a fresh page load.
export function resetUpdateFlows(): void {
  restartAfterDownload = false;
  noticeShown = false;
  dialogOpen = false;
}
