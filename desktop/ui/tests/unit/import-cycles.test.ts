import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";

const check = join(dirname(fileURLToPath(import.meta.url)), "../../scripts/import-cycles.mjs");
const dirs: string[] = [];
afterAll(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function run(files: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), "klipso-import-cycles-"));
  dirs.push(dir);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  const got = spawnSync(process.execPath, [check, dir], { encoding: "utf8" });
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
});
