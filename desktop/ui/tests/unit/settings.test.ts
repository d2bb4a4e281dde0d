// The settings overlay's value rules: proxy address format, model-service matching, the plain-http
// warning, the language choice's label and a signed-in site's detail line.
import { describe, expect, it } from "vitest";
import { matchPreset, plainHttpToOthers, proxyProblem, siteDetail, systemChoiceLabel } from "../../src/settings/rules";

describe("proxy address", () => {
  it.each([
    ["socks5h://127.0.0.1:1080/", true],
    ["SOCKS5://proxy.lan:1080", true],
    ["http://u:p@127.0.0.1:7890", true],
    ["https://[::1]:8443", true],
    ["", true],
    ["127.0.0.1:7890", false],
    ["http://127.0.0.1", false],
    ["http://127.0.0 .1:7890", false],
    ["http://127.0.0.1:7890//", false],
    ["http://127.0.0.1:78a0", false],
    ["ftp://127.0.0.1:21", false],
  ])("%j passes: %s", (text, ok) => {
    const problem = proxyProblem(text);
    expect(problem === undefined).toBe(ok);
    if (!ok) expect(problem).toBe("要写成 协议://地址:端口，比如 http://127.0.0.1:7890");
  });
});

describe("model services", () => {
  it.each([
    ["https://api.openai.com/v1/", "openai"],
    ["https://api.openai.com/v1//", "openai"],
    ["http://127.0.0.1:11434/v1", "ollama"],
    ["https://api.openai.com/v2", undefined],
    ["", undefined],
  ])("%j matches %s", (base, id) => {
    expect(matchPreset(base)?.id).toBe(id);
  });

  it.each([
    ["http://localhost:11434/v1", false],
    ["http://x.localhost/v1", false],
    ["http://127.0.0.5:1234/v1", false],
    ["http://[::1]:11434/v1", false],
    ["http://192.168.1.2:8080/v1", true],
    ["https://192.168.1.2/v1", false],
    ["not a link", false],
  ])("%j warns: %s", (base, warn) => {
    expect(plainHttpToOthers(base)).toBe(warn);
  });
});

describe("lines", () => {
  it.each([
    ["de", "跟随系统（Deutsch）"],
    ["zh-TW", "跟随系统（繁體中文）"],
    [undefined, "跟随系统（English）"],
  ] as const)("system language %s", (lang, label) => {
    expect(systemChoiceLabel(lang)).toBe(label);
  });

  const now = new Date(2026, 11, 18, 12, 0);
  const today = new Date(2026, 11, 18, 9, 0).getTime();
  it.each([
    [{ state: "in", at: today, gain: "能下会员视频" }, "今天登录 · 能下会员视频"],
    [{ state: "in", gain: "能下会员视频" }, "能下会员视频"],
    [{ state: "verified", at: today }, "今天验证过"],
    [{ state: "verified" }, "验证过"],
    [{ state: "out", note: "要先登录", gain: "能下会员视频" }, "要先登录"],
    [{ state: "out", gain: "能下会员视频" }, "能下会员视频"],
    [{ state: "out" }, ""],
  ])("site %j", (row, line) => {
    expect(siteDetail({ site: "s", name: "S", ...row }, now)).toBe(line);
  });
});

describe("QR drawing", () => {
  it("every horizontal run of dark modules is one rectangle", async () => {
    const { darkRuns } = await import("../../src/settings/qr");
    const grid = ["##.#", "....", "####", ".##."];
    expect(darkRuns(4, (r, c) => grid[r][c] === "#")).toEqual([
      { x: 0, y: 0, w: 2 },
      { x: 3, y: 0, w: 1 },
      { x: 0, y: 2, w: 4 },
      { x: 1, y: 3, w: 2 },
    ]);
  });

  it("the link's matrix at level M with no border: the finder pattern starts at the corner", async () => {
    const { qrRuns } = await import("../../src/settings/qr");
    const { size, runs } = qrRuns("klipso://pair?h=192.168.1.2:8443&k=abc&c=123456");
    expect((size - 17) % 4).toBe(0);
    expect(runs.filter((r) => r.y === 0)[0]).toEqual({ x: 0, y: 0, w: 7 });
    expect(runs.filter((r) => r.y === 0).at(-1)).toEqual({ x: size - 7, y: 0, w: 7 });
  });
});
