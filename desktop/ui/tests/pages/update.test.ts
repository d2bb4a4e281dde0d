// The update prompts in Chromium over the stand-in shell: the sidebar card, the restart request
// and its dialog, the what's-new dialog or notice after an update, and the About section.
import { describe, expect, it } from "vitest";
import { BOOT, job, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const AVAILABLE = { current: "0.5.0", state: "available", latest: "0.6.0", notes: null, progress: null, lastCheck: null, error: null, blocked: null, kind: "deb", updatedFrom: null, installOnQuit: false, auto: true };

describe("sidebar card", () => {
  it("a blocked offer shows no card; an event that unblocks it shows the card", async () => {
    const { page, shell } = await open({ answers: { app_update_status: { ...AVAILABLE, blocked: "dmg" } } });
    await expect.poll(() => shell!.named("app_update_status").length).toBe(1);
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
    await expect.poll(() => shell!.named("app_update_restart").length).toBe(1);
    expect(shell!.named("app_update_download").length).toBe(1);
    expect(await page.$("dialog[open]")).toBeNull();
    await page.close();
  });

  it("a refused download toasts and does not restart", async () => {
    const { page, shell } = await open({ answers: { app_update_status: AVAILABLE } });
    await shell!.reject("app_update_download", "这个版本的 Klipso 不能自动更新");
    await page.waitForSelector(".cp-side-update");
    await page.click(".cp-side-update .cp-side-row");
    await expect.poll(() => toastTitles(page)).toEqual(["没有下载成"]);
    expect(shell!.named("app_update_restart").length).toBe(0);
    await page.close();
  });
});
