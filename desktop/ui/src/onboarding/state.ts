// The onboarding's memory: whether the tour was closed ("onboarded"), the checklist record ("ob")
// kept in the view preferences, and the page's own state beside them, with its subscribers.
import { useSyncExternalStore } from "react";
import { openOverlay } from "../shell/router";
import { readPref, writePref } from "../shell/prefs";

export const ITEMS = ["dl", "convert", "ext", "agent"] as const;
export type Item = (typeof ITEMS)[number];
export type Checklist = { items: Partial<Record<Item, boolean>>; hidden?: boolean };
export type ExtStatus = { connected?: boolean; browser?: string; version?: string; [k: string]: unknown };
export type ObState = { list: Checklist; finishing: boolean; ext: ExtStatus | undefined; waiting: boolean; extError: string | undefined };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function readChecklist(): Checklist {
  const stored = readPref<unknown>("ob", undefined);
  if (!isObject(stored)) return { items: {} };
  const items = isObject(stored.items) ? (stored.items as Checklist["items"]) : {};
  return { items: { ...items }, hidden: stored.hidden === true };
}

let state: ObState = { list: readChecklist(), finishing: false, ext: undefined, waiting: false, extError: undefined };
const subscribers = new Set<() => void>();

export function getOb(): ObState {
  return state;
}

export function patchOb(part: Partial<ObState>): void {
  state = { ...state, ...part };
  for (const fn of [...subscribers]) fn();
}

export function useOb<T>(select: (s: ObState) => T): T {
  return useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    () => select(state),
  );
}

export function storeChecklist(list: Checklist): void {
  writePref("ob", list);
  patchOb({ list });
}

export function doneCount(list: Checklist = state.list): number {
  return ITEMS.filter((k) => list.items[k] === true).length;
}

export function isOnboarded(): boolean {
  return readPref<boolean>("onboarded", false) === true;
}

export function setOnboarded(on: boolean): void {
  writePref("onboarded", on);
}

// The settings overlay's "重新查看": the tour again, and the checklist back in the sidebar.
export function showTourAgain(): void {
  setOnboarded(false);
  storeChecklist({ ...state.list, hidden: false });
  openOverlay("onboarding");
}
