// The sign-in sections: the sites signed in inside Klipso with sign-in and sign-out, a form for any
// other site, and whether downloads may also read a browser's sign-ins.
import { useEffect, useState } from "react";
import { commands, errorText } from "../bridge";
import { tr, trRuntime } from "../i18n";
import { Button } from "../kit/button";
import { Select } from "../kit/select";
import { SiteMark } from "../kit/site-mark";
import { Switch } from "../kit/switch";
import { TextField } from "../kit/text-field";
import { normalizeLink } from "../links/normalize";
import { os } from "../shell/platform";
import { onDesktopEvent, openSiteLogin, saveSettings, useStore } from "../store";
import { showToast } from "../toast";
import { Row, Section, useSetting } from "./parts";
import { siteDetail, type SiteRow } from "./rules";

const BROWSERS: [string, string][] = [
  ["chrome", "Chrome"],
  ["safari", "Safari"],
  ["edge", "Edge"],
  ["brave", "Brave"],
  ["firefox", "Firefox"],
  ["vivaldi", "Vivaldi"],
  ["opera", "Opera"],
  ["chromium", "Chromium"],
];
const SITE_EXAMPLE = "https://www.example.com";

export function browserChoices(): [string, string][] {
  return os === "mac" ? BROWSERS : BROWSERS.filter(([id]) => id !== "safari");
}

// The browser read when the switch is turned on: the one named for sign-ins when it is a choice.
export function browserToRead(browser: unknown): string {
  const ids = browserChoices().map(([id]) => id);
  const picked = typeof browser === "string" && ids.includes(browser) ? browser : "chrome";
  return os === "win" && (picked === "chrome" || picked === "edge") ? "firefox" : picked;
}

function browserNote(id: string): string {
  if (id === "safari") return tr("先在「系统设置 › 隐私与安全性 › 完全磁盘访问权限」里打开 Klipso");
  if (id === "firefox") return tr("直接读，不用授权");
  if (os === "mac") return tr("第一次读会弹出钥匙串授权，点「始终允许」");
  if (os === "win") return id === "chrome" || id === "edge" ? tr("Windows 上读不了：它给登录信息加了只有它自己能解开的加密。建议改读 Firefox") : tr("读的时候要先关掉这个浏览器，它开着时不让别的程序读");
  return tr("要用系统的密钥环（GNOME Keyring / KWallet）解密，密钥环锁着时会请你解锁");
}

function switchNote(): string {
  if (os === "mac") return tr("在 Klipso 里没登录的网站，用浏览器里的登录状态下载。读 Chrome 会弹出钥匙串授权，读 Safari 要在系统设置里给「完全磁盘访问权限」。YouTube 也只在需要时才带");
  if (os === "win") return tr("在 Klipso 里没登录的网站，用浏览器里的登录状态下载。Windows 上的 Chrome、Edge 读不了（加了只有它们自己能解开的加密），建议读 Firefox。YouTube 也只在需要时才带");
  return tr("在 Klipso 里没登录的网站，用浏览器里的登录状态下载。读 Chrome 这类浏览器要用系统的密钥环（GNOME Keyring / KWallet）。YouTube 也只在需要时才带");
}

function statePill(state: string): string {
  if (state === "in") return tr("已登录");
  if (state === "verified") return tr("验证过");
  return tr("没有登录");
}

async function signOut(row: SiteRow, reload: () => void): Promise<void> {
  try {
    await commands.loginLogout(row.site);
    const name = trRuntime(row.name);
    showToast(row.state === "verified" ? tr("已清除{site}的验证", { site: name }) : tr("已退出{site}", { site: name }), tr("这台电脑上存的登录状态已经删掉"));
    reload();
  } catch (error) {
    showToast(tr("没有退出"), errorText(error));
  }
}

function OtherSite() {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const link = normalizeLink(text);
  const go = async () => {
    if (!link) return;
    if (await openSiteLogin({ url: link })) {
      setText("");
      setOpen(false);
    }
  };
  if (!open)
    return (
      <div className="cp-set-row">
        <Button size="sm" variant="secondary" onClick={() => setOpen(true)}>
          {tr("登录其他网站")}
        </Button>
      </div>
    );
  return (
    <div className="cp-set-row cp-set-other">
      <TextField
        className="cp-set-field"
        inputClassName="cp-mono"
        aria-label={tr("要登录的网站")}
        placeholder={SITE_EXAMPLE}
        value={text}
        autoFocus
        error={text.trim() !== "" && !link ? tr("这不像一个网址") : undefined}
        onChange={setText}
        onKeyDown={(e) => {
          if (e.key === "Enter") void go();
        }}
      />
      <Button size="sm" disabled={!link} onClick={() => void go()}>
        {tr("打开")}
      </Button>
    </div>
  );
}

export function SignInSections() {
  const [sites, setSites] = useState<SiteRow[] | undefined>();
  const reload = () =>
    commands.loginSites().then(
      (got) => setSites(Array.isArray(got) ? got : undefined),
      () => setSites(undefined),
    );
  useEffect(() => {
    void reload();
    return onDesktopEvent("login", (e) => {
      if (e.state !== "open") void reload();
    });
  }, []);
  const fromBrowser = useSetting<string>("cookiesFromBrowser", "");
  const browser = useStore((s) => s.settings?.browser);
  return (
    <>
      {sites ? (
        <Section title={tr("已登录的网站")} id="set-sites" note={tr("在 Klipso 里登录过的网站。登录状态只存在这台电脑上；AI 助手看不到，它让 Klipso 下载时和你自己下载一样会带上。")}>
          {sites.map((row) => (
            <Row
              key={row.site}
              className="cp-set-site"
              title={
                <>
                  <SiteMark site={row.site} />
                  <span>{trRuntime(row.name)}</span>
                  <span className="cp-set-pill" data-on={row.state !== "out" || undefined}>
                    {statePill(row.state)}
                  </span>
                </>
              }
              small={siteDetail(row) || undefined}
            >
              {row.state === "out" ? (
                <Button size="sm" variant="secondary" onClick={() => void openSiteLogin({ site: row.site })}>
                  {tr("登录")}
                </Button>
              ) : (
                <Button size="sm" variant="ghost" onClick={() => void signOut(row, () => void reload())}>
                  {row.state === "verified" ? tr("清除") : tr("退出")}
                </Button>
              )}
            </Row>
          ))}
          <OtherSite />
        </Section>
      ) : null}
      <div className="cp-set-sec" data-sec="set-browser">
        <div className="cp-set-group">
        <div className="cp-set-row cp-set-sw">
          <Switch
            placement="end"
            label={tr("也读取浏览器里的登录状态")}
            description={switchNote()}
            checked={!!fromBrowser}
            onChange={(e) => void saveSettings({ cookiesFromBrowser: e.target.checked ? browserToRead(browser) : "" })}
          />
        </div>
        {fromBrowser ? (
          <Row title={tr("从哪个浏览器读")} small={browserNote(fromBrowser)}>
            <Select aria-label={tr("从哪个浏览器读")} options={browserChoices().map(([value, label]) => ({ value, label }))} value={fromBrowser} onChange={(v) => void saveSettings({ cookiesFromBrowser: v })} />
          </Row>
        ) : null}
        </div>
      </div>
    </>
  );
}
