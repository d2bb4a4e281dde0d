// Jobs for which a sign-in window is open, with the kind of sign-in: a store of its own, so that
// a job card follows its mark without waking every view of the main store.
import { useSyncExternalStore } from "react";

export type LoginKind = "login" | "verify";

let marks: ReadonlyMap<number, LoginKind> = new Map();
const watchers = new Set<() => void>();

function set(next: Map<number, LoginKind>): void {
  marks = next;
  for (const w of [...watchers]) w();
}

export function markJob(id: number, kind: LoginKind): void {
  if (marks.get(id) === kind) return;
  set(new Map(marks).set(id, kind));
}

export function clearMark(id: number): void {
  if (!marks.has(id)) return;
  const next = new Map(marks);
  next.delete(id);
  set(next);
}

export function marked(id: number): LoginKind | undefined {
  return marks.get(id);
}

export const loginMarks = {
  get: () => marks,
  subscribe(fn: () => void): () => void {
    watchers.add(fn);
    return () => watchers.delete(fn);
  },
};

export function useLoginMark(id: number): LoginKind | undefined {
  return useSyncExternalStore(loginMarks.subscribe, () => marks.get(id));
}
