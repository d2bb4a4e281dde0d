// The page's only way to the desktop: named commands answered once, events pushed by it, and
// the shell's own window operations. Whether the page runs inside the desktop window is read
// once, when the script loads, from the shell's `window.klipsoShell`; outside it (a design
// preview in a browser) commands reject with one fixed text and events never come.
import { tr } from "../i18n";

type Unlisten = () => void;
interface Shell {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, fn: (e: { event: string; payload: unknown }) => void): Unlisten | Promise<Unlisten>;
  op(name: string, args?: unknown): Promise<unknown>;
}

const shell: Shell | undefined = (globalThis as { klipsoShell?: Shell }).klipsoShell;
export const inDesktop = shell !== undefined;

// The shell's address form for local files; the desktop widens what it may serve.
const ASSET_BASE = "asset://localhost/";
const MAX_REPORT = 2000;

export function callCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!shell) return Promise.reject(new Error(tr("请在 Klipso 里打开这个页面")));
  return shell.invoke(name, args) as Promise<T>;
}

// Subscribes `handler` to the shell event `event`; the answered function works at once, even
// before the shell confirmed the subscription.
export function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  if (!shell) return () => {};
  let stopped = false;
  let stop: Unlisten | undefined;
  const got = (() => {
    try {
      return shell.listen(event, (e) => {
        if (!stopped) handler(e.payload as T);
      });
    } catch (error) {
      return Promise.reject(error);
    }
  })();
  Promise.resolve(got).then(
    (unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    },
    () => {},
  );
  return () => {
    stopped = true;
    stop?.();
    stop = undefined;
  };
}

export function listenDesktopEvents(handler: (payload: { type: string; [k: string]: unknown }) => void): Unlisten {
  return listenEvent("klipso://event", handler);
}

// A shell operation of the window (dragging, maximise, minimise, close, state); refused for
// every page but the main window's own.
export function shellOp<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!shell) return Promise.reject(new Error(tr("请在 Klipso 里打开这个页面")));
  return shell.op(name, args) as Promise<T>;
}

// The text a page shows for a failure. The desktop rejects a command with its own sentence and
// the page throws plain errors of its catalogue; anything else (a script fault's TypeError, a
// DOMException, a JSON SyntaxError) speaks in the browser engine's words, so the reader gets a
// plain sentence and those words go to the log.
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
  if (!shell) {
    console.error(message);
    return;
  }
  try {
    shell.invoke("js_log", { level: "error", msg: reportText(String(message)) }).catch(() => {});
  } catch {
    // A report that cannot be sent is dropped: it must never raise a second one.
  }
}

export function assetUrl(path: string | null | undefined): string {
  if (!path) return "";
  if (/^(?:https?|data|blob):/i.test(path)) return path;
  if (!shell) return path;
  return ASSET_BASE + encodeURIComponent(path);
}

export async function copyText(text: string): Promise<void> {
  if (shell) {
    await callCommand("copy_text", { text });
    return;
  }
  const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
  if (!clipboard) throw new Error(tr("剪贴板不可用"));
  await clipboard.writeText(text);
}

export async function openUrl(url: string): Promise<void> {
  if (shell) {
    await callCommand("open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export function revealFile(path: string): Promise<void> {
  if (!path) return Promise.reject(new Error(tr("文件还没有生成")));
  return callCommand("reveal", { path });
}

export function windowControl(action: "min" | "max" | "close"): void {
  callCommand("window_ctl", { action }).catch(() => {});
}

function fileOf(address: string | undefined): string {
  if (!address) return "";
  const path = address.split(/[?#]/)[0];
  return path.slice(path.lastIndexOf("/") + 1);
}

// Script errors of the page go to the desktop's log.
if (shell && typeof window !== "undefined") {
  window.addEventListener("error", (e) => {
    reportError(`${e.message} @ ${fileOf(e.filename)}:${e.lineno}`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason as { stack?: unknown } | undefined;
    const text = reason && typeof reason === "object" && reason.stack ? String(reason.stack) : (reason ?? "");
    reportError(`promise: ${text}`);
  });
}
