// A section that grows open from nothing and shrinks closed; no movement on the first render, and
// with reduced motion only a short fade.
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";

const OPEN = { duration: 0.27, ease: [0.25, 1, 0.5, 1] as const };
const CLOSE = { duration: 0.2, ease: [0.23, 1, 0.32, 1] as const };
const FADE = { duration: 0.15 };

export function Collapsible({ open, children, className }: { open: boolean; children?: ReactNode; className?: string }) {
  const still = useReducedMotion();
  return (
    <AnimatePresence initial={false}>
      {open ? (
        <motion.div
          key="c"
          className={className}
          data-collapsible=""
          style={{ overflow: "hidden" }}
          initial={still ? { opacity: 0 } : { height: 0, opacity: 0 }}
          animate={still ? { opacity: 1, transition: FADE } : { height: "auto", opacity: 1, transition: OPEN }}
          exit={still ? { opacity: 0, transition: FADE } : { height: 0, opacity: 0, transition: CLOSE }}
        >
          {children}
        </motion.div>
      ) : null}
    </AnimatePresence>
  );
}
