// The release-notes table and its lookups, and the dotted-version comparison read against
// `sort -V` where the two agree.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { allVersions, isNewer, notesBetween, notesFromText, notesOf, pickLines, releasePage, splitBold } from "../../src/notes";

const LANGS = ["zh-CN", "en", "zh-TW", "ja", "ko", "de", "es", "fr"];

function sortV(a: string, b: string): string[] {
  return execFileSync("sort", ["-V"], { input: `${a}\n${b}\n`, encoding: "utf8" }).trim().split("\n");
}

describe("the table", () => {
  it("holds 0.5.0 then 0.4.0, every line in all eight languages with a bold topic", () => {
    const all = allVersions();
    expect(all.map((e) => e.version)).toEqual(["0.5.0", "0.4.0"]);
    const sizes: Record<string, number> = { "0.4.0": 4, "0.5.0": 13 };
    for (const entry of all) {
      for (const lang of LANGS) {
        const lines = entry.notes[lang] as string[];
        expect(lines, `${entry.version} ${lang}`).toHaveLength(sizes[entry.version]);
        for (const line of lines) expect(line, `${entry.version} ${lang}`).toMatch(/^\*\*[^*]+\*\*\u202f?[：:]\s?\S/);
      }
    }
    expect(notesOf("0.5.0", "zh-CN")[0]).toBe(
      "**订阅**：订阅 YouTube、B 站的频道和播放列表或者播客，Klipso 开着时每 6 小时查一次，有新视频时提醒你或者自动下载",
    );
    expect(notesOf("0.4.0", "zh-CN").map((l) => splitBold(l)[0].text)).toEqual(["只下一段", "在浏览器里登录", "语音识别", "macOS 12 起都能用"]);
  });
});

describe("is newer", () => {
  // Dotted versions of equal length: the comparison orders them as sort -V does.
  it.each([
    ["0.10.0", "0.9.0"],
    ["1.0.0", "0.99.99"],
    ["0.5.1", "0.5.0"],
    ["10.0", "9.9"],
    ["0.4.10", "0.4.9"],
  ])("%s is newer than %s, as sort -V orders them", (a, b) => {
    expect(isNewer(a, b)).toBe(true);
    expect(isNewer(b, a)).toBe(false);
    expect(sortV(a, b)).toEqual([b, a]);
  });

  it.each([
    ["0.5", "0.5.0"],
    ["0.5.0", "0.5.0"],
    ["1.x", "1.0"],
    ["1.2beta", "1.2.0"],
  ])("%s and %s are equal", (a, b) => {
    expect(isNewer(a, b)).toBe(false);
    expect(isNewer(b, a)).toBe(false);
  });

  it("counts a missing last part as 0 where sort -V still puts the shorter first", () => {
    expect(sortV("0.5.0", "0.5")).toEqual(["0.5", "0.5.0"]);
    expect(isNewer("0.5.0", "0.5")).toBe(false);
  });
});

describe("pick lines", () => {
  const notes = {
    "zh-CN": ["**甲**：一", " ", "**乙**：二"],
    en: ["**A**: one"],
    ko: ["", "  "],
    "zh-TW": [],
    ja: ["**あ**：いち"],
  };
  it.each([
    ["zh-CN", ["**甲**：一", "**乙**：二"]],
    ["ko", ["**A**: one"]],
    ["zh-TW", ["**甲**：一", "**乙**：二"]],
    ["ja", ["**あ**：いち"]],
    ["fr", ["**A**: one"]],
    ["en", ["**A**: one"]],
  ])("%s", (lang, lines) => {
    expect(pickLines(notes, lang)).toEqual(lines);
  });

  it("gives nothing where no language in the order has lines", () => {
    expect(pickLines({ "zh-CN": ["**甲**：一"] }, "en")).toEqual([]);
    expect(pickLines({ "zh-CN": ["**甲**：一"] }, "de")).toEqual([]);
    expect(pickLines(undefined, "en")).toEqual([]);
    expect(pickLines(["**A**: one"], "en")).toEqual([]);
  });

  it.each([
    [JSON.stringify({ en: ["**A**: one"] }), ["**A**: one"]],
    [JSON.stringify([{ en: ["**A**: one"] }]), []],
    [JSON.stringify(["**A**: one"]), []],
    ["not json", []],
    ["", []],
    [null, []],
    ['"text"', []],
  ])("notes from text %s", (text, lines) => {
    expect(notesFromText(text, "en")).toEqual(lines);
  });
});

describe("notes between and of", () => {
  it.each([
    ["0.4.0", "0.5.0", ["0.5.0"]],
    [undefined, "0.5.0", ["0.5.0", "0.4.0"]],
    [undefined, "0.4.0", ["0.4.0"]],
    ["0.5.0", "0.5.0", []],
    ["0.3", "0.4", ["0.4.0"]],
    ["0.4.0", "0.9.0", ["0.5.0"]],
  ])("from %s to %s", (from, to, versions) => {
    const got = notesBetween(from, to, "en");
    expect(got.map((g) => g.version)).toEqual(versions);
    for (const g of got) expect(g.items).toEqual(notesOf(g.version, "en"));
  });

  it("has no notes for an unknown or missing version", () => {
    expect(notesOf("0.3.0", "en")).toEqual([]);
    expect(notesOf(undefined, "en")).toEqual([]);
    expect(notesOf("0.4.0", "ko")).toHaveLength(4);
  });
});

describe("split bold and the release page", () => {
  it.each([
    ["**订阅**：每 6 小时", [{ text: "订阅", bold: true }, { text: "：每 6 小时", bold: false }]],
    ["plain", [{ text: "plain", bold: false }]],
    ["a **b** c **d**", [{ text: "a ", bold: false }, { text: "b", bold: true }, { text: " c ", bold: false }, { text: "d", bold: true }]],
    ["****x", [{ text: "x", bold: false }]],
    ["", []],
  ])("%s", (line, runs) => {
    expect(splitBold(line)).toEqual(runs);
  });

  it("names the tag of a version, or the latest release, under the listing of the build", () => {
    expect(releasePage("0.5.0", "https://example.invalid/r/")).toBe("https://example.invalid/r/tag/v0.5.0");
    expect(releasePage(undefined, "https://example.invalid/r")).toBe("https://example.invalid/r/latest");
    expect(releasePage("0.5.0")).toMatch(/^https:\/\/.+\/tag\/v0\.5\.0$/);
  });
});
