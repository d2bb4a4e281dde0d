// The update dialogs, mounted once in the window: the question before reopening into a new
// version, and what is new on the first start after an update.
import { useEffect, useRef, useState } from "react";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { ConfirmDialog, Dialog } from "../kit/dialog";
import { notesBetween, openReleasePage } from "../notes";
import { useStore } from "../store";
import { continueToRestart, countActiveWork, offeredNotes, restartToUpdate, setRestartDialog, showUpdatedNotice, useRestartDialog, type UpdateStatus } from "./flows";
import { NotesList } from "./NotesList";

type Group = { version: string; items: string[] };

// Whether this page load has already reacted to `updatedFrom`.
let whatsNewHandled = false;

function RestartDialog({ status }: { status: UpdateStatus | undefined }) {
  const open = useRestartDialog();
  const jobs = useStore((s) => s.jobs);
  const lines = offeredNotes(status);
  const work = countActiveWork(jobs);
  const has = lines.length > 0;
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={(o) => setRestartDialog(o)}
      size={has ? "md" : "sm"}
      title={has && status?.latest ? tr("更新到 {version}", { version: status.latest }) : tr("重新打开 Klipso 并更新？")}
      description={has ? tr("这一版有什么新内容") : undefined}
      confirmLabel={tr("重新打开§装上新版、重新打开 Klipso 的按钮，要短")}
      cancelLabel={tr("以后再说")}
      onConfirm={() => restartToUpdate()}
      className="cp-restart-dlg"
    >
      {has ? <NotesList lines={lines} /> : null}
      {work.downloads > 0 ? <p className="cp-dlg-p">{tr("还有{n}个任务在下载，重新打开后会接着下。", { n: work.downloads })}</p> : null}
      {work.recordings > 0 ? <p className="cp-dlg-p">{tr("正在录的{n}个直播会停止，录到的部分在重新打开后保存好。", { n: work.recordings })}</p> : null}
    </ConfirmDialog>
  );
}

function WhatsNewDialog({ status, groups, onClose }: { status: UpdateStatus; groups: Group[] | undefined; onClose: () => void }) {
  const last = useRef<Group[]>([]);
  if (groups && groups.length > 0) last.current = groups;
  const shown = last.current;
  const ok = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      open={!!groups}
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      size="md"
      className="cp-whatsnew-dlg"
      title={tr("已更新到 {version}", { version: status.current ?? "" })}
      description={shown.length > 1 ? tr("从 {from} 到 {to} 的新内容", { from: status.updatedFrom ?? "", to: status.current ?? "" }) : tr("这一版有什么新内容")}
      closeLabel={tr("关闭")}
      initialFocus={ok}
      footer={
        <>
          <Button variant="secondary" className="cp-pill" onClick={() => void openReleasePage(status.current)}>
            {tr("在网页上看完整说明")}
          </Button>
          <Button ref={ok} className="cp-pill" onClick={onClose}>
            {tr("好的")}
          </Button>
        </>
      }
    >
      {shown.length > 1
        ? shown.map((g) => (
            <section className="cp-notes-v" key={g.version}>
              <h3>{g.version}</h3>
              <NotesList lines={g.items} />
            </section>
          ))
        : shown.length === 1
          ? <NotesList lines={shown[0].items} />
          : null}
    </Dialog>
  );
}

export function UpdateDialogs() {
  const status = useStore((s) => s.appUpdate as UpdateStatus | null | undefined) ?? undefined;
  const [groups, setGroups] = useState<Group[] | undefined>();
  useEffect(() => {
    if (!status) return;
    if (status.updatedFrom && !whatsNewHandled) {
      whatsNewHandled = true;
      const found = notesBetween(status.updatedFrom, status.current ?? "");
      if (found.length > 0) setGroups(found);
      else showUpdatedNotice(status);
    }
    continueToRestart(status);
  }, [status]);
  return (
    <>
      <RestartDialog status={status} />
      {status ? <WhatsNewDialog status={status} groups={groups} onClose={() => setGroups(undefined)} /> : null}
    </>
  );
}
