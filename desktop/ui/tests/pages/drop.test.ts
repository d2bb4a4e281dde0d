// Drops onto the window over the stand-in shell's drag events: imports, links, the overlay, and
// the drags that must not count.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BOOT, hash, job, open, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const descriptions = (page: Page) => page.$$eval("[data-sonner-toast]:not([data-removed=true]) [data-description]", (els) => els.map((e) => e.textContent));
const overlay = (page: Page) => page.$eval("[data-slot=drop]", (e) => e.querySelector(".cp-drop:not([data-out])")?.getAttribute("data-kind") ?? null);
const report = (more: Record<string, unknown> = {}) => ({ added: [], existed: [], skipped: 0, unreadable: 0, more: false, ...more });

describe("files", () => {
  it("three videos and a text file: the overlay, then one import that says what it skipped", async () => {
    const { page, shell } = await open({ answers: { library_import: report({ added: [4, 5, 6], skipped: 1 }) } });
    const paths = ["/v/a.mp4", "/v/b.mov", "/v/c.mkv", "/v/notes.txt"];
    await shell!.drag("enter", paths);
    await expect.poll(() => overlay(page)).toBe("files");
    expect(await page.innerText(".cp-drop")).toContain("松手放进素材库");
    await shell!.drag("over", paths);
    await shell!.drag("drop", paths);
    await expect.poll(() => shell!.named("library_import").length).toBe(1);
    expect(shell!.named("library_import")[0].args).toEqual({ paths });
    await expect.poll(() => toastTitles(page)).toContain("放进素材库 3 个");
    expect(await descriptions(page)).toContain("1 个不是视频、声音或图片，跳过了");
    await page.clock.runFor(200);
    expect(await page.$(".cp-drop")).toBeNull();
    await page.close();
  });

  it("files and links mixed import the files only; a capped walk says so", async () => {
    const { page, shell } = await open({ answers: { library_import: report({ existed: [2], more: true }) } });
    await shell!.drag("drop", ["/v/a.mp4", "https://e.com/v", "/v/b"]);
    await expect.poll(() => shell!.named("library_import").length).toBe(1);
    expect(shell!.named("library_import")[0].args).toEqual({ paths: ["/v/a.mp4", "/v/b"] });
    await expect.poll(() => toastTitles(page)).toContain("已经在素材库里了");
    expect(await descriptions(page)).toContain("一次最多放 500 个，剩下的再拖一次");
    expect(shell!.named("add_job")).toHaveLength(0);
    await page.close();
  });

  it("an import answering within 600 ms shows only its result; a slow one shows its progress", async () => {
    const { page, shell } = await open({ answers: {} });
    await shell!.hold("library_import");
    await shell!.drag("drop", ["/v/a.mp4"]);
    await expect.poll(() => shell!.named("library_import").length).toBe(1);
    await page.clock.runFor(500);
    await shell!.release("library_import", report({ added: [1] }));
    await expect.poll(() => toastTitles(page)).toContain("放进素材库 1 个");
    expect(await toastTitles(page)).not.toContain("正在放进素材库");

    await shell!.hold("library_import");
    await shell!.drag("drop", ["/v/dir"]);
    await expect.poll(() => shell!.named("library_import").length).toBe(2);
    await page.clock.runFor(700);
    await expect.poll(() => toastTitles(page)).toContain("正在放进素材库");
    await shell!.emit({ done: 3, total: 10 }, "klipso://import");
    await expect.poll(() => descriptions(page)).toContain("3 / 10");
    await shell!.release("library_import", null, "磁盘满了");
    await expect.poll(() => toastTitles(page)).toContain("没有放进素材库");
    await page.clock.runFor(1_000);
    await expect.poll(() => toastTitles(page)).not.toContain("正在放进素材库");
    await page.close();
  });
});

describe("links", () => {
  it("one link dropped twice within 3 s adds once and opens its job", async () => {
    const { page, shell } = await open({ answers: { add_job: job(12, { title: "拖来的" }) } });
    await shell!.drag("drop", ["https://e.com/v/1"]);
    await shell!.emit("https://e.com/v/1", "klipso://drop-link");
    await expect.poll(() => hash(page)).toBe("#/downloads");
    await expect.poll(() => shell!.named("add_job").length).toBe(1);
    await page.waitForSelector(".cp-card[data-job='12']");
    await page.clock.runFor(3_100);
    await shell!.emit("https://e.com/v/1", "klipso://drop-link");
    await expect.poll(() => shell!.named("add_job").length).toBe(2);
    await page.close();
  });

  // A fault in the page's own script (here an answer it cannot read) shows a plain sentence in
  // the reader's language, its engine's words going to the log; the desktop's refusal is shown
  // as it stands.
  it.each([
    ["zh-CN", { answer: null }, "出了点意外，这次没有完成", true],
    ["de", { answer: null }, "Etwas Unerwartetes ist passiert, deshalb wurde der Vorgang nicht abgeschlossen", true],
    ["zh-CN", { refuse: "链接不完整" }, "链接不完整", false],
  ] as const)("a dropped link whose adding fails in %s (%j) reads %j", async (lang, how, shows, logged) => {
    const { page, shell } = await open({ boot: { ...BOOT, lang, settings: { language: lang, mcpOn: true } } });
    if ("refuse" in how) await shell!.reject("add_job", how.refuse);
    else await shell!.answer("add_job", how.answer);
    await shell!.emit("https://e.com/v/9", "klipso://drop-link");
    await expect.poll(() => descriptions(page)).toEqual([shows]);
    const logs = shell!.named("js_log").map((c) => String((c.args as { msg: unknown }).msg));
    if (logged) expect(logs.some((m) => m.startsWith("page: TypeError:"))).toBe(true);
    else expect(logs).toEqual([]);
    await page.close();
  });

  it("a late drag_link answer after leave shows no overlay", async () => {
    const { page, shell } = await open({});
    await shell!.hold("drag_link");
    await shell!.drag("enter", []);
    await expect.poll(() => shell!.named("drag_link").length).toBe(1);
    await shell!.drag("leave", []);
    await shell!.release("drag_link", "https://e.com/late");
    await page.clock.runFor(300);
    expect(await overlay(page)).toBeNull();
    await shell!.answer("drag_link", "https://www.youtube.com/watch?v=1");
    await shell!.drag("enter", []);
    await expect.poll(() => overlay(page)).toBe("link");
    expect(await page.innerText(".cp-drop")).toContain("youtube.com/watch?v=1");
    await page.close();
  });
});

describe("drags that are not drops", () => {
  it("dragging a job card adds nothing; an open dialog blocks a drop", async () => {
    const { page, shell } = await open({ boot: { ...BOOT, jobs: [job(1)] }, answers: { add_job: job(2), library_import: report() } });
    await page.waitForSelector(".cp-card[data-job='1']");
    await page.dispatchEvent(".cp-card[data-job='1']", "dragstart");
    await shell!.drag("enter", ["https://e.com/x"]);
    await shell!.drag("drop", ["https://e.com/x"]);
    await page.dispatchEvent(".cp-card[data-job='1']", "dragstart");
    await shell!.emit("https://e.com/x", "klipso://drop-link");
    await page.clock.runFor(300);
    expect(await overlay(page)).toBeNull();

    await page.evaluate(() => {
      const d = document.createElement("dialog");
      document.body.append(d);
      d.showModal();
    });
    await shell!.drag("enter", ["/v/a.mp4"]);
    await shell!.drag("drop", ["/v/a.mp4"]);
    await page.clock.runFor(300);
    expect(await overlay(page)).toBeNull();
    expect(shell!.named("add_job")).toHaveLength(0);
    expect(shell!.named("library_import")).toHaveLength(0);
    await page.close();
  });
});
