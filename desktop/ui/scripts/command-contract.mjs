// Holds the page to its command contract. Two checks, each printing every offence and exiting 1
// when there is one:
//
// - calls: outside the bridge folder, no module sends a command by name (a call of `invoke`,
//   `callCommand` or `send` whose name is text) or reads `klipsoShell`; pages use the typed
//   wrappers, and the bridge's shell module alone reads the shell.
// - names: the contract's commands (the `Commands` map of the bridge's commands module) are the
//   desktop's (every row of the command table in the desktop's C++ sources, in whichever file of
//   the desktop it stands), each with the same arguments, optional where the row makes them so.
//
// Usage: node scripts/command-contract.mjs [--src DIR] [--contract FILE] [--desktop DIR]
//   (defaults: src, src/bridge/commands.ts, and the desktop folder this interface lives in)
// `commandContract({ src, contract, desktop, cwd })` gives the same lines and status without a
// process of its own (places are named relative to `cwd`).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
// Required, as the CommonJS module it is: an import scans its 9 MB for names first (0.5 s of CPU).
const ts = createRequire(import.meta.url)("typescript");

const here = path.dirname(fileURLToPath(import.meta.url));

function walk(dir, keep, skip = () => false) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return skip(full, e.name) ? [] : walk(full, keep, skip);
    return keep(e.name) ? [full] : [];
  });
}

const parse = (file) => ts.createSourceFile(file, fs.readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
const where = (o, source, node) => {
  const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
  return `${path.relative(o.cwd, source.fileName)}:${line + 1}`;
};

// ---- calls ----

const SENDERS = new Set(["invoke", "callCommand", "send"]);
const isText = (node) => node && (ts.isStringLiteralLike(node) || ts.isTemplateExpression(node) || ts.isBinaryExpression(node));
const calledName = (callee) => (ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : undefined);

function callOffences(o) {
  const bridge = path.join(o.src, "bridge");
  const files = walk(o.src, (n) => /\.(ts|tsx)$/.test(n) && !n.endsWith(".d.ts"), (full) => full === bridge);
  const out = [];
  for (const file of files) {
    const source = parse(file);
    const visit = (node) => {
      if (ts.isCallExpression(node) && SENDERS.has(calledName(node.expression) ?? "") && isText(node.arguments[0]))
        out.push(`${where(o, source, node)}: sends a command by name; call its wrapper in the bridge's commands`);
      if ((ts.isIdentifier(node) || ts.isPrivateIdentifier(node)) && node.text === "klipsoShell")
        out.push(`${where(o, source, node)}: reads klipsoShell; only the bridge's shell module reads it`);
      if (ts.isStringLiteralLike(node) && node.text === "klipsoShell")
        out.push(`${where(o, source, node)}: reads klipsoShell by name; only the bridge's shell module reads it`);
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return out;
}

// ---- names ----

// The contract: each command's arguments, with whether each is optional.
function contract(o) {
  const source = parse(o.contract);
  let map;
  const find = (node) => {
    if (ts.isTypeAliasDeclaration(node) && node.name.text === "Commands" && ts.isTypeLiteralNode(node.type)) map = node.type;
    ts.forEachChild(node, find);
  };
  find(source);
  if (!map) throw new Error(`${o.contract}: no type Commands = { … }`);
  const out = new Map();
  for (const member of map.members) {
    if (!ts.isPropertySignature(member) || !member.type || !ts.isTypeLiteralNode(member.type)) continue;
    const name = member.name.getText(source).replace(/^["']|["']$/g, "");
    const argsMember = member.type.members.find((m) => ts.isPropertySignature(m) && m.name.getText(source) === "args");
    const args = new Map();
    if (argsMember?.type && ts.isTypeLiteralNode(argsMember.type))
      for (const a of argsMember.type.members) if (ts.isPropertySignature(a)) args.set(a.name.getText(source), !!a.questionToken);
    out.set(name, { args, at: where(o, source, member) });
  }
  return out;
}

// The desktop's table: rows `{"name", M, "key:kind key:kind? …", …}` (the mode written as M or A,
// or Mode::Main / Mode::Async, with whatever namespace a group file names it by), comments left
// out, read from every C++ file of the desktop.
const ROW = /\{\s*"([a-z][a-z0-9_]*)"\s*,\s*(?:[A-Za-z_]\w*::)*(?:M|A|Main|Async)\s*,\s*"([^"]*)"/g;

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, " ").replace(/(^|[^:"\\])\/\/[^\n]*/g, "$1");
}

function desktopRows(o) {
  const files = walk(o.desktop, (n) => n.endsWith(".cpp"), (_full, name) => name === "ui" || name === "node_modules");
  const out = new Map();
  for (const file of files) {
    const text = withoutComments(fs.readFileSync(file, "utf8"));
    for (const m of text.matchAll(ROW)) {
      const args = new Map();
      for (const word of m[2].split(/\s+/).filter(Boolean)) {
        const colon = word.indexOf(":");
        args.set(word.slice(0, colon), word.endsWith("?"));
      }
      const at = `${path.relative(o.cwd, file)}:${text.slice(0, m.index).split("\n").length}`;
      if (out.has(m[1])) throw new Error(`${at}: the command ${m[1]} has a second row (${out.get(m[1]).at})`);
      out.set(m[1], { args, at });
    }
  }
  return out;
}

function nameOffences(o) {
  const page = contract(o);
  const desktop = desktopRows(o);
  const out = [];
  if (desktop.size === 0) return [`${path.relative(o.cwd, o.desktop)}: no command rows found`];
  for (const [name, row] of desktop) if (!page.has(name)) out.push(`${row.at}: the desktop's command ${name} is not in the page's contract`);
  for (const [name, entry] of page) {
    const row = desktop.get(name);
    if (!row) {
      out.push(`${entry.at}: ${name} is no command of the desktop`);
      continue;
    }
    for (const [key, optional] of row.args) {
      if (!entry.args.has(key)) out.push(`${entry.at}: ${name} lacks the argument ${key} (${row.at})`);
      else if (entry.args.get(key) !== optional) out.push(`${entry.at}: ${name}'s argument ${key} is ${optional ? "optional" : "required"} in the desktop (${row.at})`);
    }
    for (const key of entry.args.keys()) if (!row.args.has(key)) out.push(`${entry.at}: ${name} has an argument ${key} the desktop does not read (${row.at})`);
  }
  return out;
}

export function commandContract({ src = path.join(here, "../src"), contract, desktop = path.join(here, "../.."), cwd = process.cwd() } = {}) {
  const o = { src: path.resolve(cwd, src), desktop: path.resolve(cwd, desktop), cwd };
  o.contract = path.resolve(cwd, contract ?? path.join(o.src, "bridge/commands.ts"));
  const offences = [...callOffences(o), ...nameOffences(o)];
  if (offences.length > 0) return { status: 1, lines: offences };
  return { status: 0, lines: [`the page's commands match the desktop's, and only the bridge sends them`] };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const option = (name) => {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
  };
  const { status, lines } = commandContract({ src: option("--src"), contract: option("--contract"), desktop: option("--desktop") });
  for (const line of lines) console.log(line);
  process.exit(status);
}
