// The Downloads page's movement in Chromium over the stand-in shell: the fade between the empty
// and the list mode, cards coming, going and changing places, the card body's cross-fade, and the
// detail panel's cross-fade. Movement driven by the page clock is read while the clock stands.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BOOT, holdClock, job, open, reduceMotion, useShellPages } from "../support/shellPage";

useShellPages();

const boot = (jobs: unknown[]) => ({ ...BOOT, jobs });
const running = (n: number, more: Record<string, unknown> = {}) => job(n, { state: "run", phase: "dl", size: 100, got: 10, ...more });

// The card's drawn offset as the page set it, "" when it stands where the layout puts it.
const offsetOf = (page: Page, id: number) =>
  page.$eval(`.cp-card[data-job='${id}']`, (e) => {
    const t = (e as HTMLElement).style.transform;
    return t === "none" ? "" : t;
  });

// Every CSS animation that starts from now on, with the mode of the page section it ran on.
const watchAnimations = (page: Page) =>
  page.evaluate(() => {
    const seen: { name: string; mode?: string; duration: string }[] = ((window as any).__anims = []);
    document.addEventListener("animationstart", (e) => {
      const el = e.target as HTMLElement;
      seen.push({ name: e.animationName, mode: el.dataset.mode, duration: getComputedStyle(el).animationDuration });
    });
  });
const fades = (page: Page) => page.evaluate(() => ((window as any).__anims as { name: string }[]).filter((a) => a.name === "cp-dl-fade"));

describe("modes", () => {
  it("the first render does not fade; each later switch between empty and list fades the page in over 0.2 s", async () => {
    const { page, shell } = await open({ hash: "#/downloads" });
    await page.waitForSelector("[data-mode=empty]");
    expect(await page.getAttribute("[data-mode=empty]", "data-fade")).toBeNull();
    await watchAnimations(page);
    await shell!.emit({ type: "job", job: running(1) });
    await page.waitForSelector("[data-mode=list]");
    await expect.poll(() => fades(page)).toEqual([{ name: "cp-dl-fade", mode: "list", duration: "0.2s" }]);
    await shell!.emit({ type: "job_removed", id: 1 });
    await page.waitForSelector("[data-mode=empty]");
    await expect.poll(() => fades(page)).toHaveLength(2);
    expect((await fades(page))[1]).toMatchObject({ mode: "empty" });
    await page.close();
  });
});

describe("cards", () => {
  it("a new card fades and slides in, a moved one slides to its place, a removed one shrinks away", async () => {
    const { page, shell } = await open({ boot: boot([running(1, { pri: 1 }), running(2, { pri: 2 }), running(3, { pri: 3 })]), hash: "#/downloads" });
    await page.waitForSelector(".cp-card[data-job='3']");
    // The cards there at the start do not enter.
    expect(await offsetOf(page, 1)).toBe("");
    await holdClock(page);

    await shell!.emit({ type: "job", job: running(4, { pri: 4 }) });
    await page.clock.runFor(20);
    await page.waitForSelector(".cp-card[data-job='4']");
    expect(await offsetOf(page, 4)).toMatch(/translateY\([1-8](\.\d+)?px\)/);
    await page.clock.runFor(1000);
    await expect.poll(() => offsetOf(page, 4)).toBe("");

    // Job 3 moves to the top: it is drawn where it was and slides up.
    await shell!.emit({ type: "job", job: running(3, { pri: 0 }) });
    await page.clock.runFor(20);
    await expect.poll(() => page.$$eval(".cp-card", (els) => els.map((e) => e.getAttribute("data-job")))).toEqual(["3", "1", "2", "4"]);
    expect(await offsetOf(page, 3)).toMatch(/translate\(0px, [1-9]\d*(\.\d+)?px\)/);
    await page.clock.runFor(1000);
    await expect.poll(() => offsetOf(page, 3)).toBe("");

    await shell!.emit({ type: "job_removed", id: 2 });
    await page.clock.runFor(80);
    expect(await offsetOf(page, 2)).toMatch(/scale\(0\.9\d*\)/);
    await page.clock.runFor(1000);
    await page.waitForSelector(".cp-card[data-job='2']", { state: "detached" });
    await page.close();
  });

  it("past 40 cards the list re-orders without moving them; under reduced motion a card appears at once", async () => {
    const many = Array.from({ length: 41 }, (_, i) => running(i + 1, { pri: i + 1 }));
    const { page, shell } = await open({ boot: boot(many), hash: "#/downloads" });
    await page.waitForSelector(".cp-card[data-job='41']");
    await holdClock(page);
    await shell!.emit({ type: "job", job: running(41, { pri: 0 }) });
    await page.clock.runFor(20);
    await expect.poll(() => page.$eval(".cp-card", (e) => e.getAttribute("data-job"))).toBe("41");
    expect(await offsetOf(page, 41)).toBe("");

    await reduceMotion(page);

    await shell!.emit({ type: "job", job: running(42, { pri: 50 }) });
    await page.clock.runFor(20);
    await page.waitForSelector(".cp-card[data-job='42']");
    expect(await offsetOf(page, 42)).toBe("");
    expect(await page.$eval(".cp-card[data-job='42']", (e) => getComputedStyle(e).opacity)).toBe("1");
    await page.close();
  });

  it("past 40 cards a new card still fades in and a removed one fades out at its place", async () => {
    const many = Array.from({ length: 45 }, (_, i) => running(i + 1, { pri: i + 1 }));
    const { page, shell } = await open({ boot: boot(many), hash: "#/downloads" });
    await page.waitForSelector(".cp-card[data-job='45']");
    expect(await offsetOf(page, 1)).toBe("");
    await holdClock(page);

    await shell!.emit({ type: "job", job: running(46, { pri: 0 }) });
    await page.clock.runFor(20);
    await page.waitForSelector(".cp-card[data-job='46']");
    expect(await offsetOf(page, 46)).toMatch(/translateY\([1-8](\.\d+)?px\)/);
    await page.clock.runFor(1000);
    await expect.poll(() => offsetOf(page, 46)).toBe("");

    // The order of the first cards when a card is first drawn leaving (the fade itself runs on
    // the engine's own clock, not the page's held one).
    const watchLeaving = () =>
      page.evaluate(() => {
        const w = window as unknown as { __leaving?: (string | null)[] };
        w.__leaving = undefined;
        const seen = new MutationObserver(() => {
          if (w.__leaving || !document.querySelector(".cp-card[data-leaving]")) return;
          w.__leaving = [...document.querySelectorAll(".cp-card")].slice(0, 4).map((e) => (e.hasAttribute("data-leaving") ? "-" : "") + e.getAttribute("data-job"));
          seen.disconnect();
        });
        seen.observe(document.querySelector(".cp-list")!, { subtree: true, attributes: true, childList: true });
      });
    const leavingOrder = () => page.evaluate(() => (window as unknown as { __leaving?: string[] }).__leaving);
    const order = () => page.$$eval(".cp-card", (els) => els.slice(0, 4).map((e) => e.getAttribute("data-job")));
    await watchLeaving();
    await shell!.emit({ type: "job_removed", id: 2 });
    await page.clock.runFor(20);
    await expect.poll(leavingOrder).toEqual(["46", "1", "-2", "3"]);
    // Taken back (while it fades or once gone): it is there, whole.
    await shell!.emit({ type: "job", job: running(2, { pri: 2 }) });
    await page.clock.runFor(1000);
    await expect.poll(() => page.$eval(".cp-card[data-job='2']:not([data-leaving])", (e) => getComputedStyle(e).opacity)).toBe("1");
    await watchLeaving();
    await shell!.emit({ type: "job_removed", id: 3 });
    await page.clock.runFor(20);
    await expect.poll(leavingOrder).toEqual(["46", "1", "2", "-3"]);
    await page.clock.runFor(1000);
    await page.waitForSelector(".cp-card[data-job='3']", { state: "detached" });
    expect(await order()).toEqual(["46", "1", "2", "4"]);
    await page.close();
  });

  it("the body cross-fades when the view changes kind, not between progress views", async () => {
    const { page, shell } = await open({ boot: boot([running(1)]), hash: "#/downloads" });
    await page.waitForSelector(".cp-card[data-job='1'] [data-swap-key=progress]");
    await holdClock(page);
    await shell!.emit({ type: "job", job: running(1, { state: "pause" }) });
    await page.clock.runFor(20);
    await page.waitForSelector(".cp-card[data-job='1'][data-view=pause]");
    expect(await page.$$eval(".cp-card[data-job='1'] [data-swap-key]", (els) => els.map((e) => e.getAttribute("data-swap-key")))).toEqual(["progress"]);

    await shell!.emit({ type: "job", job: running(1, { phase: "probe" }) });
    await page.clock.runFor(20);
    await page.waitForSelector(".cp-card[data-job='1'] [data-swap-key=probe]");
    // For a moment both are drawn: the progress block leaving, out of the layout, the probe coming.
    expect(await page.$$eval(".cp-card[data-job='1'] [data-swap-key]", (els) => els.map((e) => [e.getAttribute("data-swap-key"), getComputedStyle(e).position]))).toEqual([
      ["progress", "absolute"],
      ["probe", "static"],
    ]);
    await page.clock.runFor(1000);
    await page.waitForSelector(".cp-card[data-job='1'] [data-swap-key=progress]", { state: "detached" });
    await page.close();
  });
});

describe("the detail panel", () => {
  it("cross-fades to a clicked card, taking no input while the old one fades; a keyboard move swaps it at once", async () => {
    const { page } = await open({ boot: boot([running(1, { pri: 1 }), running(2, { pri: 2 }), running(3, { pri: 3 })]), hash: "#/downloads", width: 1400 });
    await page.waitForSelector(".cp-details-fade .cp-details-body[data-job='1']");
    // The fade runs on the browser's own clock: every panel that starts to leave is noted as it does.
    await page.evaluate(() => {
      const left: { el: Element; job: string | null; inert: boolean }[] = ((window as any).__left = []);
      new MutationObserver(() => {
        for (const e of document.querySelectorAll<HTMLElement>(".cp-details-fade[data-leaving]"))
          if (!left.some((l) => l.el === e)) left.push({ el: e, job: e.querySelector("[data-job]")!.getAttribute("data-job"), inert: e.inert });
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    const left = () => page.evaluate(() => ((window as any).__left as { job: string; inert: boolean }[]).map(({ job, inert }) => ({ job, inert })));
    await page.click(".cp-card[data-job='2'] .cp-card-title");
    await page.waitForSelector(".cp-details-fade:not([data-leaving]) .cp-details-body[data-job='2']");
    await expect.poll(left).toEqual([{ job: "1", inert: true }]);
    await page.waitForFunction(() => document.querySelectorAll(".cp-details-fade").length === 1);

    await page.focus(".cp-card[data-job='2'] .cp-card-open");
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector(".cp-details-body[data-job='3']");
    expect(await page.$$eval(".cp-details-fade", (els) => els.length)).toBe(1);
    expect(await left()).toHaveLength(1);
    await page.close();
  });
});
