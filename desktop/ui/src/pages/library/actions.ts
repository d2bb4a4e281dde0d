// What a user can do to one library item: its menu, opening, copying, downloading it again, and
// removing it (from the library or into the Trash) with a short undo.
import { useSyncExternalStore } from "react";
import { type Asset, commands, copyText, errorText, openUrl, revealFile } from "../../bridge";
import { tr } from "../../i18n";
import { homePath } from "../../i18n/format";
import { pasteHints, revealLabel, trashName } from "../../shell/platform";
import { navigate } from "../../shell/router";
import { addJob } from "../../store";
import { copyWithToast, dismissToast, showToast } from "../../toast";

export const UNDO_MS = 6000;
export const UNHIDE_AFTER_MS = 1500;

export const isWeb = (a: Asset) => a.type === "page" || a.type === "site";
export const exists = (a: Asset) => a.exists !== false;

const WEB_LINK = /^https?:\/\//i;

export function sourceLink(a: Asset): string | undefined {
  if (a.page && WEB_LINK.test(a.page)) return a.page;
  if (a.url && WEB_LINK.test(a.url)) return a.url;
  return undefined;
}

export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// ── Items hidden while their removal can still be undone ──

let hidden: ReadonlySet<number> = new Set();
const hiddenWatchers = new Set<() => void>();

function setHidden(next: Set<number>): void {
  hidden = next;
  for (const w of [...hiddenWatchers]) w();
}

export const hiddenIds = {
  has: (id: number) => hidden.has(id),
  add(id: number) {
    if (!hidden.has(id)) setHidden(new Set([...hidden, id]));
  },
  delete(id: number) {
    if (!hidden.has(id)) return;
    const next = new Set(hidden);
    next.delete(id);
    setHidden(next);
  },
};

export function useHiddenIds(): ReadonlySet<number> {
  return useSyncExternalStore(
    (fn) => {
      hiddenWatchers.add(fn);
      return () => hiddenWatchers.delete(fn);
    },
    () => hidden,
  );
}

// ── Items fetched by id ──

const fetched = new Map<number, Asset | null>();

export function rememberAssets(items: Asset[]): void {
  for (const a of items) fetched.set(a.id, a);
}

export function knownAsset(id: number): Asset | null | undefined {
  return fetched.get(id);
}

export async function fetchAsset(id: number): Promise<Asset | null> {
  let got: Asset | null = null;
  try {
    got = (await commands.libraryGet(id)) ?? null;
  } catch {
    got = null;
  }
  fetched.set(id, got);
  return got;
}

// ── Removal with undo ──

type Pending = { timer: ReturnType<typeof setTimeout>; run: () => Promise<unknown> };
const pending = new Map<number, Pending>();

export type RemoveHooks = { reselect?: (id: number) => void };
let hooks: RemoveHooks = {};

export function setRemoveHooks(next: RemoveHooks): void {
  hooks = next;
}

export function scheduleWithUndo(item: Asset, how: "remove" | "trash"): void {
  const trash = trashName();
  const run = () => (how === "trash" ? commands.libraryTrash(item.id) : commands.libraryRemove(item.id));
  hiddenIds.add(item.id);
  const toastId = `undo-${item.id}`;
  const commit = () => {
    pending.delete(item.id);
    run().then(
      () => setTimeout(() => hiddenIds.delete(item.id), UNHIDE_AFTER_MS),
      (error) => {
        hiddenIds.delete(item.id);
        showToast(how === "trash" ? tr("没有移到{trash}", { trash }) : tr("没有移除"), errorText(error));
      },
    );
  };
  pending.set(item.id, { timer: setTimeout(commit, UNDO_MS), run });
  showToast(
    how === "trash" ? tr("已移到{trash}", { trash }) : tr("已从素材库移除"),
    item.title,
    {
      label: tr("撤销"),
      run: () => {
        const p = pending.get(item.id);
        if (!p) return;
        clearTimeout(p.timer);
        pending.delete(item.id);
        hiddenIds.delete(item.id);
        dismissToast(toastId);
        hooks.reselect?.(item.id);
      },
    },
    { duration: UNDO_MS, id: toastId },
  );
}

// Only the page going away runs what is pending at once; a hidden or minimised window keeps the
// undo, since its toast is still on offer when the window comes back.
if (typeof window !== "undefined")
  window.addEventListener("pagehide", () => {
    for (const p of pending.values()) {
      clearTimeout(p.timer);
      p.run().catch(() => {});
    }
    pending.clear();
  });

// ── One item's actions ──

export async function openAsset(item: Asset): Promise<void> {
  try {
    if (item.type === "site") await commands.siteOpen(item.id);
    else await commands.openPath(item.path);
  } catch (error) {
    showToast(item.type === "site" ? tr("复刻的网站没能打开") : tr("打不开这个文件"), errorText(error));
  }
}

export function revealAsset(path: string): void {
  revealFile(path).catch((error) => showToast(tr("打不开文件夹"), errorText(error)));
}

export async function copyFiles(items: Asset[]): Promise<void> {
  const ids = items.filter(exists).map((a) => a.id);
  if (ids.length === 0) return;
  try {
    const n = Number(await commands.copyFiles(ids))
 || 0;
    showToast(n > 1 ? tr("复制了{n}个文件", { n }) : tr("文件已复制"), pasteHints()[1]);
  } catch (error) {
    showToast(tr("没有复制"), errorText(error));
  }
}

export async function copyPath(path: string): Promise<void> {
  try {
    await copyText(path);
    showToast(tr("文件路径已复制"), fileName(path));
  } catch (error) {
    showToast(tr("没有复制"), errorText(error));
  }
}

export function copySource(item: Asset): void {
  const link = sourceLink(item);
  if (link) void copyWithToast(link, tr("来源链接已复制"));
}

export function openSource(item: Asset): void {
  const link = sourceLink(item);
  if (link) openUrl(link).catch((error) => showToast(tr("打不开网页"), errorText(error)));
}

export async function downloadAgain(item: Asset): Promise<void> {
  const link = sourceLink(item);
  if (!link) return;
  try {
    const job = await addJob({ url: link, origin: "ui" });
    showToast(tr("已加入下载"), item.title, { label: tr("去看看"), run: () => navigate("downloads", { t: job.id }) });
  } catch (error) {
    showToast(tr("没有开始下载"), errorText(error));
  }
}

export function trashBody(item: Asset): string {
  const trash = trashName();
  return `${tr("文件会移到{trash}，素材库里也不再显示。几秒内可以撤销，之后想找回的话，可以去{trash}里拿。", { trash })}\n${homePath(item.path)}`;
}

// ── The item menu ──

// The kit menu's item shape.
export type MenuEntry = { label: string; description?: string; danger?: boolean; divider?: boolean; disabled?: boolean; onSelect: () => void };

export type MenuOptions = {
  tool?: (tool: "convert" | "subtitle" | "trim") => void;
  pick?: () => void;
  picked?: boolean;
  askTrash?: () => void;
  askRemove?: () => void;
  share?: () => void;
};

export function assetMenuItems(item: Asset, o: MenuOptions): MenuEntry[] {
  const out: MenuEntry[] = [];
  const link = sourceLink(item);
  const trash = trashName();
  const linkEntries = (divider: boolean) => {
    if (!link) return;
    out.push({ label: tr("复制来源链接"), divider, onSelect: () => copySource(item) });
    out.push({ label: tr("在浏览器里打开来源"), onSelect: () => openSource(item) });
  };
  const pickEntry = () => {
    if (o.pick) out.push({ label: o.picked ? tr("取消选择") : tr("选择"), divider: out.length > 0, onSelect: o.pick });
  };
  if (!exists(item)) {
    if (link) out.push({ label: tr("重新下载"), onSelect: () => void downloadAgain(item) });
    linkEntries(true);
    pickEntry();
    if (o.askRemove) out.push({ label: tr("从素材库移除"), danger: true, divider: out.length > 0, onSelect: o.askRemove });
    return out;
  }
  const web = isWeb(item);
  out.push({ label: web ? tr("在浏览器中打开") : tr("用默认程序打开"), onSelect: () => void openAsset(item) });
  out.push({ label: revealLabel(), onSelect: () => revealAsset(item.path) });
  if (!web) out.push({ label: tr("复制文件"), description: pasteHints()[0], onSelect: () => void copyFiles([item]) });
  if (!web && item.type !== "image" && o.share) out.push({ label: tr("发给 AI"), description: tr("文字稿和关键帧放进剪贴板"), onSelect: o.share });
  if (o.tool && !web) {
    const tool = o.tool;
    out.push({ label: tr("转换格式…"), divider: true, onSelect: () => tool("convert") });
    if (item.type === "video" || item.type === "audio") {
      out.push({ label: tr("字幕…"), onSelect: () => tool("subtitle") });
      out.push({ label: tr("剪辑…"), onSelect: () => tool("trim") });
    }
  }
  linkEntries(true);
  out.push({ label: tr("复制文件路径"), divider: !link, onSelect: () => void copyPath(item.path) });
  pickEntry();
  if (o.askRemove) out.push({ label: tr("从素材库移除"), description: tr("文件留在原处"), divider: true, onSelect: o.askRemove });
  if (o.askTrash) out.push({ label: tr("移到{trash}", { trash }), danger: true, onSelect: o.askTrash });
  return out;
}
