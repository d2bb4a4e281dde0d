// The page's first paint, watched once. What would start the desktop's outside programs (its
// start-up warm-up, the tools' report) waits for it: their starts would hold that paint back,
// and a page that asks from its first render's effects (the first-run tour does) asks before the
// engine has painted when the machine is loaded.
let painted: Promise<void> | undefined;

// Settles in a task after the engine's first contentful paint (on a loaded machine that paint
// comes well after the frame that draws the rendered shell), or after the first frame where the
// engine keeps no paint timing; at once where there are no frames at all.
export function firstPaint(): Promise<void> {
  painted ??= new Promise<void>((settle) => {
    const later = () => setTimeout(settle, 0);
    if (typeof PerformanceObserver !== "undefined" && PerformanceObserver.supportedEntryTypes?.includes("paint")) {
      const watch = new PerformanceObserver((list) => {
        if (!list.getEntries().some((p) => p.name === "first-contentful-paint")) return;
        watch.disconnect();
        later();
      });
      watch.observe({ type: "paint", buffered: true });
    } else if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(later);
    } else {
      settle();
    }
  });
  return painted;
}
