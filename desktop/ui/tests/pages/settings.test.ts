// The settings overlay in Chromium over the stand-in shell: its sections, their rules and the
// commands and events they follow.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { StandIn } from "../support/bridge";
import { BOOT, open, poll, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const SETTINGS = { language: "zh-CN", mcpOn: true, clipboard: true, concurrency: 3, threads: 16, saveDir: "", proxyMode: "system", proxyUrl: "", browser: "chrome", cookiesFromBrowser: "", llmBaseUrl: "", llmModel: "", llmKeyHint: "" };
const ANSWERS = {
  deps_status: [
    { key: "ytdlp", ok: true, version: "2023.03.04" },
    { key: "ffmpeg", ok: true, version: "ffmpeg version 5.1.6" },
  ],
  login_sites: [],
  proxy_status: { mode: "system", system: null },
  engine_status: { version: "2023.03.04", source: "bundled" },
  remote_status: { enabled: false, running: false, devices: [] },
};

async function settings(opts: { settings?: Record<string, unknown>; answers?: Record<string, unknown>; systemLang?: string } = {}) {
  const record = { ...SETTINGS, ...(opts.settings ?? {}) };
  const got = await open({
    boot: { ...BOOT, systemLang: opts.systemLang ?? "zh_CN.UTF-8", lang: undefined, settings: record },
    answers: { ...ANSWERS, set_settings: record, ...(opts.answers ?? {}) },
  });
  await got.page.evaluate(() => (window as any).ui.router.openOverlay("settings"));
  await got.page.waitForSelector(".cp-set");
  return { ...got, record };
}

const saved = (shell: StandIn) => shell.named("set_settings").map((c) => (c.args as { patch: unknown }).patch);
const option = (page: Page, name: string) => page.click(`[role=option]:has-text("${name}")`);

describe("settings overlay", () => {
  it("an empty language on a German system shows the system choice naming Deutsch, selected", async () => {
    const { page } = await settings({ systemLang: "de_DE.UTF-8", settings: { language: "" } });
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await page.waitForSelector("#set-language");
    const label = (await page.textContent("#set-language .ui-sel__value"))!.trim();
    expect(label).toBe("Wie das System (Deutsch)");
    await page.click("#set-language");
    expect(await text(page, "[role=option][aria-selected=true] .ui-sel__otext")).toEqual([label]);
    expect((await text(page, "[role=option] .ui-sel__otext")).slice(1)).toEqual(["English", "简体中文", "繁體中文", "日本語", "한국어", "Deutsch", "Español", "Français"]);
    await page.close();
  });

  it("the Ollama preset without a model saves an empty model; the test waits for one to be typed", async () => {
    const { page, shell, record } = await settings();
    await shell!.answer("set_settings", { ...record, llmBaseUrl: "http://127.0.0.1:11434/v1", llmModel: "" });
    await page.click("#set-ai [role=combobox]");
    await option(page, "Ollama");
    await poll(() => saved(shell!)).toEqual([{ llmBaseUrl: "http://127.0.0.1:11434/v1", llmModel: "" }]);
    const testButton = page.locator("#set-ai button:has-text('测试连接')");
    await poll(() => testButton.isDisabled()).toBe(true);
    expect(await page.textContent("#set-ai .cp-set-result")).toBe("密钥只存在这台电脑上，只发给上面这个地址");
    await shell!.answer("set_settings", { ...record, llmBaseUrl: "http://127.0.0.1:11434/v1", llmModel: "qwen2.5:7b" });
    await page.fill("#set-ai input[name=llmModel]", "qwen2.5:7b");
    await page.press("#set-ai input[name=llmModel]", "Enter");
    await poll(() => testButton.isDisabled()).toBe(false);
    await shell!.answer("llm_test", { ms: 1234, vision: false });
    await testButton.click();
    await poll(() => page.textContent("#set-ai .cp-set-result")).toBe("连上了 · 1.2 秒 · 不能看图，整理时只看文字");
    await page.close();
  });

  it("a manual proxy without a scheme shows the format message and is not saved", async () => {
    const { page, shell } = await settings({ settings: { proxyMode: "manual" } });
    await page.fill("input[name=proxyUrl]", "127.0.0.1:7890");
    await page.press("input[name=proxyUrl]", "Enter");
    await page.click(".cp-set-head >> text=网络");
    expect(await text(page, "#set-network .ui-tf__msg")).toEqual(["要写成 协议://地址:端口，比如 http://127.0.0.1:7890"]);
    await page.fill("input[name=proxyUrl]", "socks5h://127.0.0.1:1080/");
    await page.press("input[name=proxyUrl]", "Enter");
    await poll(() => saved(shell!)).toEqual([{ proxyUrl: "socks5h://127.0.0.1:1080/" }]);
    await page.close();
  });

  it("the system proxy line shows the desktop's masked address", async () => {
    const { page } = await settings({ answers: { proxy_status: { mode: "system", system: { https: "http://***@127.0.0.1:7890", http: null, socks: null, pac: false } } } });
    await poll(() => text(page, ".cp-set-proxy")).toEqual(["跟随系统：http://***@127.0.0.1:7890"]);
    await page.close();
  });

  it("the browser sign-in switch with an unknown browser saves chrome; Safari is not offered here", async () => {
    const { page, shell, record } = await settings({ settings: { browser: "netscape" } });
    await shell!.answer("set_settings", { ...record, cookiesFromBrowser: "chrome" });
    await page.click("text=也读取浏览器里的登录状态");
    await poll(() => saved(shell!)).toEqual([{ cookiesFromBrowser: "chrome" }]);
    await page.waitForSelector("text=从哪个浏览器读");
    expect(await text(page, "[data-sec=set-browser] .cp-set-small")).toEqual(["要用系统的密钥环（GNOME Keyring / KWallet）解密，密钥环锁着时会请你解锁"]);
    await page.click("[data-sec=set-browser] [role=combobox]");
    expect(await text(page, "[role=option] .ui-sel__otext")).toEqual(["Chrome", "Edge", "Brave", "Firefox", "Vivaldi", "Opera", "Chromium"]);
    await page.close();
  });

  it("an engine check finding the newest toasts; a custom engine hides the button", async () => {
    const { page, shell } = await settings({ answers: { engine_update: { result: "latest", current: "2023.03.04" } } });
    await page.waitForSelector("#set-engine button:has-text('检查更新')");
    await page.clock.runFor(500);
    const before = shell!.named("engine_status").length;
    await page.click("#set-engine button:has-text('检查更新')");
    await poll(() => toastTitles(page)).toEqual(["已经是最新的"]);
    expect(shell!.named("engine_update").map((c) => c.args)).toEqual([{}]);
    await poll(() => shell!.named("engine_status").length).toBe(before + 1);
    await page.close();
    const custom = await settings({ answers: { engine_status: { version: "2025.01.01", source: "custom" } } });
    await poll(() => text(custom.page, "#set-engine .cp-set-small")).toEqual(["用的是你在设置里指定的 yt-dlp，不会自动更新"]);
    expect(await custom.page.$("#set-engine button:has-text('检查更新')")).toBeNull();
    await custom.page.close();
  });

  it("sign-in events reload the list except the opening one; signing out toasts and reloads", async () => {
    const { page, shell } = await settings({ answers: { login_sites: [{ site: "bilibili", name: "哔哩哔哩", state: "in", gain: "能下 1080P" }], login_logout: null } });
    await page.waitForSelector("#set-sites .cp-set-site");
    expect(await text(page, "#set-sites .cp-set-small")).toEqual(["能下 1080P"]);
    await page.clock.runFor(500);
    const n = shell!.named("login_sites").length;
    await shell!.emit({ type: "login", state: "open" });
    await shell!.emit({ type: "login", state: "failed" });
    await poll(() => shell!.named("login_sites").length).toBe(n + 1);
    await page.click("#set-sites button:has-text('退出')");
    await poll(() => toastTitles(page)).toContain("已退出哔哩哔哩");
    await poll(() => shell!.named("login_sites").length).toBe(n + 2);
    expect(shell!.named("login_logout").map((c) => c.args)).toEqual([{ site: "bilibili" }]);
    await page.close();
  });

  it("another site's form accepts only a link and opens its sign-in", async () => {
    const { page, shell } = await settings({ answers: { login_open: null } });
    await page.click("text=登录其他网站");
    await page.fill("[aria-label=要登录的网站]", "not a link");
    expect(await text(page, "#set-sites .ui-tf__msg")).toEqual(["这不像一个网址"]);
    await page.fill("[aria-label=要登录的网站]", "127.0.0.1:8080/login");
    await page.press("[aria-label=要登录的网站]", "Enter");
    await poll(() => shell!.named("login_open").map((c) => c.args)).toEqual([{ url: "https://127.0.0.1:8080/login", kind: "login" }]);
    await page.close();
  });

  it("重新查看 clears onboarded and opens the tour", async () => {
    const { page } = await settings();
    await page.evaluate(() => localStorage.setItem("klipso3:onboarded", "true"));
    await page.click("text=重新查看");
    await poll(() => page.evaluate(() => [localStorage.getItem("klipso3:onboarded"), (window as any).ui.router.getOverlay()])).toEqual(["false", "onboarding"]);
    await page.close();
  });
});

describe("settings overlay, rebuilt and asked for", () => {
  it("choosing English rebuilds the overlay in English with the focus back on the language choice", async () => {
    const { page, shell, record } = await settings();
    await shell!.answer("set_settings", { ...record, language: "en" });
    await page.click("#set-language");
    await option(page, "English");
    await page.waitForFunction(() => document.documentElement.lang === "en");
    await page.waitForSelector("dialog[open] .ui-dlg__title >> text=Settings");
    await poll(() => page.evaluate(() => document.activeElement?.id)).toBe("set-language");
    expect(await page.getAttribute("#set-language", "aria-label")).toBe("Language");
    await page.close();
  });

  it("opened for the AI section, the model fields are open; speech readiness shows the model to download", async () => {
    const got = await open({ boot: { ...BOOT, settings: { ...SETTINGS, whisperModel: "small" } }, answers: { ...ANSWERS, deps_status: [{ key: "whisper", ok: true, models: [] }] } });
    await got.page.evaluate(() => (window as any).ui.router.openSettingsAt("ai"));
    await got.page.waitForSelector("#set-ai input[name=llmBaseUrl]");
    await poll(() => text(got.page, "#set-speech .cp-set-small")).toEqual(["「均衡」模型还没下载 · 约 480 MB"]);
    await got.page.close();
  });
});
