// The kit's floating layers, small controls and display pieces in Chromium, each scene mounted
// alone on the test page's second root (tests/pages/shell/layers.tsx), with the page's clock held.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { midAnimation, open, poll, reduceMotion, useShellPages } from "../support/shellPage";

useShellPages();

async function scene(name: string, arg?: string): Promise<Page> {
  // Without the desktop the page shows only its offline note: no page of its own holds menus,
  // dialogs or a field that takes the focus beside the scene.
  const { page } = await open({ shell: false, ready: "body" });
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 30_000);
  // The scenes stand alone: the shell above them would take the pointer.
  await page.evaluate(() => (document.getElementById("root")!.style.display = "none"));
  await page.evaluate(([n, a]) => (window as any).ui.mount(n, a), [name, arg] as const);
  await page.waitForSelector("#kit > div", { state: "attached" });
  return page;
}

const events = (page: Page) => page.evaluate(() => (window as any).seen.events as string[]);
// The focused element: a menu entry by its text, anything else by its id.
const focused = (page: Page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a) return null;
    if ((a.getAttribute("role") ?? "").startsWith("menuitem")) return a.textContent?.trim();
    return a.id || a.textContent?.trim() || a.tagName;
  });
const tips = (page: Page) => page.$$eval(".ui-tip", (els) => els.map((e) => ({ text: e.querySelector(".ui-tip__text")!.textContent, side: e.getAttribute("data-side"), instant: e.hasAttribute("data-instant") })));
const center = async (page: Page, sel: string) => {
  const b = (await page.locator(sel).boundingBox())!;
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

describe("tooltip", () => {
  it("near the top edge a top tooltip goes below; a second trigger within 300 ms opens at once, later it waits", async () => {
    const page = await scene("tips");
    await page.hover("#top");
    await page.clock.runFor(450);
    expect(await tips(page)).toEqual([]);
    await page.clock.runFor(100);
    expect(await tips(page)).toEqual([{ text: "上方提示", side: "bottom", instant: false }]);
    const tip = (await page.locator(".ui-tip").boundingBox())!;
    const trigger = (await page.locator("#top").boundingBox())!;
    expect(tip.y).toBeGreaterThanOrEqual(trigger.y + trigger.height);
    expect(await page.getAttribute("#top", "aria-describedby")).toBe(await page.getAttribute(".ui-tip", "id"));
    // Leaving closes after 120 ms; the second trigger, reached 200 ms after, opens without delay.
    await page.mouse.move(600, 600);
    await page.clock.runFor(130);
    expect(await tips(page)).toEqual([]);
    await page.clock.runFor(200);
    await page.hover("#second");
    await page.clock.runFor(10);
    expect(await tips(page)).toEqual([{ text: "第二个", side: "top", instant: true }]);
    // Past the 300 ms the next one waits its delay again.
    await page.mouse.move(600, 600);
    await page.clock.runFor(600);
    await page.hover("#same");
    await page.clock.runFor(100);
    expect(await tips(page)).toEqual([]);
    await page.clock.runFor(450);
    expect((await tips(page)).map((t) => t.instant)).toEqual([false]);
    // A tip that repeats the trigger's name links only the shortcut as its description.
    expect(await page.getAttribute("#same", "aria-describedby")).toMatch(/-k$/);
    // Pressing the trigger closes the tip, and it stays closed while the pointer stays.
    await page.mouse.down();
    await page.mouse.up();
    await page.clock.runFor(700);
    expect(await tips(page)).toEqual([]);
    await page.close();
  });

  it("Escape closes only the tooltip; the next Escape reaches the dialog below", async () => {
    const page = await scene("tip-in-dialog");
    await page.clock.runFor(50);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await page.focus("#inner");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await page.clock.runFor(10);
    expect((await tips(page)).length).toBe(1);
    await page.keyboard.press("Escape");
    await page.clock.runFor(10);
    expect(await tips(page)).toEqual([]);
    expect(await events(page)).toEqual([]);
    expect(await page.$eval("dialog.ui-dlg", (d) => (d as HTMLDialogElement).open)).toBe(true);
    await page.keyboard.press("Escape");
    await page.clock.runFor(250);
    expect(await events(page)).toEqual(["dialog:false"]);
    expect(await page.$$("dialog.ui-dlg")).toEqual([]);
    await page.close();
  });
});

describe("dialog", () => {
  it("a confirm whose handler rejects stays open and usable; one that succeeds closes and focus returns to the opener", async () => {
    const page = await scene("confirm");
    await page.evaluate(() => {
      const w = window as any;
      w.seen.confirm = () => new Promise((_ok, fail) => (w.fail = fail));
    });
    await page.click("#opener");
    await page.clock.runFor(50);
    expect(await page.getAttribute("dialog.ui-dlg", "role")).toBe("alertdialog");
    expect(await page.$$("dialog .ui-dlg__close")).toEqual([]);
    // The cancel button takes focus first.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-act"))).toBe("cancel");
    await page.click("[data-act=confirm]");
    await page.clock.runFor(50);
    expect(await page.getAttribute("dialog.ui-dlg", "aria-busy")).toBe("true");
    expect(await page.$eval("[data-act=cancel]", (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    // Busy: Escape and the backdrop do nothing.
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    await page.clock.runFor(300);
    expect(await page.$eval("dialog.ui-dlg", (d) => (d as HTMLDialogElement).open)).toBe(true);
    await page.evaluate(() => (window as any).fail(new Error("no")));
    await page.waitForFunction(() => !document.querySelector("dialog.ui-dlg")!.hasAttribute("aria-busy"));
    expect(await page.$eval("[data-act=cancel]", (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    expect(await events(page)).toEqual(["open:true"]);
    await page.evaluate(() => ((window as any).seen.confirm = () => Promise.resolve()));
    await page.click("[data-act=confirm]");
    await page.waitForFunction(() => (window as any).seen.events.includes("open:false"));
    await page.clock.runFor(250);
    expect(await page.$$("dialog.ui-dlg")).toEqual([]);
    expect(await focused(page)).toBe("opener");
    // Cancel runs its handler and closes.
    await page.click("#opener");
    await page.clock.runFor(50);
    await page.keyboard.press("Escape");
    await page.clock.runFor(250);
    expect(await events(page)).toEqual(["open:true", "open:false", "open:true", "cancel", "open:false"]);
    await page.close();
  });

  it("a press in the panel released on the backdrop keeps the dialog; nested dialogs share one scroll lock", async () => {
    const page = await scene("nested");
    const locks = () => page.evaluate(() => [(window as any).ui.layers.scrollLocks(), document.documentElement.style.overflow]);
    await page.click("#outer");
    await page.clock.runFor(50);
    expect(await locks()).toEqual([1, "hidden"]);
    const title = await center(page, ".ui-dlg__title");
    await page.mouse.move(title.x, title.y);
    await page.mouse.down();
    await page.mouse.move(4, 4, { steps: 3 });
    await page.mouse.up();
    await page.clock.runFor(300);
    expect(await page.$$eval("dialog.ui-dlg[open]", (d) => d.length)).toBe(1);
    await page.click("#inner");
    await page.clock.runFor(50);
    expect(await locks()).toEqual([2, "hidden"]);
    expect(await page.$$eval("dialog.ui-dlg[open]", (d) => d.length)).toBe(2);
    // A plain click on the backdrop closes the top dialog only; focus goes back to its opener.
    await page.mouse.click(4, 4);
    await page.clock.runFor(250);
    expect(await page.$$eval("dialog.ui-dlg[open]", (d) => d.length)).toBe(1);
    expect(await locks()).toEqual([1, "hidden"]);
    expect(await focused(page)).toBe("inner");
    await page.keyboard.press("Escape");
    await page.clock.runFor(250);
    expect(await locks()).toEqual([0, ""]);
    expect(await focused(page)).toBe("outer");
    expect(await events(page)).toEqual(["outer:true", "inner:true", "inner:false", "outer:false"]);
    await page.close();
  });
});

describe("dropdown menu", () => {
  it("type-ahead: 'dd' typed quickly finds dd, 'd' after a pause moves to the next item starting with d", async () => {
    const page = await scene("menu");
    await page.focus("[aria-haspopup=menu]");
    await page.keyboard.press("ArrowDown");
    await page.clock.runFor(20);
    expect(await focused(page)).toBe("Alpha");
    await page.keyboard.press("d");
    expect(await focused(page)).toBe("Dog");
    await page.keyboard.press("d");
    expect(await focused(page)).toBe("dd");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe("Dog");
    await page.clock.runFor(800);
    await page.keyboard.press("d");
    expect(await focused(page)).toBe("Dune");
    // Disabled items are skipped; the list wraps.
    await page.keyboard.press("End");
    expect(await focused(page)).toMatch(/^More/);
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("Alpha");
    // Choosing closes the menu and gives focus back to the trigger.
    await page.keyboard.press("Enter");
    await page.clock.runFor(20);
    expect(await page.$$(".ui-dm__panel")).toEqual([]);
    expect(await focused(page)).toBe(await page.getAttribute("[aria-haspopup=menu]", "id"));
    expect(await events(page)).toEqual(["menu:true", "Alpha", "menu:false"]);
    // A pointer click opens it focusing the list; choosing by pointer also returns focus.
    await page.click("[aria-haspopup=menu]");
    await page.clock.runFor(20);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("menu");
    await page.click(".ui-dm__item:has-text('Dune')");
    await page.clock.runFor(20);
    expect(await focused(page)).toBe(await page.getAttribute("[aria-haspopup=menu]", "id"));
    await page.close();
  });

  it("a submenu opens after resting 90 ms on its row and closes 220 ms after moving to another row", async () => {
    const page = await scene("menu");
    await page.click("[aria-haspopup=menu]");
    await page.clock.runFor(20);
    const subs = () => page.$$eval(".ui-dm__sub", (e) => e.length);
    await page.hover(".ui-dm__item:has-text('More')");
    await page.clock.runFor(80);
    expect(await subs()).toBe(0);
    await page.clock.runFor(20);
    expect(await subs()).toBe(1);
    expect(await page.getAttribute(".ui-dm__item[aria-haspopup=menu]", "aria-expanded")).toBe("true");
    await page.hover(".ui-dm__list >> nth=0 >> .ui-dm__item:has-text('dd')");
    await page.clock.runFor(200);
    expect(await subs()).toBe(1);
    await page.clock.runFor(30);
    expect(await subs()).toBe(0);
    // By keyboard: ArrowRight opens it on its first item, ArrowLeft goes back to the row. The
    // pointer is taken off the menu first: a panel placed under a resting pointer gets its
    // leave and enter events whenever a slow page draws it, and those move the focus too.
    await page.mouse.move(1, 1);
    await page.focus(".ui-dm__item:has-text('More')");
    await page.keyboard.press("ArrowRight");
    // The focus moves on a timer of the held clock that a slow page may set only after a first
    // step: the clock goes on a little with each look.
    await poll(async () => {
      await page.clock.runFor(20);
      return focused(page);
    }).toBe("Sub one");
    await page.keyboard.press("ArrowLeft");
    await page.clock.runFor(20);
    expect(await subs()).toBe(0);
    expect(await focused(page)).toMatch(/^More/);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    await page.clock.runFor(20);
    expect(await events(page)).toEqual(["menu:true", "sub one", "menu:false"]);
    await page.close();
  });
});

describe("select", () => {
  it("near the bottom it opens upward, at the top downward; a closed select chooses by typing", async () => {
    const page = await scene("selects", "a");
    await page.click("button[aria-label=低处]");
    await page.clock.runFor(50);
    const low = (await page.locator(".ui-sel__list").boundingBox())!;
    const lowTrigger = (await page.locator("button[aria-label=低处]").boundingBox())!;
    expect(low.y + low.height).toBeLessThanOrEqual(lowTrigger.y);
    expect(await page.getAttribute(".ui-sel__list", "data-side")).toBe("top");
    expect(await page.$eval(".ui-sel__opt[data-active]", (e) => e.textContent)).toContain("Apple");
    // ArrowDown skips the disabled option and does not wrap.
    for (const k of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown"]) await page.keyboard.press(k);
    expect(await page.$eval(".ui-sel__opt[data-active]", (e) => e.textContent)).toContain("Date");
    await page.keyboard.press("Enter");
    await page.clock.runFor(20);
    expect(await page.$$(".ui-sel__list")).toEqual([]);
    expect(await focused(page)).toBe(await page.getAttribute("button[aria-label=低处]", "id"));
    await page.click("button[aria-label=高处]");
    await page.clock.runFor(50);
    expect(await page.getAttribute(".ui-sel__list", "data-side")).toBe("bottom");
    await page.keyboard.press("Escape");
    await page.clock.runFor(20);
    await page.keyboard.press("b");
    expect(await page.$$(".ui-sel__list")).toEqual([]);
    expect(await page.textContent("button[aria-label=高处] .ui-sel__value")).toBe("Banana");
    expect(await page.inputValue("input[name=fruit]")).toBe("b");
    // Typing the selected option's letter again after a pause moves on, never to a disabled one.
    await page.clock.runFor(800);
    await page.keyboard.press("c");
    expect(await page.textContent("button[aria-label=高处] .ui-sel__value")).toBe("Banana");
    expect(await events(page)).toEqual(["low:d", "high:b"]);
    await page.close();
  });
});

describe("context menu", () => {
  const open = (page: Page) => page.$$eval(".ui-ctx__panel", (e) => e.length);

  it("opens on a right click at the pointer, not inside a text field; choosing runs the item; a scroll closes it", async () => {
    const page = await scene("tiles");
    const at = await center(page, "#tile");
    await page.mouse.click(at.x, at.y, { button: "right" });
    await page.clock.runFor(20);
    expect(await open(page)).toBe(1);
    // Read from the placement itself: the entry animation moves the drawn box for a moment.
    const box = await page.$eval(".ui-ctx__panel", (e) => ({ x: parseFloat((e as HTMLElement).style.left), y: parseFloat((e as HTMLElement).style.top) }));
    expect(Math.abs(box.x - at.x)).toBeLessThanOrEqual(1);
    expect(Math.abs(box.y - at.y)).toBeLessThanOrEqual(1);
    await page.click(".ui-ctx__item:has-text('删除')");
    await page.clock.runFor(20);
    expect(await open(page)).toBe(0);
    expect(await focused(page)).toBe("tile");
    // A right click in the text field is the system's own.
    await page.click("#field", { button: "right" });
    await page.clock.runFor(20);
    expect(await open(page)).toBe(0);
    await page.mouse.click(at.x, at.y, { button: "right" });
    await page.clock.runFor(20);
    expect(await open(page)).toBe(1);
    await page.$eval("#grid", (g) => g.scrollBy(0, 30));
    await page.waitForFunction(() => !document.querySelector(".ui-ctx__panel"));
    expect(await events(page)).toEqual(["ctx:true", "delete", "ctx:false", "ctx:true", "ctx:false"]);
    await page.close();
  });

  it("Shift+F10 focuses the first item near the tile's corner and Escape returns focus to the tile", async () => {
    const page = await scene("tiles");
    await page.focus("#tile");
    await page.keyboard.press("Shift+F10");
    await page.clock.runFor(20);
    expect(await focused(page)).toBe("打开");
    const tile = (await page.locator("#tile").boundingBox())!;
    const box = await page.$eval(".ui-ctx__panel", (e) => ({ x: parseFloat((e as HTMLElement).style.left), y: parseFloat((e as HTMLElement).style.top) }));
    expect([Math.round(box.x - tile.x), Math.round(box.y - tile.y)]).toEqual([12, 26]);
    await page.keyboard.press("Escape");
    await page.clock.runFor(20);
    expect(await open(page)).toBe(0);
    expect(await focused(page)).toBe("tile");
    await page.close();
  });

  it.each([
    ["held still", 0, 1],
    ["moved 9 px", 9, 1],
    ["moved 11 px", 11, 0],
  ])("a long press %s opens %i menu; the tap ending an opening press clicks nothing", async (_name, dx, want) => {
    const page = await scene("tiles");
    const at = await center(page, "#tile");
    const cdp = await page.context().newCDPSession(page);
    const touch = (type: "touchStart" | "touchMove" | "touchEnd", x: number) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y: at.y, id: 1 }] });
    await touch("touchStart", at.x);
    if (dx) await touch("touchMove", at.x + dx);
    await page.clock.runFor(520);
    expect(await open(page)).toBe(want);
    await touch("touchEnd", at.x + dx);
    await page.clock.runFor(50);
    if (want) expect(await events(page)).toEqual(["ctx:true"]);
    await page.close();
  });
});

describe("small controls", () => {
  it("icon button, switch and popover", async () => {
    const page = await scene("controls");
    expect(await page.getAttribute("#icb", "aria-label")).toBe("减少");
    expect(await page.getAttribute("#icb", "title")).toBe("减少");
    expect(await page.getAttribute("#icb", "aria-pressed")).toBe("false");
    expect(await page.getAttribute("#icbt", "title")).toBe(null);
    await page.click("#icb");
    expect(await page.getAttribute("#icb", "aria-pressed")).toBe("true");
    expect(await page.isChecked("#sw")).toBe(true);
    expect(await page.getAttribute("#sw", "role")).toBe("switch");
    expect(await page.locator("#sw").evaluate((e) => document.getElementById(e.getAttribute("aria-describedby")!)?.textContent)).toBe("说明");
    await page.click(".ui-sw__label");
    expect(await page.isChecked("#sw")).toBe(false);
    // The popover takes focus inside, closes on Escape with focus back on its anchor, and on a
    // press outside.
    await page.click("#pop-anchor");
    await page.clock.runFor(20);
    expect(await focused(page)).toBe("pop-inner");
    expect(await page.getAttribute(".ui-pop", "aria-labelledby")).toBeTruthy();
    await page.keyboard.press("Escape");
    await page.clock.runFor(20);
    expect(await page.$$(".ui-pop")).toEqual([]);
    expect(await focused(page)).toBe("pop-anchor");
    await page.click("#pop-anchor");
    await page.clock.runFor(20);
    await page.click("#after");
    await page.clock.runFor(20);
    expect(await page.$$(".ui-pop")).toEqual([]);
    await page.close();
  });
});

describe("display pieces", () => {
  it("a step list draws one mark per state with the second line and trail", async () => {
    const page = await scene("pieces");
    const rows = await page.$$eval(".cp-step", (els) =>
      els.map((e) => ({ s: e.getAttribute("data-s"), fresh: e.hasAttribute("data-fresh"), text: (e as HTMLElement).innerText.replace(/\n/g, "|"), marks: e.querySelectorAll(".cp-step-mark circle, .cp-step-mark path, .cp-step-dot").length })),
    );
    expect(rows).toEqual([
      { s: "done", fresh: true, text: "下载", marks: 2 },
      { s: "now", fresh: false, text: "转换|第二行|1/2", marks: 2 },
      { s: "todo", fresh: false, text: "整理", marks: 1 },
      { s: "err", fresh: false, text: "上传", marks: 2 },
    ]);
    // The current step's dot pulses as a box of its own, not a shape inside the ring's drawing,
    // and shrinks by its round clip, not by a scale: at the pulse's middle it is the dot at 70 %
    // on a box that stays the ring's own.
    const dot = ".cp-step[data-s=now] .cp-step-dot";
    expect(await page.$eval(dot, (e) => !!e.closest("svg"))).toBe(false);
    const mid = await midAnimation(page, dot, ["clip-path", "transform", "opacity"]);
    expect(mid.style).toEqual({ "clip-path": expect.stringMatching(/^circle\(2\.24px/), transform: "none", opacity: "0.45" });
    expect(mid.box).toEqual(mid.parent);
    expect(await page.$eval(".ui-shm-text", (e) => [e.textContent, (e as HTMLElement).style.getPropertyValue("--ui-shm-dur"), getComputedStyle(e).animationDuration])).toEqual(["正在读取…", "3s", "3s"]);
    await page.close();
  });

  it.each([false, true])("a waiting text shows its words, not only the light sweeping over them (reduced motion %s)", async (reduced) => {
    const page = await scene("pieces");
    if (reduced) await reduceMotion(page);
    // Held at the sweep's start, where the light is off the words: what is drawn there is the
    // words in the text's own colour, and hiding them must change the picture.
    const clip = (await page.locator(".ui-shm-text").boundingBox())!;
    const shot = () => page.screenshot({ clip, animations: "disabled" });
    const shown = await shot();
    await page.$eval(".ui-shm-text", (e) => ((e as HTMLElement).style.visibility = "hidden"));
    expect(shown.equals(await shot())).toBe(false);
    await page.close();
  });

  it.each([false, true])("swaps and the collapsible section: still on the first render, then animated (reduced motion %s: fade only)", async (reduced) => {
    const { page } = await open();
    if (reduced) await reduceMotion(page);
    await page.evaluate(() => (document.getElementById("root")!.style.display = "none"));
    await page.evaluate(() => (window as any).ui.mount("pieces"));
    await page.waitForSelector("#block [data-swap-key=a]");
    // The first render shows the content as it is.
    expect(await page.$eval("#block [data-swap-key=a]", (e) => getComputedStyle(e).opacity)).toBe("1");
    // Content at rest carries no filter (a blur of nothing still costs a buffer at every repaint).
    const filters = () => page.$$eval("#block [data-swap-key], #inline [data-swap-key]", (els) => els.map((e) => getComputedStyle(e).filter));
    expect(await filters()).toEqual(["none", "none"]);
    expect(await page.$$("#fold [data-collapsible]")).toEqual([]);
    await page.evaluate(() => (window as any).setPieces({ key: "b", open: true }));
    await page.waitForSelector("#block [data-swap-key=b]");
    // While the swap runs, the old block is out of the layout and the new one moves in.
    const during = await page.evaluate(() => {
      const old = document.querySelector<HTMLElement>("#block [data-swap-key=a]");
      const now = document.querySelector<HTMLElement>("#block [data-swap-key=b]")!;
      const fold = document.querySelector<HTMLElement>("#fold [data-collapsible]")!;
      return { oldOut: old ? getComputedStyle(old).position === "absolute" : true, moves: /translate|matrix/.test(now.style.transform || ""), blur: now.style.filter, fold: fold.style.height };
    });
    expect(during.oldOut).toBe(true);
    if (reduced) expect([during.moves, during.blur, during.fold]).toEqual([false, "", ""]);
    else expect(during.moves || during.blur !== "").toBe(true);
    await page.waitForFunction(() => document.querySelectorAll("#block [data-swap-key]").length === 1 && document.querySelectorAll("#inline [data-swap-key]").length === 1);
    await page.waitForFunction(() => getComputedStyle(document.querySelector("#fold [data-collapsible]")!).opacity === "1");
    expect(await page.$eval("#fold [data-collapsible]", (e) => Math.round(e.getBoundingClientRect().height))).toBe(100);
    expect(await page.$eval("#inline", (e) => e.textContent)).toBe("字b");
    await expect.poll(filters).toEqual(["none", "none"]);
    await page.evaluate(() => (window as any).setPieces({ key: "b", open: false }));
    await page.waitForFunction(() => !document.querySelector("#fold [data-collapsible]"));
    await page.close();
  });
});
