// The settings overlay's "关于 Klipso": the running version, the update state with its one action,
// the download's progress, the notes of the offered or running version, and automatic updates.
import { useState } from "react";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { ProgressBar } from "../kit/progress";
import { Switch } from "../kit/switch";
import { notesFromText, notesOf, openReleasePage } from "../notes";
import { saveSettings, useStore } from "../store";
import { aboutRow } from "./about";
import { checkForUpdate, requestRestart, startUpdateDownload, type UpdateStatus } from "./flows";
import { NotesList } from "./NotesList";

const OFFERED = new Set(["available", "downloading", "ready"]);

export function AboutSection() {
  const s = useStore((st) => st.appUpdate as UpdateStatus | null | undefined);
  const auto = useStore((st) => st.settings?.appAutoUpdate) !== false;
  const [notesOpen, setNotesOpen] = useState(false);
  if (!s) return null;
  const row = aboutRow(s);
  const offered = !!s.latest && OFFERED.has(s.state ?? "");
  const lines = offered ? notesFromText(s.notes ?? null) : notesOf(s.current);
  const action = (() => {
    switch (row.action) {
      case "check":
      case "checking":
        return (
          <Button size="sm" variant="secondary" className="cp-pill" loading={row.action === "checking"} onClick={() => void checkForUpdate()}>
            {tr("检查更新")}
          </Button>
        );
      case "restart":
        return (
          <Button size="sm" variant="secondary" className="cp-pill" onClick={() => requestRestart()}>
            {tr("重新打开§装上新版、重新打开 Klipso 的按钮，要短")}
          </Button>
        );
      case "releases":
      case "latestRelease":
        return (
          <Button size="sm" variant="secondary" className="cp-pill" onClick={() => void openReleasePage(row.action === "releases" ? s.latest : undefined)}>
            {tr("去下载页")}
          </Button>
        );
      case "download":
      case "retry":
        return (
          <Button size="sm" variant="secondary" className="cp-pill" onClick={() => void startUpdateDownload()}>
            {row.action === "retry" ? tr("再试一次") : tr("下载并更新")}
          </Button>
        );
      default:
        return <span className="cp-set-placeholder" />;
    }
  })();
  const progress = s.progress;
  const flip = async (next: boolean) => {
    await saveSettings({ appAutoUpdate: next });
    if (next && s.state === "available" && !s.blocked) await checkForUpdate();
  };
  return (
    <section className="cp-set-sec" id="set-about" data-sec="set-about">
      <h3 className="cp-set-head">{tr("关于 Klipso")}</h3>
      <div className="cp-set-group">
        <div className="cp-set-row cp-set-about">
          <div className="cp-set-text">
            <div className="cp-set-title">
              <b>Klipso {s.current ?? ""}</b>
            </div>
            <div className="cp-set-small cp-set-upd">{row.line}</div>
            {s.state === "downloading" ? (
              <div className="cp-tprog">
                <ProgressBar p={progress ?? 0} indeterminate={progress === null || progress === undefined} tick={250} label={tr("下载新版本")} />
                <span className="cp-tprog-pct">{progress === null || progress === undefined ? "" : `${Math.round(progress * 100)}%`}</span>
              </div>
            ) : null}
          </div>
          <div className="cp-set-end">{action}</div>
        </div>
        {lines.length > 0 ? (
          <div className="cp-set-notes">
            <button type="button" className="cp-link" aria-expanded={notesOpen} onClick={() => setNotesOpen(!notesOpen)}>
              {notesOpen ? tr("收起说明") : offered ? tr("{version} 有什么新内容", { version: s.latest ?? "" }) : tr("这一版有什么新内容")}
            </button>
            {notesOpen ? <NotesList lines={lines} /> : null}
          </div>
        ) : null}
        {s.blocked !== "unsupported" && s.blocked !== "test" ? (
          <div className="cp-set-row cp-set-sw">
            <Switch
              placement="end"
              label={tr("自动更新 Klipso")}
              description={
                s.kind === "deb"
                  ? tr("有新版本时在后台下载好，点「重新打开」装上（要输入密码）。只连接 GitHub 查版本，不发送任何个人信息")
                  : tr("有新版本时在后台下载好，下次打开 Klipso 就是新版。只连接 GitHub 查版本，不发送任何个人信息")
              }
              checked={auto}
              onChange={(e) => void flip(e.target.checked)}
            />
          </div>
        ) : null}
      </div>
    </section>
  );
}
