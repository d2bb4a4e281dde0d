// The cards of a long tab as drawn: its entries, and those that just left it, each kept at its
// old place until its fade-out ends. AnimatePresence does the same for short tabs, but it wraps
// every card in components of its own that all redraw whenever the list changes: with hundreds of
// cards, that was most of the time a newly added job took to show.
import { useCallback, useMemo, useRef, useState } from "react";

export type Drawn<T> = { item: T; leaving: boolean };

// `on` false: the entries as they are, and nothing remembered (the tab is short again).
export function useLeaving<T>(list: T[], keyOf: (item: T) => string, on: boolean): { drawn: Drawn<T>[]; gone: (key: string) => void } {
  const last = useRef<Drawn<T>[]>([]);
  const done = useRef(new Set<string>());
  const [tick, redraw] = useState(0);
  const gone = useCallback((key: string) => {
    done.current.add(key);
    redraw((n) => n + 1);
  }, []);
  const drawn = useMemo(() => {
    const now = list.map((item) => ({ item, leaving: false }));
    if (!on) {
      last.current = [];
      done.current.clear();
      return now;
    }
    const at = new Map(list.map((item, i) => [keyOf(item), i]));
    // A leaving card goes right after the card it followed, as AnimatePresence places it.
    let place = 0;
    let kept = 0;
    for (const d of last.current) {
      const key = keyOf(d.item);
      const i = at.get(key);
      if (i !== undefined) {
        place = i + kept + 1;
        continue;
      }
      if (done.current.has(key)) continue;
      now.splice(place++, 0, { item: d.item, leaving: true });
      kept++;
    }
    // Each finished card was left out just now (or had come back): none is waited for any more.
    done.current.clear();
    last.current = now;
    return now;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, on, tick]);
  return { drawn, gone };
}
