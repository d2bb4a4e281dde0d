// The sign-in window's bar page in Chromium over the stand-in shell: what it shows for each bar
// state the desktop pushes, its buttons and keys, and that it calls nothing beyond the six
// commands the desktop lets this view use.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { open, poll, text, useShellPages } from "../support/shellPage";

useShellPages();

const ALLOWED = new Set(["js_log", "login_done", "login_cancel", "login_browser", "login_bar_state", "login_show_extension"]);
const BASE = { kind: "login", site: "bilibili", name: "哔哩哔哩", host: "passport.bilibili.com", secure: true, waiting: 0, lang: "zh-CN", auto: false, browser: null };

async function bar(state: Record<string, unknown>, more: { width?: number; answers?: Record<string, unknown> } = {}) {
  const opened = await open({ hash: "#/login-bar", ready: ".cp-loginbar", width: more.width, answers: { login_bar_state: { ...BASE, ...state }, ...(more.answers ?? {}) } });
  return opened;
}

const push = (page: Page, state: Record<string, unknown>) => page.evaluate((s) => (window as any).klipsoLoginBar(s), { ...BASE, ...state });
const buttons = (page: Page) => text(page, ".cp-loginbar .end button");

describe("sign-in bar", () => {
  it("an unencrypted page gets the open lock, the warning and the orange pill; a pushed state replaces it", async () => {
    const { page, shell } = await bar({ secure: false, host: "127.0.0.1" });
    const pill = await page.$eval(".site", (e) => ({ text: (e as HTMLElement).innerText, title: e.getAttribute("title"), insecure: e.hasAttribute("data-insecure"), lock: e.getAttribute("data-lock"), color: getComputedStyle(e).color }));
    expect(pill).toEqual({ text: "127.0.0.1", title: "这个网页没有加密，别在这里输密码", insecure: true, lock: "open", color: "rgb(154, 74, 0)" });
    expect(await text(page, ".msg")).toEqual(["登录好以后点「完成」"]);
    expect(await text(page, ".cp-loginfoot")).toEqual(["账号密码直接交给哔哩哔哩，Klipso 看不到。登录状态只留在这台电脑上，在「设置 › 已登录的网站」里随时可以退出。"]);
    await push(page, { secure: true, waiting: 2 });
    await page.waitForSelector(".site[data-lock=closed]");
    expect(await page.getAttribute(".site", "title")).toBe("加密连接");
    expect(await page.$(".site[data-insecure]")).toBeNull();
    expect(await text(page, ".msg")).toEqual(["登录好以后点「完成」，会接着下载 2 个任务"]);
    // Escape anywhere cancels.
    await page.keyboard.press("Escape");
    await poll(() => shell!.named("login_cancel").length).toBe(1);
    await page.close();
  });

  it("a verification offers only cancel and finish, with the verification footer", async () => {
    const { page } = await bar({ kind: "verify", waiting: 3, host: "www.google.com", name: "YouTube" });
    expect(await buttons(page)).toEqual(["取消", "完成"]);
    expect(await text(page, ".msg")).toEqual(["完成验证后点「完成」，会接着下载 3 个任务"]);
    expect((await text(page, ".cp-loginfoot"))[0]).toMatch(/^验证在 YouTube 自己的网页里完成/);
    await page.close();
  });

  it.each([
    [{ browser: { state: "ready", name: "Chrome" }, host: "accounts.google.com", name: "YouTube" }, ["在浏览器里登录", "取消", "完成"], "", "要用通行密钥或浏览器里存的密码，点「在浏览器里登录」。账号密码直接交给 Google，Klipso 看不到。"],
    [{ browser: { state: "waiting", name: "Chrome" }, auto: true }, ["回到这里登录", "取消", "完成"], "在 Chrome 里登录好会自动带回来", "已经在 Chrome 里打开登录页，通行密钥和存好的密码都能用。登录状态只交给这台电脑上的 Klipso。"],
    [{ browser: { state: "waiting", name: "Chrome" } }, ["回到这里登录", "取消", "完成"], "在 Chrome 里登录好以后，回到这里点「完成」", ""],
    [{ auto: true, waiting: 2 }, ["取消", "完成"], "登录好会自动接着下载 2 个任务", ""],
    [{ auto: true }, ["取消", "完成"], "登录好这个窗口会自己关上", ""],
    [{ kind: "verify" }, ["取消", "完成"], "完成验证后点「完成」", ""],
  ])("state %j shows its buttons, status and footer", async (state, want, msg, foot) => {
    const { page } = await bar(state);
    expect(await buttons(page)).toEqual(want);
    if (msg) expect(await text(page, ".msg")).toEqual([msg]);
    if (foot) expect(await text(page, ".cp-loginfoot")).toEqual([foot]);
    await page.close();
  });

  it("a missing extension offers the browser again and links to the extension page", async () => {
    const { page, shell } = await bar({ browser: { state: "noext", name: "Chrome" } });
    expect(await buttons(page)).toEqual(["在浏览器里登录", "取消", "完成"]);
    expect(await text(page, ".msg")).toEqual(["浏览器里的 Klipso 插件没有连上"]);
    expect(await text(page, ".cp-loginfoot")).toEqual(["在「浏览器插件」页里装好插件、确认它开着，再点一次「在浏览器里登录」。"]);
    await page.click(".cp-loginfoot .cp-link");
    await poll(() => shell!.named("login_show_extension").length).toBe(1);
    await page.click("text=在浏览器里登录");
    await poll(() => shell!.named("login_browser").map((c) => c.args)).toEqual([{ on: true }]);
    await page.close();
  });

  it("finishing shows the button loading; a failure restores it, a pushed state clears it", async () => {
    const { page, shell } = await bar({}, { answers: { login_done: null } });
    await shell!.hold("login_done");
    await page.click(".cp-pill");
    await page.waitForSelector(".cp-pill[data-loading]");
    await shell!.release("login_done", null, "没有登录窗口");
    await page.waitForSelector(".cp-pill:not([data-loading])");
    await shell!.hold("login_done");
    await page.click(".cp-pill");
    await page.waitForSelector(".cp-pill[data-loading]");
    // A second press while busy calls nothing more.
    await page.click(".cp-pill", { force: true });
    await push(page, { waiting: 1 });
    await page.waitForSelector(".cp-pill:not([data-loading])");
    await poll(() => shell!.named("login_done").length).toBe(2);
    await page.close();
  });

  it("in English one waiting task reads the singular; an empty host shows the translated name", async () => {
    const { page } = await bar({ lang: "en", auto: true, waiting: 1, host: "" });
    await page.waitForFunction(() => document.documentElement.lang === "en");
    expect(await text(page, ".site")).toEqual(["Bilibili"]);
    expect(await text(page, ".msg")).toEqual(["Once you're signed in, 1 task continues by itself"]);
    await page.close();
  });

  it("600 pixels wide hides the status and keeps the pill and the buttons; only the six commands are called", async () => {
    const { page, shell } = await bar({ browser: { state: "ready", name: "Chrome" } }, { width: 600 });
    expect(await page.$eval(".msg", (e) => getComputedStyle(e).display)).toBe("none");
    expect(await page.isVisible(".site")).toBe(true);
    for (const b of await page.$$(".cp-loginbar .end button")) expect(await b.isVisible()).toBe(true);
    await page.click("text=在浏览器里登录");
    await page.click("text=取消");
    await page.click(".cp-pill");
    await page.keyboard.press("Escape");
    await poll(() => shell!.named("login_done").length).toBe(1);
    const names = new Set(shell!.calls.filter((c) => c.kind === "invoke").map((c) => c.name));
    expect([...names].filter((n) => !ALLOWED.has(n))).toEqual([]);
    expect(names.has("login_bar_state")).toBe(true);
    await page.close();
  });
});
