import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";

const ui = join(dirname(fileURLToPath(import.meta.url)), "../..");
const check = join(ui, "scripts/i18n-check.mjs");
const LANGS = ["en", "zh-TW", "ja", "ko", "de", "es", "fr"];

function run(args: string[] = []) {
  const got = spawnSync(process.execPath, [check, ...args], { encoding: "utf8" });
  return { status: got.status, out: got.stdout + got.stderr };
}

// A catalogue of the test's own: code that uses a few keys, and tables with one offence per rule.
const dir = mkdtempSync(join(tmpdir(), "klipso-i18n-check-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function fixture() {
  mkdirSync(join(dir, "src"), { recursive: true });
  writeFileSync(
    join(dir, "src/a.tsx"),
    [
      'import { tr, trRich, markText } from "./i18n";',
      'const name = "变量";',
      'tr("缺了德语"); tr("两处都有"); tr("{n}个文件", { n: 2 }); trRich("已选 <b>{n}</b> 项", { n: 1 });',
      'tr("说明§给译者"); tr("复数太多{n}", { n: 1 }); tr("日语复数{n}", { n: 1 }); tr("不能");',
      "tr(name); trRich(`模板${name}`);",
      'const TABLE = [markText("表里的")];',
    ].join("\n"),
  );
  const good: Record<string, unknown> = {
    "缺了德语": "x",
    "两处都有": "x",
    "{n}个文件": "{n} x",
    "已选 <b>{n}</b> 项": "<b>{n}</b> x",
    "说明§给译者": "x",
    "复数太多{n}": "{n} x",
    "日语复数{n}": "{n} x",
    "不能": "x",
    "表里的": "x",
    "核心给的": "x",
    "核心标出的": "x",
    "网站名": "x",
  };
  // The core's side: a tools table and a site table whose every key is raw (a Latin name needs
  // no entry), and a file with one marked line.
  mkdirSync(join(dir, "core/ai/agent"), { recursive: true });
  mkdirSync(join(dir, "core/tools/failures"), { recursive: true });
  writeFileSync(join(dir, "core/ai/agent/table.cpp"), 'Tool t{"a", i18n::key("核心给的")};\n');
  writeFileSync(join(dir, "core/tools/failures/sites.cpp"), '{"a.com", i18n::key("网站名")},\n{"b.com", i18n::key("Vimeo")},\n');
  writeFileSync(join(dir, "core/other.cpp"), 'x = i18n::key("核心标出的");  // front ends show it translated\ny = i18n::key("核心自己译的");\n');
  const counted = (text: string) => ({ one: text, other: text });
  for (const lang of LANGS) {
    const table: Record<string, unknown> = { ...good };
    if (!["zh-TW", "ja", "ko"].includes(lang))
      for (const key of Object.keys(table)) if (key.includes("{n}")) table[key] = counted(table[key] as string);
    const agent: Record<string, unknown> = {};
    if (lang === "de") {
      delete table["缺了德语"];
      table["{n}个文件"] = "{n} Dateien";
      delete table["核心标出的"];
      delete table["网站名"];
    }
    if (lang === "en") {
      agent["两处都有"] = "x";
      table["{n}个文件"] = { one: "{n} x", other: "files" };
      table["已选 <b>{n}</b> 项"] = { one: "<b>{n}</b> x", other: "{n} selected" };
      table["说明§给译者"] = "note§x";
      table["不能"] = "It cannot";
      table["没人用"] = "x";
    }
    if (lang === "es") table["复数太多{n}"] = { one: "{n} x", few: "{n} y", other: "{n} z" };
    if (lang === "ja") table["日语复数{n}"] = { one: "{n} x", other: "{n} y" };
    mkdirSync(join(dir, "locales", lang), { recursive: true });
    writeFileSync(join(dir, "locales", lang, "common.json"), JSON.stringify(table));
    writeFileSync(join(dir, "locales", lang, "agent.json"), JSON.stringify(agent));
  }
}

describe("the catalogue check", () => {
  it("passes the real catalogue", () => {
    const got = run();
    expect(got.out).toContain("catalogue sound");
    expect(got.status).toBe(0);
  });

  it("names key, language and rule for each offence", () => {
    fixture();
    const got = run(["--src", join(dir, "src"), "--locales", join(dir, "locales"), "--core", join(dir, "core")]);
    expect(got.status).toBe(1);
    const lines = got.out.split("\n");
    const has = (...parts: string[]) => expect(lines.some((l) => parts.every((p) => l.includes(p))), parts.join(" · ")).toBe(true);
    has('"缺了德语" [de]', "missing");
    has('"两处都有" [en]', "two namespaces");
    has("tr(name) [*]", "non-literal");
    has("trRich(`模板${name}`) [*]", "non-literal");
    has('"没人用" [*]', "unused key");
    has('"{n}个文件" [en]', "placeholders unlike");
    has('"已选 <b>{n}</b> 项" [en]', "tags unlike");
    has('"说明§给译者" [en]', "note in translation");
    has('"复数太多{n}" [es]', "plural forms other than one and other");
    has('"日语复数{n}" [ja]', "plural forms in a language without plurals");
    has('"不能" [en]', "breaks rule en-uncontracted");
    has('"{n}个文件" [de]', "a count in a text without plural forms");
    has('"核心标出的" [de]', "missing", "core/other.cpp:1 (sent raw)");
    has('"网站名" [de]', "missing", "core/tools/failures/sites.cpp:1 (sent raw)");
    // Nothing else: a key's note is not a placeholder, the core's raw keys count as used, the ones
    // it translates itself and its Latin site names are not asked for, and the sound languages pass.
    expect(lines.filter((l) => l.includes("[")).length).toBe(14);
  });
});
