// Builds the page the page files open over the stand-in shell, once for all of them: CTest runs
// this first and hands the folder to each page file (KLIPSO_UI_SHELL_BUILD).
import { existsSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { buildShellPages } from "./shellPage";

it("builds the shell's page", async () => {
  const out = process.env.KLIPSO_UI_SHELL_BUILD;
  expect(out, "KLIPSO_UI_SHELL_BUILD names the folder").toBeTruthy();
  await buildShellPages(out!);
  expect(existsSync(join(out!, "index.html"))).toBe(true);
});
