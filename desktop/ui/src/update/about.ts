// The About section's status line and its one action, from the self-update status: the first
// matching row of the table wins.
import { relativeTime } from "../i18n/format";
import { tr } from "../i18n";
import { blockedReasonText, type UpdateStatus } from "./flows";

export type AboutAction = "check" | "checking" | "restart" | "releases" | "latestRelease" | "download" | "retry" | "none";
export type AboutRow = { line: string; action: AboutAction };

const BUSY = new Set(["checking", "downloading", "installing"]);

export function aboutRow(s: UpdateStatus, now: Date = new Date()): AboutRow {
  const version = s.latest ?? "";
  const shownError = !!s.error && !BUSY.has(s.state ?? "");
  const message = s.error?.message ?? "";
  switch (s.state) {
    case "checking":
      return { line: tr("正在检查…"), action: "checking" };
    case "downloading":
      return { line: tr("正在下载 {version}", { version }), action: "none" };
    case "installing":
      return { line: tr("正在安装 {version}…", { version }), action: "none" };
    case "ready":
      return {
        line: s.error?.step === "install" ? tr("{version} 已下载好，上次没装成：{error}", { version, error: message }) : tr("{version} 已下载好，重新打开就是新版", { version }),
        action: "restart",
      };
  }
  if (s.blocked && s.blocked !== "unsupported" && s.state === "available")
    return { line: `${tr("有新版本 {version}", { version })} · ${blockedReasonText(s.blocked)}`, action: "releases" };
  if (s.state === "available")
    return {
      line: shownError && s.error?.step !== "check" ? tr("有新版本 {version} · 上次没更新成：{error}", { version, error: message }) : tr("有新版本 {version}", { version }),
      action: shownError ? "retry" : "download",
    };
  if (s.blocked) return { line: blockedReasonText(s.blocked), action: "latestRelease" };
  if (s.error?.step === "check") return { line: tr("上次没检查成：{error}", { error: message }), action: "check" };
  if (s.lastCheck) return { line: tr("已经是最新的 · 上次检查：{when}", { when: relativeTime(s.lastCheck, "", now) }), action: "check" };
  return { line: tr("还没有检查过更新"), action: "check" };
}
