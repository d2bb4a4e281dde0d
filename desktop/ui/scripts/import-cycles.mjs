// Finds circles among the interface's modules: a module that reaches itself through its imports,
// counting type-only imports too (a type two modules share belongs in a module of its own).
// Prints each circle once and exits 1 when there is one.
//
// Usage: node scripts/import-cycles.mjs [FOLDER]   (FOLDER: the sources, src/ by default)
// `importCircles(folder)` gives the same lines and status without a process of its own.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
// Required, as the CommonJS module it is: an import scans its 9 MB for names first (0.5 s of CPU).
const ts = createRequire(import.meta.url)("typescript");

const exts = [".ts", ".tsx", "/index.ts", "/index.tsx"];

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return files(full);
    return /\.(ts|tsx)$/.test(e.name) && !e.name.endsWith(".d.ts") ? [full] : [];
  });
}

// The file an import names, for imports relative to the importing file; none for packages.
function resolve(from, specifier) {
  if (!specifier.startsWith(".")) return null;
  const base = path.resolve(path.dirname(from), specifier);
  if (/\.(ts|tsx)$/.test(base) && fs.existsSync(base)) return base;
  for (const ext of exts) if (fs.existsSync(base + ext)) return base + ext;
  return null;
}

function imports(file) {
  const source = ts.createSourceFile(file, fs.readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const out = [];
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier))
      out.push(node.moduleSpecifier.text);
    // import("./x") loads later, when asked: it closes no circle at load time, but its types do.
    if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && node.arguments[0] && ts.isStringLiteral(node.arguments[0])) {
      /* a lazy load: not an edge */
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      out.push(node.argument.literal.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return out.map((specifier) => resolve(file, specifier)).filter(Boolean);
}

export function importCircles(folder) {
  const root = path.resolve(folder);
  const graph = new Map(files(root).map((f) => [f, imports(f)]));
  const state = new Map();
  const stack = [];
  const circles = [];
  function walk(node) {
    state.set(node, 1);
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 1) circles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) walk(next);
    }
    stack.pop();
    state.set(node, 2);
  }
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) walk(node);

  const lines = circles.map((ring) => "import circle: " + ring.map((f) => path.relative(root, f)).join(" -> "));
  if (circles.length) return { status: 1, lines: [...lines, `${circles.length} import circle(s)`] };
  return { status: 0, lines: [`no import circle among ${graph.size} modules`] };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { status, lines } = importCircles(process.argv[2] ?? "src");
  for (const line of lines) console.log(line);
  process.exit(status);
}
