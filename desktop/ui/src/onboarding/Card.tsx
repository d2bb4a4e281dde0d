// The sidebar's "上手清单": four first successes that tick themselves off, with the watchers that
// notice them while the card is mounted.
import { Check, X } from "lucide-react";
import { useEffect } from "react";
import { tr } from "../i18n";
import { navigate } from "../shell/router";
import { onDesktopEvent, useStore } from "../store";
import { showToast } from "../toast";
import { fetchExtStatus, hideChecklist, markDone } from "./checklist";
import { doneCount, getOb, ITEMS, useOb, type Item } from "./state";
import "./onboarding.css";

const EXT_POLL_MS = 15_000;

function label(item: Item): string {
  switch (item) {
    case "dl":
      return tr("下载第一个视频");
    case "convert":
      return tr("转换一次格式");
    case "ext":
      return tr("装好浏览器插件");
    default:
      return tr("连接 AI 助手");
  }
}

function go(item: Item): void {
  if (item === "dl") navigate("downloads");
  else if (item === "convert") {
    navigate("library");
    showToast(tr("转换一次格式"), tr("在素材库里点开一个视频，在「处理 › 转换」里选一个格式"));
  } else if (item === "ext") navigate("extension");
  else navigate("agent");
}

function useWatchers(): void {
  const clients = useStore((s) => s.mcpClients);
  const extDone = useOb((s) => s.list.items.ext === true);
  useEffect(() => {
    const offs = [
      onDesktopEvent("finished", () => markDone("dl")),
      onDesktopEvent("task", (e) => {
        const task = e.task as { kind?: string; st?: string } | undefined;
        if (task?.kind === "convert" && task.st === "ok") markDone("convert");
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  useEffect(() => {
    if (clients?.some((c) => c.connected || (c as { lastSeen?: unknown }).lastSeen)) markDone("agent");
  }, [clients]);
  useEffect(() => {
    if (extDone) return;
    void fetchExtStatus();
    const t = setInterval(() => {
      if (!document.hidden && getOb().list.items.ext !== true) void fetchExtStatus();
    }, EXT_POLL_MS);
    return () => clearInterval(t);
  }, [extDone]);
}

export function ChecklistCard() {
  useWatchers();
  const list = useOb((s) => s.list);
  const finishing = useOb((s) => s.finishing);
  const n = doneCount(list);
  const shown = (!list.hidden && n < ITEMS.length) || finishing;
  if (!shown) return null;
  const r = 7;
  const len = 2 * Math.PI * r;
  return (
    <section className="cp-ob-card" data-finishing={finishing || undefined}>
      <div className="cp-ob-head">
        <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true" className="cp-ob-ring">
          <circle cx="9" cy="9" r={r} className="cp-ob-ring-track" />
          <circle cx="9" cy="9" r={r} className="cp-ob-ring-arc" strokeDasharray={len} strokeDashoffset={len * (1 - n / ITEMS.length)} transform="rotate(-90 9 9)" />
        </svg>
        <span className="cp-ob-title">{tr("上手清单")}</span>
        <span className="cp-ob-count" aria-label={tr("已完成{n}项，共{total}项", { n, total: ITEMS.length })}>
          {n}/{ITEMS.length}
        </span>
        <button type="button" className="cp-icon-btn cp-ob-close" aria-label={tr("关闭上手清单")} title={tr("关闭上手清单")} onClick={hideChecklist}>
          <X size={14} strokeWidth={1.75} />
        </button>
      </div>
      {ITEMS.map((item) => {
        const done = list.items[item] === true;
        return (
          <button type="button" key={item} className="cp-ob-item" data-item={item} data-done={done || undefined} onClick={() => go(item)}>
            <span className="cp-ob-dot" aria-hidden="true">
              {done ? <Check size={11} strokeWidth={2.5} /> : null}
            </span>
            <span>{label(item)}</span>
            {done ? <span className="cp-sr">{tr("已完成")}</span> : null}
          </button>
        );
      })}
    </section>
  );
}
