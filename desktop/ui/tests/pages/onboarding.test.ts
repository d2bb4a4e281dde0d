// The first-run tour and the sidebar checklist in Chromium over the stand-in shell.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { BOOT, hash, holdClock, open, poll, shot, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

async function tour(opts: { answers?: Record<string, unknown>; boot?: unknown } = {}) {
  const got = await open({ tour: true, boot: opts.boot, answers: { extension_status: { connected: false }, deps_status: [], ...(opts.answers ?? {}) }, ready: ".cp-window" });
  return got;
}

async function withPrefs(page: Page, prefs: Record<string, unknown>) {
  await page.evaluate((p) => {
    for (const [k, v] of Object.entries(p)) localStorage.setItem(`klipso3:${k}`, JSON.stringify(v));
  }, prefs);
  await page.reload();
  await page.waitForSelector(".cp-window");
}

const tourOpen = (page: Page) => page.$("dialog[open].cp-tour, dialog[open] .cp-tour-frame");

describe("tour", () => {
  it("opens once the store is ready, takes the focus, and Escape closes it for good", async () => {
    const { page } = await tour();
    await page.waitForSelector("dialog[open] .cp-tour-frame");
    expect(await text(page, "dialog[open] .cp-tour-page:not([hidden]) .cp-tour-title")).toEqual(["把网上的视频存进电脑"]);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("继续");
    expect(await page.textContent("[aria-live=polite].cp-sr")).toBe("第 1 页，共 4 页：把网上的视频存进电脑");
    await page.keyboard.press("Escape");
    await page.waitForSelector("dialog[open] .cp-tour-frame", { state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("klipso3:onboarded"))).toBe("true");
    await page.reload();
    await page.waitForSelector(".cp-window");
    await page.clock.runFor(500);
    expect(await tourOpen(page)).toBeNull();
    await page.close();
  });

  it("never opens offline", async () => {
    const { page: p2 } = await open({ tour: true, shell: false, ready: ".cp-window" });
    await p2.clock.runFor(500);
    expect(await tourOpen(p2)).toBeNull();
    await p2.close();
  });

  it("跳过 toasts only while the checklist is visible and unfinished", async () => {
    const { page } = await tour();
    await page.click("dialog[open] .cp-tour-skip");
    await poll(() => toastTitles(page)).toEqual(["已跳过上手引导"]);
    await withPrefs(page, { onboarded: false, ob: { items: {}, hidden: true } });
    await page.waitForSelector("dialog[open] .cp-tour-frame");
    await page.click("dialog[open] .cp-tour-skip");
    await page.waitForSelector("dialog[open] .cp-tour-frame", { state: "detached" });
    await page.clock.runFor(300);
    expect(await toastTitles(page)).toEqual([]);
    await page.close();
  });

  it("开始用 goes to downloads unless a download already finished", async () => {
    const { page } = await tour();
    await page.evaluate(() => (location.hash = "#/library"));
    for (let i = 0; i < 3; i++) await page.click("dialog[open] .cp-tour-next");
    expect(await page.textContent("dialog[open] .cp-tour-next")).toBe("开始用");
    await page.click("dialog[open] .cp-tour-next");
    await poll(() => hash(page)).toBe("#/downloads");
    await withPrefs(page, { onboarded: false, ob: { items: { dl: true } } });
    await page.evaluate(() => (location.hash = "#/library"));
    await page.waitForSelector("dialog[open] .cp-tour-frame");
    for (let i = 0; i < 3; i++) await page.click("dialog[open] .cp-tour-next");
    await page.click("dialog[open] .cp-tour-next");
    await page.waitForSelector("dialog[open] .cp-tour-frame", { state: "detached" });
    expect(await hash(page)).toBe("#/library");
    await page.close();
  });

  it("a stored vivaldi shows Chrome and installs for Chrome; a connection within 600 s toasts after the tour closed", async () => {
    const { page, shell } = await tour({ boot: { ...BOOT, settings: { ...BOOT.settings, browser: "vivaldi" } }, answers: { extension_install_help: null } });
    await page.click("dialog[open] .cp-tour-next");
    expect(await page.textContent("dialog[open] .cp-tour-action .ui-sel__value")).toBe("Chrome");
    await page.click("dialog[open] button:has-text('安装插件')");
    await poll(() => shell!.named("extension_install_help").map((c) => c.args)).toEqual([{ browser: "chrome" }]);
    await page.waitForSelector("dialog[open] button:has-text('等它连上')");
    await page.keyboard.press("Escape");
    await page.waitForSelector("dialog[open] .cp-tour-frame", { state: "detached" });
    await holdClock(page);
    await page.clock.runFor(100_000);
    await shell!.answer("extension_status", { connected: true, browser: "Chrome", version: "0.5.0" });
    await page.clock.runFor(2100);
    await poll(() => toastTitles(page)).toContain("浏览器插件已连上");
    await page.close();
  });

  it("连接 on the last page writes Claude's settings through the AI page's confirm dialog", async () => {
    const plan = { path: "/home/ann/.config/Claude/claude_desktop_config.json", exists: true, snippet: { mcpServers: { klipso: { command: "/opt/klipso" } } } };
    const { page, shell } = await tour({ answers: { mcp_config_plan: plan, mcp_config_write: { backup: "/home/ann/.config/Claude/claude_desktop_config.json.bak" } } });
    for (let i = 0; i < 3; i++) await page.click("dialog[open] .cp-tour-next");
    await page.click("dialog[open] .cp-tour-action button:has-text('连接')");
    await page.waitForSelector("dialog[open] .cp-agent-plan");
    expect(await page.textContent("dialog[open]:has(.cp-agent-plan)")).toContain("写入 Claude Desktop 的设置？");
    await shot(page, "tour-connect");
    await page.click("dialog[open] button:has-text('写入')");
    await poll(() => shell!.named("mcp_config_write").map((c) => c.args)).toEqual([{ client: "claude" }]);
    await poll(() => page.textContent("dialog[open] .cp-tour-frame")).toContain("已经写好了，重启 Claude 以后就能用");
    // The tour itself stays open for its last button.
    expect(await page.$("dialog[open] .cp-tour-frame")).not.toBeNull();
    await page.close();
  });
});

describe("checklist", () => {
  it("the fourth item shows the ticked card for 1200 ms, then folds and toasts", async () => {
    const { page, shell } = await open({ answers: { extension_status: { connected: false } } });
    await withPrefs(page, { ob: { items: { dl: true, convert: true, ext: true } } });
    await page.waitForSelector(".cp-ob-card");
    expect(await text(page, ".cp-ob-count")).toEqual(["3/4"]);
    await holdClock(page);
    await shell!.answer("mcp_status", { clients: [{ name: "Claude", connected: true }] });
    await page.evaluate(() => (window as any).ui.store.refreshMcpClients());
    // The store hands the answer on within 200 ms; the card's 1200 ms start there.
    await poll(() => shell!.named("mcp_status").length).toBeGreaterThan(1);
    await page.clock.runFor(250);
    await page.waitForSelector(".cp-ob-card[data-finishing]");
    expect(await text(page, ".cp-ob-count")).toEqual(["4/4"]);
    await page.clock.runFor(900);
    expect(await page.$(".cp-ob-card")).not.toBeNull();
    await page.clock.runFor(400);
    await page.waitForSelector(".cp-ob-card", { state: "detached" });
    await poll(() => toastTitles(page)).toEqual(["上手清单全部完成"]);
    await page.close();
  });

  it("a finished download and a finished conversion tick their items; hiding toasts with an undo that brings the card back", async () => {
    const { page, shell } = await open({ answers: { extension_status: { connected: false } } });
    await page.waitForSelector(".cp-ob-card");
    await shell!.emit({ type: "finished", id: 1 });
    await page.waitForSelector(".cp-ob-item[data-item=dl][data-done]");
    // The task record as the desktop sends it: a running conversion ticks nothing, a done one does.
    await shell!.emit({ type: "task", task: { id: "t1", kind: "convert", pct: 40, st: "run" } });
    await shell!.emit({ type: "task", task: { id: "t1", kind: "convert", pct: 100, st: "ok" } });
    await page.waitForSelector(".cp-ob-item[data-item=convert][data-done]");
    await page.click(".cp-ob-close");
    await page.waitForSelector(".cp-ob-card", { state: "detached" });
    await poll(() => toastTitles(page)).toContain("已关闭上手清单");
    await page.click("[data-sonner-toast] button:has-text('撤销')");
    await page.waitForSelector(".cp-ob-card");
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("klipso3:ob")!))).toEqual({ items: { dl: true, convert: true }, hidden: false });
    await page.close();
  });
});
