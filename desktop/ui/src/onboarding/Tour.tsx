// The first-run tour: four pages on what Klipso is for, each with a switch or an install in place.
// It opens by itself once the store is ready (never offline) until it has been closed once.
import { AudioLines, Captions, Check, ChevronDown, Download, FolderOpen, KeyRound, ListChecks, MousePointerClick, Play, Search, ShieldCheck, Sparkles, ToggleRight } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { copyText, errorText } from "../bridge";
import { joinList } from "../i18n/format";
import { tr, trRuntime } from "../i18n";
import { Button } from "../kit/button";
import { Dialog } from "../kit/dialog";
import { Select } from "../kit/select";
import { Switch } from "../kit/switch";
import { isCommandKey, isMac } from "../shell/platform";
import { navigate, openOverlay, useOverlay } from "../shell/router";
import { refreshDeps, refreshMcpClients, saveSettings, useStore } from "../store";
import { showToast } from "../toast";
import { agentInfo } from "../pages/agent/logic";
import { useConfigWrite } from "../pages/agent/write";
import still1 from "../art/still-1.svg";
import still2 from "../art/still-2.svg";
import still3 from "../art/still-3.svg";
import still4 from "../art/still-4.svg";
import { fetchExtStatus, installExtension } from "./checklist";
import { useSpeechRow } from "./speech";
import { doneCount, getOb, ITEMS, isOnboarded, setOnboarded, useOb } from "./state";
import "./onboarding.css";

const PAGES = ["save", "browser", "whisper", "agent"] as const;
type PageKey = (typeof PAGES)[number];
const MCP_POLL_MS = 5000;
const COPIED_MS = 2000;
const TOUR_BROWSERS: [string, string][] = [
  ["chrome", "Chrome"],
  ["edge", "Edge"],
  ["brave", "Brave"],
  ["arc", "Arc"],
];
const STILLS: Record<PageKey, string> = { save: still1, browser: still2, whisper: still3, agent: still4 };
const TOOL_NAMES: [string, () => string][] = [
  ["ytdlp", () => tr("网站视频下载（yt-dlp）")],
  ["ffmpeg", () => tr("格式转换（ffmpeg）")],
  ["aria2", () => tr("加速下载（aria2）")],
];

function title(page: PageKey): string {
  if (page === "save") return isMac ? tr("把网上的视频存进 Mac") : tr("把网上的视频存进电脑");
  if (page === "browser") return tr("在浏览器里一键下载");
  if (page === "whisper") return tr("把视频里说的话转成文字");
  return tr("让 AI 助手也能用");
}

export function configText(command: unknown): string {
  const cmd = typeof command === "string" && command !== "" ? command : "klipso";
  return JSON.stringify({ mcpServers: { klipso: { command: cmd, args: ["mcp", "--stdio"] } } }, null, 2);
}

type Feature = [ReactNode, string, string];

function Features({ items }: { items: Feature[] }) {
  return (
    <ul className="cp-tour-items">
      {items.map(([icon, name, line]) => (
        <li key={name}>
          {icon}
          <b>{name}</b>
          <span>{line}</span>
        </li>
      ))}
    </ul>
  );
}

function ActionRow({ name, line, tone, end, children }: { name: string; line: ReactNode; tone?: string; end?: ReactNode; children?: ReactNode }) {
  return (
    <div className="cp-tour-action">
      <div className="cp-tour-action-text">
        <b>{name}</b>
        <span data-tone={tone}>{line}</span>
        {children}
      </div>
      {end ? <div className="cp-tour-action-end">{end}</div> : null}
    </div>
  );
}

const icon = (I: typeof Download) => <I size={16} strokeWidth={1.75} aria-hidden="true" />;

function SavePage() {
  const clipboard = useStore((s) => s.settings?.clipboard) !== false;
  const deps = useStore((s) => s.deps as { key: string; ok?: boolean }[] | undefined);
  const missing = deps ? TOOL_NAMES.filter(([key]) => !deps.find((d) => d.key === key)?.ok).map(([, name]) => name()) : [];
  return (
    <>
      <p className="cp-tour-lead">{tr("粘贴一个链接，Klipso 挑好清晰度、下载、存成好用的文件。")}</p>
      <Features
        items={[
          [icon(Download), tr("粘贴就能下"), tr("YouTube、B 站、X 等上千个网站")],
          [icon(KeyRound), tr("要登录的也能下"), tr("在 Klipso 里登录一次，以后自动带上")],
          [icon(FolderOpen), tr("自动整理"), tr("下好的视频进素材库，能搜到字幕里的话")],
        ]}
      />
      <div className="cp-tour-action">
        <Switch placement="end" label={tr("复制链接时问我要不要下载")} description={tr("复制了视频链接、1 分钟内回到 Klipso 时，在输入框上方问一句")} checked={clipboard} onChange={(e) => void saveSettings({ clipboard: e.target.checked })} />
      </div>
      <p className="cp-tour-note" data-tone={missing.length ? "warn" : undefined}>
        {missing.length ? tr("有的组件没找到：{list}，对应的功能暂时用不了。重新安装 Klipso 通常就能解决。", { list: joinList(missing) }) : tr("下载的文件、登录状态和素材都只留在这台电脑上。")}
      </p>
    </>
  );
}

function BrowserPage() {
  const ext = useOb((s) => s.ext);
  const waiting = useOb((s) => s.waiting);
  const error = useOb((s) => s.extError);
  const stored = useStore((s) => s.settings?.browser);
  const browser = TOUR_BROWSERS.some(([id]) => id === stored) ? String(stored) : "chrome";
  const name = TOUR_BROWSERS.find(([id]) => id === browser)![1];
  let line: ReactNode;
  let tone: string | undefined;
  let end: ReactNode = null;
  if (ext?.connected) {
    line = [ext.browser ? tr("已连上{browser}", { browser: trRuntime(String(ext.browser)) }) : tr("已连上"), ext.version ? tr("插件{version}", { version: String(ext.version) }) : ""].filter(Boolean).join(" · ");
    tone = "ok";
  } else if (error) {
    line = error;
    tone = "warn";
  } else if (waiting) line = tr("在打开的页面里打开「开发者模式」，点「加载已解压的扩展程序」，选 extension 文件夹");
  else line = tr("会打开{name}的扩展程序页面，照着装好就行", { name });
  if (!ext?.connected)
    end = waiting ? (
      <Button size="sm" loading>
        {tr("等它连上")}
      </Button>
    ) : (
      <>
        <Select size="sm" aria-label={tr("你用的浏览器")} options={TOUR_BROWSERS.map(([value, label]) => ({ value, label }))} value={browser} onChange={(v) => void saveSettings({ browser: v })} />
        <Button size="sm" onClick={() => void installExtension(browser)}>
          {tr("安装插件")}
        </Button>
      </>
    );
  return (
    <>
      <p className="cp-tour-lead">{tr("装上插件，网页里的视频旁边会出现「下载」按钮。")}</p>
      <Features
        items={[
          [icon(MousePointerClick), tr("看到就能下"), tr("视频、声音、图片和 M3U8 都能找到")],
          [icon(ListChecks), tr("先看每一档多大"), tr("选好清晰度再下，不浪费空间")],
          [icon(KeyRound), tr("带上网页里的登录"), tr("在浏览器里登录过的网站，直接能下")],
        ]}
      />
      <ActionRow name={tr("装上 Klipso 插件")} line={line} tone={tone} end={end} />
      <p className="cp-tour-note">{tr("插件只在你点按钮时才把链接交给 Klipso。")}</p>
    </>
  );
}

function WhisperPage() {
  const row = useSpeechRow();
  return (
    <>
      <p className="cp-tour-lead">{tr("装上语音识别，没有字幕的视频也能生成字幕和文字稿。")}</p>
      <Features
        items={[
          [icon(ShieldCheck), tr("在这台电脑上识别"), tr("声音不上传，没有网也能转")],
          [icon(Search), tr("能搜到说的话"), tr("在素材库里按台词找到视频")],
          [icon(Captions), tr("字幕拿去就能用"), tr("导出 SRT、VTT 或纯文字，也能烧进画面")],
        ]}
      />
      <ActionRow name={tr("语音识别")} line={row.line} tone={row.tone} end={row.end}>
        {row.bar}
      </ActionRow>
      <p className="cp-tour-note">{tr("可以先跳过，以后在设置的「字幕」里下载。")}</p>
    </>
  );
}

function AgentPage() {
  const on = useStore((s) => s.settings?.mcpOn) !== false;
  const clients = useStore((s) => s.mcpClients);
  const command = useStore((s) => s.mcpCommand);
  const [written, setWritten] = useState(false);
  const [copied, setCopied] = useState(false);
  const writer = useConfigWrite(agentInfo(), () => setWritten(true));
  useEffect(() => {
    const t = setInterval(refreshMcpClients, MCP_POLL_MS);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const connected = (clients ?? []).filter((c) => c.connected);
  const state = !on ? "off" : connected.length ? "on" : "idle";
  const line =
    state === "off"
      ? tr("已经关掉，AI 助手现在用不了 Klipso")
      : state === "on"
        ? tr("已连上：{names}", { names: joinList(connected.map((c) => trRuntime(c.name))) })
        : written
          ? tr("已经写好了，重启 Claude 以后就能用；Cursor 等在「AI 助手」页连接")
          : tr("点「连接」把 Klipso 写进 Claude Desktop 的设置；Cursor 等在「AI 助手」页连接");
  const copy = async () => {
    try {
      await copyText(configText(command));
      setCopied(true);
    } catch (error) {
      showToast(tr("没有复制"), errorText(error));
    }
  };
  return (
    <>
      <p className="cp-tour-lead">{tr("Claude、Cursor 这些 AI 助手可以直接让 Klipso 下载、找素材、转文字。")}</p>
      <ul className="cp-tour-items">
        <li>
          {icon(Search)}
          <b>{tr("查素材库")}</b>
          <span>{tr("按标题、标签、字幕里的话找视频")}</span>
        </li>
        <li>
          {icon(AudioLines)}
          <b>{tr("转成文字")}</b>
          <span>{tr("没有字幕的视频，在本机识别成文字")}</span>
        </li>
        <li>
          {icon(ToggleRight)}
          <b>{tr("你说了算")}</b>
          <span>{tr("随时可以关掉，或者只开放一部分")}</span>
          <Switch size="sm" aria-label={tr("让 AI 助手使用 Klipso")} checked={on} onChange={(e) => void saveSettings({ mcpOn: e.target.checked })} />
        </li>
      </ul>
      <ActionRow
        name={tr("连接 Claude")}
        line={line}
        tone={state === "on" ? "ok" : undefined}
        end={
          <>
            <Button size="sm" variant="secondary" onClick={() => void copy()}>
              {copied ? tr("已复制") : tr("复制")}
            </Button>
            {state !== "on" ? (
              <Button size="sm" disabled={writer.busy} onClick={() => void writer.start("claude")}>
                {tr("连接")}
              </Button>
            ) : null}
          </>
        }
      />
      <p className="cp-tour-note">{tr("AI 助手看不到你的登录状态；它让 Klipso 下载时，和你自己下载一样会带上。")}</p>
      {writer.dialog}
    </>
  );
}

// The small mock fragments over the still of the last three pages.
function Scene({ page }: { page: PageKey }) {
  if (page === "browser")
    return (
      <div className="cp-tour-scene" aria-hidden="true">
        <div className="cp-tour-mock-video">
          <Play size={18} fill="currentColor" />
        </div>
        <div className="cp-tour-mock-buttons">
          <span className="cp-tour-mock-btn" data-main="">
            <span className="cp-tour-logo">K</span>
            {tr("下载")}
            <ChevronDown size={11} />
          </span>
          <span className="cp-tour-mock-btn">
            <Sparkles size={11} />
            {tr("发给 AI")}
          </span>
        </div>
        <div className="cp-tour-mock-menu">
          <div data-on="">
            <b>1080p</b>
            <span>MP4</span>
            <span>{tr("约{size}", { size: "312 MB" })}</span>
          </div>
          <div>
            <b>720p</b>
            <span>MP4</span>
            <span>158 MB</span>
          </div>
        </div>
      </div>
    );
  if (page === "whisper")
    return (
      <div className="cp-tour-scene" aria-hidden="true">
        <div className="cp-tour-mock-card cp-tour-mock-task">
          <div>
            <span>{tr("正在转成文字")}</span>
            <span>62%</span>
          </div>
          <i style={{ width: "62%" }} />
        </div>
        <div className="cp-tour-mock-lines">
          <div>
            <span>00:12</span>
            {tr("跟紧我，别回头。")}
          </div>
          <div>
            <span>00:15</span>
            {tr("我们到底要去哪？")}
          </div>
        </div>
      </div>
    );
  if (page === "agent")
    return (
      <div className="cp-tour-scene" aria-hidden="true">
        <div className="cp-tour-mock-result">
          <Check size={14} />
          <div>
            <b>{tr("已经整理好，复制到剪贴板")}</b>
            <span>{tr("文字稿 · {n} 张关键帧 · context.md", { n: 7 })}</span>
          </div>
        </div>
      </div>
    );
  return null;
}

function Body({ page }: { page: PageKey }) {
  if (page === "save") return <SavePage />;
  if (page === "browser") return <BrowserPage />;
  if (page === "whisper") return <WhisperPage />;
  return <AgentPage />;
}

function closeTour(how: "skip" | "escape" | "start"): void {
  setOnboarded(true);
  openOverlay(undefined);
  const { list } = getOb();
  if (how === "skip" && !list.hidden && doneCount(list) < ITEMS.length) showToast(tr("已跳过上手引导"), tr("侧栏里的「上手清单」会一直在，随时可以接着做"));
  if (how === "start" && list.items.dl !== true) navigate("downloads");
}

export function OnboardingTour() {
  const overlay = useOverlay();
  const ready = useStore((s) => s.ready);
  const offline = useStore((s) => s.offline);
  const open = overlay === "onboarding";
  const [at, setAt] = useState(0);
  const next = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (ready && !offline && !isOnboarded() && overlay === undefined) openOverlay("onboarding");
    // Only when the store becomes ready.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, offline]);
  useEffect(() => {
    if (!open) return;
    setAt(0);
    refreshDeps();
    void fetchExtStatus();
    refreshMcpClients();
    const key = (e: KeyboardEvent) => {
      if (isCommandKey(e) && (e.key === "k" || e.key === "K")) e.stopPropagation();
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [open]);

  const page = PAGES[at];
  const last = at === PAGES.length - 1;
  const back = () => {
    setAt(at - 1);
    if (at === 1) setTimeout(() => next.current?.focus(), 0);
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => {
        if (!o && open) closeTour("escape");
      }}
      closeButton={false}
      closeOnBackdrop={false}
      size="lg"
      className="cp-tour"
      initialFocus={next}
      footer={
        <div className="cp-tour-foot">
          <Button variant="ghost" className="cp-tour-back" hidden={at === 0} aria-hidden={at === 0 || undefined} tabIndex={at === 0 ? -1 : undefined} onClick={back}>
            {tr("返回")}
          </Button>
          <div className="cp-tour-dots">
            {PAGES.map((p, i) => (
              <span key={p} className="cp-tour-dot" data-on={i === at || undefined} role="img" aria-label={tr("第{n}页，共{total}页", { n: i + 1, total: PAGES.length })} />
            ))}
          </div>
          <Button ref={next} className="cp-tour-next" onClick={() => (last ? closeTour("start") : setAt(at + 1))}>
            {last ? tr("开始用") : tr("继续§上手引导翻到下一页")}
          </Button>
        </div>
      }
    >
      <div className="cp-tour-frame" data-page={page}>
        <div className="cp-tour-art" style={{ backgroundImage: `url(${STILLS[page]})` }}>
          <Button size="sm" variant="secondary" className="cp-tour-skip" onClick={() => closeTour("skip")}>
            {tr("跳过")}
          </Button>
          {page === "save" ? (
            <div className="cp-tour-scene" aria-hidden="true">
              <div className="cp-tour-mock-field">
                youtube.com/watch?v=… <Sparkles size={12} />
              </div>
              <div className="cp-tour-mock-card">
                <span>1080p</span>
                <i style={{ width: "42%" }} />
              </div>
            </div>
          ) : (
            <Scene page={page} />
          )}
        </div>
        <div className="cp-tour-body">
          {PAGES.map((p, i) => (
            <section key={p} className="cp-tour-page" data-key={p} data-place={i < at ? "before" : i > at ? "after" : "current"} inert={i !== at} aria-hidden={i !== at || undefined} hidden={i !== at}>
              <h2 className="cp-tour-title">{title(p)}</h2>
              {i === at ? <Body page={p} /> : null}
            </section>
          ))}
        </div>
      </div>
      <div className="cp-sr" aria-live="polite">
        {open ? tr("第{n}页，共{total}页：{title}", { n: at + 1, total: PAGES.length, title: title(page) }) : ""}
      </div>
    </Dialog>
  );
}
