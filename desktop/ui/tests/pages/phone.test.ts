// The settings overlay's phone section in Chromium over the stand-in shell: the server switch,
// paired phones, and the pairing panel with its offer timer and QR code (decoded with zbarimg).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BOOT, holdClock, open, poll, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const NOW = 1_000_000;
const DEVICES = [
  { id: "a", name: "小米 14", platform: "android", pairedAt: NOW - 60_000, lastSeen: NOW - 1000, online: true },
  { id: "b", name: "iPhone", platform: "ios", pairedAt: NOW - 60_000, lastSeen: NOW - 300_000, online: false },
];
const RUNNING = { enabled: true, running: true, port: 8443, hosts: ["192.168.1.2"], name: "pc", devices: DEVICES };
const offer = (code: string, expiresAt: number, more: Record<string, unknown> = {}) => ({ uri: `klipso://pair?h=192.168.1.2:8443&c=${code}&k=0123456789abcdef`, code, expiresAt, void: false, left: 5, ...more });

async function phone(answers: Record<string, unknown>) {
  const got = await open({ boot: { ...BOOT, settings: { language: "zh-CN", mcpOn: true } }, answers: { deps_status: [], login_sites: [], proxy_status: null, engine_status: {}, ...answers } });
  await got.page.evaluate(() => (window as any).ui.router.openOverlay("settings"));
  await got.page.waitForSelector("#set-phone");
  return got;
}

describe("phone section", () => {
  it("an online phone shows 连着 and no last-seen time; revoking toasts with its name", async () => {
    const { page, shell } = await phone({ remote_status: RUNNING, remote_pairing: offer("123456", NOW + 300_000), remote_revoke: { ...RUNNING, devices: [DEVICES[1]] } });
    await page.waitForSelector(".cp-set-device");
    const rows = await page.$$eval(".cp-set-device", (els) => els.map((e) => [e.querySelector(".cp-set-pill")?.textContent ?? "", (e.querySelector(".cp-set-small") as HTMLElement).innerText]));
    expect(rows[0]).toEqual(["连着", "今天配对"]);
    expect(rows[1][0]).toBe("");
    expect(rows[1][1]).toMatch(/^上次连接：5 分钟前 · 今天配对$/);
    await page.click("[data-device=a] button");
    await poll(() => toastTitles(page)).toEqual(["已撤销「小米 14」"]);
    expect(shell!.named("remote_revoke").map((c) => c.args)).toEqual([{ id: "a" }]);
    await page.waitForSelector("[data-device=a]", { state: "detached" });
    await page.close();
  });

  it("five wrong codes show the void notice on the next remote event while the QR stays; a new code is asked for with refresh", async () => {
    const { page, shell } = await phone({ remote_status: RUNNING, remote_pairing: offer("123456", NOW + 300_000) });
    await page.waitForSelector(".cp-pair-code");
    expect(await page.getAttribute(".cp-pair-code", "aria-label")).toBe("配对码 1 2 3 4 5 6");
    expect(await text(page, ".cp-pair-code span")).toEqual(["123", "456"]);
    await shell!.answer("remote_pairing", offer("123456", NOW + 300_000, { void: true, left: 0 }));
    await shell!.emit({ type: "remote" });
    await page.waitForSelector(".cp-pair-void");
    expect(await page.$(".cp-pair-code")).toBeNull();
    expect(await page.$(".cp-pair-qr svg[aria-label=配对用的二维码]")).not.toBeNull();
    await shell!.answer("remote_pairing", offer("654321", NOW + 300_000));
    await page.click(".cp-pair-foot button");
    await page.waitForSelector(".cp-pair-code");
    expect(shell!.named("remote_pairing").map((c) => c.args)).toContainEqual({ refresh: true });
    await page.waitForSelector(".cp-pair-qr[data-fresh]");
    await page.close();
  });

  it("an offer expiring with the overlay open is replaced 300 ms after expiry and the countdown restarts", async () => {
    const { page, shell } = await phone({ remote_status: RUNNING, remote_pairing: offer("000000", NOW + 3_600_000) });
    await page.waitForSelector(".cp-pair-code");
    await holdClock(page);
    // An offer 10 s from the page's own now, however long the start took.
    const end = (await page.evaluate(() => Date.now())) + 10_000;
    await shell!.answer("remote_pairing", offer("111111", end));
    await shell!.emit({ type: "remote" });
    await page.waitForSelector(".cp-pair-code >> text=111");
    const start = shell!.named("remote_pairing").length;
    const expiry = await page.evaluate((e) => e - Date.now(), end);
    await shell!.answer("remote_pairing", offer("222222", end + 300_000));
    await page.clock.runFor(Math.max(0, expiry + 100));
    expect(shell!.named("remote_pairing").length).toBe(start);
    await page.clock.runFor(300);
    await poll(() => shell!.named("remote_pairing").length).toBe(start + 1);
    expect(shell!.named("remote_pairing").at(-1)!.args).toEqual({ refresh: false });
    await page.waitForSelector(".cp-pair-code >> text=222");
    await page.clock.runFor(1000);
    expect(await text(page, ".cp-pair-left")).toEqual([expect.stringMatching(/^4:5\d 后换新的$/)]);
    await page.close();
  });

  it("switching off hides the panel and forgets the offer; a refused switch toasts and shows the reloaded state", async () => {
    const { page, shell } = await phone({ remote_status: RUNNING, remote_pairing: offer("123456", NOW + 300_000), remote_enable: { ...RUNNING, enabled: false, running: false } });
    await page.waitForSelector(".cp-pair-code");
    await page.click("#set-phone .ui-sw");
    await page.waitForSelector(".cp-pair", { state: "detached" });
    expect(shell!.named("remote_enable").map((c) => c.args)).toEqual([{ on: false }]);
    // Turning on is refused; the reload shows the desktop's state: off, with its reason.
    await shell!.reject("remote_enable", "端口被占用");
    await shell!.answer("remote_status", { ...RUNNING, enabled: true, running: false, error: "没有可用的端口" });
    await page.click("#set-phone .ui-sw");
    await poll(() => toastTitles(page)).toEqual(["没有打开"]);
    await page.waitForSelector("#set-phone >> text=没有打开：没有可用的端口");
    expect(await page.isChecked("#set-phone [role=switch]")).toBe(false);
    expect(await page.isDisabled("#set-phone [role=switch]")).toBe(false);
    await page.close();
  });

  it("the panel's QR code decodes to exactly the offer's link", async () => {
    const link = offer("987654", NOW + 300_000).uri;
    const { page } = await phone({ remote_status: RUNNING, remote_pairing: offer("987654", NOW + 300_000) });
    const qr = await page.waitForSelector(".cp-pair-qr");
    await qr.scrollIntoViewIfNeeded();
    const box = (await qr.boundingBox())!;
    // The panel's light ground around the code is its quiet zone.
    const png = await page.screenshot({ clip: { x: box.x - 12, y: box.y - 12, width: box.width + 24, height: box.height + 24 }, animations: "disabled" });
    const dir = mkdtempSync(join(tmpdir(), "klipso-qr-"));
    try {
      writeFileSync(join(dir, "qr.png"), png);
      const decoded = execFileSync("zbarimg", ["--raw", "-q", join(dir, "qr.png")], { encoding: "utf8" }).trim();
      expect(decoded).toBe(link);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    await page.close();
  });
});
