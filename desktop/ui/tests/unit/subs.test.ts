// Day groups and the item filter of the Subscriptions page.
import { describe, expect, it } from "vitest";
import { groupByDay, visibleItems, type View } from "../../src/pages/subs/SubsPage";

describe("day groups", () => {
  const now = new Date(2026, 4, 10, 9, 0);
  const at = (d: number, h: number) => new Date(2026, 4, d, h).getTime();
  it("consecutive items share a label, and a label repeats when the order returns to a later day", () => {
    const items = [{ at: at(10, 8) }, { at: at(10, 0) }, { at: at(9, 23) }, { at: at(9, 1) }, { at: at(10, 2) }, { at: at(3, 1) }];
    expect(groupByDay(items, now).map((g) => [g.label, g.items.length])).toEqual([
      ["今天", 2],
      ["昨天", 2],
      ["今天", 1],
      ["更早", 1],
    ]);
  });

  it("the filter, the chosen subscription and removed subscriptions decide what is listed", () => {
    const view = {
      subs: [{ id: 1 }, { id: 2 }],
      items: [
        { id: 1, sub: 1, state: "new" },
        { id: 2, sub: 2, state: "done" },
        { id: 3, sub: 3, state: "new" },
      ],
    } as unknown as View;
    expect(visibleItems(view, "new", undefined).map((i) => i.id)).toEqual([1]);
    expect(visibleItems(view, "all", undefined).map((i) => i.id)).toEqual([1, 2]);
    expect(visibleItems(view, "all", 2).map((i) => i.id)).toEqual([2]);
  });
});
