// A stand-in for the desktop shell in a browser page: the same `window.klipsoShell` (invoke,
// listen, op) put in by an init script before the page's own, with a binding that records every
// call on the test's side. Commands answer from handlers (defaults shaped as the desktop's
// answers), may be held until the test releases them or rejected with a text; the test pushes
// events and drags and answers shell operations on demand.
import type { Page } from "playwright-core";

export type Call = { kind: "invoke" | "op" | "listen"; name: string; args: unknown };

// Answers as the desktop shapes them, for commands a page calls at start.
export const DEFAULTS: Record<string, unknown> = {
  js_log: null,
  copy_text: null,
  open_url: null,
  reveal: null,
  window_ctl: null,
  library_count: 0,
  library_query: { items: [], total: 0, all: 0, sites: [], tags: [] },
  library_categories: { items: [], none: 0 },
  mcp_status: { now: 0, clients: [] },
  clip_check: null,
  page_painted: null,
};

function standIn(defaults: Record<string, unknown>) {
  type Entry = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const answers = new Map<string, { value?: unknown; error?: string; hold?: boolean }>();
  const held = new Map<string, Entry[]>();
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const opAnswers = new Map<string, { value?: unknown; error?: string }>();
  const record = (w: Window & { __standinRecord?: (c: unknown) => void }, call: unknown) => {
    (w as unknown as { __standinCalls: unknown[] }).__standinCalls.push(call);
    w.__standinRecord?.(call);
  };
  const w = window as unknown as Record<string, unknown>;
  w.__standinCalls = [];
  const answer = (name: string, args: unknown): Promise<unknown> => {
    const set = answers.get(name);
    if (set?.hold) return new Promise((resolve, reject) => held.set(name, [...(held.get(name) ?? []), { resolve, reject }]));
    if (set && "error" in set && set.error !== undefined) return Promise.reject(set.error);
    if (set && "value" in set) return Promise.resolve(structuredClone(set.value));
    if (name in defaults) return Promise.resolve(structuredClone(defaults[name]));
    return Promise.reject(`Command ${name} not found`);
  };
  const shell = {
    invoke(cmd: string, args: unknown) {
      record(window, { kind: "invoke", name: cmd, args: args ?? {} });
      return answer(cmd, args);
    },
    op(name: string, args: unknown) {
      record(window, { kind: "op", name, args: args ?? {} });
      const a = opAnswers.get(name);
      if (!a) return Promise.resolve(null);
      return a.error !== undefined ? Promise.reject(a.error) : Promise.resolve(a.value ?? null);
    },
    listen(event: string, fn: (e: { event: string; payload: unknown }) => void) {
      record(window, { kind: "listen", name: event, args: {} });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return Promise.resolve(() => listeners.get(event)!.delete(fn));
    },
  };
  Object.defineProperty(window, "klipsoShell", { value: Object.freeze(shell) });
  w.__standin = {
    set(name: string, how: { value?: unknown; error?: string; hold?: boolean }) {
      answers.set(name, how);
    },
    release(name: string, value: unknown, error?: string) {
      for (const e of held.get(name) ?? []) (error !== undefined ? e.reject(error) : e.resolve(value));
      held.delete(name);
      answers.delete(name);
    },
    emit(event: string, payload: unknown) {
      for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
    },
    answerOp(name: string, how: { value?: unknown; error?: string }) {
      opAnswers.set(name, how);
    },
  };
}

export class StandIn {
  readonly calls: Call[] = [];
  private constructor(private readonly page: Page) {}

  static async install(page: Page, defaults: Record<string, unknown> = DEFAULTS): Promise<StandIn> {
    const s = new StandIn(page);
    await page.exposeBinding("__standinRecord", (_source, call: Call) => {
      s.calls.push(call);
    });
    await page.addInitScript(standIn, defaults);
    return s;
  }

  private run(method: string, ...args: unknown[]) {
    return this.page.evaluate(
      ([m, a]) => ((window as unknown as Record<string, Record<string, (...x: unknown[]) => void>>).__standin)[m as string](...(a as unknown[])),
      [method, args] as const,
    );
  }
  answer(name: string, value: unknown) {
    return this.run("set", name, { value });
  }
  reject(name: string, error: string) {
    return this.run("set", name, { error });
  }
  hold(name: string) {
    return this.run("set", name, { hold: true });
  }
  release(name: string, value: unknown = null, error?: string) {
    return this.run("release", name, value, error);
  }
  emit(payload: unknown, event = "klipso://event") {
    return this.run("emit", event, payload);
  }
  drag(type: "enter" | "over" | "drop" | "leave", paths: string[], position = { x: 0, y: 0 }) {
    return this.run("emit", "klipso://drag-drop", { type, paths, position });
  }
  answerOp(name: string, value: unknown, error?: string) {
    return this.run("answerOp", name, error !== undefined ? { error } : { value });
  }
  // Calls reach the test through a binding some time after the page made them: poll, not read once.
  named(name: string) {
    return this.calls.filter((c) => c.name === name);
  }
}
