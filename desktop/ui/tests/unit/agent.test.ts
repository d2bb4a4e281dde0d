// The AI assistant page's rules: shell quoting read back by real shells, the configuration
// snippet, tool names, the short path display, the status line and the highlighter.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { tokenize, tokenLines } from "../../src/pages/agent/code/highlight";
import {
  codeLine,
  commandShown,
  configSnippet,
  foldedJson,
  isPath,
  normTool,
  shellQuote,
  shortPath,
  statusLine,
  toolOn,
  toolsOffAfter,
} from "../../src/pages/agent/logic";

const COMMANDS = [
  "klipso",
  "/usr/local/bin/klipso",
  "/opt/My Apps/klipso",
  "/home/o'brien/bin/klipso",
  "C:\\Program Files\\Klipso\\klipso.exe",
  "/tmp/$(touch pwned)/klipso",
  "/tmp/a`id`b;rm -rf x|y&z",
  "/tmp/ünïcode/克/klipso",
  "/tmp/''/k",
  "a=b,c:d@e%f+g",
  "-dash",
];

describe("shell quoting", () => {
  it.each(COMMANDS)("%s reads back as itself in bash and in shlex", (command) => {
    const quoted = shellQuote(command);
    const bash = execFileSync("bash", ["-c", `printf '%s\\n' ${quoted}`], { encoding: "utf8" });
    expect(bash).toBe(`${command}\n`);
    const line = codeLine(command);
    const py = execFileSync("python3", ["-c", "import json,shlex,sys; print(json.dumps(shlex.split(sys.stdin.read())))"], {
      input: line,
      encoding: "utf8",
    });
    expect(JSON.parse(py)).toEqual(["claude", "mcp", "add", "klipso", "--", command, "mcp", "--stdio"]);
  });

  it.each([
    ["klipso", "klipso"],
    ["/usr/bin/klipso", "/usr/bin/klipso"],
    ["/opt/My Apps/klipso", "'/opt/My Apps/klipso'"],
    ["it's", "'it'\\''s'"],
  ])("%s → %s", (command, quoted) => {
    expect(shellQuote(command)).toBe(quoted);
  });
});

describe("the configuration snippet", () => {
  it("matches the golden file, folds the string list and is the same object to python's json", () => {
    const command = "/opt/My Apps/klipso's/klipso";
    const text = configSnippet(command);
    expect(text + "\n").toBe(readFileSync(join(__dirname, "golden/mcp-snippet.json"), "utf8"));
    const py = execFileSync("python3", ["-c", "import json,sys; print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True))"], {
      input: text,
      encoding: "utf8",
    });
    expect(JSON.parse(py)).toEqual({ mcpServers: { klipso: { command, args: ["mcp", "--stdio"] } } });
  });

  it("folds only lists made of strings", () => {
    expect(foldedJson({ a: ["x", "y"], b: [1, "x"], c: [], d: [{ e: ["z"] }] })).toBe(
      '{\n  "a": ["x", "y"],\n  "b": [\n    1,\n    "x"\n  ],\n  "c": [],\n  "d": [\n    {\n      "e": ["z"]\n    }\n  ]\n}',
    );
  });

  it.each([
    [{ mcpCommand: "/a/klipso" }, "/b/klipso", "/a/klipso"],
    [{ mcpCommand: "" }, "/b/klipso", "/b/klipso"],
    [undefined, "", "klipso"],
    [undefined, 7, "klipso"],
    [{}, undefined, "klipso"],
  ])("command shown from %o and %o is %s", (info, stored, shown) => {
    expect(commandShown(info, stored)).toBe(shown);
  });
});

describe("tool names", () => {
  it.each([
    ["klipso.convert", "convert"],
    ["klipso_convert", "convert"],
    ["convert", "convert"],
    ["klipso.library.find", "library_find"],
    ["library.find", "library_find"],
    ["klipsox.convert", "klipsox_convert"],
  ])("%s → %s", (name, norm) => {
    expect(normTool(name)).toBe(norm);
  });

  it("reads switches through normalised names and patches every spelling away", () => {
    const off = ["klipso.convert", "download", "klipso_convert"];
    expect(toolOn("convert", off)).toBe(false);
    expect(toolOn("klipso.download", off)).toBe(false);
    expect(toolOn("library_find", off)).toBe(true);
    expect(toolOn("x", undefined)).toBe(true);
    expect(toolsOffAfter("convert", true, off)).toEqual(["download"]);
    expect(toolsOffAfter("library_find", false, off)).toEqual([...off, "library_find"]);
    expect(toolsOffAfter("convert", false, off)).toEqual(["download", "convert"]);
  });
});

describe("short paths", () => {
  const info = {
    home: "/home/ann",
    dirs: { movies: "/home/ann/Videos", music: "/home/ann/Music", pictures: "/home/ann/Pictures" },
  };
  it.each([
    ["/home/ann/Videos/Klipso/clip.mp4", "视频 › Videos › Klipso › clip.mp4"],
    ["/home/ann/Videos", "视频 › Videos"],
    ["/home/ann/Music/a.m4a", "音乐 › Music › a.m4a"],
    ["/home/ann/VideosX/a.mp4", "~/VideosX/a.mp4"],
    ["/home/ann/.config/Claude/claude_desktop_config.json", "~/.config/Claude/claude_desktop_config.json"],
    ["/home/ann", "~"],
    ["/home/bob/x.mp4", "~/x.mp4"],
    ["/Users/bob/Movies/x.mp4", "~/Movies/x.mp4"],
    ["C:\\Users\\bob\\x.mp4", "~\\x.mp4"],
    ["/srv/media/x.mp4", "/srv/media/x.mp4"],
    ["", ""],
  ])("%s → %s", (path, shown) => {
    expect(shortPath(path, info)).toBe(shown);
  });

  it.each([
    ["/x", true],
    ["~/x", true],
    ["~\\x", true],
    ["C:\\x", true],
    ["/home/ann", true],
    ["relative/x", false],
    ["https://example.com/x", false],
    ["", false],
    [3, false],
  ])("%s is a path: %s", (value, yes) => {
    expect(isPath(value, { home: "/home/ann" })).toBe(yes);
  });
});

describe("the status line", () => {
  const now = new Date(2026, 5, 10, 15, 0, 0);
  it.each([
    [false, [{ name: "Cursor", connected: true }], "已关闭，AI 助手现在用不了 Klipso", false],
    [true, undefined, "已开启 · 只在这台电脑上", true],
    [true, [{ name: "Cursor", connected: true }, { name: "AI 助手", connected: true }, { name: "Zed", connected: false }], "已连接 · Cursor、AI 助手", true],
    [true, [{ name: "Zed", connected: false }, { name: "Cursor", connected: false, lastCall: now.getTime() - 5 * 60_000 }], "已开启 · 现在没有 AI 助手连着 · Cursor 5 分钟前用过", false],
    [true, [{ name: "Zed", connected: false }], "已开启 · 还没有 AI 助手连上过", false],
  ])("mcpOn %s, %o", (on, clients, text, lit) => {
    expect(statusLine(on as boolean, clients as never, now)).toEqual({ text, lit });
  });
});

describe("the highlighter", () => {
  const kinds = (code: string, lang: string) => tokenize(code, lang).filter((t) => t.kind).map((t) => [t.kind, t.text]);
  it("marks JSON keys, strings, numbers, literals and comments, an unterminated string too", () => {
    expect(kinds('{"a": "b", "n": -1.5e3, "t": [true, null] // c\n, "u": "open', "jsonc")).toEqual([
      ["key", '"a"'],
      ["string", '"b"'],
      ["key", '"n"'],
      ["number", "-1.5e3"],
      ["key", '"t"'],
      ["literal", "true"],
      ["literal", "null"],
      ["comment", "// c"],
      ["key", '"u"'],
      ["string", '"open'],
    ]);
  });

  it("marks shell commands, strings, variables, keywords and comments", () => {
    expect(kinds('# top\necho "hi $USER" ${X} $1 a#b | grep -v x; if true; then ls; fi # end', "sh")).toEqual([
      ["comment", "# top"],
      ["command", "echo"],
      ["string", '"hi $USER"'],
      ["variable", "${X}"],
      ["variable", "$1"],
      ["command", "grep"],
      ["keyword", "if"],
      ["keyword", "then"],
      ["keyword", "fi"],
      ["comment", "# end"],
    ]);
  });

  it("leaves other languages plain, normalises line ends and cuts tokens at lines", () => {
    expect(tokenize("# Title\r\n*x*\n", "markdown")).toEqual([{ text: "# Title\n*x*" }]);
    expect(tokenLines('{\n  "a": "b\nc"\n}', "json").map((l) => l.map((t) => t.text).join(""))).toEqual(["{", '  "a": "b', 'c"', "}"]);
  });
});
