// What the shell does each time it is built: tell the desktop the page is ready for a copied
// link, and show the notices for copied links, new subscription items and finished downloads.
import { commands, errorText } from "../bridge";
import { displayLink } from "../i18n/format";
import { tr } from "../i18n";
import { addJob, onDesktopEvent, type DesktopEvent } from "../store";
import { showToast } from "../toast";
import { navigate } from "./router";
import { setSubsFresh } from "./subsCount";

const LINK_CHARS = 60;
const CLIPBOARD_MS = 8000;

type News = { title?: string; n?: number; held?: boolean };

function onDownloadsRoute(): boolean {
  const h = location.hash;
  return h === "" || h === "#" || h === "#/" || h.startsWith("#/downloads");
}

export function startShellEffects(): () => void {
  commands.clipCheck().catch(() => {});
  const off = [
    onDesktopEvent<DesktopEvent & { url?: string }>("clipboard", (e) => {
      if (onDownloadsRoute() || !e.url) return;
      const url = e.url;
      showToast(tr("你刚复制了一个视频链接"), Array.from(displayLink(url)).slice(0, LINK_CHARS).join(""), {
        label: tr("下载"),
        run: () =>
          void addJob({ url }).then(
            (job) => navigate("downloads", { t: job.id }),
            (error) => showToast(tr("没有开始下载"), errorText(error)),
          ),
      }, { duration: CLIPBOARD_MS });
    }),
    onDesktopEvent<DesktopEvent & { fresh?: number; news?: News[] }>("subs", (e) => {
      setSubsFresh(Number(e.fresh) || 0);
      for (const item of Array.isArray(e.news) ? e.news : [])
        showToast(
          tr("{title}有{n}个新视频", { title: String(item.title ?? ""), n: Number(item.n) || 0 }),
          item.held ? tr("一次太多，没有自动下载，去「订阅」里挑着下") : undefined,
          { label: tr("查看"), run: () => navigate("subs") },
        );
    }),
    onDesktopEvent<DesktopEvent & { title?: string; asset_id?: number | null }>("finished", (e) => {
      const id = e.asset_id;
      showToast(
        tr("下载完成"),
        tr("{title} · 已放进素材库", { title: String(e.title ?? "") }),
        id !== undefined && id !== null ? { label: tr("查看"), run: () => navigate("library", { asset: id }) } : undefined,
      );
    }),
  ];
  return () => off.forEach((f) => f());
}
