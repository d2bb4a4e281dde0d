// The Downloads page in Chromium over the stand-in shell: the composer's adds, the list and its
// tabs, the clipboard prompt, the dialogs, and the job cards' actions.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BOOT, hash, job, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const boot = (jobs: unknown[], more: Record<string, unknown> = {}) => ({ ...BOOT, jobs, ...more });
const descriptions = (page: Page) => page.$$eval("[data-sonner-toast]:not([data-removed=true]) [data-description]", (els) => els.map((e) => e.textContent));
const input = ".cp-composer-input";
const focused = (page: Page) => page.evaluate(() => document.activeElement?.className ?? "");

// Answers the held call with `value` (or rejects it with `error`) and holds the next one, in one
// step of the page, so the next call cannot slip past unheld.
async function step(page: Page, name: string, value: unknown, error?: string) {
  await page.evaluate(
    ([n, v, e]) => {
      const s = (window as any).__standin;
      s.release(n, v, e ?? undefined);
      s.set(n, { hold: true });
    },
    [name, value, error ?? null] as const,
  );
}

describe("empty and list modes", () => {
  it("the empty page focuses its composer; the first add switches to the list and keeps focus in the composer", async () => {
    const { page, shell } = await open({ answers: { add_job: job(7, { title: "新片", state: "queue" }), library_find_url: null } });
    await page.waitForSelector("[data-mode=empty]");
    expect(await focused(page)).toContain("cp-composer-input");
    expect(await text(page, ".cp-sample")).toHaveLength(3);
    await page.fill(input, "https://e.com/a.mp4");
    expect(await page.getAttribute(".cp-hint", "data-hint")).toBe("MP4 文件");
    await page.press(input, "Enter");
    await page.waitForSelector("[data-mode=list] .cp-card[data-job='7']");
    await expect.poll(() => focused(page)).toContain("cp-composer-input");
    expect(await page.inputValue(input)).toBe("");
    expect(shell!.named("add_job")[0].args).toMatchObject({ req: { url: "https://e.com/a.mp4", quality: null, format: "MP4", audio_only: false, preset: null, section: null, origin: "ui" } });
    await page.close();
  });
});

describe("route parameters", () => {
  it("t to a failed job opens the fail tab with it selected; an unknown t only drops the parameter", async () => {
    const { page } = await open({ boot: boot([job(1, { state: "run", phase: "dl" }), job(2, { state: "failed", err: "坏了" }), job(3, { state: "failed" })]), hash: "#/downloads?t=2", width: 1400 });
    await page.waitForSelector(".cp-card[data-job='2'][data-selected]");
    expect(await page.getAttribute(".cp-list", "data-tab")).toBe("fail");
    // The panel cross-fades to the new selection; the leaving one may still be drawn.
    expect(await page.getAttribute(".cp-details-fade:not([data-leaving]) .cp-details-body", "data-job")).toBe("2");
    await expect.poll(() => hash(page)).toBe("#/downloads");
    await page.evaluate(() => (location.hash = "#/downloads?t=99"));
    await expect.poll(() => hash(page)).toBe("#/downloads");
    expect(await page.getAttribute(".cp-list", "data-tab")).toBe("fail");
    expect(await page.getAttribute(".cp-card[data-job='2']", "data-selected")).toBe("true");
    await page.close();
  });
});

describe("adding", () => {
  it("a pasted share text leaves only its link, marked as taken from a share", async () => {
    const { page } = await open({ boot: boot([job(1)]), answers: { library_find_url: null } });
    await page.focus(input);
    await page.evaluate((sel) => {
      const el = document.querySelector(sel) as HTMLInputElement;
      const data = new DataTransfer();
      data.setData("text/plain", "看看这个 https://www.bilibili.com/video/BV1x 超好笑");
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, input);
    await expect.poll(() => page.inputValue(input)).toBe("https://www.bilibili.com/video/BV1x");
    expect(await page.textContent(".cp-hint")).toContain("从分享的文字里取出了链接");
    await page.close();
  });

  it("two quick presses of Enter add once, and Enter during a four-link add adds nothing more", async () => {
    const { page, shell } = await open({ boot: boot([job(1)]), answers: { library_find_url: null } });
    await shell!.hold("add_job");
    await page.fill(input, "https://e.com/a.mp4");
    await page.press(input, "Enter");
    await page.press(input, "Enter");
    await expect.poll(() => shell!.named("add_job").length).toBe(1);
    await shell!.release("add_job", job(5));
    await expect.poll(() => page.inputValue(input)).toBe("");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    expect(shell!.named("add_job")).toHaveLength(1);

    await shell!.hold("add_job");
    await page.fill(input, "https://e.com/1.mp4 https://e.com/2.mp4 https://e.com/3.mp4 https://e.com/4.mp4");
    await page.press(input, "Enter");
    await expect.poll(() => shell!.named("add_job").length).toBe(2);
    await page.press(input, "Enter");
    for (const [id, calls] of [[11, 3], [12, 4], [13, 5]]) {
      await step(page, "add_job", job(id));
      await expect.poll(() => shell!.named("add_job").length).toBe(calls);
    }
    await shell!.release("add_job", job(14));
    await expect.poll(() => toastTitles(page)).toContain("加了 4 个下载");
    expect(shell!.named("add_job")).toHaveLength(5);
    await page.close();
  });

  it("four links, one unrecognised and one refused, add two and say why one was not added", async () => {
    const { page, shell } = await open({ boot: boot([job(1)]), answers: { library_find_url: null } });
    await shell!.hold("add_job");
    await page.fill(input, "https://e.com/1.mp4 https://channels.weixin.qq.com/x https://e.com/2.mp4 https://e.com/3.mp4");
    await page.press(input, "Enter");
    await expect.poll(() => shell!.named("add_job").length).toBe(1);
    await step(page, "add_job", job(21));
    await expect.poll(() => shell!.named("add_job").length).toBe(2);
    await step(page, "add_job", null, "磁盘满了");
    await expect.poll(() => shell!.named("add_job").length).toBe(3);
    await shell!.release("add_job", job(22));
    await expect.poll(() => toastTitles(page)).toContain("加了 2 个下载");
    expect(await descriptions(page)).toContain("1 个没加上：磁盘满了");
    expect(await page.getAttribute(".cp-card[data-job='21']", "data-selected")).toBe("true");
    await page.close();
  });
});

describe("the list", () => {
  it("clearing three finished jobs removes each and toasts n = 3", async () => {
    const done = [1, 2, 3].map((id) => job(id, { state: "done", doneAt: 900_000 + id }));
    const { page, shell } = await open({ boot: boot([...done, job(4, { state: "failed" })]), answers: { job_action: null } });
    await page.click("[aria-label=下载的更多操作]");
    await page.click('[role^=menuitem]:has-text("清空已完成")');
    await expect.poll(() => shell!.named("job_action").length).toBe(3);
    expect(shell!.named("job_action").map((c) => c.args)).toEqual([3, 2, 1].map((id) => ({ id, action: "remove" })));
    await expect.poll(() => toastTitles(page)).toContain("已清空 3 个已完成的下载");
    expect(await descriptions(page)).toContain("文件还在，素材库里也还有");
    await page.close();
  });

  it("the clipboard prompt stays while hovered or hidden and leaves after 15 s seen", async () => {
    const { page, shell } = await open({ boot: boot([job(1)]) });
    await page.waitForSelector(".cp-card");
    await shell!.emit({ type: "clipboard", url: "https://youtu.be/abc" });
    await page.waitForSelector(".cp-clip");
    await page.hover(".cp-clip");
    await page.clock.runFor(20_000);
    expect(await page.$(".cp-clip")).not.toBeNull();
    await page.mouse.move(5, 5);
    await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
    await page.clock.runFor(20_000);
    expect(await page.$(".cp-clip")).not.toBeNull();
    await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => false }));
    await page.clock.runFor(13_000);
    expect(await page.$(".cp-clip")).not.toBeNull();
    await page.clock.runFor(3_000);
    await page.waitForSelector(".cp-clip", { state: "detached" });
    await page.close();
  });

  it("a boosted queued job shows 正在开始… and no 马上开始", async () => {
    const { page } = await open({ boot: boot([job(1, { state: "run", phase: "dl" }), job(2, { boost: true }), job(3)]) });
    const card = await page.waitForSelector(".cp-card[data-job='2']");
    expect(await card.innerText()).toContain("正在开始…");
    expect(await card.innerText()).not.toContain("马上开始");
    expect(await page.innerText(".cp-card[data-job='3']")).toContain("马上开始");
    await page.click(".cp-card[data-job='2'] [data-more]");
    expect(await text(page, "[role^=menuitem]")).not.toContain("马上开始");
    await page.close();
  });
});

describe("dialogs", () => {
  it("the Channels notice saves the acknowledgement and sends once", async () => {
    const { page, shell } = await open({ boot: boot([job(1)]), answers: { library_find_url: null, add_job: job(9), set_settings: { ...BOOT.settings, channelsAck: true } } });
    await page.fill(input, "https://weixin.qq.com/sph/AbCdEf");
    await page.press(input, "Enter");
    await page.waitForSelector('dialog[open]:has-text("下载微信视频号之前")');
    expect(shell!.named("add_job")).toHaveLength(0);
    await page.click('dialog[open] button:has-text("我知道了，继续")');
    await expect.poll(() => shell!.named("add_job").length).toBe(1);
    expect(shell!.named("set_settings")[0].args).toEqual({ patch: { channelsAck: true } });
    // Past the send button's busy time after the first add.
    await page.clock.runFor(400);
    await page.fill(input, "https://weixin.qq.com/sph/Other");
    await page.press(input, "Enter");
    await expect.poll(() => shell!.named("add_job").length).toBe(2);
    expect(await page.$("dialog[open]")).toBeNull();
    await page.close();
  });

  it("cancel asks by recording or download, and at once with nothing downloaded", async () => {
    const { page, shell } = await open({
      boot: boot([job(1, { state: "run", phase: "dl", got: 0, title: "空的" }), job(2, { state: "run", phase: "dl", got: 12, size: 100, pri: 2 }), job(3, { state: "run", phase: "dl", got: 5, rec: { since: 999_000 }, pri: 3 })]),
      answers: { job_action: null },
    });
    await page.click(".cp-card[data-job='1'] [data-more]");
    await page.click('[role^=menuitem]:has-text("取消下载")');
    await expect.poll(() => shell!.named("job_action").length).toBe(1);
    expect(shell!.named("job_action")[0].args).toEqual({ id: 1, action: "cancel" });
    await expect.poll(() => toastTitles(page)).toContain("已取消");

    await page.click(".cp-card[data-job='2'] [data-more]");
    await page.click('[role^=menuitem]:has-text("取消下载")');
    const ask = await page.waitForSelector("dialog[open]");
    expect(await ask.innerText()).toContain("取消这个下载？");
    expect(await ask.innerText()).toContain("已经下载的 12 MB 会被删掉");
    await page.click('dialog[open] button:has-text("继续下载")');
    await page.waitForSelector("dialog[open]", { state: "detached" });

    await page.click('.cp-card[data-job="3"] .cp-card-rec button:has-text("取消")');
    const rec = await page.waitForSelector("dialog[open]");
    expect(await rec.innerText()).toContain("取消这次录制？");
    await page.click('dialog[open] button:has-text("取消录制")');
    await expect.poll(() => shell!.named("job_action").length).toBe(2);
    expect(shell!.named("job_action")[1].args).toEqual({ id: 3, action: "cancel" });
    await expect.poll(() => toastTitles(page)).toContain("已取消录制");
    await page.close();
  });
});

describe("progress events", () => {
  it("progress alone still reaches the card, the detail panel, the header's speed and the cancel question", async () => {
    const running = (got: number, speed: number) => job(1, { state: "run", phase: "dl", size: 100, got, speed, title: "在下" });
    const { page, shell } = await open({ boot: boot([running(10, 1)]), hash: "#/downloads", width: 1400 });
    await page.waitForSelector(".cp-details-body[data-job='1']");
    await shell!.emit({ type: "job", job: running(42, 3.5) });
    await expect.poll(() => text(page, ".cp-card[data-job='1'] .cp-card-body")).toEqual([expect.stringContaining("42%")]);
    await expect.poll(() => page.innerText(".cp-dl-summary")).toContain("3.5 MB/s");
    await expect.poll(() => page.innerText(".cp-details-body")).toContain("42%");
    await page.click(".cp-card[data-job='1'] [data-more]");
    await page.click('[role^=menuitem]:has-text("取消下载")');
    const ask = await page.waitForSelector("dialog[open]");
    expect(await ask.innerText()).toContain("已经下载的 42 MB 会被删掉");
    await page.close();
  });
});

describe("progress events in a long list", () => {
  it("a card out of view is drawn as its title alone until it comes into view, then in full with the newest progress", async () => {
    const running = (id: number, got: number) => job(id, { state: "run", phase: "dl", size: 100, got, speed: 1, title: `片 ${id}` });
    const jobs = Array.from({ length: 60 }, (_, i) => running(i + 1, 10));
    const { page, shell } = await open({ boot: boot(jobs), hash: "#/downloads" });
    await page.waitForSelector(".cp-card[data-job='60']", { state: "attached" });
    // The text as drawn into the page: a card out of view is skipped by rendering, so innerText has none.
    const body = (id: number) => page.$eval(`.cp-card[data-job='${id}'] .cp-card-body`, (e) => e.textContent ?? "");
    await shell!.emit({ type: "job", job: running(1, 42) });
    await shell!.emit({ type: "job", job: running(60, 77) });
    await expect.poll(() => body(1)).toContain("42%");
    await page.waitForTimeout(300);
    expect(await page.$(".cp-card[data-job='60'] .cp-card-body")).toBeNull();
    expect(await page.textContent(".cp-card[data-job='60'][data-far] .cp-card-title")).toBe("片 60");
    await page.evaluate(() => document.querySelector(".cp-card[data-job='60']")!.scrollIntoView());
    await expect.poll(() => body(60)).toContain("77%");
    await page.close();
  });
});

describe("a long tab", () => {
  it("draws in full only the cards near the screen; scrolling swaps them, and the selected card stays whole and reachable by keyboard", async () => {
    const queued = (id: number) => job(id, { state: "queue", pri: id, title: `片 ${id}` });
    const { page } = await open({ boot: boot(Array.from({ length: 300 }, (_, i) => queued(i + 1))), hash: "#/downloads", width: 1400 });
    await page.waitForSelector(".cp-card[data-job='1'][data-selected] .cp-card-body");
    const full = () => page.$$eval(".cp-list > .cp-card:not([data-far])", (els) => els.map((e) => Number((e as HTMLElement).dataset.job)));
    await expect.poll(async () => (await full()).length).toBeLessThan(40);
    // Every job is still an item of the list, in its order, each with its title.
    expect(await page.$$eval(".cp-list > .cp-card[role=listitem]", (els) => els.length)).toBe(300);
    expect(await page.textContent(".cp-card[data-job='250']")).toContain("片 250");
    await page.evaluate(() => document.querySelector(".cp-card[data-job='290']")!.scrollIntoView());
    await expect.poll(full).toContain(290);
    await expect.poll(async () => (await full()).filter((id) => id < 200)).toEqual([1]);
    await page.evaluate(() => document.querySelector(".cp-list")!.scrollTo({ top: 0 }));
    await expect.poll(full).toContain(5);
    // Arrow keys walk past the first screenful: each card comes in full as the selection reaches it.
    await page.focus(".cp-card[data-job='1'] .cp-card-open");
    const focusedCard = () => page.evaluate(() => (document.activeElement as HTMLElement).closest<HTMLElement>(".cp-card")?.dataset.job);
    for (let id = 2; id <= 31; id++) {
      await page.keyboard.press("ArrowDown");
      await expect.poll(focusedCard).toBe(String(id));
    }
    await page.waitForSelector(".cp-card[data-job='31'][data-selected] .cp-card-body");
    await page.close();
  });
});

describe("finding in a long tab", () => {
  it("the page's find reaches an off-screen card by its site and format, as it does a card on screen", async () => {
    const queued = (id: number) => job(id, { state: "queue", pri: id, title: `片 ${id}` });
    const odd = { ...queued(250), url: "https://www.flickr.com/p/250", src: "flickr.com/p/250", fmt: "FLAC 无损" };
    const jobs = Array.from({ length: 300 }, (_, i) => (i === 249 ? odd : queued(i + 1)));
    const { page } = await open({ boot: boot(jobs), hash: "#/downloads", width: 1400 });
    await page.waitForSelector(".cp-card[data-job='1'][data-selected] .cp-card-body");
    await page.waitForSelector(".cp-card[data-job='250'][data-far]", { state: "attached" });
    // Where the engine's find lands for a word: the card holding the match, if any.
    const found = (word: string) =>
      page.evaluate((w) => {
        getSelection()?.removeAllRanges();
        if (!(window as unknown as { find: (s: string) => boolean }).find(w)) return null;
        return getSelection()?.anchorNode?.parentElement?.closest<HTMLElement>(".cp-card")?.dataset.job ?? null;
      }, word);
    for (const word of ["片 250", "Flickr", "FLAC 无损", "flickr.com/p/250"]) expect([word, await found(word)]).toEqual([word, "250"]);
    await page.close();
  });
});

// Before the page's scripts: React reports each commit to this hook. A component rendered in the
// commit is a fiber not in the tree React committed before that did work (a fiber cloned but let
// be keeps the props it had); of the page's elements, those whose component drew them anew.
function renderCounter() {
  const w = window as any;
  const before = new Map<unknown, WeakSet<object>>();
  w.__drawn = { components: 0, hosts: [] as string[] };
  w.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id: unknown, root: { current: any }) {
      const last = before.get(root);
      const now = new WeakSet<object>();
      const stack = [root.current];
      while (stack.length > 0) {
        const f = stack.pop();
        now.add(f);
        if (last && !last.has(f)) {
          const fresh = f.alternate === null;
          if (typeof f.type === "function" && (fresh || f.flags & 1)) w.__drawn.components++;
          if (typeof f.type === "string" && (fresh || f.alternate.memoizedProps !== f.memoizedProps)) {
            const el = f.stateNode as HTMLElement;
            w.__drawn.hosts.push(el.classList?.contains("cp-card") ? `card ${el.dataset.job}` : String(el.className ?? ""));
          }
        }
        if (f.child) stack.push(f.child);
        if (f.sibling) stack.push(f.sibling);
      }
      before.set(root, now);
    },
  };
}

describe("what redraws", () => {
  const drawn = async (page: Page, act: () => Promise<unknown>) => {
    await page.evaluate(() => Object.assign((window as any).__drawn, { components: 0, hosts: [] }));
    await act();
    await page.clock.runFor(300);
    return page.evaluate(() => (window as any).__drawn as { components: number; hosts: string[] });
  };
  // The same steps in a list of `n` cards: moving the selection by keyboard, and one progress event.
  const steps = async (n: number) => {
    const running = (id: number, got: number) => job(id, { state: "run", phase: "dl", size: 100, got, speed: 1, title: `片 ${id}` });
    const { page, shell } = await open({ boot: boot(Array.from({ length: n }, (_, i) => running(i + 1, 10))), hash: "#/downloads", width: 1400, init: renderCounter });
    await page.waitForSelector(`.cp-card[data-job='${n}']`, { state: "attached" });
    await page.waitForSelector(".cp-card[data-job='1'][data-selected]");
    await page.clock.runFor(1000);
    await page.focus(".cp-card[data-job='1'] .cp-card-open");
    const move = await drawn(page, async () => {
      await page.keyboard.press("ArrowDown");
      await page.waitForSelector(".cp-card[data-job='2'][data-selected]");
    });
    const progress = await drawn(page, async () => {
      await shell!.emit({ type: "job", job: running(3, 42) });
      await page.waitForFunction(() => document.querySelector(".cp-card[data-job='3'] .cp-card-body")!.textContent!.includes("42%"));
    });
    await page.close();
    return { move, progress };
  };

  it("moving the selection and a job's progress redraw no more in a list of 200 than in one of 10, and never the sidebar", async () => {
    const small = await steps(10);
    const large = await steps(200);
    // Not one more component for each card more: what redraws does not grow with the list.
    expect(large.move.components - small.move.components).toBeLessThan(190);
    expect(large.progress.components - small.progress.components).toBeLessThan(190);
    for (const { move, progress } of [small, large]) {
      expect(move.hosts.filter((h) => h.startsWith("card ")).sort()).toEqual(["card 1", "card 2"]);
      // Progress redraws the card's body, not the card.
      expect(progress.hosts.filter((h) => h.startsWith("card "))).toEqual([]);
      expect(progress.hosts).toContain("cp-progress-block");
      expect([...move.hosts, ...progress.hosts]).not.toContain("cp-side");
    }
  });
});

describe("what typing and an add redraw", () => {
  it("a key typed in a list of 300 redraws the composer alone; an add draws the new card and the counts, no other card", async () => {
    // Paused: none shows a place in the queue, which the new job would change for each.
    const paused = (id: number) => job(id, { state: "pause", pri: id, title: `片 ${id}` });
    const added = job(301, { state: "queue", pri: 0, title: "片 301" });
    const { page, shell } = await open({
      boot: boot(Array.from({ length: 300 }, (_, i) => paused(i + 1))),
      // First in the tab: every card after it moves one place down.
      answers: { library_find_url: null, add_job: added },
      hash: "#/downloads",
      width: 1400,
      init: renderCounter,
    });
    await page.waitForSelector(".cp-card[data-job='1'][data-selected]");
    // Chosen, not only first: the add then moves the selection to the new job.
    await page.click(".cp-card[data-job='1']");
    await page.clock.runFor(1000);
    await page.focus(input);
    const typed: { components: number; hosts: string[] }[] = [];
    for (const key of ["h", "t", "t", "p"]) {
      await page.evaluate(() => Object.assign((window as any).__drawn, { components: 0, hosts: [] }));
      await page.keyboard.press(key);
      await page.clock.runFor(50);
      typed.push(await page.evaluate(() => (window as any).__drawn));
    }
    for (const t of typed) {
      expect(t.hosts.filter((h) => h.startsWith("card "))).toEqual([]);
      // Only the composer's own elements: not the page, its header, the list or the detail panel.
      expect(t.hosts.filter((h) => /cp-dl|cp-list|cp-details|cp-topbar|cp-side|cp-dock/.test(h))).toEqual([]);
      expect(t.hosts).toContain("cp-composer-input");
      expect(t.components).toBeLessThan(20);
    }
    await page.fill(input, "https://e.com/a.mp4");
    await page.clock.runFor(400);
    const farBefore = await page.$$eval(".cp-card[data-far]", (els) => els.map((e) => (e as HTMLElement).dataset.job));
    await page.evaluate(() => Object.assign((window as any).__drawn, { components: 0, hosts: [] }));
    // Whether the new card is selected in the redraw that brings it.
    await page.evaluate(() => {
      const seen = new MutationObserver(() => {
        const card = document.querySelector(".cp-card[data-job='301']");
        if (!card) return;
        (window as any).__cameSelected = card.hasAttribute("data-selected");
        seen.disconnect();
      });
      seen.observe(document.querySelector(".cp-list")!, { childList: true, subtree: true, attributes: true });
    });
    await page.press(input, "Enter");
    await shell!.emit({ type: "job", job: added });
    await page.waitForSelector(".cp-card[data-job='301'][data-selected]");
    // Selected as it comes: the selection moves in the same redraw, not in a second one after it.
    expect(await page.evaluate(() => (window as any).__cameSelected)).toBe(true);
    await page.clock.runFor(300);
    const add = await page.evaluate(() => (window as any).__drawn as { components: number; hosts: string[] });
    const far = await page.$$eval(".cp-card[data-far]", (els) => els.map((e) => (e as HTMLElement).dataset.job));
    // The new card, the one that was selected before, and a card that the move took out of the
    // part drawn in full: nothing else in the list.
    const redrawn = [...new Set(add.hosts.filter((h) => h.startsWith("card ")))].filter((h) => h !== "card 1" && h !== "card 301");
    expect(add.hosts).toContain("card 301");
    expect(redrawn.filter((h) => farBefore.includes(h.slice(5)) === far.includes(h.slice(5)))).toEqual([]);
    expect(redrawn.length).toBeLessThan(3);
    expect(add.components).toBeLessThan(400);
    await page.close();
  });
});

describe("failure advice", () => {
  it("retry then failure shakes the note once", async () => {
    const failed = job(5, { state: "failed", fail: { action: "retry", message: "超时" } });
    const { page, shell } = await open({ boot: boot([failed]), answers: { job_action: null }, hash: "#/downloads?tab=fail" });
    await page.click(".cp-card[data-job='5'] [data-advice=retry]");
    await expect.poll(() => shell!.named("job_action").length).toBe(1);
    await shell!.emit({ type: "job", job: { ...failed, state: "run", phase: "dl" } });
    await shell!.emit({ type: "job", job: { ...failed, err: "again" } });
    await page.clock.runFor(300);
    await page.waitForSelector(".cp-card[data-job='5'] .cp-note[data-shake]");
    await page.waitForSelector(".cp-card[data-job='5'] .cp-note:not([data-shake])", { timeout: 5000 });
    await shell!.emit({ type: "job", job: { ...failed, err: "third" } });
    await page.clock.runFor(300);
    expect(await page.$(".cp-card[data-job='5'] .cp-note[data-shake]")).toBeNull();
    await page.close();
  });

  it("从现在开始录 adds a recording and removes the failed job", async () => {
    const failed = job(6, { state: "failed", url: "https://e.com/live", fail: { action: "record_live" } });
    const { page, shell } = await open({ boot: boot([failed]), answers: { job_action: null, add_job: job(7, { state: "run" }) }, hash: "#/downloads?tab=fail" });
    await page.click('.cp-card[data-job="6"] button:has-text("从现在开始录")');
    await expect.poll(() => shell!.named("job_action").length).toBe(1);
    expect(shell!.named("add_job")[0].args).toEqual({ req: { url: "https://e.com/live", record_live: true, origin: "ui" } });
    expect(shell!.named("job_action")[0].args).toEqual({ id: 6, action: "remove" });
    await page.close();
  });

  it("the sign-in button turns the card into waiting until the login event", async () => {
    const failed = job(8, { state: "failed", url: "https://e.com/8", fail: { action: "login", message: "要登录" } });
    const { page, shell } = await open({ boot: boot([failed]), answers: { login_open: null }, hash: "#/downloads?tab=fail" });
    await page.waitForSelector(".cp-card[data-job='8'][data-view=login]");
    await page.click(".cp-card[data-job='8'] [data-advice=login]");
    await page.waitForSelector(".cp-card[data-job='8'][data-view=wait_login]");
    expect(shell!.named("login_open")[0].args).toEqual({ url: "https://e.com/8", jobId: 8, kind: "login" });
    await shell!.emit({ type: "login", state: "closed", jobs: [8] });
    await page.waitForSelector(".cp-card[data-job='8'][data-view=login]");
    await page.close();
  });
});

describe("the composer's choices", () => {
  const presets = [{ name: "转成 MP3", steps: ["转成 MP3", "AI 起标题"] }];

  it("@ opens the preset menu; choosing leaves the link alone and toasts the steps that can't run", async () => {
    const { page, shell } = await open({ boot: boot([job(1)], { presets }), answers: { library_find_url: null, preset_check: [true, false] } });
    await page.fill(input, "https://e.com/a.mp4");
    await page.type(input, " @");
    await page.waitForSelector('[role^=menuitem]:has-text("转成 MP3")');
    await page.click('[role^=menuitem]:has-text("转成 MP3")');
    await expect.poll(() => page.inputValue(input)).toBe("https://e.com/a.mp4");
    expect(await page.innerText("[data-preset-pill]")).toBe("转成 MP3");
    await expect.poll(() => shell!.named("preset_check").length).toBe(1);
    expect(shell!.named("preset_check")[0].args).toEqual({ preset: presets[0] });
    await expect.poll(() => toastTitles(page)).toContain("预设里有 1 步做不了");
    expect((await descriptions(page)).join()).toContain("AI 起标题，会跳过这几步");
    await page.close();
  });

  it("an M3U8 link shows the disabled quality note instead of the format menu; the section popover checks its entries", async () => {
    const { page } = await open({ boot: boot([job(1)]), answers: { library_find_url: null } });
    await page.fill(input, "https://e.com/live/index.m3u8");
    expect(await page.isDisabled("[data-format=hls]")).toBe(true);
    await page.fill(input, "https://www.youtube.com/watch?v=1&t=1h2m3s");
    expect(await page.textContent(".cp-hint")).toContain("链接从 1:02:03 开始");
    await page.click("[data-section-offer]");
    const start = page.locator("[data-field=start] input, input[data-field=start]").first();
    expect(await start.inputValue()).toBe("1:02:03");
    const end = page.locator("[data-field=end] input, input[data-field=end]").first();
    await end.fill("1:02:03");
    await page.click(".cp-section-form button[type=submit]");
    expect(await page.textContent(".cp-section-form")).toContain("要晚于开始时间");
    await end.fill("1:03:00");
    await page.click(".cp-section-form button[type=submit]");
    await page.waitForSelector("[data-section-pill]");
    expect(await page.innerText("[data-section-pill]")).toBe("只下 1:02:03–1:03:00");
    await page.close();
  });
});
