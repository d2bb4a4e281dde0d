// The AI assistant page's rules that need no view: how the MCP command is quoted and written into
// a client's configuration, tool names, the short path display and the status line.
import { useEffect, useSyncExternalStore } from "react";
import { type AgentInfo, type Client, commands, errorText } from "../../bridge";
import { markText, tr, trRuntime } from "../../i18n";
import { joinList, relativeTime } from "../../i18n/format";
import { isMac } from "../../shell/platform";
import { showToast } from "../../toast";

export type { AgentInfo, Client };

export type Tool = { name: string; label: string };

export const TARGETS = ["claude", "cursor", "code", "skill"] as const;
export type Target = (typeof TARGETS)[number];

export function targetName(target: string): string {
  if (target === "claude") return "Claude Desktop";
  if (target === "cursor") return "Cursor";
  if (target === "code") return "Claude Code";
  return tr("其他 AI 助手");
}

export function parseTarget(value: unknown): Target {
  return (TARGETS as readonly unknown[]).includes(value) ? (value as Target) : "claude";
}

// The two names the system gives itself are translated; an assistant's own name is not.
const OWN_NAMES: string[] = [markText("AI 助手"), markText("命令行")];
export function assistantName(name: string): string {
  return OWN_NAMES.includes(name) ? trRuntime(name) : name;
}

export function shellQuote(command: string): string {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(command)) return command;
  return `'${command.replace(/'/g, "'\\''")}'`;
}

export function commandShown(info: AgentInfo | undefined, stored: unknown): string {
  if (info?.mcpCommand) return info.mcpCommand;
  if (typeof stored === "string" && stored !== "") return stored;
  return "klipso";
}

// Two-space JSON with every list of strings alone folded onto one line.
export function foldedJson(value: unknown): string {
  const fold = (v: unknown, indent: string): string => {
    if (Array.isArray(v)) {
      if (v.length > 0 && v.every((x) => typeof x === "string")) return `[${v.map((x) => JSON.stringify(x)).join(", ")}]`;
      if (v.length === 0) return "[]";
      const inner = indent + "  ";
      return `[\n${v.map((x) => inner + fold(x, inner)).join(",\n")}\n${indent}]`;
    }
    if (v && typeof v === "object") {
      const entries = Object.entries(v as Record<string, unknown>).filter(([, x]) => x !== undefined);
      if (entries.length === 0) return "{}";
      const inner = indent + "  ";
      return `{\n${entries.map(([k, x]) => `${inner}${JSON.stringify(k)}: ${fold(x, inner)}`).join(",\n")}\n${indent}}`;
    }
    return JSON.stringify(v) ?? "null";
  };
  return fold(value, "");
}

export function configSnippet(command: string): string {
  return foldedJson({ mcpServers: { klipso: { command, args: ["mcp", "--stdio"] } } });
}

export function codeLine(command: string): string {
  return `claude mcp add klipso -- ${shellQuote(command)} mcp --stdio`;
}

export function normTool(name: string): string {
  return String(name).replace(/^klipso[._]/, "").replace(/\./g, "_");
}

export function toolOn(name: string, toolsOff: unknown): boolean {
  const off = Array.isArray(toolsOff) ? toolsOff.map((t) => normTool(String(t))) : [];
  return !off.includes(normTool(name));
}

export function toolsOffAfter(name: string, on: boolean, toolsOff: unknown): string[] {
  const list = Array.isArray(toolsOff) ? toolsOff.map(String) : [];
  const kept = list.filter((t) => normTool(t) !== normTool(name));
  return on ? kept : [...kept, name];
}

export function toolLabel(name: string, tools: unknown[]): string {
  const found = (tools as Tool[]).find((t) => t && normTool(t.name) === normTool(name));
  return found ? trRuntime(found.label) : name;
}

const FOLDER_LABELS = isMac
  ? { movies: markText("影片§macOS 的文件夹"), music: markText("音乐§macOS 的文件夹"), pictures: markText("图片§macOS 的文件夹") }
  : {
      movies: markText("视频§Windows、Linux 的用户文件夹"),
      music: markText("音乐§Windows、Linux 的用户文件夹"),
      pictures: markText("图片§Windows、Linux 的用户文件夹"),
    };

function under(path: string, folder: string): string | undefined {
  if (path === folder) return "";
  const base = folder.replace(/[\\/]+$/, "");
  if (path.startsWith(base + "/") || path.startsWith(base + "\\")) return path.slice(base.length + 1);
  return undefined;
}

function lastName(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function shortPath(path: string | null | undefined, info: AgentInfo | undefined): string {
  if (!path) return "";
  for (const key of ["movies", "music", "pictures"] as const) {
    const folder = info?.dirs?.[key];
    if (!folder) continue;
    const rest = under(path, folder);
    if (rest === undefined) continue;
    return [trRuntime(FOLDER_LABELS[key]), lastName(folder), ...rest.split(/[\\/]+/).filter(Boolean)].join(" › ");
  }
  if (info?.home) {
    const rest = under(path, info.home);
    if (rest !== undefined) return rest === "" ? "~" : `~${path.slice(info.home.replace(/[\\/]+$/, "").length)}`;
  }
  return path
    .replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~")
    .replace(/^[A-Za-z]:\\Users\\[^\\]+(?=\\|$)/i, "~");
}

export function isPath(value: unknown, info: AgentInfo | undefined): boolean {
  if (typeof value !== "string" || value === "") return false;
  if (value.startsWith("/") || value.startsWith("~/") || value.startsWith("~\\") || /^[A-Za-z]:\\/.test(value)) return true;
  return !!info?.home && value.startsWith(info.home);
}

export type Status = { text: string; lit: boolean };

export function statusLine(mcpOn: boolean, clients: Client[] | undefined, now: Date = new Date()): Status {
  if (!mcpOn) return { text: tr("已关闭，AI 助手现在用不了 Klipso"), lit: false };
  if (!clients) return { text: tr("已开启 · 只在这台电脑上"), lit: true };
  const connected = clients.filter((c) => c.connected);
  if (connected.length > 0) return { text: tr("已连接 · {names}", { names: joinList(connected.map((c) => assistantName(c.name))) }), lit: true };
  const used = clients.find((c) => c.lastCall);
  if (used)
    return {
      text: tr("已开启 · 现在没有 AI 助手连着 · {name} {when}用过", { name: assistantName(used.name), when: relativeTime(used.lastCall, "", now) }),
      lit: false,
    };
  return { text: tr("已开启 · 还没有 AI 助手连上过"), lit: false };
}

// The agent information, fetched once while the page lives; a failure lets the next asker retry.
let info: AgentInfo | undefined;
let pending: Promise<AgentInfo | undefined> | undefined;
const listeners = new Set<() => void>();

export function agentInfo(): AgentInfo | undefined {
  return info;
}

export function loadAgentInfo(): Promise<AgentInfo | undefined> {
  if (info) return Promise.resolve(info);
  pending ??= commands.agentInfo().then(
    (got) => {
      info = got ?? {};
      pending = undefined;
      for (const fn of [...listeners]) fn();
      return info;
    },
    (error) => {
      pending = undefined;
      showToast(tr("读不到 AI 助手的设置"), errorText(error));
      return undefined;
    },
  );
  return pending;
}

export function subscribeAgentInfo(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The desktop's folders and paths, asked once for the page.
export function useAgentInfo(): AgentInfo | undefined {
  const got = useSyncExternalStore(subscribeAgentInfo, agentInfo);
  useEffect(() => {
    void loadAgentInfo();
  }, []);
  return got;
}
