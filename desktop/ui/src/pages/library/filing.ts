// The arithmetic of AI filing: counts of a reviewed proposal with the user's edits, the rounded
// token estimate and error texts without their leading code.

const CHAIN_MAX = 16;
import type { PCat, Edit, Proposal } from "../../bridge";

export type { PCat, Edit, Proposal };

// Where a category's items end up: itself, the end of its merges, or null (back to unsure).
function landing(key: string, edits: Record<string, Edit>): string | null {
  let at = key;
  for (let step = 0; step <= CHAIN_MAX; step++) {
    const e = edits[at];
    if (e?.drop) return null;
    if (!e?.into) return at;
    at = e.into;
  }
  return null;
}

export function kept(p: Proposal, edits: Record<string, Edit>): PCat[] {
  return p.categories.filter((c) => !edits[c.key]?.drop && !edits[c.key]?.into);
}

export function reviewCounts(p: Proposal, edits: Record<string, Edit>): { counts: Record<string, number>; none: number } {
  const counts: Record<string, number> = {};
  let none = Number(p.none) || 0;
  for (const c of p.categories) {
    const to = landing(c.key, edits);
    if (to === null) none += c.count;
    else counts[to] = (counts[to] ?? 0) + c.count;
  }
  return { counts, none };
}

export function roundTokens(n: number): number {
  const step = n < 10_000 ? 100 : 1000;
  return Math.ceil(n / step) * step;
}

export function stripCode(text: string): string {
  return text.replace(/^[A-Z][A-Z_]*: /, "");
}
