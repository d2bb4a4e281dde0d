// The AI assistant page: whether assistants may use Klipso and which are connected, how to
// connect one, what they did, which tools they may use, advanced mode and the presets.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { commands, errorText } from "../../bridge";
import { tr, trRich } from "../../i18n";
import { relativeTime } from "../../i18n/format";
import { Button } from "../../kit/button";
import { Checkbox } from "../../kit/checkbox";
import { Dialog } from "../../kit/dialog";
import { useDelayedFlag, useMinuteTicker } from "../../kit/hooks";
import { PageHeader } from "../../kit/page-header";
import { SegmentedControl } from "../../kit/segmented-control";
import { registerStyle } from "../../kit/style";
import { Switch } from "../../kit/switch";
import { Tooltip } from "../../kit/tooltip";
import { readPref, writePref } from "../../shell/prefs";
import { clearRouteParams, useRoute } from "../../shell/router";
import { onDesktopEvent, patchStore, samePairs, saveSettings, useStore } from "../../store";
import { copyWithToast, showToast } from "../../toast";
import { CallLog } from "./calls";
import { CodeBlock } from "./code";
import {
  assistantName,
  codeLine,
  commandShown,
  configSnippet,
  parseTarget,
  shellQuote,
  shortPath,
  statusLine,
  TARGETS,
  targetName,
  toolLabel,
  toolOn,
  toolsOffAfter,
  useAgentInfo,
  type AgentInfo,
  type Client,
  type Target,
  type Tool,
} from "./logic";
import { PresetsSection } from "./presets";
import { useConfigWrite } from "./write";

registerStyle(
  "cp-agent",
  `.cp-agent{display:grid;grid-template-columns:minmax(0,1fr) minmax(240px,320px);gap:20px;padding:4px 28px 28px;align-items:start}
.cp-agent-col{display:flex;flex-direction:column;gap:20px;min-width:0}
.cp-agent-card{border:1px solid rgba(0,0,0,.08);border-radius:12px;padding:16px;background:#fff}
.cp-agent-card h2{margin:0 0 4px;font-size:15px}.cp-agent-sub{margin:0 0 12px;font-size:12px;color:#6e6e73}
.cp-agent-status{display:flex;align-items:center;gap:6px}
.cp-agent-clients{list-style:none;margin:12px 0 0;padding:0;display:flex;flex-direction:column;gap:8px}
.cp-agent-client{display:flex;gap:8px;align-items:baseline}.cp-agent-client b{font-weight:650}
.cp-agent-tag{font-size:11px;color:#6e6e73;margin-left:6px}.cp-agent-tag[data-hot]{color:#248a3d;font-weight:600}
.cp-agent-detail{font-size:12px;color:#6e6e73}
.cp-agent-hint{font-size:12px;color:#6e6e73;margin:8px 0}.cp-agent-actions{display:flex;gap:8px}
.cp-agent-tools{display:flex;flex-direction:column;gap:10px}.cp-agent-mono{font-family:var(--font-mono,monospace)}
.cp-agent-plan{display:flex;flex-direction:column;gap:6px}.cp-agent-plan-label{font-size:12px;color:#6e6e73}
.cp-agent-plan-path{font-family:var(--font-mono,monospace);font-size:12px}.cp-agent-plan-notes{margin:4px 0 0;padding-left:18px;font-size:12px}
@media (max-width:860px){.cp-agent{grid-template-columns:minmax(0,1fr)}}`,
);

const STATUS_POLL_MS = 10_000;
const CALL_SETTLE_MS = 400;
const SCROLL_CALM_MS = 400;

// The MCP status on this page: on mount, every 10 s while the window shows, and shortly after
// the last assistant call. The store keeps the (name, connected) pairs; the rows want the rest.
function useClients(): Client[] | undefined {
  const stored = useStore((s) => s.mcpClients) as Client[] | undefined;
  const [full, setFull] = useState<Client[] | undefined>();
  useEffect(() => {
    let alive = true;
    let settle: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      commands.mcpStatus().then(
        (got) => {
          if (!alive) return;
          const clients = (got?.clients ?? []).map((c) => ({ ...c, name: String(c.name), connected: !!c.connected }));
          setFull(clients);
          patchStore((s) => (samePairs(s.mcpClients, clients) ? {} : { mcpClients: clients }));
        },
        () => {},
      );
    };
    poll();
    const every = setInterval(() => {
      if (!document.hidden) poll();
    }, STATUS_POLL_MS);
    const off = onDesktopEvent("agent_call", () => {
      if (settle !== undefined) clearTimeout(settle);
      settle = setTimeout(poll, CALL_SETTLE_MS);
    });
    return () => {
      alive = false;
      clearInterval(every);
      if (settle !== undefined) clearTimeout(settle);
      off();
    };
  }, []);
  if (!stored) return full;
  if (!full) return stored;
  return samePairs(stored, full) ? full : stored;
}

function useSettings() {
  const settings = useStore((s) => s.settings) ?? {};
  return {
    mcpOn: settings.mcpOn !== false,
    toolsOff: Array.isArray(settings.toolsOff) ? (settings.toolsOff as string[]) : [],
    adv: settings.adv === true,
  };
}

function StatusLine({ mcpOn, clients }: { mcpOn: boolean; clients: Client[] | undefined }) {
  useMinuteTicker();
  const status = statusLine(mcpOn, clients);
  const tip = (clients ?? []).map((c) => (
    <div key={c.name}>{c.connected ? tr("{name}：连着", { name: assistantName(c.name) }) : tr("{name}：没连着", { name: assistantName(c.name) })}</div>
  ));
  return (
    <span className="cp-agent-status" data-testid="agent-status">
      <span className="cp-live" data-on={status.lit || undefined} />
      <Tooltip content={tip.length > 0 ? <>{tip}</> : undefined}>
        <span className="cp-agent-status-text" tabIndex={0}>
          {status.text}
        </span>
      </Tooltip>
    </span>
  );
}

function clientDetail(c: Client, tools: unknown[]): string {
  const parts: string[] = [];
  if (c.version) parts.push(tr("版本 {version}", { version: c.version }));
  if (c.lastCall) {
    const when = relativeTime(c.lastCall);
    parts.push(c.lastTool ? tr("{when}用过「{tool}」", { when, tool: toolLabel(c.lastTool, tools) }) : tr("{when}用过", { when }));
  } else if (c.lastSeen) parts.push(tr("{when}连上过，还没用过", { when: relativeTime(c.lastSeen) }));
  if (c.calls) parts.push(tr("一共 {n} 次", { n: c.calls }));
  return parts.join(" · ");
}

function AccessSection({ mcpOn, clients }: { mcpOn: boolean; clients: Client[] | undefined }) {
  const tools = useStore((s) => s.tools);
  useMinuteTicker();
  const flip = (on: boolean) => {
    void saveSettings({ mcpOn: on });
    if (on) showToast(tr("AI 助手可以使用 Klipso 了"), tr("已经连着的 AI 助手会自动刷新功能列表"));
    else showToast(tr("已关闭 AI 助手"), tr("AI 助手现在用不了 Klipso"));
  };
  return (
    <section className="cp-agent-card" data-section="access">
      <Switch
        checked={mcpOn}
        onChange={(e) => flip(e.currentTarget.checked)}
        label={tr("允许 AI 助手使用 Klipso")}
        description={tr("Claude、Cursor 等可以帮你下载、转格式、找素材，只在这台电脑上")}
        data-testid="mcp-on"
      />
      {clients && clients.length > 0 ? (
        <ul className="cp-agent-clients">
          {clients.map((c) => (
            <li key={c.name} className="cp-agent-client" data-client={c.name}>
              <span className="cp-live" data-on={(mcpOn && c.connected) || undefined} />
              <div>
                <b>{assistantName(c.name)}</b>
                <span className="cp-agent-tag" data-hot={(c.connected && mcpOn) || undefined}>
                  {c.connected ? (mcpOn ? tr("连着") : tr("连着，但现在用不了 Klipso")) : tr("没连着")}
                </span>
                <div className="cp-agent-detail">{clientDetail(c, tools)}</div>
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      {clients && clients.length === 0 ? <p className="cp-agent-hint">{tr("还没有 AI 助手连上过。照下面的步骤连好以后，它们会出现在这里。")}</p> : null}
    </section>
  );
}

function ConnectSection({ info }: { info: AgentInfo | undefined }) {
  const stored = useStore((s) => s.mcpCommand);
  const [target, setTarget] = useState<Target>(() => parseTarget(readPref("agentTarget", "claude")));
  const flow = useConfigWrite(info);
  const late = useDelayedFlag(flow.busy, 300);
  const command = commandShown(info, stored);
  const choose = (value: string | number) => {
    const next = parseTarget(value);
    setTarget(next);
    writePref("agentTarget", next);
  };
  let body;
  if (target === "claude" || target === "cursor") {
    const snippet = configSnippet(command);
    const path = info?.configs?.[target];
    const name = targetName(target);
    body = (
      <>
        <CodeBlock code={snippet} language="json" caption={path ? shortPath(path, info) : name} captionTitle={path} />
        <p className="cp-agent-hint">
          {target === "claude"
            ? tr("在 Claude Desktop 的「设置 › 开发者 › 编辑配置」里合并进去，或者点「一键写入」。改完要重启 Claude Desktop。")
            : tr("也可以在 Cursor 的「设置 › MCP」里添加，或者点「一键写入」。改完要重启 Cursor。")}
        </p>
        <div className="cp-agent-actions">
          <Button variant="secondary" onClick={() => void copyWithToast(snippet, tr("已复制"), tr("粘贴到 {name} 的配置文件里", { name }))} data-act="copy">
            {tr("复制")}
          </Button>
          <Button loading={late} onClick={() => void flow.start(target)} data-act="write">
            {tr("一键写入")}
          </Button>
        </div>
      </>
    );
  } else if (target === "code") {
    const line = codeLine(command);
    body = (
      <>
        <CodeBlock code={line} language="bash" caption={tr("终端")} />
        <p className="cp-agent-hint">{tr("在终端里运行这一行，之后新开的 Claude Code 就能用 Klipso。")}</p>
        <div className="cp-agent-actions">
          <Button variant="secondary" onClick={() => void copyWithToast(line, tr("已复制"), tr("粘贴到终端里运行"))} data-act="copy">
            {tr("复制")}
          </Button>
        </div>
      </>
    );
  } else {
    body = <SkillBody info={info} command={command} />;
  }
  return (
    <section className="cp-agent-card" data-section="connect">
      <h2>{tr("连接你的 AI 助手")}</h2>
      <p className="cp-agent-sub">{tr("不知道粘贴到哪里？在 AI 助手的设置里找「MCP」或「工具」")}</p>
      <SegmentedControl
        aria-label={tr("AI 助手")}
        value={target}
        onChange={choose}
        options={TARGETS.map((t) => ({ value: t, label: targetName(t) }))}
      />
      <div className="cp-agent-connect" data-target={target}>
        {body}
      </div>
      {flow.dialog}
    </section>
  );
}

function SkillBody({ info, command }: { info: AgentInfo | undefined; command: string }) {
  const skill = info?.skill;
  const exportSkill = async () => {
    try {
      const path = await commands.exportSkill();
      if (path) showToast(tr("已导出 Skill"), shortPath(path, info));
    } catch (error) {
      showToast(tr("没有导出"), errorText(error));
    }
  };
  const cmd = `${shellQuote(command)} mcp --stdio`;
  return (
    <>
      <CodeBlock code={skill ?? tr("正在读取 Skill…")} caption="klipso/SKILL.md" wrap maxHeight={260} />
      <p className="cp-agent-hint" data-testid="skill-hint">
        {trRich("支持 Skill 的 AI 助手：导出后放进它的 skills 文件夹。它还要能连上 MCP，命令是 {cmd}。", {
          cmd: <code className="cp-agent-mono">{cmd}</code>,
        })}
      </p>
      <div className="cp-agent-actions">
        <Button
          variant="secondary"
          disabled={skill === undefined}
          onClick={() => void copyWithToast(skill ?? "", tr("已复制"), tr("粘贴到 AI 助手的 Skill 或自定义说明里"))}
          data-act="copy"
        >
          {tr("复制")}
        </Button>
        <Button onClick={() => void exportSkill()} data-act="export">
          {tr("导出 Skill 文件")}
        </Button>
      </div>
    </>
  );
}

function ToolSwitches({ mcpOn, toolsOff }: { mcpOn: boolean; toolsOff: string[] }) {
  const tools = useStore((s) => s.tools) as Tool[];
  if (!tools || tools.length === 0) return null;
  return (
    <section className="cp-agent-card" data-section="tools">
      <h2>{tr("AI 可以用的功能")}</h2>
      <p className="cp-agent-sub">{mcpOn ? tr("关掉的功能，AI 就用不了") : tr("现在整个关着，上面打开以后这里的设置才起作用")}</p>
      <div className="cp-agent-tools">
        {tools.map((t) => (
          <Switch
            key={t.name}
            data-tool={t.name}
            checked={toolOn(t.name, toolsOff)}
            onChange={(e) => void saveSettings({ toolsOff: toolsOffAfter(t.name, e.currentTarget.checked, toolsOff) })}
            label={toolLabel(t.name, tools)}
            description={<span className="cp-agent-mono">{t.name}</span>}
            placement="end"
          />
        ))}
      </div>
    </section>
  );
}

function AdvancedMode({ adv }: { adv: boolean }) {
  const [asking, setAsking] = useState(false);
  const [ticked, setTicked] = useState(false);
  const flip = (on: boolean) => {
    if (on) {
      setTicked(false);
      setAsking(true);
      return;
    }
    void saveSettings({ adv: false });
    showToast(tr("已回到普通模式"), tr("AI 只能用安全的默认设置"));
  };
  const confirm = () => {
    void saveSettings({ adv: true });
    setAsking(false);
    showToast(tr("高级模式已开启"), tr("随时可以在这里关掉"));
  };
  return (
    <section className="cp-agent-card" data-section="advanced">
      <h2>{tr("高级模式")}</h2>
      <Switch
        checked={adv}
        onChange={(e) => flip(e.currentTarget.checked)}
        label={tr("让 AI 自己调整细节")}
        description={adv ? tr("已开启。AI 做的每件事都会记在「AI 最近做了什么」里") : tr("现在是普通模式：AI 只能用安全的默认设置，不会误删或覆盖文件")}
        data-testid="adv"
      />
      <ul className="cp-agent-plan-notes" aria-label={tr("高级模式下 AI 还可以")}>
        <li>{tr("自己决定转换的画质和编码（ffmpeg 参数）")}</li>
        <li>{tr("自己调整下载方式和线程数（yt-dlp、aria2 参数）")}</li>
        <li>{tr("处理更复杂的网站，比如要登录的")}</li>
        <li>{tr("写明文件名时，可以覆盖已有的文件")}</li>
      </ul>
      <Dialog
        open={asking}
        onOpenChange={setAsking}
        size="sm"
        title={tr("开启高级模式？")}
        description={tr(
          "AI 可以直接给 yt-dlp、aria2、ffmpeg 传参数，也可以在写明完整文件名时覆盖已有的文件（原文件本身不会被覆盖）。它做的每件事都会记下来。只在你信任这个 AI 时开启。",
        )}
        footer={
          <>
            <Button variant="secondary" onClick={() => setAsking(false)} data-act="cancel">
              {tr("先不开启")}
            </Button>
            <Button disabled={!ticked} onClick={confirm} data-act="confirm">
              {tr("开启高级模式")}
            </Button>
          </>
        }
      >
        <Checkbox checked={ticked} onChange={(e) => setTicked(e.currentTarget.checked)} label={tr("我知道 AI 的操作会直接在这台电脑上执行")} />
      </Dialog>
    </section>
  );
}

export function AgentPage() {
  const info = useAgentInfo();
  const clients = useClients();
  const { mcpOn, toolsOff, adv } = useSettings();
  const route = useRoute();
  const opened = useRef(Date.now());
  const presets = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (route.params.tab !== "presets") return;
    const calm = Date.now() - opened.current < SCROLL_CALM_MS || matchMedia("(prefers-reduced-motion: reduce)").matches;
    presets.current?.scrollIntoView({ behavior: calm ? "auto" : "smooth", block: "start" });
    clearRouteParams();
  }, [route.params.tab]);
  return (
    <section className="cp-page" data-page="agent">
      <PageHeader title={tr("AI 助手")} sub={<StatusLine mcpOn={mcpOn} clients={clients} />} />
      <div className="cp-agent">
        <div className="cp-agent-col">
          <AccessSection mcpOn={mcpOn} clients={clients} />
          <ConnectSection info={info} />
          <CallLog info={info} />
          <ToolSwitches mcpOn={mcpOn} toolsOff={toolsOff} />
        </div>
        <div className="cp-agent-col">
          <AdvancedMode adv={adv} />
          <div ref={presets} data-section="presets">
            <PresetsSection info={info} />
          </div>
        </div>
      </div>
    </section>
  );
}
