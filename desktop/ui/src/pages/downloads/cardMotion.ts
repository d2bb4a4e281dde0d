// How a card comes and goes in the list: in with a short fade and slide, out with a fade and a
// slight shrink, and sliding to its new place when the order changes, but only while the list is
// short enough for the measuring that takes to stay cheap. Under reduced motion a card appears
// at once and only fades out.
import type { HTMLMotionProps } from "motion/react";

// Above this many entries in the tab the list re-orders without moving cards.
export const LAYOUT_LIMIT = 40;

const ENTER = { duration: 0.2, ease: [0.25, 1, 0.5, 1] as const };
const LEAVE = { duration: 0.15, ease: [0.23, 1, 0.32, 1] as const };
const MOVE = { duration: 0.2, ease: [0.25, 1, 0.5, 1] as const };

export function cardMotion(reduced: boolean, moving: boolean): HTMLMotionProps<"div"> {
  return {
    layout: moving ? "position" : false,
    initial: reduced ? false : { opacity: 0, y: 8 },
    animate: { opacity: 1, y: 0, scale: 1, transition: ENTER },
    exit: reduced ? { opacity: 0, transition: LEAVE } : { opacity: 0, scale: 0.96, transition: LEAVE },
    transition: { layout: MOVE },
  };
}
