// The AI assistant page in Chromium over the stand-in shell: status, access, connecting an
// assistant with the write flow, tool switches, advanced mode and the call log.
import { describe, expect, it } from "vitest";
import { BOOT, open, text, toastTitles, useShellPages } from "../support/shellPage";

useShellPages();

const TOOLS = [
  { name: "klipso.download", label: "下载" },
  { name: "klipso.convert", label: "转换格式" },
];
const INFO = {
  home: "/home/ann",
  dirs: { movies: "/home/ann/Videos", music: "/home/ann/Music", pictures: "/home/ann/Pictures", shares: "/home/ann/Videos/Klipso AI" },
  configs: { claude: "/home/ann/.config/Claude/claude_desktop_config.json", cursor: "/home/ann/.cursor/mcp.json" },
  mcpCommand: "/opt/My Apps/klipso",
  skill: "# Klipso\n<b>raw</b> markup stays text",
};
const NOW = 1_000_000;

async function agent(opts: { settings?: Record<string, unknown>; clients?: unknown[] | null; answers?: Record<string, unknown>; calls?: unknown[]; target?: string } = {}) {
  const { page, shell } = await open({
    hash: "#/agent",
    hold: opts.clients === null ? ["mcp_status"] : undefined,
    boot: { ...BOOT, settings: { language: "auto", mcpOn: true, ...(opts.settings ?? {}) }, tools: TOOLS, calls: opts.calls ?? [] },
    answers: {
      agent_info: INFO,
      set_settings: { ...BOOT.settings, ...(opts.settings ?? {}) },
      ...(opts.clients === null ? {} : { mcp_status: { now: NOW, clients: opts.clients ?? [] } }),
      ...(opts.answers ?? {}),
    },
  });
  if (opts.target) await page.evaluate((t) => localStorage.setItem("klipso3:agentTarget", JSON.stringify(t)), opts.target);
  await page.waitForSelector("[data-page=agent] [data-section=access]");
  await page.clock.runFor(300);
  return { page, shell: shell! };
}

const status = (page: import("playwright-core").Page) =>
  page.$eval("[data-testid=agent-status]", (e) => ({ text: (e as HTMLElement).innerText.trim(), lit: e.querySelector(".cp-live")!.hasAttribute("data-on") }));

describe("status and access", () => {
  it.each([
    ["access off", { mcpOn: false }, [{ name: "Cursor", connected: true }], "已关闭，AI 助手现在用不了 Klipso", false],
    ["no answer yet", {}, null, "已开启 · 只在这台电脑上", true],
    ["connected", {}, [{ name: "Cursor", connected: true }, { name: "命令行", connected: true }], "已连接 · Cursor、命令行", true],
    ["used before", {}, [{ name: "Zed", connected: false }, { name: "Cursor", connected: false, lastCall: NOW - 120_000 }], "已开启 · 现在没有 AI 助手连着 · Cursor 2 分钟前用过", false],
    ["never", {}, [{ name: "Zed", connected: false }], "已开启 · 还没有 AI 助手连上过", false],
  ])("%s", async (_name, settings, clients, line, lit) => {
    const { page } = await agent({ settings, clients: clients as unknown[] | null });
    await expect.poll(() => status(page)).toEqual({ text: line, lit });
    await page.close();
  });

  it("with access off a connected client keeps its bold name, says it can't use Klipso, and the tool sub-line changes", async () => {
    const clients = [{ name: "Cursor", connected: true, version: "1.2", lastCall: NOW - 60_000, lastTool: "klipso_convert", calls: 3 }, { name: "AI 助手", connected: false, lastSeen: NOW - 30_000 }];
    const { page, shell } = await agent({ clients, answers: { set_settings: { ...BOOT.settings, mcpOn: false } } });
    const rows = () =>
      page.$$eval("[data-client]", (els) =>
        els.map((e) => ({ name: e.querySelector("b")!.textContent, tag: e.querySelector(".cp-agent-tag")!.textContent, lit: e.querySelector(".cp-live")!.hasAttribute("data-on"), detail: e.querySelector(".cp-agent-detail")!.textContent })),
      );
    await expect.poll(rows).toEqual([
      { name: "Cursor", tag: "连着", lit: true, detail: "版本 1.2 · 1 分钟前用过「转换格式」 · 一共 3 次" },
      { name: "AI 助手", tag: "没连着", lit: false, detail: "刚刚连上过，还没用过" },
    ]);
    expect(await text(page, "[data-section=tools] .cp-agent-sub")).toEqual(["关掉的功能，AI 就用不了"]);
    await page.click("[data-testid=mcp-on]", { force: true });
    await expect.poll(() => shell.named("set_settings").map((c) => c.args)).toEqual([{ patch: { mcpOn: false } }]);
    expect(await toastTitles(page)).toContain("已关闭 AI 助手");
    await expect.poll(rows).toEqual([
      { name: "Cursor", tag: "连着，但现在用不了 Klipso", lit: false, detail: "版本 1.2 · 1 分钟前用过「转换格式」 · 一共 3 次" },
      { name: "AI 助手", tag: "没连着", lit: false, detail: "刚刚连上过，还没用过" },
    ]);
    expect(await text(page, "[data-section=tools] .cp-agent-sub")).toEqual(["现在整个关着，上面打开以后这里的设置才起作用"]);
    await page.close();
  });

  it("shows the empty note for an empty list, polls every 10 s and 400 ms after the last call event", async () => {
    const { page, shell } = await agent({ clients: [] });
    await page.waitForSelector("text=还没有 AI 助手连上过。照下面的步骤连好以后，它们会出现在这里。");
    const count = async () => (await shell.named("mcp_status")).length;
    const before = await count();
    await page.clock.runFor(10_000);
    await expect.poll(count).toBe(before + 1);
    const mid = await count();
    // The installed clock runs on meanwhile: hold it, so that only the test moves it past 400 ms.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await shell.emit({ type: "agent_call", call: { id: 1, at: NOW, who: "Cursor", tool: "klipso.download", st: "run" } });
    await page.clock.runFor(300);
    await shell.emit({ type: "agent_call", call: { id: 1, at: NOW, who: "Cursor", tool: "klipso.download", st: "ok", ms: 20 } });
    await page.clock.runFor(300);
    expect(await count()).toBe(mid);
    await page.clock.runFor(150);
    await expect.poll(count).toBe(mid + 1);
    await page.close();
  });
});

describe("connecting", () => {
  it("quotes a command with a space in the Claude Code line and the skill hint, but not in the JSON", async () => {
    const { page } = await agent({ target: "cursor" });
    await page.reload();
    await page.waitForSelector("[data-target=cursor] .cp-code");
    await expect.poll(() => text(page, "[data-target=cursor] .cp-code pre")).toEqual([
      '{\n  "mcpServers": {\n    "klipso": {\n      "command": "/opt/My Apps/klipso",\n      "args": ["mcp", "--stdio"]\n    }\n  }\n}',
    ]);
    expect(await text(page, "[data-target=cursor] figcaption")).toEqual(["~/.cursor/mcp.json"]);
    await page.click("[role=radio]:has-text('Claude Code')");
    await expect.poll(() => text(page, "[data-target=code] pre")).toEqual(["claude mcp add klipso -- '/opt/My Apps/klipso' mcp --stdio"]);
    expect(await page.evaluate(() => localStorage.getItem("klipso3:agentTarget"))).toBe('"code"');
    await page.click("[role=radio]:has-text('其他 AI 助手')");
    await expect.poll(() => text(page, "[data-testid=skill-hint] code")).toEqual(["'/opt/My Apps/klipso' mcp --stdio"]);
    // The skill document is text: its markup is not read as markup.
    expect(await text(page, "[data-target=skill] pre")).toEqual(["# Klipso\n<b>raw</b> markup stays text"]);
    expect(await page.$$("[data-target=skill] pre b")).toHaveLength(0);
    await page.close();
  });

  it("an unchanged plan opens no dialog; a failed plan toasts; a failed write keeps the dialog; a good one toasts and closes", async () => {
    const { page, shell } = await agent({ target: "cursor", answers: { mcp_config_plan: { unchanged: true } } });
    await page.reload();
    await page.waitForSelector("[data-act=write]");
    await page.click("[data-act=write]");
    await expect.poll(() => toastTitles(page)).toContain("Cursor 已经连好了");
    expect(await page.$$("dialog[open]")).toHaveLength(0);

    await shell.reject("mcp_config_plan", "权限不够");
    await page.click("[data-act=write]");
    await expect.poll(() => toastTitles(page)).toContain("没法自动写入");
    expect(await page.$$("dialog[open]")).toHaveLength(0);

    await shell.answer("mcp_config_plan", {
      path: "/home/ann/.cursor/mcp.json",
      snippet: { mcpServers: { klipso: { command: "/opt/My Apps/klipso", args: ["mcp", "--stdio"] } } },
      exists: true,
      others: ["git", "fs"],
      previous: { command: "old" },
    });
    await shell.reject("mcp_config_write", "磁盘满了");
    await page.click("[data-act=write]");
    await page.waitForSelector("dialog[open]");
    expect(await text(page, "dialog[open] .cp-agent-plan-notes li")).toEqual([
      "原文件会先备份成同名的 .bak 文件。",
      "文件里另外 2 个 MCP 服务器（git、fs）保持不变。",
      "原来的 klipso 设置会被换成上面这段。",
      "写好后重启 Cursor 就能用。",
    ]);
    expect(await text(page, "dialog[open] .cp-agent-plan-path")).toEqual(["~/.cursor/mcp.json"]);
    await page.click("dialog[open] [data-act=confirm]");
    await expect.poll(() => toastTitles(page)).toContain("没有写入");
    expect(await page.$$("dialog[open]")).toHaveLength(1);
    await shell.answer("mcp_config_write", { backup: "/home/ann/.cursor/mcp.json.bak" });
    await page.click("dialog[open] [data-act=confirm]");
    await expect.poll(() => toastTitles(page)).toContain("已写入 Cursor 的设置");
    await expect.poll(async () => (await page.$$("dialog[open]")).length).toBe(0);
    expect((await shell.named("mcp_config_write")).map((c) => c.args)).toEqual([{ client: "cursor" }, { client: "cursor" }]);
    await page.close();
  });
});

describe("tools and advanced mode", () => {
  it("an entry with the product prefix turns its switch off, and turning it on removes every spelling", async () => {
    const { page, shell } = await agent({ settings: { toolsOff: ["klipso.convert", "klipso_convert", "other"] } });
    const checked = () => page.$$eval("[data-section=tools] input[role=switch]", (els) => els.map((e) => (e as HTMLInputElement).checked));
    await expect.poll(checked).toEqual([true, false]);
    await page.click("[data-tool='klipso.convert']", { force: true });
    await expect.poll(() => shell.named("set_settings").map((c) => c.args)).toEqual([{ patch: { toolsOff: ["other"] } }]);
    await page.close();
  });

  it("cancelling the advanced dialog leaves adv and the switch off; confirming needs the box", async () => {
    const { page, shell } = await agent();
    await page.click("[data-testid=adv]", { force: true });
    await page.waitForSelector("dialog[open]");
    expect(await page.isDisabled("dialog[open] [data-act=confirm]")).toBe(true);
    await page.click("dialog[open] [data-act=cancel]");
    await expect.poll(async () => (await page.$$("dialog[open]")).length).toBe(0);
    expect(await page.isChecked("[data-testid=adv]")).toBe(false);
    expect(await shell.named("set_settings")).toHaveLength(0);
    await page.click("[data-testid=adv]", { force: true });
    await page.waitForSelector("dialog[open]");
    await page.click("dialog[open] input[type=checkbox]", { force: true });
    await page.click("dialog[open] [data-act=confirm]");
    await expect.poll(() => shell.named("set_settings").map((c) => c.args)).toEqual([{ patch: { adv: true } }]);
    expect(await toastTitles(page)).toContain("高级模式已开启");
    await page.close();
  });
});

const rec = (id: number, more: Record<string, unknown> = {}) => ({ id, at: NOW - id * 1000, who: "Cursor", tool: "klipso.download", args: { url: `https://e.com/${id}` }, st: "ok", ms: 500, ...more });

describe("the call log", () => {
  it("an ACCESS_OFF failure without message shows the access text and hint; sign-in only with an http(s) link", async () => {
    const calls = [
      rec(1, { st: "err", res: { error: "ACCESS_OFF" }, args: { wait: true } }),
      rec(2, { st: "err", res: { error: "DOWNLOAD_FAILED", message: "要登录", code: "need_login" }, args: { url: "https://www.bilibili.com/video/BV1" } }),
      rec(3, { st: "err", res: { error: "DOWNLOAD_FAILED", message: "要登录", code: "need_login", raw: "<b>ERROR</b> raw" }, args: { url: "file:///x" } }),
    ];
    const { page, shell } = await agent({ calls, answers: { login_open: null } });
    expect(await text(page, "[data-call='1'] .cp-call-sum")).toEqual(["当时 Klipso 关掉了 AI 助手访问"]);
    await page.click("[data-call='1'] .cp-call-head");
    expect(await text(page, "[data-call='1'] .cp-call-hint")).toEqual(["打开上面的「允许 AI 助手使用 Klipso」，再让 AI 试一次"]);
    expect(await page.$$("[data-call='1'] .cp-call-args")).toHaveLength(0);
    await page.click("[data-call='2'] .cp-call-head");
    expect(await text(page, "[data-call='2'] [data-act=login]")).toEqual(["登录哔哩哔哩"]);
    await page.click("[data-call='2'] [data-act=login]");
    await expect.poll(() => shell.named("login_open").map((c) => c.args)).toEqual([{ url: "https://www.bilibili.com/video/BV1", kind: "login" }]);
    await page.click("[data-call='3'] .cp-call-head");
    expect(await page.$$("[data-call='3'] [data-act=login]")).toHaveLength(0);
    await page.click("[data-call='3'] [data-act=raw]");
    expect(await text(page, "[data-call='3'] .cp-call-raw")).toEqual(["<b>ERROR</b> raw"]);
    expect(await page.$$("[data-call='3'] .cp-call-raw b")).toHaveLength(0);
    await page.close();
  });

  it("75 records show 30, then 30, then 15 and no button; the error filter counts and resets", async () => {
    const calls = Array.from({ length: 75 }, (_, i) => rec(i + 1, i % 25 === 0 ? { st: "err", res: { message: "坏了" } } : {}));
    const { page } = await agent({ calls });
    const rows = async () => (await page.$$("[data-call]")).length;
    expect(await rows()).toBe(30);
    expect(await text(page, "[data-act=more]")).toEqual(["再看 30 条更早的"]);
    await page.click("[data-act=more]");
    await expect.poll(rows).toBe(60);
    expect(await text(page, "[data-act=more]")).toEqual(["再看 15 条更早的"]);
    await page.click("[data-act=more]");
    await expect.poll(rows).toBe(75);
    expect(await page.$$("[data-act=more]")).toHaveLength(0);
    await page.click("[data-section=calls] [role=radio]:has-text('出错的')");
    await expect.poll(rows).toBe(3);
    await page.close();
  });
});
