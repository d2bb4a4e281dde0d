#!/usr/bin/env node
// Checks the interface's catalogue against the code, with the TypeScript parser: every key that
// `tr`, `trRich` or `markText` is called with stands in every language in exactly one namespace,
// the calls of `tr` and `trRich` take literal texts, no key is left unused, each translation
// keeps the key's placeholders and tags and shows no translator's note, plural entries have the
// forms one and other only (and none at all in the languages without plurals), every text with a
// count {n} has them in the languages with plurals (the count may be 1: "1 selected"), and every text
// passes the catalogue-rule table that the desktop's own catalogue follows. The texts the core hands
// the page untranslated (keys it marks with i18n::key in the files of RAW, and elsewhere on a line
// saying "front ends show it translated") count as used and must stand in every language too,
// unless they hold no Chinese at all (a site's own Latin name reads the same in every language).
// Each problem names key, language and rule; any problem fails.
//
// Usage: i18n-check.mjs [--src DIR] [--locales DIR] [--rules RULES.md] [--core DIR]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
// Required, as the CommonJS module it is: an import scans its 9 MB for names first (0.5 s of CPU).
const ts = createRequire(import.meta.url)("typescript");

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..");
const LANGS = ["en", "zh-TW", "ja", "ko", "de", "es", "fr"];
const NO_PLURALS = new Set(["zh-TW", "ja", "ko"]);
const KEY_CALLS = new Set(["tr", "trRich", "markText"]);
const LITERAL_ONLY = new Set(["tr", "trRich"]);
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const TAG = /<(\w+)>/g;
// The core's files whose every catalogue key reaches the page as it is: the assistant tools'
// labels, the sign-in sites' names and notes, and the site names a failure names.
const RAW = ["ai/agent/table.cpp", "sites/login/sites.cpp", "tools/failures/sites.cpp"];
const CHINESE = /\p{Script=Han}/u;
const RAW_MARK = "front ends show it translated";
const CORE_KEY = /i18n::key\("((?:[^"\\]|\\.)*)"\)/g;
// A text that shows a command line keeps its syntax; only its placeholders are checked.
const COMMAND_LINE = /(?<![\w-])--[a-z]/;

function args() {
  const out = {
    src: join(root, "src"),
    locales: join(root, "locales"),
    rules: resolve(root, "../../core/base/i18n/RULES.md"),
    core: resolve(root, "../../core"),
  };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, "");
    if (!(name in out) || argv[i + 1] === undefined) throw new Error(`unknown option ${argv[i]}`);
    out[name] = resolve(argv[i + 1]);
  }
  return out;
}

function files(dir, test) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files(path, test));
    else if (test(name)) out.push(path);
  }
  return out;
}

// Python patterns of the rule table as JavaScript ones: a leading (?i) becomes the flag.
function readRules(path) {
  const rules = [];
  for (const line of readFileSync(path, "utf8").split("\n")) {
    const cells = line
      .trim()
      .split(/(?<!\\)\|/)
      .slice(1, -1)
      .map((c) => c.trim().replaceAll("\\|", "|"));
    if (cells.length !== 4 || cells[0] === "rule" || cells[0] === "" || /^-+$/.test(cells[0])) continue;
    const [name, lang, refuses] = cells;
    // Checked below: the placeholders of every text, and plural forms for every count.
    if (name === "placeholder-missing" || name === "count-plural") continue;
    let source = refuses.slice(1, -1);
    let flags = "u";
    if (source.startsWith("(?i)")) {
      source = source.slice(4);
      flags += "i";
    }
    rules.push({ name, lang, pattern: new RegExp(source, flags) });
  }
  return rules;
}

function collect(srcDir, problems) {
  const used = new Map(); // key → first place
  for (const file of files(srcDir, (n) => /\.(ts|tsx|mts)$/.test(n) && !n.endsWith(".d.ts"))) {
    const text = readFileSync(file, "utf8");
    const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const visit = (node) => {
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && KEY_CALLS.has(node.expression.text)) {
        const name = node.expression.text;
        const first = node.arguments[0];
        const where = `${relative(root, file)}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
        if (first && (ts.isStringLiteral(first) || ts.isNoSubstitutionTemplateLiteral(first))) {
          if (!used.has(first.text)) used.set(first.text, where);
        } else if (LITERAL_ONLY.has(name)) {
          problems.push(`${where}: ${name}(${first ? first.getText(source) : ""}) [*]: non-literal (run-time texts use trRuntime with markText tables)`);
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return used;
}

// The keys the core sends raw, each with the place it comes from.
function coreKeys(coreDir, used) {
  for (const file of files(coreDir, (n) => /\.(cpp|hpp)$/.test(n))) {
    const whole = RAW.includes(relative(coreDir, file));
    const lines = readFileSync(file, "utf8").split("\n");
    lines.forEach((line, i) => {
      if (!whole && !line.includes(RAW_MARK)) return;
      for (const m of line.matchAll(CORE_KEY)) {
        const key = JSON.parse(`"${m[1]}"`);
        if (CHINESE.test(key) && !used.has(key)) used.set(key, `core/${relative(coreDir, file)}:${i + 1} (sent raw)`);
      }
    });
  }
}

const sorted = (xs) => [...xs].sort().join(",");
const placeholdersOf = (t) => new Set([...t.matchAll(PLACEHOLDER)].map((m) => m[1]));
const tagsOf = (t) => [...t.matchAll(TAG)].map((m) => m[1]);

function checkText(key, lang, form, text, rules, problems) {
  const base = key.split("§")[0];
  const want = placeholdersOf(base);
  const got = placeholdersOf(text);
  const lacks = [...want].filter((p) => !got.has(p) && !(form === "one" && p === "n"));
  const extra = [...got].filter((p) => !want.has(p));
  if (lacks.length || extra.length) problems.push(`${JSON.stringify(key)} [${lang}]: placeholders unlike the key's: ${JSON.stringify(text)}`);
  if (sorted(tagsOf(base)) !== sorted(tagsOf(text))) problems.push(`${JSON.stringify(key)} [${lang}]: tags unlike the key's: ${JSON.stringify(text)}`);
  if (text.includes("§")) problems.push(`${JSON.stringify(key)} [${lang}]: note in translation: ${JSON.stringify(text)}`);
  if (COMMAND_LINE.test(text)) return;
  for (const rule of rules) {
    if (rule.lang !== "*" && rule.lang !== lang) continue;
    if (rule.pattern.test(text)) problems.push(`${JSON.stringify(key)} [${lang}]: breaks rule ${rule.name}: ${JSON.stringify(text)}`);
  }
}

function main() {
  const opt = args();
  const problems = [];
  const used = collect(opt.src, problems);
  coreKeys(opt.core, used);
  const rules = readRules(opt.rules);
  const seen = new Set();
  for (const lang of LANGS) {
    const dir = join(opt.locales, lang);
    const home = new Map(); // key → namespace
    let names = [];
    try {
      names = readdirSync(dir).filter((n) => n.endsWith(".json")).sort();
    } catch {
      problems.push(`${lang}: no translation folder`);
    }
    for (const name of names) {
      const ns = name.replace(/\.json$/, "");
      const table = JSON.parse(readFileSync(join(dir, name), "utf8"));
      for (const [key, entry] of Object.entries(table)) {
        seen.add(key);
        if (home.has(key)) problems.push(`${JSON.stringify(key)} [${lang}]: in two namespaces (${home.get(key)}, ${ns})`);
        home.set(key, ns);
        if (typeof entry === "string") {
          if (!NO_PLURALS.has(lang) && placeholdersOf(key.split("§")[0]).has("n"))
            problems.push(`${JSON.stringify(key)} [${lang}]: a count in a text without plural forms (one, other)`);
          checkText(key, lang, "", entry, rules, problems);
        } else if (entry && typeof entry === "object" && !Array.isArray(entry)) {
          if (NO_PLURALS.has(lang)) problems.push(`${JSON.stringify(key)} [${lang}]: plural forms in a language without plurals`);
          const forms = Object.keys(entry);
          if (forms.some((f) => f !== "one" && f !== "other") || !forms.includes("other"))
            problems.push(`${JSON.stringify(key)} [${lang}]: plural forms other than one and other: ${forms.join(", ")}`);
          for (const [form, text] of Object.entries(entry))
            if (typeof text === "string") checkText(key, lang, form, text, rules, problems);
        } else {
          problems.push(`${JSON.stringify(key)} [${lang}]: neither a text nor plural forms`);
        }
      }
    }
    for (const [key, where] of used) {
      if (!home.has(key)) problems.push(`${JSON.stringify(key)} [${lang}]: missing (used at ${where})`);
    }
  }
  for (const key of seen) if (!used.has(key)) problems.push(`${JSON.stringify(key)} [*]: unused key`);
  if (problems.length) {
    console.error(problems.join("\n"));
    console.error(`${problems.length} problems in the interface's catalogue`);
    process.exit(1);
  }
  console.log(`catalogue sound: ${used.size} keys in ${LANGS.length} languages`);
}

main();
