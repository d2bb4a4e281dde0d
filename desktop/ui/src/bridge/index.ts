// The page's only way to the desktop: the typed commands of ./commands, events pushed by it and
// the shell's own window operations (./shell, the one reader of `window.klipsoShell`), the
// desktop's records (./records), and the few helpers every page shares: error texts, reports to
// the desktop's log, the clipboard, links and files, with their stand-ins outside the desktop.
import { tr } from "../i18n";
import * as commands from "./commands";
import { inDesktop } from "./shell";

export * as commands from "./commands";
export type { Answer, CommandName, Commands } from "./commands";
export type * from "./records";
export { assetUrl, inDesktop, listenDesktopEvents, listenEvent, shellOp } from "./shell";

const MAX_REPORT = 2000;

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) {
    if (error.constructor === Error) return error.message;
  } else if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  reportError(`page: ${describeError(error)}`);
  return tr("出了点意外，这次没有完成");
}

function describeError(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}${error.stack ? `\n${error.stack}` : ""}`;
  try {
    return String(error);
  } catch {
    return typeof error;
  }
}

// The first `max` UTF-16 units of `text`, one fewer where the cut would split a surrogate pair,
// and every surrogate left without its partner replaced: the desktop refuses a call whose text
// is no valid Unicode, and a report that never arrives is worse than one a character short.
export function reportText(text: string, max = MAX_REPORT): string {
  let end = Math.min(text.length, max);
  if (end < text.length && /[\ud800-\udbff]/.test(text[end - 1] ?? "") && /[\udc00-\udfff]/.test(text[end] ?? "")) end -= 1;
  return text.slice(0, end).replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}

export function reportError(message: string): void {
  if (!inDesktop) {
    console.error(message);
    return;
  }
  try {
    commands.jsLog("error", reportText(String(message))).catch(() => {});
  } catch {
    // A report that cannot be sent is dropped: it must never raise a second one.
  }
}

export async function copyText(text: string): Promise<void> {
  if (inDesktop) {
    await commands.copyText(text);
    return;
  }
  const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
  if (!clipboard) throw new Error(tr("剪贴板不可用"));
  await clipboard.writeText(text);
}

export async function openUrl(url: string): Promise<void> {
  if (inDesktop) {
    await commands.openUrl(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function revealFile(path: string): Promise<void> {
  if (!path) throw new Error(tr("文件还没有生成"));
  await commands.reveal(path);
}

export function windowControl(action: "min" | "max" | "close"): void {
  commands.windowCtl(action).catch(() => {});
}

function fileOf(address: string | undefined): string {
  if (!address) return "";
  const path = address.split(/[?#]/)[0];
  return path.slice(path.lastIndexOf("/") + 1);
}

// Script errors of the page go to the desktop's log.
if (inDesktop && typeof window !== "undefined") {
  window.addEventListener("error", (e) => {
    reportError(`${e.message} @ ${fileOf(e.filename)}:${e.lineno}`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason as { stack?: unknown } | undefined;
    const text = reason && typeof reason === "object" && reason.stack ? String(reason.stack) : (reason ?? "");
    reportError(`promise: ${text}`);
  });
}
