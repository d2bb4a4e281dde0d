// The Subscriptions page over the stand-in shell: its one command routine, checks, filters, the
// chosen subscription and the add popover.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BOOT, hash, job, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const NOW = 1_000_000;
const sub = (id: number, more: Record<string, unknown> = {}) => ({ id, title: `频道${id}`, url: `https://www.youtube.com/@c${id}`, plat: "youtube", kind: "channel", mode: "notify", fmt: "best", lastCheck: NOW - 120_000, fresh: 0, ...more });
const item = (id: number, subId: number, state = "new", more: Record<string, unknown> = {}) => ({ id, sub: subId, title: `视频${id}`, url: `https://youtu.be/v${id}`, at: NOW - id * 1000, state, ...more });
const view = (subs: unknown[], items: unknown[], more: Record<string, unknown> = {}) => ({ subs, items, every: 6, ...more });
const descriptions = (page: Page) => page.$$eval("[data-sonner-toast]:not([data-removed=true]) [data-description]", (els) => els.map((e) => e.textContent));
const itemIds = (page: Page) => page.$$eval(".sb-item", (els) => els.map((e) => Number(e.getAttribute("data-item"))));

describe("checking", () => {
  it("nothing new toasts 没有新的; two unreadable subscriptions toast n = 2 with the first error", async () => {
    const v = view([sub(1), sub(2), sub(3)], []);
    const { page, shell } = await open({ hash: "#/subs", answers: { subs_list: v, sub_check: { ...v, checked: { n: 3, fresh: 0, failed: 0 } } } });
    await page.click("[data-act=check]");
    await expect.poll(() => toastTitles(page)).toContain("没有新的");
    await shell!.answer("sub_check", { ...v, checked: { n: 3, fresh: 1, failed: 2, error: "读不到这个源" } });
    await page.click("[data-act=check]");
    await expect.poll(() => toastTitles(page)).toContain("2 个订阅没查成");
    expect(await descriptions(page)).toContain("读不到这个源");
    await page.close();
  });
});

describe("the lists", () => {
  it("removing the chosen subscription clears the choice; items of a removed subscription stay hidden", async () => {
    const items = [item(1, 1), item(2, 2), item(3, 9)];
    const { page, shell } = await open({ hash: "#/subs", answers: { subs_list: view([sub(1), sub(2, { fresh: 1 })], items) } });
    await page.waitForSelector(".sb-item");
    expect(await itemIds(page)).toEqual([1, 2]);
    expect(await text(page, "[data-sub='2'] .sb-badge")).toEqual(["1"]);
    // The fresh count is the sidebar's too.
    await expect.poll(() => text(page, "[data-page=subs] .cp-side-count")).toEqual(["1"]);
    await page.click("[data-sub='1'] .sb-sub-head");
    await page.click('[data-sub="1"] button:has-text("只看它的")');
    await expect.poll(() => itemIds(page)).toEqual([1]);
    await shell!.answer("sub_remove", view([sub(2, { fresh: 4 })], items));
    await page.click("[data-sub='1'] [data-act=remove]");
    await expect.poll(() => toastTitles(page)).toContain("取消订阅了");
    expect(shell!.named("sub_remove")[0].args).toEqual({ id: 1 });
    await expect.poll(() => itemIds(page)).toEqual([2]);
    await expect.poll(() => text(page, "[data-page=subs] .cp-side-count")).toEqual(["4"]);
    await page.close();
  });

  it("skip under 新的 leaves at once; under 全部 the item stays with 改回新的", async () => {
    const before = view([sub(1)], [item(1, 1), item(2, 1)]);
    const after = view([sub(1)], [item(2, 1), item(1, 1, "skipped")]);
    const { page, shell } = await open({ hash: "#/subs", answers: { subs_list: before, sub_item: after } });
    await page.waitForSelector(".sb-item");
    await page.click(".sb-item[data-item='1'] [data-more]");
    await page.click('[role^=menuitem]:has-text("不要了")');
    await expect.poll(() => itemIds(page)).toEqual([2]);
    expect(shell!.named("sub_item")[0].args).toEqual({ id: 1, act: "skip" });
    await page.click('[aria-label=看哪些] [role=radio]:has-text("全部")');
    await expect.poll(() => itemIds(page)).toEqual([2, 1]);
    expect(await page.innerText(".sb-item[data-item='1'] .sb-status")).toContain("改回新的");
    await page.close();
  });

  it("a failed item with an unknown job opens the downloads page on its fail tab", async () => {
    const { page } = await open({ hash: "#/subs", boot: { ...BOOT, jobs: [job(5)] }, answers: { subs_list: view([sub(1)], [item(1, 1, "failed", { jobId: 77 })]) } });
    await page.click('[aria-label=看哪些] [role=radio]:has-text("全部")');
    await page.click('.sb-item[data-item="1"] .sb-status button:has-text("查看")');
    await page.waitForSelector(".cp-list[data-tab=fail]");
    await expect.poll(() => hash(page)).toBe("#/downloads");
    await page.close();
  });
});

describe("subscribing", () => {
  it("the add popover sends the trimmed link and closes on success, and keeps the link on failure", async () => {
    const { page, shell } = await open({ hash: "#/subs", answers: { subs_list: view([], []) } });
    await page.waitForSelector("[data-act=add-empty]");
    await page.click("[data-act=add]");
    const field = page.locator(".sb-add input").first();
    await shell!.reject("sub_add", "已经订阅过了");
    await field.fill("  https://www.youtube.com/@new  ");
    await page.click(".sb-add button[type=submit]");
    await expect.poll(() => toastTitles(page)).toContain("没订阅上");
    expect(await field.inputValue()).toBe("  https://www.youtube.com/@new  ");
    await shell!.answer("sub_add", view([sub(4)], []));
    await page.click(".sb-add button[type=submit]");
    await page.waitForSelector(".sb-add", { state: "detached" });
    expect(shell!.named("sub_add").map((c) => c.args)).toEqual([1, 2].map(() => ({ url: "https://www.youtube.com/@new", mode: "notify", fmt: "best" })));
    await page.waitForSelector(".sb-sub[data-sub='4']");
    await page.close();
  });
});
