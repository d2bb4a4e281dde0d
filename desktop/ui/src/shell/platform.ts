// Which system the page runs on, and the texts and keys that differ by it.
import { inDesktop } from "../bridge";
import { tr } from "../i18n";

export type Os = "mac" | "win" | "linux";

function detect(): Os {
  if (!inDesktop && typeof location !== "undefined") {
    const asked = new URLSearchParams(location.search).get("os");
    if (asked === "mac" || asked === "win" || asked === "linux") return asked;
  }
  const platform = globalThis.navigator?.platform ?? "";
  if (platform.includes("Mac")) return "mac";
  if (platform.includes("Win")) return "win";
  return "linux";
}

export const os: Os = detect();
export const isMac = os === "mac";

export function markOs(): void {
  if (typeof document !== "undefined") document.documentElement.dataset.os = os;
}

type Keyish = { metaKey: boolean; ctrlKey: boolean };

export function isCommandKey(e: Keyish): boolean {
  return isMac ? e.metaKey || e.ctrlKey : e.ctrlKey && !e.metaKey;
}

export function shortcutLabel(key: string, shift = false): string {
  if (isMac) return `${shift ? "⇧" : ""}⌘${key}`;
  return `${shift ? "Shift+" : ""}Ctrl+${key}`;
}

export function revealLabel(): string {
  if (os === "mac") return tr("在访达中显示");
  if (os === "win") return tr("在文件资源管理器中显示");
  return tr("在文件管理器中显示");
}

export function trashName(): string {
  if (os === "mac") return tr("废纸篓");
  if (os === "win") return tr("回收站");
  return tr("回收站§GNOME、KDE 里的叫法（英文是 Trash）");
}

// Where copied files may be pasted: the short hint and the longer sentence.
export function pasteHints(): [string, string] {
  if (os === "mac") return [tr("粘贴到剪辑软件或访达里"), tr("可以粘贴到访达或剪辑软件里")];
  if (os === "win") return [tr("粘贴到剪辑软件或文件资源管理器里"), tr("可以粘贴到文件资源管理器或剪辑软件里")];
  return [tr("粘贴到剪辑软件或文件管理器里"), tr("可以粘贴到文件管理器或剪辑软件里")];
}

export function saveFolderCaption(): string {
  return os === "mac" ? tr("影片 › Klipso") : tr("视频 › Klipso");
}
