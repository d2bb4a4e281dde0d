// The browser-extension page: whether the extension reported in, testing and repairing the host
// registration, installing the unpacked extension, what it found while the user browsed, and
// the registration in each browser.
import { Film, Image as ImageIcon, List, MoreHorizontal, Music } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { commands, copyText, errorText, openUrl, revealFile } from "../../bridge";
import { tr, trRich } from "../../i18n";
import { joinList, relativeTime } from "../../i18n/format";
import { Button } from "../../kit/button";
import { Collapsible } from "../../kit/collapsible";
import { DropdownMenu } from "../../kit/dropdown-menu";
import { EmptyState } from "../../kit/empty-state";
import { useDelayedFlag, useMinuteTicker } from "../../kit/hooks";
import { PageHeader } from "../../kit/page-header";
import { SegmentedControl } from "../../kit/segmented-control";
import { Select } from "../../kit/select";
import { StepList } from "../../kit/step-list";
import { registerStyle } from "../../kit/style";
import { Tooltip } from "../../kit/tooltip";
import { os, revealLabel } from "../../shell/platform";
import { downloadSniffed, saveSettings, takeSniffed, useStore, type Sniffed } from "../../store";
import { copyWithToast, showToast } from "../../toast";
import {
  browserChoices,
  browserName,
  cardText,
  extensionsPage,
  isWebLink,
  kindOf,
  statusText,
  testSteps,
  testToast,
  type ExtStatus,
  type Host,
  type TestResult,
} from "./logic";

registerStyle(
  "cp-ext",
  `.cp-ext{display:grid;grid-template-columns:minmax(0,1fr) minmax(240px,320px);gap:20px;padding:4px 28px 28px;align-items:start}
.cp-ext-col{display:flex;flex-direction:column;gap:20px;min-width:0}
.cp-ext-card{border:1px solid rgba(0,0,0,.08);border-radius:12px;padding:16px;background:#fff}
.cp-ext-card h2{margin:0 0 4px;font-size:15px}.cp-ext-sub{margin:0 0 12px;font-size:12px;color:#6e6e73}
.cp-ext-status{display:flex;align-items:center;gap:6px}.cp-ext-actions{display:flex;gap:8px;flex-wrap:wrap;margin-top:10px}
.cp-ext-install{margin:12px 0 0;padding-left:20px;display:flex;flex-direction:column;gap:10px;font-size:13px}
.cp-ext-mono{font-family:var(--font-mono,monospace);font-size:12px;word-break:break-all}
.cp-ext-found{list-style:none;margin:8px 0 0;padding:0;display:flex;flex-direction:column;gap:6px}
.cp-ext-item{display:grid;grid-template-columns:18px minmax(0,1fr) auto auto;gap:8px;align-items:center}
.cp-ext-item[data-enter]{animation:cp-ext-in .22s ease-out}@keyframes cp-ext-in{from{opacity:0;transform:translateY(-4px)}}
.cp-ext-title{font-size:13px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}.cp-ext-meta{font-size:11px;color:#6e6e73;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.cp-ext-browser{display:flex;justify-content:space-between;font-size:13px;padding:3px 0}
.cp-ext-tag[data-ok]{color:#248a3d;font-weight:600}.cp-ext-tag[data-warn]{color:#c93400}
.cp-ext-warn{color:#c93400;font-size:13px}.cp-ext-feature{margin:0 0 8px}.cp-ext-feature b{display:block;font-size:13px}.cp-ext-feature span{font-size:12px;color:#6e6e73}
@media (max-width:860px){.cp-ext{grid-template-columns:minmax(0,1fr)}}
@media (prefers-reduced-motion:reduce){.cp-ext-item[data-enter]{animation:none}}`,
);

const POLL_MS = 5000;
const MOVING_ROWS = 40;

// Kept for the life of the page, so that coming back shows the last status at once.
let lastStatus: ExtStatus | undefined;

function useStatus() {
  const [status, setStatus] = useState<ExtStatus | undefined>(lastStatus);
  const set = (next: ExtStatus) => {
    lastStatus = next;
    setStatus(next);
  };
  const poll = () =>
    commands.extensionStatus().then(
      (got) => set(got ?? {}),
      () => {
        if (!lastStatus) set({ connected: false });
      },
    );
  useEffect(() => {
    void poll();
    const t = setInterval(() => {
      if (!document.hidden) void poll();
    }, POLL_MS);
    return () => clearInterval(t);
  }, []);
  return { status, set, poll };
}

async function register(): Promise<boolean> {
  try {
    await commands.extensionRegister();
    showToast(tr("已经重新登记"), tr("浏览器下次叫 Klipso 就能找到了"));
    return true;
  } catch (error) {
    showToast(tr("没修好"), errorText(error));
    return false;
  }
}

function ConnectionCard({ status, set, poll }: ReturnType<typeof useStatus>) {
  const appVersion = (useStore((s) => s.appUpdate) as { current?: string } | undefined)?.current;
  const [testing, setTesting] = useState(false);
  const [repairing, setRepairing] = useState(false);
  const [result, setResult] = useState<TestResult | undefined>();
  const busy = useRef(false);
  const lateTest = useDelayedFlag(testing, 300);
  const lateRepair = useDelayedFlag(repairing, 300);
  useMinuteTicker();
  const card = cardText(status, appVersion);

  const test = async () => {
    if (busy.current) return;
    busy.current = true;
    setTesting(true);
    let got: TestResult;
    try {
      got = (await commands.extensionTest()) ?? {};
    } catch (error) {
      got = { host: { ok: false }, error: errorText(error) };
    }
    setResult(got);
    let connected = !!status?.connected;
    if (got.extension) {
      set({ ...got.extension, host: got.host });
      connected = !!got.extension.connected;
    }
    void poll();
    const [title, text] = testToast(got, connected);
    showToast(title, text);
    busy.current = false;
    setTesting(false);
  };
  const repair = async () => {
    if (repairing) return;
    setRepairing(true);
    const ok = await register();
    setRepairing(false);
    if (ok) await test();
  };

  return (
    <section className="cp-ext-card" data-section="connection">
      <h2 data-testid="ext-card-title">{card.title}</h2>
      {card.desc ? (
        <p className="cp-ext-sub" data-testid="ext-card-desc" data-old={card.old || undefined}>
          {card.desc}
        </p>
      ) : null}
      <div className="cp-ext-actions">
        <Button loading={lateTest} onClick={() => void test()} data-act="test">
          {tr("测试连接")}
        </Button>
      </div>
      {lateTest ? (
        <StepList steps={[{ s: "now", label: tr("正在测试…"), sub: tr("像浏览器一样叫一次 Klipso") }]} />
      ) : result && !testing ? (
        <div data-testid="test-steps">
          <StepList
            steps={testSteps(result, status).map((s) => ({
              ...s,
              fresh: true,
              trail: s.repair ? (
                <Button size="sm" loading={lateRepair} onClick={() => void repair()} data-act="repair">
                  {tr("修复")}
                </Button>
              ) : undefined,
            }))}
          />
        </div>
      ) : null}
    </section>
  );
}

function InstallSection({ status }: { status: ExtStatus | undefined }) {
  const settings = useStore((s) => s.settings);
  const chosen = typeof settings?.browser === "string" && settings.browser ? settings.browser : "chrome";
  const [path, setPath] = useState<string | null | undefined>(undefined);
  const [folded, setFolded] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    commands.extensionPath().then(
      (p) => setPath(p || null),
      () => setPath(null),
    );
  }, []);
  const open = folded === undefined ? !status?.connected : !folded;
  const name = browserName(chosen);
  const page = extensionsPage(chosen);
  const choices = browserChoices(status?.host);

  const help = async () => {
    try {
      await commands.extensionInstallHelp(chosen);
      showToast(tr("已打开 {name}", { name }), tr("如果没有自动跳到扩展程序页，在地址栏输入 {page}", { page }));
    } catch (error) {
      const reason = errorText(error);
      try {
        await copyText(page);
      } catch {
        showToast(tr("在 {name} 的地址栏输入", { name }), page);
        return;
      }
      if (path) revealFile(path).catch(() => {});
      const next = !path
        ? tr("在 {name} 的地址栏粘贴打开", { name })
        : os === "mac"
          ? tr("在 {name} 的地址栏粘贴打开，插件文件夹已经在访达里显示", { name })
          : os === "win"
            ? tr("在 {name} 的地址栏粘贴打开，插件文件夹已经在文件资源管理器里显示", { name })
            : tr("在 {name} 的地址栏粘贴打开，插件文件夹已经在文件管理器里显示", { name });
      showToast(tr("已复制 {page}", { page }), tr("{reason}。{next}", { reason, next }));
    }
  };
  const reveal = async () => {
    try {
      await revealFile(path!);
    } catch (error) {
      showToast(tr("打不开"), errorText(error));
    }
  };

  return (
    <section className="cp-ext-card" data-section="install">
      <h2>{tr("安装插件§插件页的分节标题")}</h2>
      <p className="cp-ext-sub">{tr("插件还没上架商店，要用「加载已解压的扩展程序」装")}</p>
      <Select
        label={tr("你用的浏览器")}
        value={chosen}
        onChange={(v) => void saveSettings({ browser: v })}
        options={choices.map((c) => ({ value: c.id, label: c.name, description: c.installed ? tr("这台电脑上有") : undefined }))}
      />
      {status?.connected ? (
        <div className="cp-ext-actions" data-testid="install-fold">
          <span className="cp-ext-sub">{tr("插件已经装好了。换浏览器或者换电脑时，照着步骤再装一次")}</span>
          <Button size="sm" variant="ghost" onClick={() => setFolded(open)} data-act="fold">
            {open ? tr("收起") : tr("看步骤")}
          </Button>
        </div>
      ) : null}
      <Collapsible open={open}>
        <ol className="cp-ext-install" data-testid="install-steps">
          <li>
            <b>{tr("打开 {name} 的扩展程序页", { name })}</b>
            <div className="cp-ext-sub">
              {trRich("在地址栏输入 {page}，或者点下面的按钮", { page: <code className="cp-ext-mono">{page}</code> })}
            </div>
            <Button size="sm" onClick={() => void help()} data-act="install-help">
              {tr("打开 {name} 的扩展程序页", { name })}
            </Button>
          </li>
          <li>
            <b>{tr("打开右上角的「开发者模式」")}</b>
            <div className="cp-ext-sub">{tr("只需要打开一次")}</div>
          </li>
          <li>
            <b>{tr("点「加载已解压的扩展程序」，选中这个文件夹")}</b>
            <div className="cp-ext-sub">{tr("插件就在 Klipso 里，不用另外下载")}</div>
            <Tooltip content={path || undefined}>
              <div className="cp-ext-mono" data-testid="ext-path" tabIndex={0}>
                {path === undefined ? "…" : path === null ? tr("找不到插件文件夹，重新安装 Klipso 试试") : path}
              </div>
            </Tooltip>
            <div className="cp-ext-actions">
              <Button size="sm" variant="secondary" disabled={!path} onClick={() => void copyWithToast(path!, tr("已复制"), tr("在「加载已解压的扩展程序」里粘贴这个位置"))} data-act="copy-path">
                {tr("复制位置")}
              </Button>
              <Button size="sm" variant="secondary" disabled={!path} onClick={() => void reveal()} data-act="reveal">
                {revealLabel()}
              </Button>
            </div>
          </li>
          <li>
            <b>{tr("回到这里")}</b>
            <div className="cp-ext-sub">{tr("浏览器开着时，插件每分钟会来打个招呼，上面就会显示「已连上」")}</div>
          </li>
        </ol>
      </Collapsible>
    </section>
  );
}

const KIND_ICONS = { film: Film, music: Music, image: ImageIcon, list: List } as const;

function FoundRow({ item, enter }: { item: Sniffed; enter: boolean }) {
  const title = item.t || item.url;
  const from = item.page_title ? tr("来自「{title}」", { title: item.page_title }) : "";
  const meta = [item.m, item.host as string | undefined, relativeTime(item.at as number | undefined)].filter(Boolean).join(" · ");
  const Icon = KIND_ICONS[item.i as keyof typeof KIND_ICONS] ?? Film;
  const items = [
    { label: tr("复制链接"), onSelect: () => void copyWithToast(item.url, tr("链接已复制")) },
    ...(isWebLink(item.page_url) ? [{ label: tr("打开来源网页"), onSelect: () => void openUrl(item.page_url!).catch((e) => showToast(tr("没有打开网页"), errorText(e))) }] : []),
    { label: tr("不要了"), divider: true, onSelect: () => void takeSniffed(item.url) },
  ];
  return (
    <li className="cp-ext-item" data-found={item.url} data-enter={enter || undefined}>
      <Icon size={16} aria-hidden="true" />
      <span>
        <Tooltip content={item.url}>
          <span className="cp-ext-title" tabIndex={0}>
            {title}
          </span>
        </Tooltip>
        <span className="cp-ext-meta" title={from || undefined}>
          {meta}
          {from ? ` · ${from}` : ""}
        </span>
      </span>
      <Button size="sm" onClick={() => void downloadSniffed(item.url)} data-act="download">
        {tr("下载")}
      </Button>
      <DropdownMenu
        aria-label={tr("「{title}」的更多操作", { title })}
        items={items}
        trigger={({ props }) => (
          <button type="button" className="cp-ext-more" aria-label={tr("「{title}」的更多操作", { title })} {...props}>
            <MoreHorizontal size={16} aria-hidden="true" />
          </button>
        )}
      />
    </li>
  );
}

function FoundSection() {
  const sniffed = useStore((s) => s.sniffed);
  const [kind, setKind] = useState<"all" | "video" | "audio" | "image">("all");
  const seen = useRef(new Set<string>());
  const first = useRef(true);
  useMinuteTicker(sniffed.length > 0);
  useEffect(() => {
    first.current = false;
  });
  const counts = { video: 0, audio: 0, image: 0 };
  for (const s of sniffed) counts[kindOf(s.i)]++;
  const list = kind === "all" ? sniffed : sniffed.filter((s) => kindOf(s.i) === kind);
  const animate = !first.current && list.length <= MOVING_ROWS;
  return (
    <section className="cp-ext-card" data-section="found">
      <h2>{tr("浏览器里发现的")}</h2>
      <p className="cp-ext-sub">{tr("在浏览器里看视频时插件找到的，点「下载」交给 Klipso")}</p>
      {sniffed.length > 0 ? (
        <SegmentedControl
          size="sm"
          aria-label={tr("种类")}
          value={kind}
          onChange={(v) => setKind(v as typeof kind)}
          options={[
            { value: "all", label: tr("全部"), count: sniffed.length },
            { value: "video", label: tr("视频"), count: counts.video || undefined, disabled: counts.video === 0 },
            { value: "audio", label: tr("声音"), count: counts.audio || undefined, disabled: counts.audio === 0 },
            { value: "image", label: tr("图片"), count: counts.image || undefined, disabled: counts.image === 0 },
          ]}
        />
      ) : null}
      {list.length === 0 ? (
        <EmptyState bare title={tr("还没有发现能下载的")} text={tr("在浏览器里看视频时，插件找到的视频、声音和图片会出现在这里，点一下就能下载")} />
      ) : (
        <ul className="cp-ext-found">
          {list.map((s) => {
            const fresh = !seen.current.has(s.url);
            seen.current.add(s.url);
            return <FoundRow key={s.url} item={s} enter={animate && fresh} />;
          })}
        </ul>
      )}
    </section>
  );
}

function BrowsersSection({ status, poll }: { status: ExtStatus | undefined; poll: () => Promise<void> }) {
  const host: Host | undefined = status?.host;
  const [busy, setBusy] = useState(false);
  const late = useDelayedFlag(busy, 300);
  const [others, setOthers] = useState(false);
  const redo = async () => {
    if (busy) return;
    setBusy(true);
    await register();
    setBusy(false);
    await poll();
  };
  let body;
  if (host?.missing) {
    body = (
      <div className="cp-ext-warn" data-testid="host-missing">
        <b>{tr("没找到 Klipso 自带的 klipso 程序")}</b>
        <div>{status?.connected ? tr("已经连着的浏览器照常能用；要给别的浏览器登记，得先重新安装 Klipso") : tr("插件暂时连不上 Klipso。重新安装 Klipso 试试")}</div>
      </div>
    );
  } else if (!host) {
    body = <p className="cp-ext-sub">{tr("正在查看…")}</p>;
  } else {
    const installed = (host.browsers ?? []).filter((b) => b.installed);
    const absent = (host.browsers ?? []).filter((b) => !b.installed);
    body = (
      <>
        {installed.length === 0 ? (
          <EmptyState bare title={tr("没找到装好的浏览器")} text={tr("插件要装在 Chrome、Edge、Arc、Brave 这类浏览器里")} />
        ) : (
          installed.map((b) => (
            <Tooltip key={b.id} content={b.manifest}>
              <div className="cp-ext-browser" data-browser={b.id} tabIndex={0}>
                <span>{browserName(b.id)}</span>
                <span className="cp-ext-tag" data-ok={b.registered || undefined} data-warn={!b.registered || undefined}>
                  {b.registered ? tr("已登记") : tr("还没登记")}
                </span>
              </div>
            </Tooltip>
          ))
        )}
        {!host.ok || host.wrapperOk === false ? (
          <div className="cp-ext-redo" data-testid="reregister">
            <b>{host.wrapperOk === false ? tr("登记的不是现在这个 Klipso") : tr("有浏览器还没登记")}</b>
            <div className="cp-ext-sub">{tr("新装的浏览器，Klipso 下次打开时会自动登记，也可以现在就登记")}</div>
            <Button size="sm" loading={late} onClick={() => void redo()} data-act="reregister">
              {tr("重新登记")}
            </Button>
          </div>
        ) : null}
        {absent.length > 0 ? (
          <div className="cp-ext-others">
            <Button size="sm" variant="ghost" onClick={() => setOthers((o) => !o)} aria-expanded={others} data-act="others">
              {tr("另外 {n} 个浏览器没装", { n: absent.length })}
            </Button>
            {others ? (
              <div className="cp-ext-sub">
                <div>{joinList(absent.map((b) => browserName(b.id) + (b.registered ? tr("（已登记）") : "")))}</div>
                <div>{tr("装好以后，Klipso 下次打开时会自动登记")}</div>
              </div>
            ) : null}
          </div>
        ) : null}
      </>
    );
  }
  return (
    <section className="cp-ext-card" data-section="browsers">
      <h2>{tr("各家浏览器")}</h2>
      <p className="cp-ext-sub">{tr("每个装了的浏览器都要登记一次，插件才叫得到 Klipso")}</p>
      {body}
    </section>
  );
}

function Features() {
  const rows: [string, string][] = [
    [tr("视频上多两个按钮"), tr("「下载」选清晰度存到电脑上，「发给 AI」整理好文字稿和关键画面")],
    [tr("工具栏里列出这个页面能下载的"), tr("视频、声音、图片，还有网页里的在线视频（M3U8）")],
    [tr("复制视频链接时问一句"), tr("要不要用 Klipso 下载，下过的会告诉你")],
    [tr("右键菜单"), tr("在链接、视频、图片上点右键「用 Klipso 下载」")],
    [tr("发现的都会出现在 Klipso 里"), tr("左边的「浏览器里发现的」和这一页，点一下就能下载")],
  ];
  return (
    <section className="cp-ext-card" data-section="features">
      <h2>{tr("插件能做什么")}</h2>
      {rows.map(([title, line]) => (
        <p key={title} className="cp-ext-feature">
          <b>{title}</b>
          <span>{line}</span>
        </p>
      ))}
    </section>
  );
}

export function ExtensionPage() {
  const state = useStatus();
  useMinuteTicker();
  const line = statusText(state.status);
  return (
    <section className="cp-page" data-page="extension">
      <PageHeader
        title={tr("浏览器插件")}
        sub={
          <span className="cp-ext-status" data-testid="ext-status">
            <span className="cp-live" data-on={line.lit || undefined} />
            {line.text}
          </span>
        }
      />
      <div className="cp-ext">
        <div className="cp-ext-col">
          <ConnectionCard {...state} />
          <InstallSection status={state.status} />
          <FoundSection />
        </div>
        <div className="cp-ext-col">
          <BrowsersSection status={state.status} poll={state.poll} />
          <Features />
        </div>
      </div>
    </section>
  );
}
