// Three small view hooks and the delayed flag.
import { useEffect, useState, type RefObject } from "react";

// True only once `on` has held for `delay` ms, so that short waits show no waiting state.
export function useDelayedFlag(on: boolean, delay = 300): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return;
    }
    const t = setTimeout(() => setLate(true), delay);
    return () => clearTimeout(t);
  }, [on, delay]);
  return on && late;
}

// Renders again every minute while on, so that relative times stay current.
export function useMinuteTicker(on = true): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setTick((n) => n + 1), 60_000);
    return () => clearInterval(t);
  }, [on]);
  return tick;
}

export function useWidthAtLeast(ref: RefObject<Element | null>, min: number): boolean {
  const [wide, setWide] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(([entry]) => setWide(entry.contentRect.width >= min));
    watch.observe(el);
    return () => watch.disconnect();
  }, [ref, min]);
  return wide;
}
