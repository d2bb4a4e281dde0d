// The extension page's rules: the browser table, the status texts and the test's three steps.
import { markText, tr, trRuntime } from "../../i18n";
import { joinList, relativeTime } from "../../i18n/format";
import { isNewer } from "../../notes";
import type { BrowserStatus, Host, ExtReport, ExtStatus, TestResult } from "../../bridge";

export type { BrowserStatus, Host, ExtReport, ExtStatus, TestResult };

export type StepState = "done" | "now" | "todo" | "err";
export type Step = { key: string; label: string; sub?: string; s: StepState; repair?: boolean };

const CHROME = "chrome://extensions";
const FAMILY_PAGES: Record<string, string> = {
  chrome: CHROME,
  edge: "edge://extensions",
  brave: "brave://extensions",
  arc: "arc://extensions",
  vivaldi: "vivaldi://extensions",
  opera: "opera://extensions",
};

export const BROWSERS: { id: string; name: string; family: string }[] = [
  { id: "chrome", name: "Chrome", family: "chrome" },
  { id: "edge", name: "Edge", family: "edge" },
  { id: "brave", name: "Brave", family: "brave" },
  { id: "arc", name: "Arc", family: "arc" },
  { id: "vivaldi", name: "Vivaldi", family: "vivaldi" },
  { id: "opera", name: "Opera", family: "opera" },
  { id: "opera-gx", name: "Opera GX", family: "opera" },
  { id: "aside", name: "Aside", family: "chrome" },
  { id: "chromium", name: "Chromium", family: "chrome" },
  { id: "chrome-beta", name: "Chrome Beta", family: "chrome" },
  { id: "chrome-dev", name: "Chrome Dev", family: "chrome" },
  { id: "chrome-canary", name: "Chrome Canary", family: "chrome" },
  { id: "chrome-for-testing", name: "Chrome for Testing", family: "chrome" },
  { id: "edge-beta", name: "Edge Beta", family: "edge" },
  { id: "edge-dev", name: "Edge Dev", family: "edge" },
  { id: "edge-canary", name: "Edge Canary", family: "edge" },
];

export function browserName(id: string | undefined): string {
  return BROWSERS.find((b) => b.id === id)?.name ?? (id || "Chrome");
}

export function extensionsPage(id: string | undefined): string {
  const family = BROWSERS.find((b) => b.id === id)?.family ?? "chrome";
  return FAMILY_PAGES[family] ?? CHROME;
}

// The browser table with the installed ones first, table order kept within each group.
export function browserChoices(host: Host | undefined): { id: string; name: string; installed: boolean }[] {
  const installed = new Set((host?.browsers ?? []).filter((b) => b.installed).map((b) => b.id));
  const rows = BROWSERS.map((b) => ({ id: b.id, name: b.name, installed: installed.has(b.id) }));
  return [...rows.filter((r) => r.installed), ...rows.filter((r) => !r.installed)];
}

export function statusText(status: ExtStatus | undefined, now?: Date): { text: string; lit: boolean } {
  if (!status) return { text: tr("正在看看插件在不在…"), lit: false };
  if (status.connected) return { text: status.browser ? tr("已连上 · {browser}", { browser: browserName(status.browser) }) : tr("已连上"), lit: true };
  if (status.lastSeen) return { text: tr("没连上 · 上次见到是{when}", { when: relativeTime(status.lastSeen, "", now) }), lit: false };
  return { text: tr("还没连上"), lit: false };
}

export function cardText(status: ExtStatus | undefined, appVersion: string | undefined, now?: Date): { title: string; desc?: string; old?: boolean } {
  if (!status) return { title: tr("正在看看插件在不在…") };
  if (status.connected) {
    const parts: string[] = [browserName(status.browser)];
    if (status.version) parts.push(tr("版本 {version}", { version: status.version }));
    const old = !!appVersion && !!status.version && isNewer(appVersion, status.version);
    parts.push(old ? tr("比 Klipso 旧，到扩展程序页面点「重新加载」") : tr("{when}打过招呼", { when: relativeTime(status.lastSeen, "", now) }));
    return { title: tr("插件已连上"), desc: parts.join(" · "), old };
  }
  if (status.lastSeen)
    return { title: tr("插件还没连上"), desc: tr("上次见到是{when}，浏览器关着或者插件被停用了", { when: relativeTime(status.lastSeen, "", now) }) };
  return { title: tr("插件还没连上"), desc: tr("装好插件、打开浏览器以后，这里会变成「已连上」") };
}

const UNNAMED = markText("浏览器§测试结果：登记好的浏览器说不出名字时");

export function testSteps(result: TestResult, status: ExtStatus | undefined, now?: Date): Step[] {
  const host = result.host ?? {};
  const browsers = host.browsers ?? [];
  let reg: Step;
  if (host.ok) {
    const names = browsers.filter((b) => b.registered).map((b) => browserName(b.id));
    reg = { key: "reg", s: "done", label: tr("已经告诉浏览器怎么找到 Klipso"), sub: names.length > 0 ? joinList(names) : trRuntime(UNNAMED) };
  } else if (host.missing) {
    reg = { key: "reg", s: "err", label: tr("浏览器还不知道怎么找到 Klipso"), sub: tr("没找到 Klipso 自带的 klipso 程序，重新安装 Klipso 试试") };
  } else if (host.wrapperOk === false) {
    reg = { key: "reg", s: "err", label: tr("登记的不是现在这个 Klipso"), sub: tr("点「修复」重新登记一次"), repair: true };
  } else {
    const done = browsers.filter((b) => b.registered);
    const missing = browsers.filter((b) => b.installed && !b.registered);
    reg =
      done.length > 0 && missing.length > 0
        ? {
            key: "reg",
            s: "err",
            label: tr("有的浏览器还没登记"),
            sub: tr("还没登记：{missing}；{done} 已经登记了", { missing: joinList(missing.map((b) => browserName(b.id))), done: joinList(done.map((b) => browserName(b.id))) }),
            repair: true,
          }
        : { key: "reg", s: "err", label: tr("浏览器还不知道怎么找到 Klipso"), sub: tr("点「修复」登记一次"), repair: true };
  }
  let call: Step;
  if (host.ok && result.reply?.app)
    call = { key: "call", s: "done", label: tr("插件能叫到 Klipso"), sub: result.reply.version ? tr("Klipso 版本 {version}", { version: result.reply.version }) : undefined };
  else if (host.ok) call = { key: "call", s: "err", label: tr("插件叫不到 Klipso"), sub: result.error || tr("宿主没有回应") };
  else call = { key: "call", s: "todo", label: tr("叫一次 Klipso"), sub: tr("登记好以后再测一次") };
  const ext = result.extension ?? status;
  const online: Step = ext?.connected
    ? { key: "ext", s: "done", label: tr("插件在线"), sub: tr("{when}打过招呼", { when: relativeTime(ext.lastSeen, "", now) }) }
    : { key: "ext", s: "todo", label: tr("还没收到插件的招呼"), sub: tr("按下面的步骤装好插件，浏览器开着时一分钟内就会连上") };
  return [reg, call, online];
}

export function testToast(result: TestResult, connected: boolean): [string, string] {
  const host = result.host ?? {};
  if (host.ok && result.reply?.app)
    return connected ? [tr("一切正常"), tr("插件和 Klipso 已经连上了")] : [tr("Klipso 这边准备好了"), tr("装好插件、打开浏览器，一分钟内就会连上")];
  if (connected && !host.missing) return [tr("有浏览器还没登记"), tr("点「修复」登记一下，别的浏览器里的插件也能用")];
  return [tr("还没连上"), tr("看看上面哪一步没通过")];
}

export function kindOf(i: unknown): "audio" | "image" | "video" {
  return i === "music" ? "audio" : i === "image" ? "image" : "video";
}

export function isWebLink(url: unknown): boolean {
  return typeof url === "string" && /^https?:\/\//i.test(url);
}
