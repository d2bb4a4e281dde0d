// Writing Klipso into an assistant's MCP configuration: the plan is asked first, an unchanged
// file ends at once, anything else is confirmed in a dialog that shows what will change. The
// onboarding starts the same flow.
import { useRef, useState, type ReactNode } from "react";
import { commands, errorText, type Plan } from "../../bridge";
import { joinList } from "../../i18n/format";
import { tr } from "../../i18n";
import { ConfirmDialog } from "../../kit/dialog";
import { Tooltip } from "../../kit/tooltip";
import { showToast } from "../../toast";
import { CodeBlock } from "./code";
import { foldedJson, shortPath, targetName, type AgentInfo } from "./logic";

export type { Plan };

function snippetText(snippet: unknown): string {
  if (typeof snippet === "string") {
    try {
      return foldedJson(JSON.parse(snippet));
    } catch {
      return snippet;
    }
  }
  return foldedJson(snippet ?? {});
}

export function useConfigWrite(info: AgentInfo | undefined, onDone?: (client: string) => void) {
  const [busy, setBusy] = useState(false);
  const [held, setHeld] = useState<{ client: string; plan: Plan } | undefined>();
  const [open, setOpen] = useState(false);
  const starting = useRef(false);

  const start = async (client: string) => {
    if (starting.current) return;
    starting.current = true;
    setBusy(true);
    const name = targetName(client);
    try {
      const plan = await commands.mcpConfigPlan(client);
      if (plan?.unchanged) {
        showToast(tr("{name} 已经连好了", { name }), tr("配置文件里已经有 Klipso，不用再写"));
        onDone?.(client);
        return;
      }
      setHeld({ client, plan: plan ?? {} });
      setOpen(true);
    } catch (error) {
      showToast(tr("没法自动写入"), tr("{reason}。可以点「复制」自己粘贴。", { reason: errorText(error) }));
    } finally {
      starting.current = false;
      setBusy(false);
    }
  };

  const write = async () => {
    if (!held) return;
    const { client } = held;
    const name = targetName(client);
    try {
      const got = await commands.mcpConfigWrite(client);
      if (got?.unchanged) showToast(tr("{name} 已经连好了", { name }), tr("配置文件里已经有 Klipso"));
      else if (got?.backup)
        showToast(tr("已写入 {name} 的设置", { name }), tr("重启 {name} 后生效，原文件备份在 {path}", { name, path: shortPath(got.backup, info) }));
      else showToast(tr("已写入 {name} 的设置", { name }), tr("重启 {name} 后生效", { name }));
      onDone?.(client);
    } catch (error) {
      showToast(tr("没有写入"), errorText(error));
      throw error;
    }
  };

  const plan = held?.plan;
  const name = held ? targetName(held.client) : "";
  const notes: ReactNode[] = [];
  if (plan) {
    notes.push(plan.exists ? tr("原文件会先备份成同名的 .bak 文件。") : tr("这个文件还不存在，会新建。"));
    const others = Array.isArray(plan.others) ? plan.others.map(String) : [];
    if (others.length > 0) notes.push(tr("文件里另外 {n} 个 MCP 服务器（{names}）保持不变。", { n: others.length, names: joinList(others) }));
    if (plan.previous !== undefined && plan.previous !== null) notes.push(tr("原来的 klipso 设置会被换成上面这段。"));
    notes.push(tr("写好后重启 {name} 就能用。", { name }));
  }

  const dialog = (
    <ConfirmDialog
      open={open}
      onOpenChange={setOpen}
      title={held ? tr("写入 {name} 的设置？", { name }) : tr("写入设置？")}
      description={tr("Klipso 会把下面这段合并进配置文件，其他内容不动。")}
      confirmLabel={tr("写入")}
      cancelLabel={tr("取消")}
      onConfirm={write}
      size="md"
    >
      {plan ? (
        <div className="cp-agent-plan">
          <div className="cp-agent-plan-label">{tr("会改动这个文件")}</div>
          <Tooltip content={plan.path}>
            <div className="cp-agent-plan-path" tabIndex={0}>
              {shortPath(plan.path, info)}
            </div>
          </Tooltip>
          <div className="cp-agent-plan-label">{tr("合并进去的内容")}</div>
          <CodeBlock code={snippetText(plan.snippet)} language="json" caption={false} wrap maxHeight={200} />
          <ul className="cp-agent-plan-notes">
            {notes.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
        </div>
      ) : null}
    </ConfirmDialog>
  );
  return { start, busy, dialog };
}
