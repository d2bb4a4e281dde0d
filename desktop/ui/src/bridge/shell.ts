// The shell's `window.klipsoShell`, read once, when the script loads, and nowhere else: named
// commands answered once, events pushed by the desktop, and the shell's own window operations.
// Outside the desktop window (a design preview in a browser) commands and operations reject
// with one fixed text and events never come.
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

function outside(): Promise<never> {
  return Promise.reject(new Error(tr("请在 Klipso 里打开这个页面")));
}

// Sends one command as named; the contract in ./commands is the page's way to call it.
export function send(name: string, args: object): Promise<unknown> {
  if (!shell) return outside();
  return shell.invoke(name, args);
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
  if (!shell) return outside();
  return shell.op(name, args) as Promise<T>;
}

export function assetUrl(path: string | null | undefined): string {
  if (!path) return "";
  if (/^(?:https?|data|blob):/i.test(path)) return path;
  if (!shell) return path;
  return ASSET_BASE + encodeURIComponent(path);
}
