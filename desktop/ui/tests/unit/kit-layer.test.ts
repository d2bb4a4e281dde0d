// Where the floating layers stand and what type-ahead finds: the rules as tables, in a 1000×700
// window.
import { beforeAll, describe, expect, it } from "vitest";

beforeAll(() => {
  (globalThis as Record<string, unknown>).window = { innerWidth: 1000, innerHeight: 700 };
});

const rect = (left: number, top: number, w: number, h: number) => ({ left, top, right: left + w, bottom: top + h });

describe("placement beside an anchor", async () => {
  const { place } = await import("../../src/kit/layer");
  it.each([
    // name, anchor, panel w×h, wanted, mode → side, align, x, y, maxH
    ["top with room", rect(400, 300, 100, 30), [80, 20], ["top", "center"], "tip", { side: "top", align: "center", x: 410, y: 274 }],
    ["top near the top edge flips below", rect(400, 2, 100, 30), [80, 20], ["top", "center"], "tip", { side: "bottom", align: "center", x: 410, y: 38 }],
    ["clamped inside the left margin", rect(0, 300, 20, 20), [120, 20], ["top", "center"], "tip", { side: "top", align: "center", x: 8, y: 274 }],
    ["start mirrored in right-to-left text", rect(400, 300, 100, 30), [80, 20], ["bottom", "start"], "tip", { side: "bottom", align: "end", x: 420, y: 336 }, true],
    ["a left tip with no room on either side goes on top", rect(480, 300, 40, 20), [600, 20], ["left", "center"], "tip", { side: "top" }],
    ["a menu's start crossing the right edge turns to end", rect(900, 100, 80, 30), [200, 100], ["bottom", "start"], "menu", { side: "bottom", align: "end", x: 780, y: 136, maxH: 556 }],
    ["a left side that flips to the right", rect(10, 300, 40, 20), [120, 20], ["left", "center"], "tip", { side: "right", x: 56 }],
    ["a menu's side that cannot hold it goes below, 16 px in", rect(400, 100, 200, 30), [500, 100], ["right", "start"], "menu", { side: "bottom", align: "start", x: 416, y: 128, maxH: 564 }],
    ["a menu's height is limited to its side, at least 120", rect(100, 600, 80, 30), [200, 400], ["bottom", "start"], "menu", { side: "top", maxH: 586 }],
    ["a popover's side that cannot hold it goes where there is more room", rect(480, 500, 40, 30), [600, 100], ["left", "start"], "pop", { side: "top" }],
  ])("%s", (_n, anchor, [w, h], [side, align], mode, want, rtl = false) => {
    const got = place(anchor, w, h, { side: side as never, align: align as never, gap: 6, mode: mode as never, rtl: rtl as boolean });
    expect(got).toMatchObject(want);
  });

  it.each([
    ["near the bottom opens upward", rect(100, 640, 200, 32), 200, { up: true, y: 436, w: 200 }],
    ["at the top opens downward", rect(100, 40, 200, 32), 200, { up: false, y: 76, maxH: 288 }],
    ["a narrow trigger gives a list of 180 px, kept inside the margin", rect(900, 40, 60, 32), 100, { up: false, w: 180, x: 812 }],
    ["a short space below that still holds 160 px stays below", rect(100, 460, 200, 32), 280, { up: false, maxH: 196 }],
  ])("the select list %s", async (_n, trigger, listH, want) => {
    const { placeList } = await import("../../src/kit/select");
    expect(placeList({ ...trigger, width: trigger.right - trigger.left, height: trigger.bottom - trigger.top } as DOMRect, listH)).toMatchObject(want);
  });
});

describe("type-ahead", async () => {
  const { TypeAhead } = await import("../../src/kit/layer");
  const labels = ["Alpha", "Dog", "Dune", "dd", "Eve", "delta"];
  const enabled = [true, true, true, true, true, false];
  it.each([
    ["d, d quickly: one search for dd", [["d", 0], ["d", 100]], -1, 3],
    ["d, a pause, d: the next item starting with d", [["d", 0], ["d", 800]], -1, 2],
    ["a single letter starts after the current item, going round", [["a", 0]], 0, 0],
    ["a longer text starts at the current item", [["d", 0], ["u", 100]], 1, 2],
    ["disabled items are never found", [["d", 0], ["e", 100]], -1, -1],
    ["case is ignored", [["E", 0]], -1, 4],
  ])("%s", (_n, keys, start, want) => {
    const t = new TypeAhead();
    let at = start as number;
    let found = -1;
    for (const [k, ms] of keys as [string, number][]) {
      found = t.find(k, labels, enabled, at, 10_000 + ms);
      if (found >= 0) at = found;
    }
    expect(found).toBe(want);
  });
});
