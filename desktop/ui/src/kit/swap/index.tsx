// Content that changes with a key: the old content leaves while the new one enters. Nothing moves
// on the first render; with reduced motion only the fade remains.
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";

export function BlockSwap({ swapKey, children, className }: { swapKey: string | number; children?: ReactNode; className?: string }) {
  const still = useReducedMotion();
  const hidden = still ? { opacity: 0 } : { opacity: 0, filter: "blur(4px)" };
  return (
    // The leaving content is taken out of the layout at once ("popLayout").
    <AnimatePresence initial={false} mode="popLayout">
      <motion.div
        key={swapKey}
        className={className}
        data-swap-key={swapKey}
        initial={still ? hidden : { ...hidden, y: -8 }}
        animate={still ? { opacity: 1 } : { opacity: 1, y: 0, filter: "blur(0px)" }}
        exit={still ? hidden : { ...hidden, y: 8 }}
        transition={{ type: "spring", duration: 0.3, bounce: 0 }}
      >
        {children}
      </motion.div>
    </AnimatePresence>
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
        animate={still ? { opacity: 1 } : { opacity: 1, scale: 1, filter: "blur(0px)" }}
        exit={hidden}
        transition={{ duration: 0.1 }}
      >
        {children}
      </motion.span>
    </AnimatePresence>
  );
}
