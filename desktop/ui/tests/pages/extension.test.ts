// The browser-extension page in Chromium over the stand-in shell: status, the test and repair,
// the install help's fallback, found media and the browsers section.
import { describe, expect, it } from "vitest";
import { BOOT, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const NOW = 1_000_000;
const browsers = (list: [string, boolean, boolean][]) => list.map(([id, installed, registered]) => ({ id, name: id, installed, registered, manifest: `/home/ann/.config/${id}/NativeMessagingHosts/app.klipso.json` }));
const HOST_OK = { ok: true, wrapperOk: true, exe: "/opt/klipso/klipso", browsers: browsers([["chrome", true, true], ["edge", true, true], ["brave", false, false]]) };

async function ext(opts: { status?: unknown; answers?: Record<string, unknown>; boot?: Record<string, unknown> } = {}) {
  const { page, shell } = await open({
    hash: "#/extension",
    boot: { ...BOOT, ...(opts.boot ?? {}) },
    answers: {
      extension_status: opts.status ?? { connected: false, host: HOST_OK },
      extension_path: "/opt/klipso/extension",
      set_settings: BOOT.settings,
      ...(opts.answers ?? {}),
    },
  });
  await page.waitForSelector("[data-page=extension] [data-section=connection]");
  await page.clock.runFor(300);
  return { page, shell: shell! };
}

const toastTexts = (page: import("playwright-core").Page) =>
  page.$$eval("[data-sonner-toast]:not([data-removed=true])", (els) => els.map((e) => [e.querySelector("[data-title]")?.textContent, e.querySelector("[data-description]")?.textContent]));
const steps = (page: import("playwright-core").Page) =>
  page.$$eval("[data-testid=test-steps] .cp-step", (els) => els.map((e) => [e.getAttribute("data-s"), e.querySelector(".cp-step-label")!.textContent, !!e.querySelector("[data-act=repair]")]));

describe("status and the test", () => {
  it("without the klipso program: only the warning in the browsers section, and the registration step is an error without repair", async () => {
    const { page, shell } = await ext({
      status: { connected: false, host: { ok: false, missing: true } },
      answers: { extension_test: { host: { ok: false, missing: true }, error: "宿主还没有注册" } },
    });
    await page.waitForSelector("[data-testid=host-missing]");
    expect(await text(page, "[data-section=browsers] [data-testid=host-missing] b")).toEqual(["没找到 Klipso 自带的 klipso 程序"]);
    expect(await page.$$("[data-section=browsers] [data-browser], [data-testid=reregister]")).toHaveLength(0);
    await page.click("[data-act=test]");
    await expect.poll(() => steps(page)).toEqual([
      ["err", "浏览器还不知道怎么找到 Klipso", false],
      ["todo", "叫一次 Klipso", false],
      ["todo", "还没收到插件的招呼", false],
    ]);
    expect(await toastTexts(page)).toContainEqual(["还没连上", "看看上面哪一步没通过"]);
    expect((await shell.named("extension_test")).length).toBe(1);
    await page.close();
  });

  it("a host registered by another copy says so in both places and repairs, then tests again", async () => {
    const host = { ...HOST_OK, ok: false, wrapperOk: false };
    const { page, shell } = await ext({
      status: { connected: true, lastSeen: NOW, version: "0.5.0", browser: "chrome", host },
      answers: { extension_test: { host, extension: { connected: true, lastSeen: NOW, browser: "chrome", version: "0.5.0" }, error: "宿主没有回应" }, extension_register: HOST_OK },
    });
    await page.waitForSelector("[data-testid=reregister]");
    expect(await text(page, "[data-testid=reregister] b")).toEqual(["登记的不是现在这个 Klipso"]);
    await page.click("[data-act=test]");
    await expect.poll(() => steps(page)).toEqual([
      ["err", "登记的不是现在这个 Klipso", true],
      ["todo", "叫一次 Klipso", false],
      ["done", "插件在线", false],
    ]);
    expect(await toastTexts(page)).toContainEqual(["有浏览器还没登记", "点「修复」登记一下，别的浏览器里的插件也能用"]);
    await shell.answer("extension_test", { host: HOST_OK, extension: { connected: true, lastSeen: NOW, browser: "chrome" }, reply: { app: "klipso", version: "0.5.0" } });
    await page.click("[data-act=repair]");
    await expect.poll(() => toastTitles(page)).toContain("已经重新登记");
    await expect.poll(() => steps(page)).toEqual([
      ["done", "已经告诉浏览器怎么找到 Klipso", false],
      ["done", "插件能叫到 Klipso", false],
      ["done", "插件在线", false],
    ]);
    expect(await text(page, "[data-testid=test-steps] .cp-step-sub")).toEqual(["Chrome、Edge", "Klipso 版本 0.5.0", "刚刚打过招呼"]);
    await expect.poll(() => toastTitles(page)).toContain("一切正常");
    expect((await shell.named("extension_test")).length).toBe(2);
    await page.close();
  });

  it.each([
    ["an older extension gets the reload advice", "0.4.9", "Chrome · 版本 0.4.9 · 比 Klipso 旧，到扩展程序页面点「重新加载」"],
    ["a current one its greeting", "0.5.0", "Chrome · 版本 0.5.0 · 刚刚打过招呼"],
  ])("%s", async (_n, version, desc) => {
    const { page, shell } = await ext({ status: { connected: true, lastSeen: NOW, version, browser: "chrome", host: HOST_OK }, answers: { app_update_status: { current: "0.5.0", state: "idle" } } });
    await shell.emit({ type: "app_update", status: { current: "0.5.0", state: "idle" } });
    await expect.poll(() => text(page, "[data-testid=ext-card-desc]")).toEqual([desc]);
    expect(await text(page, "[data-testid=ext-status]")).toEqual(["已连上 · Chrome"]);
    await page.close();
  });

  it("a passing test with the extension away says Klipso is ready; status polls every 5 s", async () => {
    const { page, shell } = await ext({ answers: { extension_test: { host: HOST_OK, extension: { connected: false }, reply: { app: "klipso" } } } });
    expect(await text(page, "[data-testid=ext-status]")).toEqual(["还没连上"]);
    await page.click("[data-act=test]");
    await expect.poll(() => toastTexts(page)).toContainEqual(["Klipso 这边准备好了", "装好插件、打开浏览器，一分钟内就会连上"]);
    const before = (await shell.named("extension_status")).length;
    await page.clock.runFor(5000);
    await expect.poll(async () => (await shell.named("extension_status")).length).toBeGreaterThan(before);
    await page.close();
  });
});

describe("installing", () => {
  it("a failing install help copies the page address and says so; installed browsers come first", async () => {
    const { page, shell } = await ext({ boot: { settings: { ...BOOT.settings, browser: "edge" } }, answers: { extension_install_help: undefined } });
    await shell.reject("extension_install_help", "打不开 Edge");
    await page.waitForSelector("[data-act=install-help]");
    expect(await text(page, "[data-act=install-help]")).toEqual(["打开 Edge 的扩展程序页"]);
    await page.click("[data-act=install-help]");
    await expect.poll(() => toastTexts(page)).toContainEqual(["已复制 edge://extensions", "打不开 Edge。在 Edge 的地址栏粘贴打开，插件文件夹已经在文件管理器里显示"]);
    await expect.poll(() => shell.named("copy_text").map((c) => c.args)).toEqual([{ text: "edge://extensions" }]);
    await expect.poll(() => shell.named("reveal").map((c) => c.args)).toEqual([{ path: "/opt/klipso/extension" }]);
    expect(shell.named("extension_install_help").map((c) => c.args)).toEqual([{ browser: "edge" }]);
    await page.click("[data-section=install] .ui-select__trigger, [data-section=install] button[aria-haspopup=listbox]");
    const options = await page.$$eval("[role=option] .ui-sel__otext", (els) => els.map((e) => (e as HTMLElement).innerText.trim()));
    expect(options.slice(0, 4)).toEqual(["Chrome\n这台电脑上有", "Edge\n这台电脑上有", "Brave", "Arc"]);
    // Choosing an installed browser patches the setting and moves nothing.
    await page.click("[role=option]:has-text('Chrome')");
    await expect.poll(() => shell.named("set_settings").map((c) => c.args)).toEqual([{ patch: { browser: "chrome" } }]);
    await page.close();
  });
});

describe("found in the browser", () => {
  const sniffed = [
    { url: "https://cdn.test/a.mp4", t: "视频甲", i: "film", m: "720p", host: "cdn.test", at: NOW - 120_000, page_url: "https://site.test/watch", page_title: "甲页" },
    { url: "https://cdn.test/b.jpg", t: "图乙", i: "image", host: "cdn.test", at: NOW, page_url: "blob:https://site.test/x" },
  ];

  it("a page link that isn't http(s) has no source entry; downloading a taken item does nothing", async () => {
    const { page, shell } = await ext({ boot: { sniffed }, answers: { add_job: { id: 9, title: "视频甲", url: "https://cdn.test/a.mp4", state: "queue", phase: "probe", pri: 1 } } });
    await page.waitForSelector("[data-found]");
    expect(await text(page, "[data-found] .cp-ext-meta")).toEqual(["720p · cdn.test · 2 分钟前 · 来自「甲页」", "cdn.test · 刚刚"]);
    await page.click("[data-found='https://cdn.test/b.jpg'] [aria-haspopup=menu]");
    await page.waitForSelector("[role=menuitem]");
    expect(await text(page, "[role=menuitem]")).toEqual(["复制链接", "不要了"]);
    await page.keyboard.press("Escape");
    await page.click("[data-found='https://cdn.test/a.mp4'] [aria-haspopup=menu]");
    await page.waitForSelector("[role=menuitem]");
    expect(await text(page, "[role=menuitem]")).toEqual(["复制链接", "打开来源网页", "不要了"]);
    await page.keyboard.press("Escape");
    // Another view takes the item first: the row's download then finds nothing and adds nothing.
    await page.evaluate(() => (window as any).ui.store.takeSniffed("https://cdn.test/a.mp4"));
    await page.evaluate(() => (window as any).ui.store.downloadSniffed("https://cdn.test/a.mp4"));
    await page.clock.runFor(300);
    expect(shell.named("add_job")).toHaveLength(0);
    await page.click("[data-found='https://cdn.test/b.jpg'] [data-act=download]");
    await expect.poll(() => shell.named("add_job").length).toBe(1);
    // The Downloads page takes the new job's parameter: its card is chosen, the address cleared.
    await page.waitForSelector(".cp-card[data-job='9'][data-selected]");
    await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/downloads");
    await page.close();
  });
});
