// A job record turned into what the card shows: its view, texts, advice, steps and segments.
import { describe, expect, it } from "vitest";
import {
  advice,
  errorCopyText,
  formatMB,
  formatPair,
  jobView,
  logCopyText,
  progressFraction,
  recordingLimit,
  savePlace,
  segmentCells,
  stepIndex,
  steps,
  subtitleOffer,
  isUntitled,
  variantLabel,
} from "../../src/jobs";
import type { Job } from "../../src/store";

const job = (more: Record<string, unknown> = {}): Job => ({ id: 1, title: "片子", url: "https://e.com/v", state: "run", phase: "dl", pri: 1, ...more });

describe("jobView", () => {
  it.each([
    [{ state: "done" }, undefined, "done"],
    [{ state: "failed", fail: { action: "login" } }, "login", "wait_login"],
    [{ state: "failed", fail: { action: "verify" } }, "verify", "wait_login"],
    [{ state: "failed", fail: { action: "login" } }, undefined, "login"],
    [{ state: "failed", fail: { action: "verify" } }, undefined, "verify"],
    [{ state: "failed", fail: { action: "retry" } }, "login", "fail"],
    [{ state: "failed" }, undefined, "fail"],
    [{ state: "pause", choose: true }, undefined, "choose"],
    [{ state: "pause" }, undefined, "pause"],
    [{ state: "queue", boost: true }, undefined, "starting"],
    [{ state: "queue" }, undefined, "queue"],
    [{ phase: "probe" }, undefined, "probe"],
    [{ phase: "pick" }, undefined, "pick"],
    [{ phase: "merge", rec: { since: 1 } }, undefined, "merge"],
    [{ phase: "post" }, undefined, "merge"],
    [{ rec: { since: 1 } }, undefined, "rec"],
    [{ rec: { since: 1, stopping: true } }, undefined, "dl"],
    [{ rec: { since: 1, until: 5 } }, undefined, "dl"],
    [{}, undefined, "dl"],
  ])("%o with mark %s → %s", (fields, mark, want) => {
    expect(jobView(job(fields), mark)).toBe(want);
  });
});

describe("texts", () => {
  it.each([
    [0, "0 MB"],
    [-3, "0 MB"],
    [Number.NaN, "0 MB"],
    [undefined, "0 MB"],
    [0.04, "0.0 MB"],
    [9.96, "10.0 MB"],
    [10, "10 MB"],
    [999.4, "999 MB"],
    [1000, "1.00 GB"],
    [2345.6, "2.35 GB"],
  ])("formatMB(%s) → %s", (mb, want) => {
    expect(formatMB(mb)).toBe(want);
  });

  it.each([
    [5400, "录满 1 小时 30 分自动停止"],
    [7200, "录满 2 小时自动停止"],
    [600, "录满 10 分钟自动停止"],
    [90, "录满 1 分 30 秒自动停止"],
    [0, ""],
  ])("recording limit %s → %s", (max, want) => {
    expect(recordingLimit(job({ rec: { max } }))).toBe(want);
  });

  it.each([
    [{ eng: "M3U8", fmt: "MP4" }, { from: "M3U8", to: "MP4" }],
    [{ fmt: "分片 → MP4 · 1080p" }, { from: "M3U8", to: "MP4" }],
    [{ fmt: "WebM → MP3 · 128k" }, { from: "WebM", to: "MP3" }],
    [{ fmt: "MP4 · 1080p" }, { to: "MP4" }],
    [{ fmt: "JPG 文件" }, { to: "JPG" }],
    [{ fmt: "" }, { to: "MP4" }],
  ])("format pair %o", (fields, want) => {
    expect(formatPair(job(fields))).toEqual(want);
  });

  it.each([
    [{ title: "" }, true],
    [{ untitled: true }, true],
    [{ title: "e.com/v", src: "e.com/v" }, true],
    [{ title: "https://e.com/v" }, true],
    [{ title: "e.com/v 正在读取标题…" }, true],
    [{}, false],
  ])("untitled %o → %s", (fields, want) => {
    expect(isUntitled(job(fields))).toBe(want);
  });

  it("progress, variants, subtitle offer and save place", () => {
    expect(progressFraction(job({ got: 30, size: 20 }))).toBe(1);
    expect(progressFraction(job({ got: 5, size: 0 }))).toBe(0);
    expect(progressFraction(job({ gallery: { n: 4, done: 1 } }))).toBe(0.25);
    expect(progressFraction(job({ gallery: { n: 0, done: 0 } }))).toBe(0);
    expect(variantLabel(job({ vars: [{ p: "1080p" }, { p: "720p" }], vIdx: 1 }))).toBe("720p");
    expect(variantLabel(job({ vars: [{ p: "1080p" }], vIdx: 5 }))).toBe("1080p");
    expect(variantLabel(job({}))).toBe("");
    expect(subtitleOffer(job({ assetId: 3, path: "/a/b.mp4" }))).toBe(true);
    expect(subtitleOffer(job({ assetId: 3, path: "/a/b.HEIC" }))).toBe(false);
    expect(subtitleOffer(job({ assetId: 3, rec: {} }))).toBe(false);
    expect(subtitleOffer(job({ path: "/a/b.mp4" }))).toBe(false);
    expect(savePlace(job({ path: "/home/ann/Videos/Klipso/a.mp4" }))).toBe("~/Videos/Klipso");
    expect(savePlace(job({ path: "/home/ann/Pictures/post", gallery: { n: 1 } }))).toBe("~/Pictures/post");
    expect(savePlace(job({}), { saveDir: "/data/dl" })).toBe("/data/dl");
    expect(savePlace(job({ gallery: { n: 1 } }))).toBe("图片 › Klipso");
    expect(savePlace(job({ audio: true }))).toBe("音乐 › Klipso");
    expect(savePlace(job({}))).toBe("视频 › Klipso");
  });

  it("copy texts", () => {
    const failed = job({ state: "failed", err: "e1", fail: { message: "没找到视频", raw: "ERROR: 404" }, log: [[new Date(2026, 0, 1, 9, 5, 7).getTime(), "开始"], [new Date(2026, 0, 1, 13, 0, 0).getTime(), "失败", "error"]] });
    expect(errorCopyText(failed)).toBe("没找到视频\nERROR: 404\nhttps://e.com/v");
    expect(errorCopyText(job({ url: "" }))).toBe("下载失败");
    expect(logCopyText(failed)).toBe("09:05:07  开始\n13:00:00  失败\nERROR: 404");
  });
});

describe("advice", () => {
  const now = 1_000_000;
  const failed = (fail: Record<string, unknown>, more: Record<string, unknown> = {}) => job({ state: "failed", fail, ...more });
  it.each([
    [{ action: "login" }, {}, "在 Klipso 里登录一次，以后下这个网站会自动带上", "login", "登录 e.com"],
    [{ action: "login" }, { url: "https://youtu.be/x" }, "登录一次，以后遇到年龄限制、会员视频会自动带上", "login", "登录 YouTube"],
    [{ action: "verify" }, { url: "https://www.youtube.com/watch?v=1" }, "YouTube 要登录账号才能确认，登录好会自动接着下", "verify", "登录 YouTube"],
    [{ action: "verify" }, {}, "在弹出的网页里完成验证，点「完成」以后接着下载", "verify", "去验证"],
    [{ action: "none", code: "drm" }, {}, "受版权保护的视频，所有下载工具都下不了", "none", ""],
    [{ action: "none" }, {}, "", "none", ""],
    [{ action: "use_extension", reason: "image_post" }, {}, "打开网页以后，点工具栏上的 Klipso 图标，选要下的图片", "open", "在浏览器里打开"],
    [{ action: "use_extension", message: "这是图片帖" }, {}, "打开网页以后，点工具栏上的 Klipso 图标，选要下的图片", "open", "在浏览器里打开"],
    [{ action: "use_extension" }, {}, "打开网页以后先点播放，再点工具栏上的 Klipso 图标，选要下的视频", "open", "在浏览器里打开"],
    [{ action: "wait_live" }, {}, "直播开始以后再下载", "retry", "重试"],
    [{ action: "record_live", reason: "radio" }, {}, "可以从现在开始录。电台不会自己停，录够了点「停止并保存」", "record", "从现在开始录"],
    [{ action: "record_live", message: "某某电台在直播" }, {}, "可以从现在开始录。电台不会自己停，录够了点「停止并保存」", "record", "从现在开始录"],
    [{ action: "record_live" }, {}, "可以从现在开始录，录够了点「停止并保存」，直播结束时也会自己停", "record", "从现在开始录"],
    [{ action: "auto_retry" }, { retryAt: now + 61_000 }, "约 2 分钟后自动再试，也可以现在重试", "retry", "重试"],
    [{ action: "auto_retry" }, { retryAt: now - 5_000 }, "约 1 分钟后自动再试，也可以现在重试", "retry", "重试"],
    [{ action: "auto_retry" }, {}, "过几分钟会自动再试，也可以现在重试", "retry", "重试"],
    [{ action: "change_dir" }, {}, "换一个保存位置，或者清出一些空间", "folder", "换保存位置"],
    [{ action: "repair" }, {}, "下载组件出了问题，到设置里检查一下", "settings", "打开设置"],
    [{ action: "retry", code: "geo" }, {}, "换个网络或者打开代理再试", "retry", "重试"],
    [{ action: "retry", code: "network" }, {}, "网络恢复以后重试，会从停下的地方继续", "retry", "重试"],
    [{ action: "retry" }, {}, "", "retry", "重试"],
    [{ action: "copy_error" }, {}, "可以复制错误信息，再试一次", "retry", "重试"],
  ])("%o %o", (f, more, hint, action, label) => {
    expect(advice(failed(f, more), now)).toMatchObject({ hint, action, label });
  });

  it("the title is the message, else the error, else a plain text; a failure's site wins", () => {
    expect(advice(failed({ message: "要登录", action: "login", site: "Patreon" }, { err: "x" })).title).toBe("要登录");
    expect(advice(failed({ action: "login", site: "Patreon" }, { err: "x" }))).toMatchObject({ title: "x", label: "登录 Patreon" });
    expect(advice(failed({})).title).toBe("下载失败");
    expect(advice(failed({ action: "wait_live", startsAt: new Date(2026, 2, 4, 8, 5).getTime() })).hint).toBe("直播在 3月4日 08:05 开始，开始以后再下载");
  });
});

describe("steps", () => {
  it.each([
    [{ eng: "yt-dlp" }, ["probe", "pick", "dl", "merge", "post"], [0, 1, 2, 3, 3], 5],
    [{ eng: "M3U8" }, ["probe", "pick", "dl", "merge", "post"], [0, 1, 2, 3, 3], 5],
    [{ eng: "M3U8", rec: {} }, ["probe", "pick", "dl", "merge", "post"], [0, 0, 1, 2, 2], 4],
    [{ gallery: { n: 2 } }, ["probe", "pick", "dl", "merge", "post"], [0, 0, 1, 2, 2], 3],
    [{ eng: "aria2" }, ["probe", "pick", "dl", "merge", "post", "odd"], [0, 0, 1, 2, 2, 0], 4],
  ])("%o", (fields, phases, want, count) => {
    expect(phases.map((phase) => stepIndex(job({ ...fields, phase })))).toEqual(want);
    expect(stepIndex(job({ ...fields, state: "done" }))).toBe(count);
    expect(steps(job(fields))).toHaveLength(count);
  });

  it("labels follow the job", () => {
    expect(steps(job({ eng: "yt-dlp", audio: true, fmt: "WebM → MP3 · 128k" })).map((s) => s.label)).toEqual(["读取视频信息", "选择画质", "下载声音", "转成 MP3", "放进素材库"]);
    expect(steps(job({ eng: "M3U8", src: "cdn.e.com/a.m3u8", vars: [{ p: "720p" }] })).map((s) => s.sub)).toEqual(["cdn.e.com", "720p", "", "存成一个 MP4", "视频 › Klipso"]);
  });
});

describe("segment grid", () => {
  it("1,000 segments are 334 cells of three, the last of one", () => {
    const segs = Array.from({ length: 1000 }, () => 2);
    segs[999] = 0;
    const cells = segmentCells(segs);
    expect(cells).toHaveLength(334);
    expect(cells[333]).toBe(0);
    expect(cells[0]).toBe(2);
  });

  it.each([
    [[2, 2, 4], 4],
    [[3, 2, 0], 3],
    [[2, 2, 2], 2],
    [[2, 0, 0], 1],
    [[1, 0, 0], 1],
    [[0, 0, 0], 0],
  ])("a group %j merges into %s", (group, want) => {
    const segs = Array.from({ length: 481 * 3 }, (_, i) => group[i % 3]);
    expect(segmentCells(segs)[0]).toBe(want);
  });

  it("480 or fewer are drawn one by one", () => {
    expect(segmentCells([0, 1, 2, 3, 4])).toEqual([0, 1, 2, 3, 4]);
  });
});
