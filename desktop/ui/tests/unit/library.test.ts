// The library page's rules that need no page: the query, the filter button, folder names, the
// convert targets, batch notes, AI filing counts, speech readiness, subtitle tracks and trim.
import { afterEach, describe, expect, it, vi } from "vitest";
import { applyLang, loadLang } from "../../src/i18n";
import { batchPlan, batchSummary, defaultTarget, idleCaption, joinLength, outputPath } from "../../src/pages/library/convert";
import { reviewCounts, roundTokens, stripCode, type Edit, type Proposal } from "../../src/pages/library/filing";
import { folderText } from "../../src/pages/library/folders";
import { sampleBars, turnTaker } from "../../src/pages/library/ops";
import { EMPTY_FILTER, filterButtonText, toLibraryQuery } from "../../src/pages/library/query";
import { defaultTrack, sizeText, speechModel, speechReadiness, translationAllowed, type Track } from "../../src/pages/library/speech";
import { clampEnd, clampStart, initialRange, lengthText, stamp } from "../../src/pages/library/span";
import type { Asset } from "../../src/pages/library/query";

const asset = (id: number, more: Partial<Asset> = {}): Asset => ({ id, type: "video", title: `素材${id}`, path: `/home/u/Videos/a${id}.mp4`, fmt: "MP4", ...more });

afterEach(() => applyLang("zh-CN"));

describe("toLibraryQuery", () => {
  it.each([
    [{}, { limit: 60, offset: 0 }],
    [{ cat: "none" }, { limit: 60, offset: 0, cat: 0 }],
    [{ cat: "12" }, { limit: 60, offset: 0, cat: 12 }],
    [{ tag: "猫", kind: "audio", site: "YouTube", days: 7 }, { limit: 60, offset: 0, tags: ["猫"], kind: "audio", site: "YouTube", days: 7 }],
    [{ q: "  猫 狗 " }, { limit: 60, offset: 0, q: "猫 狗" }],
    [{ q: "   " }, { limit: 60, offset: 0 }],
  ])("%j", (part, want) => {
    expect(toLibraryQuery({ ...EMPTY_FILTER, ...part }, 0, 60)).toEqual(want);
  });
});

describe("filter button", () => {
  it.each([
    [{}, "筛选"],
    [{ site: "哔哩哔哩" }, "哔哩哔哩"],
    [{ site: "YouTube", days: 7 }, "YouTube · 近 7 天"],
    [{ days: 30, tag: "猫" }, "近 30 天 · #猫"],
    [{ site: "YouTube", days: 1, tag: "猫" }, "YouTube 等 3 项"],
  ])("%j → %s", (part, want) => {
    expect(filterButtonText({ ...EMPTY_FILTER, ...part })).toBe(want);
  });
});

describe("folder text", () => {
  it.each([
    ["/home/u/Videos/Klipso/a.mp4", false, "视频 › Klipso"],
    ["C:\\Users\\u\\Music\\x\\y\\a.mp3", false, "音乐 › x › y"],
    ["/home/u/Downloads/a.mp4", false, "下载"],
    ["/Users/u/Movies/Klipso/a.mp4", true, "影片 › Klipso"],
    ["/home/u/Videos/a.mp4", true, "~/Videos"],
    ["/home/u/stuff/a.mp4", false, "~/stuff"],
    ["/srv/media/a.mp4", false, "/srv/media"],
  ])("%s (mac %s) → %s", (path, mac, want) => {
    expect(folderText(path, mac)).toBe(want);
  });
});

describe("convert", () => {
  it.each([
    [asset(1, { fmt: "MOV", path: "/a/b.mov" }), undefined, "MP4"],
    [asset(1, { fmt: "MP4" }), undefined, "ProRes 422"],
    [asset(1, { type: "audio", fmt: "M4A" }), undefined, "MP3"],
    [asset(1, { type: "audio", fmt: "MP3" }), undefined, "AAC"],
    [asset(1, { type: "image", fmt: "WEBP" }), undefined, "PNG"],
    [asset(1, { type: "image", fmt: "JPEG" }), undefined, "WebP"],
    [asset(1, { fmt: "MP4" }), "WebM", "WebM"],
    [asset(1, { fmt: "WEBM" }), "WebM", "ProRes 422"],
    [asset(1, { fmt: "MP4" }), "PNG", "ProRes 422"],
  ])("default of %j with stored %s is %s", (item, stored, want) => {
    expect(defaultTarget(item, stored)).toBe(want);
  });

  it("an MP4 to MP4 is saved as a copy with the suffix; other targets change the extension", () => {
    const item = asset(1, { path: "/home/u/Videos/trip.mp4" });
    expect(idleCaption(item, "MP4")).toBe("已经是 MP4，会另存一份");
    expect(outputPath(item.path, "MP4")).toBe("~/Videos/trip (转换).mp4");
    expect(outputPath(item.path, "ProRes 422")).toBe("~/Videos/trip.mov");
    expect(outputPath(item.path, "AAC")).toBe("~/Videos/trip.m4a");
    expect(idleCaption(item, "AAC")).toBe("只把声音存成 M4A");
    expect(idleCaption(item, "WebM")).toBe("MP4 → WebM");
  });

  it("batch notes and summaries", () => {
    const picked = [asset(1, { fmt: "MOV" }), asset(2, { type: "audio", fmt: "MP3" }), asset(3), asset(4, { exists: false, fmt: "MKV" }), asset(5, { fmt: "webm" })];
    const plan = batchPlan(picked);
    expect(plan.eligible.map((a) => a.id)).toEqual([1, 5]);
    expect(plan.note).toBe("2 项不是视频，跳过了，1 个已经是 MP4");
    expect(batchPlan([asset(1, { fmt: "MOV" })]).note).toBe("");
    expect(batchSummary(2, 0, 1, [])).toEqual(["转好了 2 个，取消了 1 个", "2 个视频 · 已放进素材库"]);
    expect(batchSummary(3, 0, 0, [])[0]).toBe("都转成 MP4 了");
    expect(batchSummary(1, 4, 1, ["a", "b", "c", "d"])).toEqual(["转好了 1 个，4 个没有完成，取消了 1 个", "a、b、c"]);
    expect(batchSummary(0, 0, 2, [])).toEqual(["这批转换都取消了", "2 个视频"]);
  });

  it.each([
    [[30, 45.4], "1:15"],
    [[3000, 700], "1:01:40"],
    [[undefined, 5], "0:05"],
  ])("join length of %j is %s", (durs, want) => {
    expect(joinLength(durs.map((d, i) => asset(i, { durS: d })))).toBe(want);
  });
});

describe("AI filing review", () => {
  const cat = (key: string, count: number) => ({ key, name: key, count });
  const proposal: Proposal = { categories: [cat("A", 3), cat("B", 4), cat("C", 5), cat("D", 1)], total: 13, none: 2 };
  it.each<[string, Record<string, Edit>, Record<string, number>, number]>([
    ["no edits", {}, { A: 3, B: 4, C: 5, D: 1 }, 2],
    ["A into B, B into C", { A: { key: "A", into: "B" }, B: { key: "B", into: "C" } }, { C: 12, D: 1 }, 2],
    ["a drop at the end of a chain", { A: { key: "A", into: "D" }, D: { key: "D", drop: true } }, { B: 4, C: 5 }, 6],
    ["a loop", { A: { key: "A", into: "B" }, B: { key: "B", into: "A" } }, { C: 5, D: 1 }, 9],
  ])("%s", (_name, edits, counts, none) => {
    expect(reviewCounts(proposal, edits)).toEqual({ counts, none });
  });

  it("a chain longer than 16 steps counts as unsure", () => {
    const keys = Array.from({ length: 20 }, (_, i) => `k${i}`);
    const long: Proposal = { categories: keys.map((k) => cat(k, 1)), total: 20, none: 0 };
    const edits: Record<string, Edit> = {};
    keys.slice(0, 19).forEach((k, i) => (edits[k] = { key: k, into: keys[i + 1] }));
    const got = reviewCounts(long, edits);
    expect(got.counts.k19).toBe(17);
    expect(got.none).toBe(3);
  });

  it.each([
    [1234, 1300],
    [49_500, 50_000],
    [9_999, 10_000],
    [10_001, 11_000],
    [200, 200],
  ])("tokens %i → %i", (n, want) => expect(roundTokens(n)).toBe(want));

  it.each([
    ["NO_MODEL: 还没有设置 AI 模型", "还没有设置 AI 模型"],
    ["HTTP: 500", "500"],
    ["Error: x", "Error: x"],
    ["模型没有回答", "模型没有回答"],
  ])("%s → %s", (text, want) => expect(stripCode(text)).toBe(want));
});

describe("speech recognition", () => {
  const base = { setupBusy: false, tasks: {}, deps: [{ key: "whisper", ok: true, models: ["small"] }], settings: {} };
  it.each([
    ["ready with the default model", {}, "ready"],
    ["another model missing", { settings: { whisperModel: "medium" } }, "need_model"],
    ["not installed", { deps: [{ key: "whisper", ok: false }] }, "need_install"],
    ["no tool status yet", { deps: undefined }, "checking"],
    ["busy installing", { setupBusy: true }, "installing"],
    ["a setup task running", { tasks: { 3: { id: 3, kind: "setup", st: "run" }, 2: { id: 2, kind: "setup", st: "ok" } } }, "installing"],
    ["a finished setup task", { tasks: { 3: { id: 3, kind: "setup", st: "ok" } } }, "ready"],
  ])("%s", (_name, part, want) => {
    expect(speechReadiness({ ...base, ...part } as never).state).toBe(want);
  });

  it("sizes, and an unknown model counts as small", async () => {
    expect(speechModel("huge").value).toBe("small");
    expect(sizeText(speechModel("huge").full)).toBe("约 550 MB");
    expect(sizeText(1600)).toBe("约 1.6 GB");
    await loadLang("de");
    applyLang("de");
    expect(sizeText(3200)).toContain("3,2 GB");
  });

  const zhAuto: Track = { code: "zh-Hans", name: "中文", auto: true };
  const en: Track = { code: "en", name: "English" };
  const zh: Track = { code: "ZH", name: "中文" };
  it.each([
    [[zhAuto, en], "English"],
    [[zhAuto, en, zh], "中文"],
    [[zhAuto], "中文"],
    [[], undefined],
  ])("default track of %j", (tracks, want) => {
    expect(defaultTrack(tracks)?.name).toBe(want);
  });

  const model = { llmBaseUrl: "http://127.0.0.1:9", llmModel: "m" };
  it.each([
    ["zh-Hans", model, "zh-CN", false],
    ["en", model, "zh-CN", true],
    ["en", model, "en", false],
    ["", model, "zh-CN", true],
    ["en", { llmBaseUrl: " ", llmModel: "m" }, "zh-CN", false],
    ["ja", model, "de", true],
  ])("translating %s with %j in %s: %s", (code, settings, lang, want) => {
    expect(translationAllowed(code, settings, lang)).toBe(want);
  });
});

describe("trim", () => {
  it.each([
    [4, { start: 0.8, end: 4 }],
    [100, { start: 20, end: 30 }],
    [200, { start: 40, end: 60 }],
  ])("initial range of %i s", (d, want) => expect(initialRange(d)).toEqual(want));

  it("handles stay 0.1 s apart and inside the file", () => {
    expect(clampStart(9, 5)).toBe(4.9);
    expect(clampStart(-1, 5)).toBe(0);
    expect(clampEnd(1, 2, 10)).toBe(2.1);
    expect(clampEnd(12, 2, 10)).toBe(10);
  });

  it.each([
    [75.3, "1 分 15 秒"],
    [4.96, "5 秒"],
    [12.34, "12.3 秒"],
    [60, "1 分 0 秒"],
  ])("length %s → %s", (len, want) => expect(lengthText(len)).toBe(want));

  it.each([
    [0, "00:00.0"],
    [75.34, "01:15.3"],
    [3599.96, "60:00.0"],
  ])("time %s → %s", (s, want) => expect(stamp(s)).toBe(want));
});

describe("waveform sampling", () => {
  it("takes evenly spaced values and scales them; no answer is a flat line", () => {
    expect(sampleBars([0, 1, 0.5, 0.25], 2)).toEqual([0.06, 0.53]);
    expect(sampleBars([1], 3)).toEqual([1, 1, 1]);
    expect(sampleBars(undefined, 3)).toEqual([0.08, 0.08, 0.08]);
    expect(sampleBars([2, -1], 2)).toEqual([1, 0.06]);
  });
});

describe("turnTaker", () => {
  it("runs two reads at a time, and reads that never answer give up their turns", async () => {
    vi.useFakeTimers();
    try {
      const take = turnTaker(2, 5000);
      const started: string[] = [];
      const answers = new Map<string, (v: string) => void>();
      const read = (name: string) => () => {
        started.push(name);
        return new Promise<string>((resolve) => answers.set(name, resolve));
      };
      const got: string[] = [];
      for (const name of ["a", "stuck1", "stuck2", "b", "c"]) void take(read(name)).then((v) => got.push(v));
      expect(started).toEqual(["a", "stuck1"]);
      answers.get("a")!("A");
      await vi.advanceTimersByTimeAsync(0);
      expect(started).toEqual(["a", "stuck1", "stuck2"]);
      await vi.advanceTimersByTimeAsync(4000);
      expect(started).toEqual(["a", "stuck1", "stuck2"]);
      // The stuck reads hold their turns only so long.
      await vi.advanceTimersByTimeAsync(1000);
      expect(started).toEqual(["a", "stuck1", "stuck2", "b", "c"]);
      answers.get("b")!("B");
      answers.get("c")!("C");
      answers.get("stuck1")!("late");
      await vi.advanceTimersByTimeAsync(0);
      expect(got).toEqual(["A", "B", "C", "late"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a read that fails at once gives its turn to the next", async () => {
    const take = turnTaker(1, 5000);
    await expect(take(() => Promise.reject(new Error("no")))).rejects.toThrow("no");
    await expect(take(() => { throw new Error("sync"); })).rejects.toThrow("sync");
    await expect(take(() => Promise.resolve(3))).resolves.toBe(3);
  });
});
