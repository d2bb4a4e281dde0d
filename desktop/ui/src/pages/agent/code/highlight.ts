// The code block's highlighter: one ordered list of token kinds per language, tried as the
// alternatives of one expression so that the earlier kind wins where two could start, and the
// text between matches left plain. Tokens are then cut into lines.
export type Token = { text: string; kind?: string };

type Kind = [name: string, pattern: string];

const JSON_KINDS: Kind[] = [
  ["comment", String.raw`\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)`],
  ["key", String.raw`"(?:[^"\\\n]|\\.)*"(?=\s*:)`],
  ["string", String.raw`"(?:[^"\\\n]|\\.)*(?:"|$)`],
  ["number", String.raw`-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b`],
  ["literal", String.raw`\b(?:true|false|null)\b`],
];

const SHELL_KEYWORDS = "if|then|else|elif|fi|for|in|do|done|while|until|case|esac|function|return|export|local|readonly|unset|exit";
const SHELL_KINDS: Kind[] = [
  ["comment", String.raw`(?<![^\s;|&(])#[^\n]*`],
  ["string", String.raw`"(?:[^"\\]|\\[\s\S])*(?:"|$)|'[^']*(?:'|$)`],
  ["variable", String.raw`\$(?:\{[^}\n]*\}|[A-Za-z_][A-Za-z0-9_]*|\d|[@*#?$!\-])`],
  ["keyword", String.raw`(?<![\w-])(?:${SHELL_KEYWORDS})(?![\w-])`],
  ["command", String.raw`(?<=^|[|;&(]\s*|^\s*)[A-Za-z0-9_./~-]+`],
];

const SCRIPT_KINDS: Kind[] = [
  ["comment", String.raw`\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)`],
  ["string", String.raw`"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|\x60(?:[^\x60\\]|\\[\s\S])*\x60`],
  ["number", String.raw`\b\d+(?:\.\d+)?\b`],
  ["literal", String.raw`\b(?:true|false|null|undefined|NaN)\b`],
  ["keyword", String.raw`\b(?:const|let|var|function|return|if|else|for|while|do|switch|case|break|continue|new|class|extends|import|from|export|default|async|await|try|catch|finally|throw|typeof|instanceof|of|in|type|interface)\b`],
  ["function", String.raw`\b[A-Za-z_$][\w$]*(?=\s*\()`],
];

const PYTHON_KINDS: Kind[] = [
  ["comment", String.raw`#[^\n]*`],
  ["string", String.raw`"""[\s\S]*?(?:"""|$)|'''[\s\S]*?(?:'''|$)|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'`],
  ["number", String.raw`\b\d+(?:\.\d+)?\b`],
  ["literal", String.raw`\b(?:True|False|None)\b`],
  ["keyword", String.raw`\b(?:def|class|return|if|elif|else|for|while|in|not|and|or|import|from|as|with|try|except|finally|raise|lambda|yield|pass|break|continue|global|async|await)\b`],
  ["function", String.raw`\b[A-Za-z_]\w*(?=\s*\()`],
];

const LANGS: Record<string, { kinds: Kind[]; name: string }> = {
  json: { kinds: JSON_KINDS, name: "JSON" },
  bash: { kinds: SHELL_KINDS, name: "Bash" },
  script: { kinds: SCRIPT_KINDS, name: "JavaScript" },
  python: { kinds: PYTHON_KINDS, name: "Python" },
};

const ALIASES: Record<string, [lang: string, caption: string]> = {
  json: ["json", "JSON"],
  jsonc: ["json", "JSON"],
  bash: ["bash", "Bash"],
  sh: ["bash", "Shell"],
  shell: ["bash", "Shell"],
  zsh: ["bash", "Zsh"],
  console: ["bash", "Terminal"],
  js: ["script", "JavaScript"],
  javascript: ["script", "JavaScript"],
  mjs: ["script", "JavaScript"],
  cjs: ["script", "JavaScript"],
  jsx: ["script", "JSX"],
  ts: ["script", "TypeScript"],
  typescript: ["script", "TypeScript"],
  tsx: ["script", "TSX"],
  python: ["python", "Python"],
  py: ["python", "Python"],
};

export function languageOf(name: string | undefined): { lang?: string; caption?: string } {
  const found = ALIASES[(name ?? "").toLowerCase()];
  return found ? { lang: found[0], caption: found[1] } : {};
}

const compiled = new Map<string, RegExp>();

function expressionOf(lang: string): RegExp {
  let re = compiled.get(lang);
  if (!re) {
    re = new RegExp(LANGS[lang].kinds.map(([name, p]) => `(?<${name}>${p})`).join("|"), "gm");
    compiled.set(lang, re);
  }
  return re;
}

export function normalizeCode(code: string): string {
  return code.replace(/\r\n?/g, "\n").replace(/\n$/, "");
}

export function tokenize(code: string, language?: string): Token[] {
  const text = normalizeCode(code);
  const { lang } = languageOf(language);
  if (!lang) return text ? [{ text }] : [];
  const re = expressionOf(lang);
  re.lastIndex = 0;
  const out: Token[] = [];
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    const kind = Object.entries(m.groups ?? {}).find(([, v]) => v !== undefined)?.[0];
    out.push({ text: m[0], kind });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}

export function tokenLines(code: string, language?: string): Token[][] {
  const lines: Token[][] = [[]];
  for (const token of tokenize(code, language)) {
    token.text.split("\n").forEach((piece, i) => {
      if (i > 0) lines.push([]);
      if (piece) lines[lines.length - 1].push({ text: piece, kind: token.kind });
    });
  }
  return lines;
}
