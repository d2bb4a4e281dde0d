// What the sign-in bar says, from the bar state the desktop pushes: the status line and the
// footer line, each the first row of its table that matches.
import { tr, trRuntime } from "../i18n";
import type { BarBrowser, BarState } from "../bridge";

export type { BarBrowser, BarState };

function isGoogle(host: string | undefined): boolean {
  const h = (host ?? "").toLowerCase();
  return h === "google.com" || h.endsWith(".google.com");
}

export function barMessage(s: BarState): string {
  const browser = s.browser?.name ?? "";
  const state = s.browser?.state;
  const n = Number(s.waiting) || 0;
  if (state === "waiting" && s.auto) return tr("在{browser}里登录好会自动带回来", { browser });
  if (state === "waiting") return tr("在{browser}里登录好以后，回到这里点「完成」", { browser });
  if (state === "noext") return tr("浏览器里的 Klipso 插件没有连上");
  if (s.kind === "verify" && n > 0) return tr("完成验证后点「完成」，会接着下载{n}个任务", { n });
  if (s.kind === "verify") return tr("完成验证后点「完成」");
  if (s.auto && n > 0) return tr("登录好会自动接着下载{n}个任务", { n });
  if (s.auto) return tr("登录好这个窗口会自己关上");
  if (n > 0) return tr("登录好以后点「完成」，会接着下载{n}个任务", { n });
  return tr("登录好以后点「完成」");
}

// The footer line; the browser-extension hint of a missing extension is drawn by the page.
export function barFooter(s: BarState): string {
  const name = trRuntime(s.name ?? "");
  const state = s.browser?.state;
  if (s.kind === "verify") return tr("验证在{site}自己的网页里完成，Klipso 不会替你点。验证结果只留在这台电脑上，在「设置 › 已登录的网站」里可以清除。", { site: name });
  const site = isGoogle(s.host) ? "Google" : name;
  if (state === "waiting") return tr("已经在{browser}里打开登录页，通行密钥和存好的密码都能用。登录状态只交给这台电脑上的 Klipso。", { browser: s.browser?.name ?? "" });
  if (state === "ready") return tr("要用通行密钥或浏览器里存的密码，点「在浏览器里登录」。账号密码直接交给{site}，Klipso 看不到。", { site });
  return tr("账号密码直接交给{site}，Klipso 看不到。登录状态只留在这台电脑上，在「设置 › 已登录的网站」里随时可以退出。", { site });
}
