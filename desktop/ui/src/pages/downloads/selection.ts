// The selected job, as the cards see it: each card hears only whether it is the one, so that
// moving the selection redraws the two cards concerned, not the list of hundreds around them.
import { createContext, useContext, useSyncExternalStore } from "react";

// The page names the selection while it draws (`mark`), so that cards drawn in the same pass,
// a new job's among them, are right at once, and tells the others once it is on screen (`publish`,
// from a layout effect: before the frame is painted).
export type Selection = {
  get: () => number | undefined;
  mark: (id: number | undefined) => void;
  publish: () => void;
  subscribe: (fn: () => void) => () => void;
};

export function makeSelection(): Selection {
  let current: number | undefined;
  let told: number | undefined;
  const subscribers = new Set<() => void>();
  return {
    get: () => current,
    mark(id) {
      current = id;
    },
    publish() {
      if (told === current) return;
      told = current;
      for (const fn of [...subscribers]) fn();
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

const none = makeSelection();
export const SelectionContext = createContext<Selection>(none);

export function useSelected(id: number): boolean {
  const selection = useContext(SelectionContext);
  return useSyncExternalStore(selection.subscribe, () => selection.get() === id);
}
