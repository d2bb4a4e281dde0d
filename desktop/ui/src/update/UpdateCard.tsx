// The sidebar's card while a new version is on offer: download it, or reopen into it once ready.
import { ArrowUpCircle } from "lucide-react";
import { tr } from "../i18n";
import { Collapsible } from "../kit/collapsible";
import { useStore } from "../store";
import { requestRestart, startUpdateDownload, type UpdateStatus } from "./flows";
import "./update.css";

export function UpdateCard() {
  const s = useStore((st) => st.appUpdate as UpdateStatus | null | undefined);
  const shown = !!s && !s.blocked && !!s.latest && (s.state === "ready" || s.state === "available");
  const ready = s?.state === "ready";
  const version = s?.latest ?? "";
  return (
    <Collapsible open={shown}>
      <div className="cp-side-update" data-state={s?.state}>
        <button type="button" className="cp-side-row" onClick={() => (ready ? requestRestart() : void startUpdateDownload())}>
          <ArrowUpCircle size={16} strokeWidth={1.75} aria-hidden="true" />
          <span className="cp-side-name">{ready ? tr("更新到 {version}", { version }) : tr("有新版本 {version}", { version })}</span>
          <span className="cp-side-tag">{ready ? tr("重新打开§装上新版、重新打开 Klipso 的按钮，要短") : tr("更新§侧栏里有新版本时右边的按钮，要短")}</span>
        </button>
      </div>
    </Collapsible>
  );
}
