// The update prompts in Chromium over the stand-in shell: the sidebar card, the restart request
// and its dialog, the what's-new dialog or notice after an update, and the About section.
import { describe, expect, it } from "vitest";
import { BOOT, holdClock, job, open, poll, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const AVAILABLE = { current: "0.5.0", state: "available", latest: "0.6.0", notes: null, progress: null, lastCheck: null, error: null, blocked: null, kind: "deb", updatedFrom: null, installOnQuit: false, auto: true };

describe("sidebar card", () => {
  it("a blocked offer shows no card; an event that unblocks it shows the card", async () => {
    const { page, shell } = await open({ answers: { app_update_status: { ...AVAILABLE, blocked: "dmg" } } });
    await poll(() => shell!.named("app_update_status").length).toBe(1);
    await page.clock.runFor(500);
    expect(await page.$(".cp-side-update")).toBeNull();
    await shell!.emit({ type: "app_update", status: { ...AVAILABLE, state: "ready" } });
    await page.clock.runFor(300);
    await page.waitForSelector(".cp-side-update");
    expect(await text(page, ".cp-side-update .cp-side-row")).toEqual(["更新到 0.6.0\n重新打开"]);
    await page.close();
  });

  it("clicking the card without work or notes downloads, then reopens without a dialog", async () => {
    const { page, shell } = await open({ answers: { app_update_status: AVAILABLE, app_update_download: { ...AVAILABLE, state: "ready" }, app_update_restart: null } });
    await page.waitForSelector(".cp-side-update");
    expect(await text(page, ".cp-side-update .cp-side-row")).toEqual(["有新版本 0.6.0\n更新"]);
    await page.click(".cp-side-update .cp-side-row");
    await poll(() => shell!.named("app_update_restart").length).toBe(1);
    expect(shell!.named("app_update_download").length).toBe(1);
    expect(await page.$("dialog[open]")).toBeNull();
    await page.close();
  });

  it("a refused download toasts and does not restart", async () => {
    const { page, shell } = await open({ answers: { app_update_status: AVAILABLE } });
    await shell!.reject("app_update_download", "这个版本的 Klipso 不能自动更新");
    await page.waitForSelector(".cp-side-update");
    await page.click(".cp-side-update .cp-side-row");
    await poll(() => toastTitles(page)).toEqual(["没有下载成"]);
    expect(shell!.named("app_update_restart").length).toBe(0);
    await page.close();
  });
});

async function about(status: Record<string, unknown>, answers: Record<string, unknown> = {}, boot: Record<string, unknown> = {}) {
  const got = await open({ boot: { ...BOOT, ...boot }, answers: { app_update_status: status, deps_status: [], login_sites: [], proxy_status: null, engine_status: {}, remote_status: null, ...answers } });
  await poll(() => got.shell!.named("app_update_status").length).toBe(1);
  await got.page.evaluate(() => (window as any).ui.router.openOverlay("settings"));
  await got.page.waitForSelector("#set-about");
  return got;
}

describe("About section", () => {
  it("a dmg-blocked offer: no card, the line names the reason and the button opens the downloads page", async () => {
    const { page, shell } = await about({ ...AVAILABLE, blocked: "dmg" }, { open_url: null });
    expect(await text(page, ".cp-set-upd")).toEqual(["有新版本 0.6.0 · 在磁盘映像里打开的 Klipso 不能自动更新，先把它拖进「应用程序」文件夹"]);
    expect(await text(page, "#set-about .cp-set-end button")).toEqual(["去下载页"]);
    expect(await page.$(".cp-side-update")).toBeNull();
    await page.click("#set-about button:has-text('去下载页')");
    await poll(() => shell!.named("open_url").length).toBe(1);
    expect((shell!.named("open_url")[0].args as { url: string }).url).toMatch(/\/tag\/v0\.6\.0$/);
    await page.close();
  });

  it("blocked unsupported: no switch, and 下载并更新 fails with the desktop's reason", async () => {
    const { page, shell } = await about({ ...AVAILABLE, blocked: "unsupported" });
    await shell!.reject("app_update_download", "这个版本的 Klipso 不能自动更新");
    expect(await page.$("#set-about .ui-sw")).toBeNull();
    expect(await page.$(".cp-side-update")).toBeNull();
    await page.click("#set-about button:has-text('下载并更新')");
    await poll(() => toastTitles(page)).toEqual(["没有下载成"]);
    await page.close();
  });

  it("downloading shows the bar at the fraction and the rounded percent; no progress is indeterminate", async () => {
    const { page, shell } = await about({ ...AVAILABLE, state: "downloading", progress: 0.416 });
    expect(await text(page, ".cp-set-upd")).toEqual(["正在下载 0.6.0"]);
    expect(await page.getAttribute(".cp-tprog .cp-progress-fill", "style")).toContain("scaleX(0.416)");
    expect(await text(page, ".cp-tprog-pct")).toEqual(["42%"]);
    await shell!.emit({ type: "app_update", status: { ...AVAILABLE, state: "downloading", progress: null } });
    await page.waitForSelector(".cp-tprog .cp-progress[data-ind]");
    expect(await page.textContent(".cp-tprog-pct")).toBe("");
    await page.close();
  });

  it("turning the switch on while an offer is there saves it and checks", async () => {
    const { page, shell } = await about(AVAILABLE, { app_update_check: { ...AVAILABLE, state: "downloading", progress: 0 }, set_settings: { ...BOOT.settings, appAutoUpdate: true } }, { settings: { ...BOOT.settings, appAutoUpdate: false } });
    expect(await page.isChecked("#set-about [role=switch]")).toBe(false);
    await page.click("#set-about .ui-sw");
    await poll(() => shell!.named("app_update_check").length).toBe(1);
    expect(shell!.named("set_settings").map((c) => c.args)).toEqual([{ patch: { appAutoUpdate: true } }]);
    await page.close();
  });
});

describe("restart and what's new", () => {
  it("with one queued job the card's restart asks first, counting it", async () => {
    const { page, shell } = await open({ boot: { ...BOOT, jobs: [job(1)] }, answers: { app_update_status: { ...AVAILABLE, state: "ready" }, app_update_restart: null } });
    await page.waitForSelector(".cp-side-update");
    await page.click(".cp-side-update .cp-side-row");
    await page.waitForSelector("dialog[open] .cp-dlg-p");
    expect(await text(page, "dialog[open] .cp-dlg-p")).toEqual(["还有 1 个任务在下载，重新打开后会接着下。"]);
    expect(shell!.named("app_update_restart").length).toBe(0);
    await page.click("dialog[open] button:has-text('重新打开')");
    await poll(() => shell!.named("app_update_restart").length).toBe(1);
    await page.close();
  });

  it.each([
    ["0.4.0", 0, "这一版有什么新内容"],
    ["0.3.0", 2, "从 0.3.0 到 0.5.0 的新内容"],
  ])("updated from %s shows the notes in %i sections", async (from, sections, description) => {
    const { page } = await open({ answers: { app_update_status: { ...AVAILABLE, state: "idle", latest: null, updatedFrom: from } } });
    await page.waitForSelector("dialog[open] .cp-notes");
    expect(await page.$$eval("dialog[open] .cp-notes-v h3", (els) => els.map((e) => e.textContent))).toEqual(sections ? ["0.5.0", "0.4.0"] : []);
    expect(await page.textContent("dialog[open]")).toContain(description);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("好的");
    await page.close();
  });

  it("updated with no notes in between toasts once for 8 s", async () => {
    const { page, shell } = await open({ answers: { app_update_status: { ...AVAILABLE, current: "0.5.0", state: "idle", latest: null, updatedFrom: "0.5.0" } } });
    await holdClock(page);
    await poll(() => toastTitles(page)).toEqual(["已更新到 0.5.0"]);
    await shell!.emit({ type: "app_update", status: { ...AVAILABLE, current: "0.5.0", state: "idle", latest: null, updatedFrom: "0.5.0", lastCheck: 5 } });
    await page.clock.runFor(500);
    expect(await toastTitles(page)).toEqual(["已更新到 0.5.0"]);
    await page.clock.runFor(9000);
    await poll(() => toastTitles(page)).toEqual([]);
    expect(await page.$("dialog[open]")).toBeNull();
    await page.close();
  });
});
