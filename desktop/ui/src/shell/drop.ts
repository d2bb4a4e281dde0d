// Drops onto the window: local files go into the library, a web link becomes a download. The
// shell reports the web view's drag events; this module turns them into an overlay state and,
// on a drop, into an import or an add. Drags that start inside the page are never drops.
import { useEffect, useState } from "react";
import { commands, errorText, type ImportAnswer, listenEvent } from "../bridge";
import { tr } from "../i18n";
import { addJob } from "../store";
import { dismissToast, showToast } from "../toast";
import { navigate } from "./router";

export type DropTarget = { kind: "files"; paths: string[] } | { kind: "link"; url: string };
type DragEvent = { type: "enter" | "over" | "drop" | "leave"; paths?: string[] };

const INTERNAL_MS = 60_000;
const SAME_LINK_MS = 3_000;
const PROGRESS_MS = 600;
const WEB = /^https?:\/\//i;

let internalAt = 0;
let lastLink: { url: string; at: number } | undefined;

const internalRunning = () => internalAt !== 0 && Date.now() - internalAt < INTERNAL_MS;
const dialogOpen = () => !!document.querySelector("dialog[open]");

export async function dropLink(url: string): Promise<void> {
  const now = Date.now();
  if (lastLink && lastLink.url === url && now - lastLink.at < SAME_LINK_MS) return;
  lastLink = { url, at: now };
  try {
    const job = await addJob({ url });
    navigate("downloads", { t: job.id });
  } catch (error) {
    showToast(tr("没有开始下载"), errorText(error));
  }
}

const idOf = (item: unknown) => (typeof item === "object" && item !== null ? Number((item as { id: unknown }).id) : Number(item));

export async function importDropped(paths: string[]): Promise<void> {
  let progressShown = false;
  const toastId = "drop-import";
  const timer = setTimeout(() => {
    progressShown = true;
    showToast(tr("正在放进素材库"), undefined, undefined, { id: toastId, duration: Infinity });
  }, PROGRESS_MS);
  const stop = listenEvent<{ done?: number; total?: number }>("klipso://import", (p) => {
    if (progressShown && Number(p?.total) > 1) showToast(tr("正在放进素材库"), `${p.done} / ${p.total}`, undefined, { id: toastId, duration: Infinity });
  });
  const end = () => {
    clearTimeout(timer);
    stop();
    if (progressShown) dismissToast(toastId);
  };
  let got: ImportAnswer;
  try {
    got = (await commands.libraryImport(paths)) ?? {};
  } catch (error) {
    end();
    showToast(tr("没有放进素材库"), errorText(error));
    return;
  }
  end();
  const added = got.added ?? [];
  const existed = got.existed ?? [];
  const parts: string[] = [];
  if (added.length > 0 && existed.length > 0) parts.push(tr("{n}个已经在素材库里了", { n: existed.length }));
  if (Number(got.skipped) > 0) parts.push(tr("{n}个不是视频、声音或图片，跳过了", { n: Number(got.skipped) }));
  if (Number(got.unreadable) > 0) parts.push(tr("{n}个文件夹打不开", { n: Number(got.unreadable) }));
  if (got.more) parts.push(tr("一次最多放 500 个，剩下的再拖一次"));
  const description = parts.length ? parts.join(" · ") : undefined;
  const first = added[0] ?? existed[0];
  const action =
    first !== undefined
      ? { label: tr("查看"), run: () => navigate("library", added.length > 1 ? {} : { asset: idOf(first) }) }
      : undefined;
  if (added.length > 0) showToast(tr("放进素材库{n}个", { n: added.length }), description, action);
  else if (existed.length > 0) showToast(tr("已经在素材库里了"), description, action);
  else showToast(tr("没有放进素材库"), description ?? tr("拖进来的东西里没有视频、声音或图片"));
}

async function resolve(paths: string[]): Promise<DropTarget | undefined> {
  const files = paths.filter((p) => !WEB.test(p));
  if (files.length > 0) return { kind: "files", paths: files };
  const link = paths.find((p) => WEB.test(p));
  if (link) return { kind: "link", url: link };
  try {
    const url = await commands.dragLink();
    return url ? { kind: "link", url } : undefined;
  } catch {
    return undefined;
  }
}

// Subscribes to the shell's drag events and "klipso://drop-link"; `show` hears the overlay state.
export function trackDrops(show: (target: DropTarget | undefined) => void): () => void {
  let seq = 0;
  let shown: DropTarget | undefined;
  const set = (t: DropTarget | undefined) => {
    shown = t;
    show(t);
  };
  const onStart = () => (internalAt = Date.now());
  const onEnd = () => (internalAt = 0);
  document.addEventListener("dragstart", onStart, true);
  document.addEventListener("dragend", onEnd, true);
  const stopDrag = listenEvent<DragEvent>("klipso://drag-drop", async (e) => {
    if (!e || e.type === "over") return;
    const mine = ++seq;
    if (e.type === "leave") {
      set(undefined);
      return;
    }
    if (internalRunning()) {
      set(undefined);
      if (e.type === "drop") internalAt = 0;
      return;
    }
    if (dialogOpen()) {
      set(undefined);
      return;
    }
    const before = shown;
    let target = await resolve(e.paths ?? []);
    if (e.type === "drop" && !target) target = before;
    if (mine !== seq) return;
    if (e.type === "enter") {
      set(target);
      return;
    }
    set(undefined);
    if (target?.kind === "link") void dropLink(target.url);
    else if (target?.kind === "files") void importDropped(target.paths);
  });
  const stopLink = listenEvent<string>("klipso://drop-link", (url) => {
    if (internalRunning()) {
      internalAt = 0;
      return;
    }
    if (!dialogOpen() && url) void dropLink(String(url));
  });
  return () => {
    document.removeEventListener("dragstart", onStart, true);
    document.removeEventListener("dragend", onEnd, true);
    stopDrag();
    stopLink();
  };
}

const PREVIEW: Record<string, DropTarget> = {
  files: { kind: "files", paths: ["/home/me/Videos/holiday.mp4"] },
  link: { kind: "link", url: "https://www.youtube.com/watch?v=aqz-KE-bpKQ" },
};

// The overlay state of the window: the `drop` query parameter previews it outside the desktop.
export function useDropTarget(): DropTarget | undefined {
  const [target, setTarget] = useState<DropTarget | undefined>(() => PREVIEW[new URLSearchParams(location.search).get("drop") ?? ""]);
  useEffect(() => {
    if (PREVIEW[new URLSearchParams(location.search).get("drop") ?? ""]) return;
    return trackDrops(setTarget);
  }, []);
  return target;
}
