// The presets section of the AI assistant page in Chromium: steps the core doesn't read, the
// editor's save rules, deleting with undo, and the trial run with its events.
import { describe, expect, it } from "vitest";
import { BOOT, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const P1 = { name: "转为 MP4", steps: ["转为 MP4", "乱写的一步"], agent: true };
const P2 = { name: "存起来", steps: ["转为 WebM", "移动到指定文件夹"], agent: false, dir: "/home/ann/Videos/out" };
const ITEMS = [
  { id: 7, title: "片子", type: "video", exists: true, fmt: "MOV", dur: "0:05", when: "刚刚" },
  { id: 8, title: "图", type: "image", exists: true },
  { id: 9, title: "丢了", type: "video", exists: false },
];

async function presets(list: unknown[], answers: Record<string, unknown> = {}) {
  const { page, shell } = await open({
    hash: "#/agent",
    boot: { ...BOOT, presets: list },
    answers: { agent_info: { home: "/home/ann", dirs: { movies: "/home/ann/Videos" } }, preset_check: [false], set_presets: null, library_query: { items: ITEMS }, ...answers },
  });
  await page.waitForSelector("[data-section=presets-list]");
  await page.clock.runFor(300);
  return { page, shell: shell! };
}

const openMenu = async (page: import("playwright-core").Page, name: string, item: string) => {
  await page.click(`[data-preset='${name}'] [data-act=preset-menu]`);
  await page.click(`[role=menuitem]:has-text('${item}')`);
};
const lastSaved = async (shell: import("../support/bridge").StandIn) => {
  const calls = shell.named("set_presets");
  return (calls[calls.length - 1]?.args as { presets: unknown[] } | undefined)?.presets;
};

describe("presets", () => {
  it("a hand-written step the core doesn't read warns on the card, in the editor and in the save toast", async () => {
    const { page, shell } = await presets([P1]);
    await expect.poll(() => shell.named("preset_check").map((c) => c.args)).toEqual([{ preset: { name: "_", steps: ["乱写的一步"], agent: false } }]);
    await expect.poll(() => text(page, "[data-preset='转为 MP4'] .cp-preset-warn")).toEqual(["Klipso 看不懂这一步，运行时会跳过"]);
    await openMenu(page, "转为 MP4", "编辑…");
    await page.waitForSelector("dialog[open]");
    expect(await text(page, "dialog[open] .cp-editor-note[data-warn]")).toEqual(["Klipso 看不懂这一步，运行时会跳过。换成列表里的步骤吧。"]);
    await page.click("dialog[open] [data-act=save]");
    await expect.poll(() => toastTitles(page)).toContain("已更新预设「转为 MP4」");
    expect(await page.$$eval("[data-sonner-toast] [data-description]", (els) => els.map((e) => e.textContent))).toContain("有步骤 Klipso 看不懂，运行时会跳过");
    await page.close();
  });

  it("two presets can't share a name; removing the last folder step drops dir", async () => {
    const { page, shell } = await presets([P1, P2]);
    await page.click("[data-act=new-preset]");
    await page.waitForSelector("dialog[open]");
    await page.fill("dialog[open] input", "存起来");
    await page.waitForSelector("text=已经有叫这个名字的预设了");
    expect(await page.isDisabled("dialog[open] [data-act=save]")).toBe(true);
    await page.fill("dialog[open] input", "存起来 2");
    expect(await page.isDisabled("dialog[open] [data-act=save]")).toBe(false);
    await page.click("dialog[open] [data-act=cancel]");
    await expect.poll(async () => (await page.$$("dialog[open]")).length).toBe(0);
    await openMenu(page, "存起来", "编辑…");
    await page.waitForSelector("dialog[open] [data-step='1']");
    await page.click("dialog[open] [data-step='1'] [data-act=remove-step]");
    await page.click("dialog[open] [data-act=save]");
    await expect.poll(() => lastSaved(shell)).toEqual([P1, { name: "存起来", steps: ["转为 WebM"], agent: false }]);
    await page.close();
  });

  it("undoing a delete after a same-named preset was made does nothing", async () => {
    const { page, shell } = await presets([P1, P2]);
    await openMenu(page, "存起来", "删除");
    await expect.poll(() => lastSaved(shell)).toEqual([P1]);
    await page.click("[data-act=new-preset]");
    await page.waitForSelector("dialog[open]");
    await page.fill("dialog[open] input", "存起来");
    await page.click("dialog[open] [data-act=save]");
    await expect.poll(async () => (await lastSaved(shell))?.length).toBe(2);
    const before = shell.named("set_presets").length;
    // The newer toast lies over the older one: press its button directly.
    await page.$eval("[data-sonner-toast]:has-text('已删除预设「存起来」') button:has-text('撤销')", (b) => (b as HTMLButtonElement).click());
    await page.clock.runFor(300);
    expect(shell.named("set_presets").length).toBe(before);
    await page.close();
  });

  it("a trial whose task ends before preset_trial answers still ends on its card; renaming keeps the trial", async () => {
    const { page, shell } = await presets([P1], { task_cancel: true });
    await shell.hold("preset_trial");
    await page.click("[data-preset='转为 MP4'] [data-act=trial]");
    await page.waitForSelector("dialog[open]");
    expect(await page.$$eval("dialog[open] [role=combobox], dialog[open] button[aria-haspopup=listbox]", (els) => els.map((e) => (e as HTMLElement).innerText))).toEqual([expect.stringContaining("片子")]);
    await page.click("dialog[open] [data-act=start-trial]");
    await page.waitForSelector("[data-preset='转为 MP4'] [data-trial=run]");
    await shell.emit({ type: "preset_step", task: 41, step: { index: 0, step: "转为 MP4", status: "ok", output: "/home/ann/Videos/片子.mp4" } });
    await shell.emit({ type: "task", task: { id: 41, kind: "preset", st: "ok", result: { outputs: ["/home/ann/Videos/片子.mp4"], assetId: 12 } } });
    await page.clock.runFor(100);
    await shell.release("preset_trial", { task: 41, assetId: 7, title: "片子" });
    await expect.poll(() => toastTitles(page)).toContain("「转为 MP4」试运行完成");
    await page.waitForSelector("[data-preset='转为 MP4'] [data-trial=ok]");
    expect(await text(page, "[data-preset='转为 MP4'] [data-trial=ok] > span")).toEqual(["生成了 1 个文件"]);
    await openMenu(page, "转为 MP4", "编辑…");
    await page.waitForSelector("dialog[open]");
    await page.fill("dialog[open] input", "换个名字");
    await page.click("dialog[open] [data-act=save]");
    await page.waitForSelector("[data-preset='换个名字'] [data-trial=ok]");
    expect(await text(page, "[data-preset='换个名字'] [data-step='0'] .cp-preset-sub")).toEqual(["→ 视频 › Videos › 片子.mp4"]);
    await page.close();
  });

  it("stopping a trial sends its task's id as the number the desktop takes", async () => {
    const { page, shell } = await presets([P1], { preset_trial: { task: 41, assetId: 7, title: "片子" }, task_cancel: true });
    await page.click("[data-preset='转为 MP4'] [data-act=trial]");
    await page.waitForSelector("dialog[open]");
    await page.click("dialog[open] [data-act=start-trial]");
    await page.click("[data-preset='转为 MP4'] [data-act=cancel-trial]:not([disabled])");
    await expect.poll(() => shell.named("task_cancel").map((c) => c.args)).toEqual([{ id: 41 }]);
    await page.clock.runFor(300);
    expect(await toastTitles(page)).not.toContain("没能取消");
    await page.close();
  });
});
