// A subtitle file the browser extension asked for, shown among the downloads.
import { Captions } from "lucide-react";
import { motion, useReducedMotion } from "motion/react";
import { commands, errorText, revealFile } from "../../bridge";
import { tr, trRuntime } from "../../i18n";
import { siteName } from "../../kit/sites";
import { Button } from "../../kit/button";
import { ProgressBar } from "../../kit/progress";
import { ShimmerText } from "../../kit/shimmer-text";
import { SiteMark } from "../../kit/site-mark";
import { revealLabel } from "../../shell/platform";
import { patchStore, type Task } from "../../store";
import { copyWithToast, showToast } from "../../toast";
import { cardMotion } from "./cardMotion";

type Result = { file?: string; path?: string; assetId?: number; lang?: string };

type Props = { task: Task; moving: boolean; enter: boolean; leaving: boolean; onGone: (key: string) => void };

export function SubsTaskCard({ task, moving, enter, leaving, onGone }: Props) {
  const reduced = !!useReducedMotion();
  const st = String(task.st ?? "");
  const res = (task.result ?? {}) as Result;
  const src = task.src ? String(task.src) : "";
  const drop = () =>
    patchStore((s) => {
      const tasks = { ...s.tasks };
      delete tasks[String(task.id)];
      return { tasks };
    }, true);
  return (
    <motion.div {...cardMotion(reduced, moving, enter, leaving ? () => onGone(`t${task.id}`) : undefined)} className="cp-card" role="listitem" data-task={String(task.id)} data-st={st}>
      <div className="cp-thumb is-empty">{src ? <SiteMark site={src} size={22} /> : <Captions size={22} strokeWidth={1.5} />}</div>
      <div className="cp-card-main">
        <div className="cp-card-title">{String(task.title ?? "")}</div>
        <div className="cp-card-meta">
          {src && (
            <>
              <SiteMark site={src} /> <span>{trRuntime(siteName(src))}</span> <span>·</span>
            </>
          )}
          <span>{tr("字幕 · SRT")}</span>
          {res.lang ? <span className="cp-mono">{res.lang}</span> : null}
        </div>
        <div className="cp-card-body">
          {st === "run" && (
            <>
              <ShimmerText className="cp-shimmer" text={task.note ? String(task.note) : tr("正在下载字幕…")} />
              <ProgressBar indeterminate label={tr("正在下载字幕")} />
            </>
          )}
          {st === "ok" && (
            <div className="cp-stats">
              <span className="cp-stat">{tr("已完成")}</span>
              {res.file ? <span className="cp-stat cp-mono">{res.file}</span> : null}
              {res.assetId !== undefined ? <span className="cp-stat">{tr("文字已写进素材库")}</span> : null}
              <button
                type="button"
                className="cp-link"
                onClick={() => revealFile(String(res.path ?? "")).catch((error) => showToast(tr("没能打开"), errorText(error)))}
              >
                {revealLabel()}
              </button>
            </div>
          )}
          {st === "err" && (
            <div className="cp-note" data-tone="err">
              <div className="cp-note-title">{task.err ? String(task.err) : tr("字幕没下成")}</div>
              <Button size="sm" variant="ghost" onClick={() => void copyWithToast(String(task.err ?? ""), tr("错误信息已复制"), tr("遇到问题时可以发给我们"))}>
                {tr("复制错误信息")}
              </Button>
            </div>
          )}
        </div>
      </div>
      <div className="cp-card-end">
        {st === "run" ? (
          <Button size="sm" variant="ghost" onClick={() => commands.taskCancel(Number(task.id)).catch(() => {})}>
            {tr("取消")}
          </Button>
        ) : (
          <Button size="sm" variant="ghost" onClick={drop}>
            {tr("从列表里去掉")}
          </Button>
        )}
      </div>
    </motion.div>
  );
}
