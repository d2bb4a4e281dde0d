// Content that changes with a key: the old content leaves while the new one enters. Nothing moves
// on the first render; with reduced motion only the fade remains. The leaving content is taken out
// of the layout at once by its own style, laid over the place of the new one at the top of the
// nearest positioned box (the caller's box is positioned): measuring it to take it out, as
// AnimatePresence's "popLayout" does, would lay out the whole page once more in the middle of the
// change that swaps it.
import { AnimatePresence, motion, useIsPresent, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";
import { registerStyle } from "../style";

registerStyle("ui-swap", `[data-swap-leaving]{position:absolute;top:0;left:0;right:0}`);

// Content at rest has no filter at all: even a blur of nothing makes the engine paint it through
// a buffer of its own, at every change of the content (a progress line changes many times a
// second).
const SETTLED = { filter: "none" };

type BlockProps = { swapKey: string | number; children?: ReactNode; className?: string };

export function BlockSwap({ swapKey, children, className }: BlockProps) {
  return (
    <AnimatePresence initial={false}>
      <SwapBlock key={swapKey} swapKey={swapKey} className={className}>
        {children}
      </SwapBlock>
    </AnimatePresence>
  );
}

function SwapBlock({ swapKey, children, className }: BlockProps) {
  const still = useReducedMotion();
  const present = useIsPresent();
  const hidden = still ? { opacity: 0 } : { opacity: 0, filter: "blur(4px)" };
  return (
    <motion.div
      className={className}
      data-swap-key={swapKey}
      data-swap-leaving={present ? undefined : ""}
      inert={!present}
      initial={still ? hidden : { ...hidden, y: -8 }}
      animate={still ? { opacity: 1 } : { opacity: 1, y: 0, filter: "blur(0px)", transitionEnd: SETTLED }}
      exit={still ? hidden : { ...hidden, y: 8 }}
      transition={{ type: "spring", duration: 0.3, bounce: 0 }}
    >
      {children}
    </motion.div>
  );
}

export function InlineSwap({ swapKey, children }: { swapKey: string | number; children?: ReactNode }) {
  const still = useReducedMotion();
  const hidden = still ? { opacity: 0 } : { opacity: 0, scale: 0.5, filter: "blur(4px)" };
  return (
    // The new content waits until the old one has left ("wait").
    <AnimatePresence initial={false} mode="wait">
      <motion.span
        key={swapKey}
        data-swap-key={swapKey}
        style={{ display: "inline-block" }}
        initial={hidden}
        animate={still ? { opacity: 1 } : { opacity: 1, scale: 1, filter: "blur(0px)", transitionEnd: SETTLED }}
        exit={hidden}
        transition={{ duration: 0.1 }}
      >
        {children}
      </motion.span>
    </AnimatePresence>
  );
}
