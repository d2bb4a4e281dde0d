// The number of new subscription items, shown beside "订阅": read once per page load, then set
// by every "subs" event.
import { useSyncExternalStore } from "react";
import { commands } from "../bridge";

let fresh = 0;
let asked = false;
const watchers = new Set<() => void>();

export function setSubsFresh(n: number): void {
  fresh = Number(n) || 0;
  for (const w of [...watchers]) w();
}

export function loadSubsFresh(): void {
  if (asked) return;
  asked = true;
  commands.subsList().then(
    (got) => setSubsFresh((got?.subs ?? []).reduce((n, s) => n + (Number(s.fresh) || 0), 0)),
    () => {},
  );
}

export function useSubsFresh(): number {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => fresh,
  );
}
