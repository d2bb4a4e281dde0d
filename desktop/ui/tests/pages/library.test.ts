// The library page in Chromium over the stand-in shell: paging, search, filters, selection, route
// parameters, removal with undo and the details.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { StandIn } from "../support/bridge";
import { BOOT, hash, open, shot, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

type Item = Record<string, unknown> & { id: number };

const item = (id: number, more: Record<string, unknown> = {}): Item => ({
  id,
  type: "video",
  title: `素材${id}`,
  path: `/home/u/Videos/a${id}.mp4`,
  fmt: "MP4",
  src: "YouTube",
  url: `https://www.youtube.com/watch?v=${id}`,
  created_at: 999_000,
  size: "1 MB",
  exists: true,
  tags: [],
  ...more,
});

const many = (n: number, from = 1) => Array.from({ length: n }, (_, i) => item(from + i));

function answerOf(items: Item[], q: { offset?: number; limit?: number } = {}) {
  const offset = q.offset ?? 0;
  const limit = q.limit ?? 60;
  return { items: items.slice(offset, offset + limit), total: items.length, all: items.length, sites: [["YouTube", items.length]], tags: [] };
}

// Answers held `library_query` calls one by one, each from the library `items`, and holds again.
async function serveNext(page: Page, shell: StandIn, items: Item[]) {
  const calls = shell.named("library_query");
  const q = (calls[calls.length - 1].args as { q: { offset: number; limit: number } }).q;
  await page.evaluate((value) => {
    const s = (window as any).__standin;
    s.release("library_query", value);
    s.set("library_query", { hold: true });
  }, answerOf(items, q));
  return q;
}

async function openLibrary(items: Item[], opts: { hash?: string; answers?: Record<string, unknown>; boot?: unknown; width?: number } = {}) {
  const got = await open({
    hash: opts.hash ?? "#/library",
    boot: opts.boot ?? BOOT,
    width: opts.width,
    answers: { library_query: answerOf(items), library_cues_search: { total: 0, assets: 0, groups: [] }, ...(opts.answers ?? {}) },
  });
  await got.page.waitForSelector(".lib-page");
  return { page: got.page, shell: got.shell! };
}

const tiles = (page: Page) => page.$$eval(".lib-tile", (els) => els.map((e) => Number(e.getAttribute("data-id"))));
const picked = (page: Page) => page.$$eval(".lib-tile[data-picked]", (els) => els.map((e) => Number(e.getAttribute("data-id"))));
const queries = (shell: StandIn) => shell.named("library_query").map((c) => (c.args as { q: Record<string, unknown> }).q);

async function scrollEnd(page: Page) {
  await page.$eval(".lib-col", (el) => el.scrollTo({ top: el.scrollHeight }));
}

describe("loading", () => {
  it("130 items load 60, 60 and 10 while scrolling, then stop asking", async () => {
    const all = many(130);
    const { page: p, shell: s } = await openLibrary(all);
    await p.evaluate(() => (window as any).__standin.set("library_query", { hold: true }));
    expect(queries(s)).toEqual([{ offset: 0, limit: 60 }]);
    await p.waitForFunction(() => document.querySelectorAll(".lib-tile").length === 60);
    await scrollEnd(p);
    await expect.poll(() => s.named("library_query").length).toBe(2);
    expect(await serveNext(p, s, all)).toMatchObject({ offset: 60, limit: 60 });
    await p.waitForFunction(() => document.querySelectorAll(".lib-tile").length === 120);
    await scrollEnd(p);
    await expect.poll(() => s.named("library_query").length).toBe(3);
    expect(await serveNext(p, s, all)).toMatchObject({ offset: 120, limit: 60 });
    await p.waitForFunction(() => document.querySelectorAll(".lib-tile").length === 130);
    await scrollEnd(p);
    await p.clock.runFor(500);
    await p.waitForTimeout(100);
    expect(s.named("library_query").length).toBe(3);
    expect(await p.$(".lib-more")).toBeNull();
    await p.close();
  });

  it("a library event with 180 loaded asks for 180 in one call and keeps the scroll; an event during a load drops its answer", async () => {
    const all = many(200);
    const { page, shell } = await openLibrary(all);
    await page.waitForFunction(() => document.querySelectorAll(".lib-tile").length === 60);
    await page.evaluate(() => (window as any).__standin.set("library_query", { hold: true }));
    for (const n of [120, 180]) {
      await scrollEnd(page);
      await expect.poll(() => shell.named("library_query").length).toBe(n / 60);
      // Away from the end, so the check after the answer asks for nothing more.
      await page.$eval(".lib-col", (el) => el.scrollTo({ top: 1500 }));
      await serveNext(page, shell, all);
      await page.waitForFunction((k) => document.querySelectorAll(".lib-tile").length === k, n);
    }
    await page.$eval(".lib-col", (el) => el.scrollTo({ top: 1500 }));
    const top = await page.$eval(".lib-col", (el) => el.scrollTop);
    // Two events within 300 ms make one reload; time stands still between the test's steps.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await shell.emit({ type: "library" });
    await page.clock.runFor(200);
    await shell.emit({ type: "library" });
    await page.clock.runFor(200);
    expect(shell.named("library_query").length).toBe(3);
    await page.clock.runFor(150);
    await expect.poll(() => shell.named("library_query").length).toBe(4);
    await page.clock.resume();
    expect(await serveNext(page, shell, all)).toMatchObject({ offset: 0, limit: 180 });
    await page.clock.runFor(100);
    expect(await page.$eval(".lib-col", (el) => el.scrollTop)).toBe(top);
    expect((await tiles(page)).length).toBe(180);

    // A page still loading when the library changes: its answer is dropped, the reload counts.
    await scrollEnd(page);
    await expect.poll(() => shell.named("library_query").length).toBe(5);
    await shell.emit({ type: "library" });
    await serveNext(page, shell, all);
    await page.clock.runFor(100);
    expect((await tiles(page)).length).toBe(180);
    await page.clock.runFor(300);
    await expect.poll(() => shell.named("library_query").length).toBe(6);
    expect(await serveNext(page, shell, all.slice(0, 150))).toMatchObject({ offset: 0, limit: 180 });
    await page.waitForFunction(() => document.querySelectorAll(".lib-tile").length === 150);
    await page.close();
  });

  it("a word typed and cleared within 200 ms sends nothing; a kept word is sent trimmed after 200 ms", async () => {
    const { page, shell } = await openLibrary(many(3));
    await expect.poll(() => shell.named("library_query").length).toBe(1);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.fill("input[aria-label=搜索素材]", "猫");
    await page.clock.runFor(120);
    await page.fill("input[aria-label=搜索素材]", "");
    await page.clock.runFor(500);
    await page.waitForTimeout(50);
    expect(shell.named("library_query").length).toBe(1);
    await page.fill("input[aria-label=搜索素材]", " 狗 ");
    await page.clock.runFor(199);
    expect(shell.named("library_query").length).toBe(1);
    await page.clock.runFor(10);
    await expect.poll(() => shell.named("library_query").length).toBe(2);
    expect(queries(shell)[1]).toEqual({ limit: 60, offset: 0, q: "狗" });
    await expect.poll(() => shell.named("library_cues_search").at(-1)?.args).toEqual({ q: "狗", per: 3, kind: null });
    await page.close();
  });

  it("a deleted category that is the filter goes 300 ms after the category list loses it", async () => {
    const cats = { items: [{ id: 3, name: "猫", count: 2 }], none: 0 };
    const { page, shell } = await openLibrary(many(2), { hash: "#/library?cat=3", boot: { ...BOOT, categories: cats.items }, answers: { library_categories: cats } });
    await expect.poll(() => queries(shell).some((q) => q.cat === 3)).toBe(true);
    expect(await hash(page)).toBe("#/library");
    expect(await page.innerText(".cp-topbar h1")).toBe("猫");
    await shell.answer("library_categories", { items: [], none: 2 });
    await shell.emit({ type: "library" });
    await page.clock.runFor(250);
    expect(queries(shell).at(-1)!.cat).toBe(3);
    await page.clock.runFor(400);
    await expect.poll(() => queries(shell).at(-1)!.cat).toBeUndefined();
    expect(await page.innerText(".cp-topbar h1")).toBe("素材库");
    await page.close();
  });
});

describe("filter", () => {
  it("the current site chosen again clears it", async () => {
    const items = many(3);
    const { page, shell } = await openLibrary(items, { answers: { library_query: { ...answerOf(items), sites: [["YouTube", 2], ["Vimeo", 1]] } } });
    await expect.poll(() => shell.named("library_query").length).toBe(1);
    const choose = async (label: string) => {
      await page.click("[data-filter]");
      await page.click(`[role=menu] [role^=menuitem]:has-text('${label}')`);
    };
    await choose("Vimeo");
    await expect.poll(() => queries(shell).at(-1)!.site).toBe("Vimeo");
    await page.keyboard.press("Escape");
    await choose("Vimeo");
    await expect.poll(() => queries(shell).at(-1)!.site).toBeUndefined();
    await page.close();
  });
});

describe("selection and route", () => {
  it("Shift-click from the third to the seventh tile picks five and keeps earlier picks; Ctrl+A in the search picks nothing", async () => {
    const { page } = await openLibrary(many(12));
    await page.waitForSelector(".lib-tile");
    await page.click(".lib-tile[data-id='10']", { modifiers: ["Control"] });
    await page.click(".lib-tile[data-id='3']");
    await page.click(".lib-tile[data-id='7']", { modifiers: ["Shift"] });
    expect(await picked(page)).toEqual([3, 4, 5, 6, 7, 10]);
    expect(await page.$$eval(".lib-tile[data-id='10'] .lib-pick", (els) => els[0].textContent)).toBe("1");
    await page.keyboard.press("Escape");
    expect(await picked(page)).toEqual([]);
    await page.focus("input[aria-label=搜索素材]");
    await page.keyboard.press("Control+A");
    await page.clock.runFor(50);
    expect(await picked(page)).toEqual([]);
    await page.click(".lib-tile[data-id='2']");
    await page.keyboard.press("Control+A");
    expect((await picked(page)).length).toBe(12);
    await page.close();
  });

  it("asset 42 with tool trim selects it, opens the tools on trim and clears the address; an unknown item toasts", async () => {
    const { page, shell } = await openLibrary([...many(3), item(42, { durS: 10, dur: "0:10" })], { hash: "#/library?asset=42&tool=trim" });
    await page.waitForSelector(".lib-tile[data-id='42'][aria-selected=true]");
    expect(await hash(page)).toBe("#/library");
    expect(await page.evaluate(() => localStorage.getItem("klipso3:libTool"))).toBe('"trim"');
    expect(await page.getAttribute("[data-sec=tools] > button", "aria-expanded")).toBe("true");
    expect(shell.named("library_get")).toEqual([]);
    await shell.answer("library_get", null);
    await page.evaluate(() => (location.hash = "#/library?asset=99"));
    await expect.poll(() => toastTitles(page)).toContain("找不到这个素材");
    expect(shell.named("library_get").map((c) => c.args)).toEqual([{ id: 99 }]);
    await page.close();
  });
});

describe("removal with undo", () => {
  it("undo within 6 s sends nothing and reselects; two removals keep their own timers", async () => {
    const gone = (id: number) => item(id, { exists: false });
    const { page, shell } = await openLibrary([gone(1), gone(2), item(3)]);
    await page.click(".lib-tile[data-id='1']");
    await page.click("[data-remove]");
    await expect.poll(() => tiles(page)).toEqual([2, 3]);
    expect(await page.getAttribute(".lib-tile[data-id='2']", "aria-selected")).toBe("true");
    expect(await page.innerText(".cp-topbar-sub")).toBe("2 项");
    await page.clock.runFor(3000);
    await page.click("[data-remove]");
    await expect.poll(() => tiles(page)).toEqual([3]);
    await page.clock.runFor(1000);
    await page.$eval("[data-sonner-toast]:has-text('素材1') button:has-text('撤销')", (b) => (b as HTMLElement).click());
    await expect.poll(() => tiles(page)).toEqual([1, 3]);
    expect(await page.getAttribute(".lib-tile[data-id='1']", "aria-selected")).toBe("true");
    await page.clock.runFor(5500);
    await expect.poll(() => shell.named("library_remove").map((c) => c.args)).toEqual([{ id: 2 }]);
    await page.clock.runFor(8000);
    expect(shell.named("library_remove").length).toBe(1);
    await shot(page, "library-undo");
    await page.close();
  });
});

describe("leaving with a removal pending", () => {
  it("a hidden window keeps the undo; unloading the page runs the removal at once", async () => {
    const { page, shell } = await openLibrary([item(1, { exists: false }), item(2)]);
    await page.click(".lib-tile[data-id='1']");
    await page.click("[data-remove]");
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.clock.runFor(3000);
    expect(shell.named("library_remove")).toEqual([]);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    await expect.poll(() => shell.named("library_remove").map((c) => c.args)).toEqual([{ id: 1 }]);
    await page.clock.runFor(8000);
    expect(shell.named("library_remove").length).toBe(1);
    await page.close();
  });
});

describe("empty states", () => {
  it.each([
    ["an empty library", "#/library", "素材库还是空的"],
    ["a search", "#/library?search", "没有找到"],
  ])("%s", async (_name, at, title) => {
    const { page } = await openLibrary([], { hash: at });
    if (at.includes("search")) {
      await page.fill("input[aria-label=搜索素材]", "无");
      await page.clock.runFor(300);
    }
    await page.waitForSelector(".ui-est-title");
    await expect.poll(() => text(page, ".ui-est-title")).toEqual([title]);
    await page.close();
  });
});
