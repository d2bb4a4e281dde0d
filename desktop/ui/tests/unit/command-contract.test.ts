import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";

const check = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/command-contract.mjs");
const dirs: string[] = [];
afterAll(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

// A desktop folder with its C++ files and the interface's sources under ui/src, the contract in
// ui/src/bridge/commands.ts; unless a case gives its own, both sides agree on two commands.
const CONTRACT = `export type Commands = {
  boot: { args: Record<string, never>; answer: null };
  library_tags: { args: { id: number; add?: string | null }; answer: string[] };
};`;
const ROWS = `const std::vector<Row>& rows() {
    static const std::vector<Row> ROWS = {
        {"boot", M, "", nullptr},
        {"library_tags", M, "id:i64 add:text?", nullptr},
    };
}`;

function folder(files: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), "klipso-command-contract-"));
  dirs.push(dir);
  const all = { "ui/src/bridge/commands.ts": CONTRACT, "commands.cpp": ROWS, "ui/src/page.ts": "export const x = 1;", ...files };
  for (const [name, body] of Object.entries(all)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  return dir;
}

// The cases run the check in this process (a process each would load the compiler each time);
// the last one runs it as the tests' command does, for its printing and its exit status.
type Check = (o: { src: string; desktop: string; cwd: string }) => { status: number; lines: string[] };
const { commandContract } = (await import(check)) as { commandContract: Check };
function run(files: Record<string, string>) {
  const dir = folder(files);
  const got = commandContract({ src: join(dir, "ui/src"), desktop: dir, cwd: dir });
  return { status: got.status, out: got.lines.join("\n") };
}
function runCommand(files: Record<string, string>) {
  const dir = folder(files);
  const got = spawnSync(process.execPath, [check, "--src", join(dir, "ui/src"), "--desktop", dir], { encoding: "utf8", cwd: dir });
  return { status: got.status, out: got.stdout + got.stderr };
}

describe("the command contract check", () => {
  it.each([
    ["both sides agree", {}, 0, "match the desktop's"],
    // Rows moved into group files of a folder, in the long spelling of the mode, with a row
    // commented out: read as the table has them.
    [
      "rows in group files",
      {
        "commands.cpp": "// {\"gone\", M, \"\", nullptr},",
        "commands/library.cpp": '/* {"old", A, ""} */\nconst Row ROWS[] = {{"library_tags", Mode::Main, "id:i64 add:text?", tags}};',
        "commands/window.cpp": 'const Row ROWS[] = {{"boot", Mode::Async, "", boot}};',
      },
      0,
      "match the desktop's",
    ],
    [
      "a mode named through the desktop's namespace",
      { "commands.cpp": "", "commands/all.cpp": 'const Row R[] = {{"boot", cmd::M, ""}, {"library_tags", desktop::Mode::Main, "id:i64 add:text?"}};' },
      0,
      "match the desktop's",
    ],
    ["a command renamed in the desktop", { "commands.cpp": ROWS.replace('"boot"', '"boot_page"') }, 1, "boot is no command of the desktop"],
    ["a command the contract lacks", { "commands.cpp": ROWS.replace("    };", '        {"pause_all", M, "", nullptr},\n    };') }, 1, "pause_all is not in the page's contract"],
    ["an argument renamed", { "commands.cpp": ROWS.replace("add:text?", "tag:text?") }, 1, "lacks the argument tag"],
    ["an argument made required", { "commands.cpp": ROWS.replace("add:text?", "add:text") }, 1, "argument add is required in the desktop"],
    ["a command sent by name outside the bridge", { "ui/src/page.ts": 'import { send } from "./bridge/shell";\nsend("boot", {});' }, 1, "page.ts:2: sends a command by name"],
    ["the old call by name", { "ui/src/pages/a.tsx": 'callCommand(`library_${"tags"}`, { id: 1 });' }, 1, "a.tsx:1: sends a command by name"],
    ["the shell read outside the bridge", { "ui/src/shell/os.ts": "const inside = (globalThis as { klipsoShell?: unknown }).klipsoShell !== undefined;" }, 1, "os.ts:1: reads klipsoShell"],
    ["the shell read by its name as text", { "ui/src/x.ts": 'const s = (window as any)["klipsoShell"];' }, 1, "x.ts:1: reads klipsoShell by name"],
    ["the bridge itself may do both", { "ui/src/bridge/shell.ts": 'const shell = (globalThis as any).klipsoShell;\nshell.invoke("boot", {});' }, 0, "match the desktop's"],
  ])("%s", (_name, files, status, text) => {
    const got = run(files);
    expect(got.out).toContain(text);
    expect(got.status).toBe(status);
  });

  it("as a command, prints each offence and exits 1", () => {
    const got = runCommand({ "commands.cpp": ROWS.replace('"boot"', '"boot_page"'), "ui/src/page.ts": 'send("boot", {});' });
    expect(got.status).toBe(1);
    expect(got.out).toContain("ui/src/page.ts:1: sends a command by name");
    expect(got.out).toContain("boot is no command of the desktop");
  });
});
