// The window's own buttons where the system draws none. They never take focus, so a click leaves
// the keyboard where it was.
import { useEffect, useState } from "react";
import { inDesktop, shellOp, windowControl } from "../bridge";
import { tr } from "../i18n";
import { os } from "./platform";

function useWindowState(): [boolean, (v: boolean) => void] {
  const [max, setMax] = useState(false);
  useEffect(() => {
    const root = document.documentElement;
    const active = () => root.removeAttribute("data-win-inactive");
    const inactive = () => root.setAttribute("data-win-inactive", "");
    window.addEventListener("focus", active);
    window.addEventListener("blur", inactive);
    if (!document.hasFocus()) inactive();
    if (!inDesktop) return () => (window.removeEventListener("focus", active), window.removeEventListener("blur", inactive));
    let live = true;
    const read = () =>
      shellOp<{ maximized?: boolean }>("window_state").then(
        (s) => live && setMax(!!s?.maximized),
        () => {},
      );
    void read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
      window.removeEventListener("focus", active);
      window.removeEventListener("blur", inactive);
    };
  }, []);
  useEffect(() => {
    if (max) document.documentElement.setAttribute("data-win-max", "");
    else document.documentElement.removeAttribute("data-win-max");
  }, [max]);
  return [max, setMax];
}

const stay = (e: React.MouseEvent) => e.preventDefault();

export function WindowControls() {
  const [max, setMax] = useWindowState();
  const win = os === "win";
  return (
    <div className="cp-wc" role="group" aria-label={tr("窗口")} data-glyphs={win ? "win" : "plain"}>
      <button type="button" tabIndex={-1} onMouseDown={stay} aria-label={tr("最小化")} title={tr("最小化")} onClick={() => windowControl("min")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M1 5h8" stroke="currentColor" strokeWidth="1.1" />
        </svg>
      </button>
      <button
        type="button"
        tabIndex={-1}
        onMouseDown={stay}
        data-role="max"
        aria-label={max ? tr("还原§窗口按钮：从最大化还原") : tr("最大化§窗口按钮")}
        title={max ? tr("还原§窗口按钮：从最大化还原") : tr("最大化§窗口按钮")}
        onClick={() => {
          windowControl("max");
          if (!inDesktop) setMax(!max);
        }}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          {max ? (
            <path d="M2.5 3.5h4v4h-4zM3.5 3.5V2.5h4v4h-1" fill="none" stroke="currentColor" strokeWidth="1.1" />
          ) : (
            <rect x="1.5" y="1.5" width="7" height="7" rx={win ? 0 : 1.5} fill="none" stroke="currentColor" strokeWidth="1.1" />
          )}
        </svg>
      </button>
      <button type="button" tabIndex={-1} onMouseDown={stay} data-role="close" aria-label={tr("关闭")} title={tr("关闭")} onClick={() => windowControl("close")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" stroke="currentColor" strokeWidth="1.1" />
        </svg>
      </button>
    </div>
  );
}

// On a Mac outside the desktop window, three dots stand in for the system's buttons.
export function MacDots() {
  return (
    <div className="cp-mac-dots" role="group" aria-label={tr("窗口")}>
      <button type="button" tabIndex={-1} onMouseDown={stay} aria-label={tr("关闭")} onClick={() => windowControl("close")} />
      <button type="button" tabIndex={-1} onMouseDown={stay} aria-label={tr("最小化")} onClick={() => windowControl("min")} />
      <button type="button" tabIndex={-1} onMouseDown={stay} aria-label={tr("放大§窗口的最大化按钮")} onClick={() => windowControl("max")} />
    </div>
  );
}
