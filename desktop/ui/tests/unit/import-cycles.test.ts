import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";

const check = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/import-cycles.mjs");
const dirs: string[] = [];
afterAll(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function folder(files: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), "klipso-import-cycles-"));
  dirs.push(dir);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  return dir;
}

// The cases run the check in this process (a process each would load the compiler each time);
// one case runs it as the tests' command does, for its printing and its exit status.
type Check = (dir: string) => { status: number; lines: string[] };
const { importCircles } = (await import(check)) as { importCircles: Check };
function run(files: Record<string, string>) {
  const got = importCircles(folder(files));
  return { status: got.status, out: got.lines.join("\n") };
}
function runCommand(files: Record<string, string>) {
  const got = spawnSync(process.execPath, [check, folder(files)], { encoding: "utf8" });
  return { status: got.status, out: got.stdout + got.stderr };
}

describe("the import-circle check", () => {
  it.each([
    ["one way", { "a.ts": 'import { b } from "./b";', "b.ts": "export const b = 1;" }, 0, "no import circle"],
    ["a circle of values", { "a.ts": 'import { b } from "./b";', "b.ts": 'import { a } from "./a";' }, 1, "a.ts -> b.ts -> a.ts"],
    ["a circle closed by a type", { "a.tsx": 'import type { B } from "./b";', "b.ts": 'import { a } from "./a";' }, 1, "import circle"],
    ["through a folder's index and a re-export", { "x/index.ts": 'export { y } from "./y";', "x/y.ts": 'import "..";', "index.ts": 'import "./x";' }, 1, "import circle"],
    ["an inline type import", { "a.ts": 'let x: import("./b").B;', "b.ts": 'import "./a";' }, 1, "import circle"],
    ["a lazy load closes none", { "a.ts": 'const b = () => import("./b");', "b.ts": 'import "./a";' }, 0, "no import circle"],
  ])("%s", (_name, files, status, text) => {
    const got = run(files);
    expect(got.status).toBe(status);
    expect(got.out).toContain(text);
  });

  it("as a command, prints the circle and exits 1", () => {
    const got = runCommand({ "a.ts": 'import { b } from "./b";', "b.ts": 'import { a } from "./a";' });
    expect(got.status).toBe(1);
    expect(got.out).toContain("import circle: a.ts -> b.ts -> a.ts\n1 import circle(s)");
  });
});
