// How a card comes and goes in the list: in with a short fade and slide, out with a fade and a
// slight shrink, and sliding to its new place when the order changes, but only while the list is
// short enough for the measuring that takes to stay cheap. Under reduced motion a card appears
// at once and only fades out.
import type { HTMLMotionProps } from "motion/react";

// Above this many entries in the tab the list re-orders without moving cards.
export const LAYOUT_LIMIT = 40;

const ENTER = { duration: 0.2, ease: [0.25, 1, 0.5, 1] as const };
const LEAVE = { duration: 0.15, ease: [0.23, 1, 0.32, 1] as const };
const LEFT_SCALE = 0.96;
const MOVE = { duration: 0.2, ease: [0.25, 1, 0.5, 1] as const };

// `enter`: false for the cards a tab is first drawn with (an entering card names every value it
// animates, so that none is read back from the page, which would lay it out mid-draw). `left`, for a card of a long tab that
// has left it: the card fades out by itself and then calls it (a short tab's cards leave through
// AnimatePresence's exit).
export function cardMotion(reduced: boolean, moving: boolean, enter = true, left?: () => void): HTMLMotionProps<"div"> {
  const exit = reduced ? { opacity: 0, transition: LEAVE } : { opacity: 0, scale: LEFT_SCALE, transition: LEAVE };
  return {
    layout: moving ? "position" : false,
    initial: reduced || !enter ? false : { opacity: 0, y: 8, scale: 1 },
    animate: left ? exit : { opacity: 1, y: 0, scale: 1, transition: ENTER },
    exit,
    transition: { layout: MOVE },
    // Values the leaving target does not name settle apart and report first; only the fade
    // reaching nothing ends the card.
    onAnimationComplete: left ? (done) => (done as { opacity?: number }).opacity === 0 && left() : undefined,
  };
}

// The same fade-out for a card that is a plain element, as the engine's own animation: its
// keyframes and timing. It holds its end until the card is gone.
export function leaveFade(reduced: boolean): [Keyframe[], KeyframeAnimationOptions] {
  const frames = reduced ? [{ opacity: 1 }, { opacity: 0 }] : [{ opacity: 1, transform: "scale(1)" }, { opacity: 0, transform: `scale(${LEFT_SCALE})` }];
  return [frames, { duration: LEAVE.duration * 1000, easing: `cubic-bezier(${LEAVE.ease.join(",")})`, fill: "forwards" }];
}
