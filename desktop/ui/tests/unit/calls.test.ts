// How an AI call reads in the call log: argument summaries, failures and their hints and
// sign-in actions, result texts, durations and start times.
import { describe, expect, it } from "vitest";
import {
  argSummary,
  copiedError,
  duration,
  failureHint,
  failureMessage,
  iconKey,
  loginAction,
  resultTarget,
  resultText,
  startTime,
  type CallRecord,
} from "../../src/pages/agent/calls/logic";

const info = { home: "/home/ann", dirs: { movies: "/home/ann/Videos" } };
const call = (fields: Partial<CallRecord>): CallRecord => ({ id: 1, at: 0, who: "Cursor", tool: "klipso.download", st: "ok", ...fields });

describe("argument summary", () => {
  it.each([
    [{ overwrite: true, keep: false, wait: 30 }, ""],
    [{ wait: true }, ""],
    [{ asset_id: 12, format: "mp4" }, "素材 #12 · mp4"],
    [{ paths: ["/home/ann/Videos/a.mp4", "/home/bob/b.mp4", "x"] }, "视频 › Videos › a.mp4 ~/b.mp4 x"],
    [{ url: "https://x.test/v", out: "/home/ann/Downloads/v.mp4", opts: { a: 1 }, none: null, empty: "" }, "https://x.test/v · ~/Downloads/v.mp4"],
    [{ n: 0 }, "0"],
    [["a"], ""],
    [null, ""],
  ])("%o → %s", (args, text) => {
    expect(argSummary(args, info)).toBe(text);
  });
});

describe("failures", () => {
  it.each([
    [{ error: "ACCESS_OFF" }, "当时 Klipso 关掉了 AI 助手访问", "打开上面的「允许 AI 助手使用 Klipso」，再让 AI 试一次"],
    [{ error: "ACCESS_OFF", message: "off" }, "off", "打开上面的「允许 AI 助手使用 Klipso」，再让 AI 试一次"],
    [{ error: "TOOL_OFF", message: "m", code: "network" }, "m", "这个功能在「AI 可以用的功能」里关掉了"],
    [{ error: "DOWNLOAD_FAILED", code: "geo" }, "没有完成", "检查一下网络或代理，再让 AI 试一次"],
    [{ code: "need_verify" }, "没有完成", "在 Klipso 打开的网页里点一下验证，再让 AI 试一次"],
    [{ code: "weird" }, "没有完成", undefined],
  ])("%o", (res, message, hint) => {
    const c = call({ st: "err", res });
    expect(failureMessage(c)).toBe(message);
    expect(failureHint(c)).toBe(hint);
  });

  it.each([
    [{ code: "need_login" }, { url: "https://www.bilibili.com/video/BV1" }, { kind: "login", site: "哔哩哔哩" }],
    [{ code: "need_login" }, { url: "HTTPS://www.bilibili.com/video/BV1" }, { kind: "login", site: "哔哩哔哩" }],
    [{ action: "login" }, { url: "ftp://x.test/a" }, undefined],
    [{ code: "need_login" }, {}, undefined],
    [{ code: "need_login" }, { url: 5 }, undefined],
    [{ code: "need_verify" }, { url: "https://www.youtube.com/watch?v=1" }, { kind: "login", site: "YouTube" }],
    [{ action: "verify" }, { url: "http://www.bilibili.com/x" }, { kind: "verify", site: "哔哩哔哩" }],
    [{ code: "network" }, { url: "https://www.bilibili.com/x" }, undefined],
  ])("%o with %o offers %o", (res, args, action) => {
    const got = loginAction(call({ st: "err", res, args }));
    expect(got ? { kind: got.kind, site: got.site } : undefined).toEqual(action);
  });

  it("copies the message, the trimmed raw text and the arguments, one per line", () => {
    expect(copiedError(call({ st: "err", res: { message: "boom", raw: "  ERROR: x\n" }, args: { url: "u" } }))).toBe('boom\nERROR: x\n{"url":"u"}');
    expect(copiedError(call({ st: "err", res: { error: "ACCESS_OFF" } }))).toBe("当时 Klipso 关掉了 AI 助手访问\n{}");
  });
});

describe("result texts", () => {
  it.each([
    [{ st: "run" }, "还在进行中…"],
    [{ res: undefined }, "已完成"],
    [{ res: { bundle_dir: "/home/ann/Videos/Klipso AI/clip", frames: [1, 2, 3, 4, 5, 6, 7] } }, "已整理到 视频 › Videos › Klipso AI › clip\n7 张关键帧 · 没有文字稿"],
    [{ res: { bundle_dir: "/srv/b", frames: [1], transcript_source: "faster-whisper" } }, "已整理到 /srv/b\n1 张关键帧 · 文字稿来自本地识别"],
    [{ res: { bundle_dir: "/srv/b", frames: [], transcript_source: "manual" } }, "已整理到 /srv/b\n0 张关键帧 · 文字稿来自 manual"],
    [{ res: { job_id: 4, title: "Cats" } }, "已加入下载队列：Cats"],
    [{ res: { job_id: 0 } }, "已加入下载队列"],
    [
      { res: { path: "/home/ann/Videos/a.mp4", burned_path: "/home/ann/Videos/a.burned.mp4", outputs: ["a", "b"] } },
      "已保存到 视频 › Videos › a.mp4\n烧录字幕的视频：视频 › Videos › a.burned.mp4\n一共生成 2 个文件",
    ],
    [{ res: { output: "/tmp/o.mp3", outputs: ["a"] } }, "已保存到 /tmp/o.mp3"],
    [{ res: { count: 3, items: ["One", { title: "Two" }, { id: 3 }, ""] } }, "找到 3 个：One、Two"],
    [{ res: { count: 0, items: [] } }, "找到 0 个"],
    [{ res: { presets: [] } }, "没有允许 AI 使用的预设"],
    [{ res: { presets: [{ name: "转为 MP4" }, { name: "音频" }] } }, "有 2 个预设：转为 MP4、音频"],
    [{ res: { tags: ["a", "b"] } }, "现在的标签：a、b"],
    [{ res: { other: 1 } }, "已完成"],
  ])("%o", (fields, text) => {
    expect(resultText(call(fields as Partial<CallRecord>), info)).toBe(text);
  });

  it.each([
    [{ asset_id: 3, path: "/a" }, { asset: 3, file: "/a" }],
    [{ asset_id: "3", burned_asset_id: 4, bundle_dir: "/b", path: "/a" }, { asset: 4, file: "/b" }],
    [{ output: "/o" }, { asset: undefined, file: "/o" }],
    [{ path: 5 }, { asset: undefined, file: undefined }],
  ])("result target of %o", (res, target) => {
    expect(resultTarget(call({ res }))).toEqual(target);
  });
});

describe("durations, start times and icons", () => {
  it.each([
    [undefined, ""],
    [-5, "0 ms"],
    [999.7, "999 ms"],
    [9_500, "9.5 s"],
    [12_300, "12 s"],
    [61_000, "1 分 1 秒"],
    [3_720_000, "1 小时 2 分"],
  ])("%s ms → %s", (ms, text) => {
    expect(duration(ms)).toBe(text);
  });

  it("shows today's calls to the second and other days by date", () => {
    const now = new Date(2026, 11, 18, 15, 30, 0);
    expect(startTime(new Date(2026, 11, 18, 9, 5, 7).getTime(), now)).toBe("09:05:07");
    expect(startTime(new Date(2026, 11, 17, 23, 59, 59).getTime(), now)).toBe("12月17日 23:59");
    expect(startTime(undefined, now)).toBe("");
  });

  it.each([
    ["klipso.download", "download"],
    ["klipso_get_cues", "subtitle"],
    ["search_cues", "search"],
    ["klipso.library_query", "search"],
    ["library_add_tag", "tag"],
    ["preset_list", "list"],
    ["share_video", "share"],
    ["concat", "concat"],
    ["whatever", "preset"],
  ])("%s → %s", (tool, key) => {
    expect(iconKey(tool)).toBe(key);
  });
});
