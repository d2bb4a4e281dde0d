// The sign-in window's own bar: the site and whether its page is encrypted, what to do next and
// the buttons that hand over, cancel or finish; the footer says where the password goes. The
// desktop pushes each new state through `window.klipsoLoginBar`; the page may call only the
// commands the gate allows this view, and shows no errors of its own.
import { Lock, LockOpen } from "lucide-react";
import { useEffect, useState } from "react";
import { commands } from "../bridge";
import { tr, trRich, trRuntime } from "../i18n";
import { Button } from "../kit/button";
import { barFooter, barMessage, type BarState } from "./view";
import "./loginbar.css";

declare global {
  interface Window {
    klipsoLoginBar?: (state: BarState) => void;
  }
}

// The bar shows no errors of its own: a refused call leaves it as it is.
const quiet = (call: () => Promise<unknown>) => call().catch(() => {});

export function LoginBarPage() {
  const [state, setState] = useState<BarState | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    window.klipsoLoginBar = (next) => {
      setState(next);
      setBusy(false);
    };
    commands.loginBarState().then(
      (got) => {
        if (got) setState(got);
      },
      () => {},
    );
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") void quiet(commands.loginCancel);
    };
    window.addEventListener("keydown", key);
    return () => {
      delete window.klipsoLoginBar;
      window.removeEventListener("keydown", key);
    };
  }, []);

  if (!state) return <div className="cp cp-loginpage" />;

  const secure = state.secure === true;
  const browser = state.browser ?? null;
  const done = () => {
    setBusy(true);
    commands.loginDone().catch(() => setBusy(false));
  };
  const LockIcon = secure ? Lock : LockOpen;
  return (
    <div className="cp cp-loginpage">
      <div className="cp-loginbar">
        <span className="site" title={secure ? tr("加密连接") : tr("这个网页没有加密，别在这里输密码")} data-insecure={secure ? undefined : ""} data-lock={secure ? "closed" : "open"}>
          <LockIcon size={13} strokeWidth={1.75} aria-hidden="true" />
          {state.host || trRuntime(state.name ?? "")}
        </span>
        <span className="msg">{barMessage(state)}</span>
        <span className="end">
          {browser?.state === "waiting" ? (
            <Button variant="ghost" size="sm" onClick={() => void quiet(() => commands.loginBrowser(false))}>
              {tr("回到这里登录")}
            </Button>
          ) : browser ? (
            <Button variant="ghost" size="sm" onClick={() => void quiet(() => commands.loginBrowser(true))}>
              {tr("在浏览器里登录")}
            </Button>
          ) : null}
          <Button variant="ghost" size="sm" onClick={() => void quiet(commands.loginCancel)}>
            {tr("取消")}
          </Button>
          <Button size="sm" className="cp-pill" loading={busy} onClick={done}>
            {tr("完成")}
          </Button>
        </span>
      </div>
      <div className="cp-loginfoot">
        <span className="cp-loginfoot-text">
          {browser?.state === "noext"
            ? trRich("在「<link>浏览器插件</link>」页里装好插件、确认它开着，再点一次「在浏览器里登录」。", {
                link: (inner: React.ReactNode) => (
                  <button type="button" className="cp-link" onClick={() => void quiet(commands.loginShowExtension)}>
                    {inner}
                  </button>
                ),
              })
            : barFooter(state)}
        </span>
      </div>
    </div>
  );
}
