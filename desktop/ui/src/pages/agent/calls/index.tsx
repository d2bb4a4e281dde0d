// "What AI did lately": every tool call an assistant made, newest first, with a filter for the
// failed ones, paging by 30, and for each row what it did, how it ended and what to do next.
import {
  AlertTriangle,
  Download,
  FileVideo,
  FolderOpen,
  Languages,
  List,
  Scissors,
  Search,
  Send,
  SlidersHorizontal,
  Tag,
  Combine,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { commands, errorText, revealFile } from "../../../bridge";
import { tr, trRich, trRuntime } from "../../../i18n";
import { Button } from "../../../kit/button";
import { EmptyState } from "../../../kit/empty-state";
import { useDelayedFlag, useMinuteTicker } from "../../../kit/hooks";
import { SegmentedControl } from "../../../kit/segmented-control";
import { ShimmerText } from "../../../kit/shimmer-text";
import { registerStyle } from "../../../kit/style";
import { Tooltip } from "../../../kit/tooltip";
import { revealLabel } from "../../../shell/platform";
import { navigate } from "../../../shell/router";
import { openSiteLogin, useStore } from "../../../store";
import { copyWithToast, showToast } from "../../../toast";
import { assistantName, shortPath, toolLabel, type AgentInfo } from "../logic";
import {
  argSummary,
  copiedError,
  duration,
  errorOf,
  failureHint,
  failureMessage,
  iconKey,
  loginAction,
  resultTarget,
  resultText,
  startTime,
  type CallRecord,
} from "./logic";

registerStyle(
  "cp-calls",
  `.cp-calls-head{display:flex;align-items:center;justify-content:space-between;gap:8px;margin-bottom:8px}
.cp-calls-list{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:4px}
.cp-call{border-radius:8px}.cp-call[data-enter]{animation:cp-call-in .22s ease-out}
@keyframes cp-call-in{from{opacity:0;transform:translateY(-4px)}}
.cp-call-head{display:grid;grid-template-columns:20px minmax(0,1fr) auto;gap:8px;align-items:center;width:100%;padding:6px 8px;border:0;background:none;text-align:left;font:inherit;cursor:pointer;border-radius:8px}
.cp-call-head:hover{background:rgba(0,0,0,.04)}.cp-call-title{font-size:13px}.cp-call-title b{margin-right:6px}
.cp-call-text{display:flex;flex-direction:column;gap:1px;min-width:0}
.cp-call-sum{font-size:12px;color:#6e6e73;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.cp-call-meta{display:flex;gap:6px;font-size:11px;color:#8e8e93;white-space:nowrap;align-items:center}
.cp-call-meta[data-st=err]{color:#d70015}.cp-call-body{padding:4px 8px 10px 36px;font-size:12px;display:flex;flex-direction:column;gap:6px}
.cp-call-result{white-space:pre-line}.cp-call-raw{margin:0;max-height:200px;overflow:auto;background:#f5f5f7;padding:8px;border-radius:6px;font:11px/1.5 var(--font-mono,monospace);white-space:pre-wrap}
.cp-call-actions{display:flex;gap:6px;flex-wrap:wrap}
@media (prefers-reduced-motion:reduce){.cp-call[data-enter]{animation:none}}`,
);

const PAGE = 30;
const BURST_MS = 1000;
const BURST_ROWS = 3;
const MOVING_ROWS = 40;

const ICONS: Record<string, LucideIcon> = {
  download: Download,
  convert: FileVideo,
  subtitle: Languages,
  trim: Scissors,
  concat: Combine,
  search: Search,
  tag: Tag,
  list: List,
  share: Send,
  preset: SlidersHorizontal,
};

function Running({ since }: { since: number | undefined }) {
  const late = useDelayedFlag(true, Math.max(0, 300 - (since ? Date.now() - since : 0)));
  return late ? <ShimmerText text={tr("进行中")} /> : <span className="cp-call-wait" />;
}

function SignIn({ call }: { call: CallRecord }) {
  const act = loginAction(call);
  if (!act) return null;
  const site = trRuntime(act.site);
  if (act.kind === "login")
    return (
      <Button size="sm" onClick={() => void openSiteLogin({ url: act.url })} data-act="login">
        {tr("登录{site}", { site })}
      </Button>
    );
  const verify = async () => {
    try {
      await commands.loginOpen({ url: act.url }, "verify");
    } catch (error) {
      showToast(tr("没有打开登录窗口"), errorText(error));
    }
  };
  return (
    <Button size="sm" onClick={() => void verify()} data-act="verify">
      {tr("去验证")}
    </Button>
  );
}

function FailedBody({ call, info }: { call: CallRecord; info: AgentInfo | undefined }) {
  const [raw, setRaw] = useState(false);
  const hint = failureHint(call);
  const summary = argSummary(call.args, info);
  const error = errorOf(call);
  const rawText = typeof error.raw === "string" ? error.raw.trim() : "";
  return (
    <>
      {hint ? <div className="cp-call-hint">{hint}</div> : null}
      {summary ? (
        <div className="cp-call-args">{trRich("AI 给的参数：{args}", { args: <code className="cp-agent-mono">{summary}</code> })}</div>
      ) : null}
      <div className="cp-call-actions">
        <SignIn call={call} />
        {rawText ? (
          <Button size="sm" variant="secondary" onClick={() => setRaw((r) => !r)} data-act="raw">
            {raw ? tr("收起原文") : tr("看原文")}
          </Button>
        ) : null}
        <Button size="sm" variant="secondary" onClick={() => void copyWithToast(copiedError(call), tr("错误信息已复制"), tr("遇到问题时可以发给我们"))} data-act="copy-error">
          {tr("复制错误信息")}
        </Button>
      </div>
      {raw && rawText ? <pre className="cp-call-raw">{rawText}</pre> : null}
    </>
  );
}

function DoneBody({ call, info }: { call: CallRecord; info: AgentInfo | undefined }) {
  const { asset, file } = resultTarget(call);
  const reveal = async () => {
    try {
      await revealFile(file!);
    } catch (error) {
      showToast(tr("打不开"), errorText(error));
    }
  };
  return (
    <>
      <div className="cp-call-result">{resultText(call, info)}</div>
      {asset !== undefined || file ? (
        <div className="cp-call-actions">
          {asset !== undefined ? (
            <Button size="sm" variant="secondary" onClick={() => navigate("library", { asset })} data-act="library">
              {tr("在素材库里看")}
            </Button>
          ) : null}
          {file ? (
            <Tooltip content={shortPath(file, info)}>
              <Button size="sm" variant="secondary" onClick={() => void reveal()} data-act="reveal">
                {revealLabel()}
              </Button>
            </Tooltip>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

function Row({ call, info, open, onToggle, enter }: { call: CallRecord; info: AgentInfo | undefined; open: boolean; onToggle: () => void; enter: boolean }) {
  const tools = useStore((s) => s.tools);
  const Icon = ICONS[iconKey(call.tool)] ?? SlidersHorizontal;
  const failed = call.st === "err";
  const summary = failed ? failureMessage(call) : argSummary(call.args, info) || (call.st === "run" ? tr("正在进行…") : tr("没有参数"));
  return (
    <li className="cp-call" data-call={String(call.id)} data-st={call.st} data-enter={enter || undefined}>
      <button type="button" className="cp-call-head" aria-expanded={open} onClick={onToggle}>
        <Icon size={16} aria-hidden="true" />
        <span className="cp-call-text">
          <span className="cp-call-title">
            <b>{assistantName(String(call.who ?? ""))}</b>
            {toolLabel(String(call.tool ?? ""), tools)}
          </span>
          <span className="cp-call-sum" title={summary}>
            {summary}
          </span>
        </span>
        <span className="cp-call-meta" data-st={call.st}>
          <span className="cp-call-at">{startTime(call.at)}</span>
          {call.st === "run" ? (
            <Running since={typeof call.at === "number" ? call.at : undefined} />
          ) : failed ? (
            <>
              <AlertTriangle size={12} aria-hidden="true" />
              {tr("失败")}
            </>
          ) : (
            <span className="cp-call-ms">{duration(call.ms)}</span>
          )}
        </span>
      </button>
      {open ? <div className="cp-call-body">{failed ? <FailedBody call={call} info={info} /> : <DoneBody call={call} info={info} />}</div> : null}
    </li>
  );
}

export function CallLog({ info }: { info: AgentInfo | undefined }) {
  const calls = useStore((s) => s.calls) as CallRecord[];
  const [filter, setFilter] = useState<"all" | "err">("all");
  const [shown, setShown] = useState(PAGE);
  const [opened, setOpened] = useState<Set<string>>(() => new Set());
  const firstDrawn = useRef(new Map<string, number>());
  const quiet = useRef(true);
  useMinuteTicker();
  const failed = useMemo(() => calls.filter((c) => c.st === "err"), [calls]);
  const list = filter === "err" ? failed : calls;
  const rows = list.slice(0, shown);
  const more = Math.min(PAGE, list.length - rows.length);

  // Rows first drawn in a burst (the first load, a long page) come in without the entrance.
  const now = Date.now();
  const fresh: string[] = [];
  for (const c of rows) {
    const id = String(c.id);
    if (!firstDrawn.current.has(id)) {
      firstDrawn.current.set(id, now);
      fresh.push(id);
    }
  }
  let recent = 0;
  for (const at of firstDrawn.current.values()) if (now - at < BURST_MS) recent++;
  const animate = !quiet.current && recent <= BURST_ROWS && rows.length <= MOVING_ROWS;
  useEffect(() => {
    quiet.current = false;
  });

  const choose = (value: string | number) => {
    setFilter(value === "err" ? "err" : "all");
    setShown(PAGE);
    quiet.current = true;
  };
  const toggle = (id: string) =>
    setOpened((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <section className="cp-agent-card" data-section="calls">
      <div className="cp-calls-head">
        <h2>{tr("AI 最近做了什么")}</h2>
        {calls.length > 0 ? (
          <SegmentedControl
            size="sm"
            aria-label={tr("筛选记录")}
            value={filter}
            onChange={choose}
            options={[
              { value: "all", label: tr("全部"), count: calls.length || undefined },
              { value: "err", label: tr("出错的"), count: failed.length || undefined },
            ]}
          />
        ) : null}
      </div>
      {rows.length === 0 ? (
        filter === "err" ? (
          <EmptyState bare title={tr("没有出错的记录")} text={tr("AI 最近做的事都成功了")} />
        ) : (
          <EmptyState bare title={tr("还没有记录§AI 的调用记录是空的")} text={tr("AI 助手用 Klipso 做的每件事都会记在这里")} />
        )
      ) : (
        <ul className="cp-calls-list" aria-label={tr("AI 的调用记录")}>
          {rows.map((c) => (
            <Row
              key={String(c.id)}
              call={c}
              info={info}
              open={opened.has(String(c.id))}
              onToggle={() => toggle(String(c.id))}
              enter={animate && fresh.includes(String(c.id))}
            />
          ))}
        </ul>
      )}
      {more > 0 ? (
        <Button variant="ghost" size="sm" onClick={() => setShown((n) => n + PAGE)} data-act="more">
          {tr("再看 {n} 条更早的", { n: more })}
        </Button>
      ) : null}
    </section>
  );
}
