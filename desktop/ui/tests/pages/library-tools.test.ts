// The library page's item actions, media operations, AI filing, subtitles, trim and spoken-text
// results in Chromium over the stand-in shell, with scripted task events.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { StandIn } from "../support/bridge";
import { BOOT, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

type Item = Record<string, unknown> & { id: number };

const item = (id: number, more: Record<string, unknown> = {}): Item => ({
  id,
  type: "video",
  title: `素材${id}`,
  path: `/home/u/Videos/a${id}.mov`,
  fmt: "MOV",
  src: "YouTube",
  url: `https://www.youtube.com/watch?v=${id}`,
  created_at: 999_000,
  durS: 100,
  dur: "1:40",
  res: "1920×1080",
  size: "1 MB",
  exists: true,
  tags: [],
  ...more,
});

const answerOf = (items: Item[]) => ({ items, total: items.length, all: items.length, sites: [], tags: [["猫", 3]] });

async function openLibrary(items: Item[], answers: Record<string, unknown> = {}, boot: Record<string, unknown> = {}) {
  const got = await open({
    hash: "#/library",
    boot: { ...BOOT, ...boot },
    width: 1300,
    answers: { library_query: answerOf(items), library_cues_search: { total: 0, assets: 0, groups: [] }, library_waveform: [], library_frames: [], ...answers },
  });
  await got.page.waitForSelector(".lib-tile");
  return { page: got.page, shell: got.shell! };
}

const descriptions = (page: Page) => page.$$eval("[data-sonner-toast]:not([data-removed=true]) [data-description]", (els) => els.map((e) => e.textContent));
const menuLabels = (page: Page) => page.$$eval("[role=menu] [role^=menuitem]", (els) => els.map((e) => (e as HTMLElement).innerText.split("\n")[0].trim()));

// Answers a held command and holds it again, in one step.
async function releaseAndHold(page: Page, name: string, value: unknown, error?: string) {
  await page.evaluate(
    ([n, v, e]) => {
      const s = (window as any).__standin;
      s.release(n, v, e ?? undefined);
      s.set(n, { hold: true });
    },
    [name, value, error ?? null] as const,
  );
}

const task = (id: number, more: Record<string, unknown>) => ({ type: "task", task: { id, st: "run", pct: 0, ...more } });

describe("item actions", () => {
  it("a failing move to the Trash brings the item back with the desktop's text", async () => {
    const { page, shell } = await openLibrary([item(1), item(2)], { library_trash: undefined });
    await shell.reject("library_trash", "没能移到废纸篓：磁盘只读");
    await page.click(".lib-tile[data-id='1']");
    await page.click("[data-trash]");
    await page.waitForSelector("dialog[open]");
    expect(await page.innerText("dialog[open]")).toContain("/a1.mov");
    await page.click("dialog[open] button:has-text('移到回收站')");
    await expect.poll(() => page.$$eval(".lib-tile", (els) => els.length)).toBe(1);
    await page.clock.runFor(6100);
    await expect.poll(() => toastTitles(page)).toContain("没有移到回收站");
    expect(await descriptions(page)).toContain("没能移到废纸篓：磁盘只读");
    await expect.poll(() => page.$$eval(".lib-tile", (els) => els.length)).toBe(2);
    await page.close();
  });

  it.each([
    ["a saved page", item(1, { type: "page", fmt: "HTML", path: "/home/u/p.html" }), ["在浏览器中打开", "在文件管理器中显示", "复制来源链接", "在浏览器里打开来源", "复制文件路径", "选择", "从素材库移除", "移到回收站"]],
    ["a missing file", item(1, { exists: false }), ["重新下载", "复制来源链接", "在浏览器里打开来源", "选择", "从素材库移除"]],
    ["a missing file without a web link", item(1, { exists: false, url: "", page: "" }), ["选择", "从素材库移除"]],
  ])("the tile menu of %s", async (_name, it1, labels) => {
    const { page } = await openLibrary([it1]);
    await page.click(".lib-tile[data-id='1']", { button: "right" });
    await page.waitForSelector("[role=menu]");
    expect(await menuLabels(page)).toEqual(labels);
    expect(await page.$("[data-sec=tools]")).toBeNull();
    await page.close();
  });

  it("a tag the item has makes no call; a batch tag over five items of which two have it makes three calls", async () => {
    const items = [1, 2, 3, 4, 5].map((id) => item(id, { tags: id <= 2 ? ["猫"] : [] }));
    const { page, shell } = await openLibrary(items, { library_tags: ["猫"] });
    await page.click(".lib-tile[data-id='1']");
    await page.click("[data-sec=info] button:has-text('标签')");
    await page.fill("input[aria-label=新标签]", " 猫 ");
    await page.press("input[aria-label=新标签]", "Enter");
    await page.clock.runFor(100);
    expect(shell.named("library_tags")).toEqual([]);
    await page.keyboard.press("Escape");
    await page.click("button[aria-label=多选]");
    await page.focus(".lib-tile[data-id='1']");
    await page.keyboard.press("Control+A");
    await page.click("[data-tag]");
    await page.fill("input[aria-label=标签名]", "猫");
    await page.press("input[aria-label=标签名]", "Enter");
    await expect.poll(() => shell.named("library_tags").map((c) => (c.args as { id: number }).id).sort()).toEqual([3, 4, 5]);
    await expect.poll(() => toastTitles(page)).toContain("已加上标签「猫」");
    expect(await descriptions(page)).toContain("5 项素材");
    await page.close();
  });

  it("a file the web view cannot play offers the default program", async () => {
    const { page } = await openLibrary([item(1, { type: "audio", fmt: "MP3", path: "/nowhere/x.mp3" })]);
    await page.click(".lib-tile[data-id='1']");
    await page.click("button[aria-label=在这里播放]");
    await page.clock.runFor(4100);
    await page.waitForSelector(".lib-noplay");
    expect(await page.innerText(".lib-noplay")).toContain("这个文件在这里放不了");
    await page.close();
  });
});

describe("operations", () => {
  it("a batch of three with the second cancelled while queued converts two and reports one cancelled", async () => {
    const { page, shell } = await openLibrary([item(1), item(2), item(3)]);
    await shell.hold("task_convert");
    await page.click("button[aria-label=多选]");
    for (const id of [1, 2, 3]) await page.click(`.lib-tile[data-id='${id}']`);
    await page.click("[data-batch]");
    await expect.poll(() => shell.named("task_convert").length).toBe(1);
    expect(await toastTitles(page)).toContain("开始转换 3 个视频");
    await page.click(".lib-tile[data-id='2']");
    await page.click("[data-cancel=convert]");
    await expect.poll(() => toastTitles(page)).toContain("已从排队里拿掉");
    await releaseAndHold(page, "task_convert", { assetId: 11 });
    await expect.poll(() => shell.named("task_convert").length).toBe(2);
    expect((shell.named("task_convert")[1].args as { id: number }).id).toBe(3);
    await releaseAndHold(page, "task_convert", { assetId: 12 });
    await expect.poll(() => toastTitles(page)).toContain("转好了 2 个，取消了 1 个");
    await page.close();
  });

  it("a cancelled conversion shows its cancel toast and no failure; a second send to AI while one runs does nothing", async () => {
    const { page, shell } = await openLibrary([item(7)], { task_cancel: true });
    await shell.hold("task_convert");
    await shell.hold("library_share");
    await page.click(".lib-tile[data-id='7']");
    await page.click("[data-start=convert]");
    await expect.poll(() => shell.named("task_convert").length).toBe(1);
    await shell.emit(task(5, { kind: "convert", assetId: 7, pct: 20 }));
    // A trim started meanwhile follows its own task, not the conversion's.
    await shell.hold("task_trim");
    await page.click("[data-sec=tools] .ui-seg button:has-text('剪辑')");
    await page.click("[data-start=trim]");
    await expect.poll(() => shell.named("task_trim").length).toBe(1);
    await shell.emit(task(6, { kind: "trim", assetId: 7, pct: 40 }));
    await page.click("[data-cancel=trim]");
    await expect.poll(() => shell.named("task_cancel").map((c) => c.args)).toEqual([{ id: 6 }]);
    await page.click("[data-sec=tools] .ui-seg button:has-text('转换')");
    await page.click("[data-cancel=convert]");
    await expect.poll(() => shell.named("task_cancel").map((c) => c.args)).toEqual([{ id: 6 }, { id: 5 }]);
    await shell.emit({ type: "task", task: { id: 5, kind: "convert", assetId: 7, st: "cancel" } });
    await shell.release("task_convert", null, "CANCELLED");
    await expect.poll(() => toastTitles(page)).toContain("已取消转换");
    expect(await descriptions(page)).toContain("素材7 · 没转完的文件已经删掉");
    await page.clock.runFor(300);
    expect(await toastTitles(page)).not.toContain("转换没有完成");
    await page.click("[data-share]");
    await page.click("[data-share]");
    await page.clock.runFor(300);
    expect(shell.named("library_share").length).toBe(1);
    await page.close();
  });
});

describe("categories", () => {
  const cats = [{ id: 1, name: "猫", count: 2 }, { id: 2, name: "狗", count: 1 }];

  it("with no category the AI button opens the organise dialog; closing during a run cancels it without an error", async () => {
    const estimate = { hasModel: true, host: "127.0.0.1", model: "m", items: 9, covers: 2, speech: 0, tokens: 1234, existing: 0, userFiled: 0 };
    const { page, shell } = await openLibrary([item(1)], { categorize_estimate: estimate, task_cancel: true });
    await shell.hold("categorize_propose");
    await page.click("[data-ai]");
    await page.waitForSelector(".org-dialog [data-tokens]");
    expect(await page.innerText(".org-dialog [data-tokens]")).toContain("大约 1,300 token");
    await page.click("[data-go]");
    await shell.emit(task(30, { kind: "categorize", note: "看了 3/9 项" }));
    await page.waitForSelector("[data-stage=run]");
    await page.click(".org-dialog button:has-text('取消整理')");
    await expect.poll(() => shell.named("task_cancel").map((c) => c.args)).toEqual([{ id: 30 }]);
    await shell.release("categorize_propose", null, "CANCELLED");
    await page.clock.runFor(300);
    expect(await page.$(".org-dialog")).toBeNull();
    await page.close();
  });

  it("dropping every proposed category leaves the apply button disabled; samples show through the asset address", async () => {
    const samples = [{ id: 1, title: "一", thumb: "/home/u/.thumbs/1.jpg" }, { id: 2, title: "二", thumb: null }];
    const proposal = { categories: [{ key: "a", name: "甲", count: 2, samples }, { key: "b", name: "乙", count: 3 }], total: 5, none: 0 };
    const { page } = await openLibrary([item(1)], { categorize_estimate: { hasModel: true, items: 5, tokens: 100 }, categorize_propose: proposal, categorize_discard: null });
    await page.click("[data-ai]");
    await page.click("[data-go]");
    await page.waitForSelector("[data-stage=review]");
    expect(await page.$$eval(".org-row[data-key=a] .org-samples img", (els) => els.map((e) => e.getAttribute("src")))).toEqual([`asset://localhost/${encodeURIComponent("/home/u/.thumbs/1.jpg")}`]);
    for (const key of ["a", "b"]) {
      await page.click(`.org-row[data-key=${key}] button[aria-label=这一类的操作]`);
      await page.click("[role=menu] [role^=menuitem]:has-text('不要这一类')");
    }
    await expect.poll(() => page.$$eval(".org-row", (els) => els.length)).toBe(0);
    expect(await page.innerText("[data-none]")).toContain("5");
    expect(await page.isDisabled("[data-apply]")).toBe(true);
    await page.close();
  });

  it("merging A into B, then B into C counts both under C, and a merged category is no longer a target", async () => {
    const proposal = { categories: [{ key: "a", name: "甲", count: 2 }, { key: "b", name: "乙", count: 3 }, { key: "c", name: "丙", count: 1 }], total: 6, none: 0 };
    const { page } = await openLibrary([item(1)], { categorize_estimate: { hasModel: true, items: 6, tokens: 100 }, categorize_propose: proposal, categorize_discard: null });
    await page.click("[data-ai]");
    await page.click("[data-go]");
    await page.waitForSelector("[data-stage=review]");
    const targetsOf = async (key: string) => {
      await page.click(`.org-row[data-key=${key}] button[aria-label=这一类的操作]`);
      await page.hover(".ui-dm__item:has-text('并进别的类')");
      await page.waitForSelector(".ui-dm__sub");
    };
    const mergeInto = async (from: string, into: string) => {
      await targetsOf(from);
      await page.click(`.ui-dm__sub .ui-dm__item:has-text('${into}')`);
    };
    const counts = () => page.$$eval(".org-row", (els) => els.map((e) => [e.getAttribute("data-key"), e.querySelector("[data-count]")?.textContent]));
    await mergeInto("a", "乙");
    await expect.poll(counts).toEqual([["b", "5 项"], ["c", "1 项"]]);
    await targetsOf("c");
    expect(await page.$$eval(".ui-dm__sub .ui-dm__item", (els) => els.map((e) => e.textContent?.trim()))).toEqual(["乙"]);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".ui-dm__sub", { state: "detached" });
    await mergeInto("b", "丙");
    await expect.poll(counts).toEqual([["c", "6 项"]]);
    await page.close();
  });

  it("filing three picked items as uncategorized says n = 3; a name the desktop refuses shows its text", async () => {
    const { page, shell } = await openLibrary([item(1), item(2), item(3)], { asset_set_category: null, library_categories: { items: cats, none: 0 } }, { categories: cats });
    await shell.reject("category_save", "已经有叫「猫」的分类了");
    await page.click("button[aria-label=多选]");
    for (const id of [1, 2, 3]) await page.click(`.lib-tile[data-id='${id}']`);
    await page.click("[data-file]");
    await page.click("[role=menu] [role^=menuitem]:has-text('未分类')");
    await expect.poll(() => shell.named("asset_set_category").map((c) => c.args)).toEqual([{ ids: [1, 2, 3], cat: null }]);
    await expect.poll(() => toastTitles(page)).toContain("3 项放回了未分类");
    await page.click("[data-ai]");
    await page.click("[role=menu] [role^=menuitem]:has-text('管理分类…')");
    await page.fill("input[aria-label=新分类的名字]", "貓");
    await page.press("input[aria-label=新分类的名字]", "Enter");
    await expect.poll(() => toastTitles(page)).toContain("没有建好分类");
    expect(await descriptions(page)).toContain("已经有叫「猫」的分类了");
    await page.close();
  });
});

describe("subtitles and trim", () => {
  const pickTool = async (page: Page, id: number, tool: string) => {
    await page.click(`.lib-tile[data-id='${id}']`);
    await page.click(`[data-sec=tools] .ui-seg button:has-text('${tool}')`);
  };

  it("no tracks and no sound offers nothing; burning needs canBurn; Install twice installs once", async () => {
    const { page, shell } = await openLibrary([item(1), item(2), item(3, { type: "audio", fmt: "MP3" })], {
      deps_status: [{ key: "whisper", ok: false }],
    });
    await page.evaluate(() => {
      const s = (window as any).__standin;
      s.set("subtitle_tracks", { value: { tracks: [], hasAudio: false, whisper: false, canBurn: false } });
    });
    await pickTool(page, 1, "字幕");
    await page.waitForSelector("[data-tool=subtitle]");
    expect(await page.innerText("[data-tool=subtitle]")).toContain("没有可用的字幕");
    await shell.answer("subtitle_tracks", { tracks: [{ code: "en", name: "English" }], hasAudio: true, whisper: false, canBurn: false });
    await page.click(".lib-tile[data-id='2']");
    await page.waitForSelector("input[data-burn]");
    expect(await page.isDisabled("input[data-burn]")).toBe(true);
    await page.click("[data-tool=subtitle] .ui-seg button:has-text('语音转文字')");
    await shell.hold("install_whisper");
    await page.waitForSelector("[data-install]");
    // Both clicks land before the page can draw the first one's answer (which takes the button
    // away, so a second click by the mouse would only wait out its time limit).
    await page.$eval("[data-install]", (el) => {
      (el as HTMLElement).click();
      (el as HTMLElement).click();
    });
    await page.clock.runFor(300);
    expect(shell.named("install_whisper").length).toBe(1);
    await page.close();
  });

  it("another sound turns muting off and disabled; keeping the sound restores it; the length shows on the button", async () => {
    const { page } = await openLibrary([item(1, { durS: 100 })], { pick_audio_file: "/home/u/Music/x.mp3" });
    await pickTool(page, 1, "剪辑");
    await page.waitForSelector("[data-start=trim]");
    expect(await page.innerText("[data-start=trim]")).toBe("导出片段 · 10 秒");
    await page.click("input[data-mute]", { force: true });
    expect(await page.isChecked("input[data-mute]")).toBe(true);
    const sound = page.locator("[data-tool=trim] [role=combobox]");
    await sound.click();
    await page.click("[role=option]:has-text('从电脑里选…')");
    await expect.poll(() => page.isDisabled("input[data-mute]")).toBe(true);
    expect(await page.isChecked("input[data-mute]")).toBe(false);
    await sound.click();
    await page.click("[role=option]:has-text('不换')");
    await expect.poll(() => page.isDisabled("input[data-mute]")).toBe(false);
    expect(await page.isChecked("input[data-mute]")).toBe(true);
    await page.close();
  });

  it("a quick cut that starts at an earlier key frame says so in its toast", async () => {
    const { page } = await openLibrary([item(1, { durS: 100 })], { task_trim: { path: "/home/u/Videos/a1 0:00–0:10.mov", assetId: 9, keyStart: 18.5 } });
    await pickTool(page, 1, "剪辑");
    await page.click("[data-start=trim]");
    await expect.poll(() => toastTitles(page)).toContain("片段导出好了");
    expect(await descriptions(page)).toContain("00:18.5 – 00:30.0 · 从前面的关键帧开始");
    await page.close();
  });

  it("a line picked twice unpicks; new search text clears picks; the image type hides spoken results", async () => {
    const lines = { total: 2, assets: 1, groups: [{ asset: item(1), lines: [{ start: 1, end: 2, text: "你好猫咪" }, { start: 5, end: 6, text: "猫来了" }], more: 0 }] };
    const { page, shell } = await openLibrary([item(1)], { library_cues_search: lines });
    await page.fill("input[aria-label=搜索素材]", "猫");
    await page.clock.runFor(300);
    await page.waitForSelector("[data-lines]");
    const box = "[data-lines] .lib-line[data-start='1'] input[type=checkbox]";
    const tick = (sel: string) => page.$eval(sel, (el) => (el as HTMLElement).click());
    await tick(box);
    await tick("[data-lines] .lib-line[data-start='5'] input[type=checkbox]");
    expect(await text(page, "[data-cut]")).toEqual(["拼成一段 · 2 句"]);
    await tick(box);
    expect(await text(page, "[data-cut]")).toEqual(["剪出这一句"]);
    await page.fill("input[aria-label=搜索素材]", "猫咪");
    await page.clock.runFor(300);
    await expect.poll(() => page.$("[data-cut]")).toBeNull();
    const before = shell.named("library_cues_search").length;
    await page.click(".cp-topbar .ui-seg button:has-text('图片')");
    await page.clock.runFor(300);
    await expect.poll(() => page.$("[data-lines]")).toBeNull();
    expect(shell.named("library_cues_search").length).toBe(before);
    await page.close();
  });
});
