// Link recognition, start times, clock entries and section labels.
import { describe, expect, it } from "vitest";
import { describeLink, findLinks, formatClock, formatKey, linkStartTime, parseClock, presetToken, rangeLabel, withoutPresetToken } from "../../src/links";

describe("findLinks", () => {
  it.each([
    ["example.com/watch?v=1", ["https://example.com/watch?v=1"]],
    ["ftp://files.example.org/a/clip.mp4", ["ftp://files.example.org/a/clip.mp4"]],
    ["mailto:a@b.com", []],
    ["file:///home/a/b.mp4", []],
    ["hello world", []],
    ["看这个（https://e.com/v/1）好看", ["https://e.com/v/1"]],
    ["see https://e.com/a_(b). ok", ["https://e.com/a_(b)"]],
    ["https://e.com/x, https://e.com/y; https://e.com/x", ["https://e.com/x", "https://e.com/y"]],
    ["【分享】HTTPS://E.com/v?id=3！快看", ["HTTPS://E.com/v?id=3"]],
    ["https://e.com/a'  \"https://e.com/b\"", ["https://e.com/a", "https://e.com/b"]],
  ])("%j → %j", (text, want) => {
    const got = findLinks(text);
    expect(got).toEqual(want);
    for (const link of got) expect(() => new URL(link)).not.toThrow();
  });
});

describe("describeLink", () => {
  it.each([
    ["https://weixin.qq.com/sph/AbCdEf", { kind: "page", label: "微信视频号", channels: true }],
    ["https://channels.weixin.qq.com/web/pages/feed", { kind: "page", label: "微信视频号", unsupported: true }],
    ["https://weixin.qq.com/sph/", { label: "微信视频号", unsupported: true }],
    ["https://www.youtube.com/watch?v=1", { label: "YouTube 视频", site: "youtube", host: "youtube.com" }],
    ["https://youtu.be/abc", { site: "youtube" }],
    ["https://m.bilibili.com/video/BV1", { label: "哔哩哔哩 视频", site: "bilibili" }],
    ["https://b23.tv/x", { site: "bilibili" }],
    ["https://www.douyin.com/video/1", { site: "douyin" }],
    ["https://www.tiktok.com/@a/video/1", { site: "tiktok" }],
    ["https://x.com/a/status/1", { site: "x" }],
    ["https://mobile.twitter.com/a/status/1", { site: "x" }],
    ["https://instagram.com/p/1", { site: "instagram" }],
    ["https://player.vimeo.com/video/1", { site: "vimeo" }],
    ["https://www.xiaohongshu.com/explore/1", { site: "xiaohongshu" }],
    ["https://xhslink.com/a", { site: "xiaohongshu" }],
    ["https://weibo.com/1/2", { site: "weibo" }],
    ["https://cdn.e.com/live/Master.M3U8?token=1", { kind: "hls", label: "在线视频（M3U8）" }],
    ["ftp://files.example.org/a/clip.mp4", { kind: "file", label: "MP4 文件" }],
    ["https://e.com/a.JPEG", { kind: "file", label: "JPEG 文件" }],
    ["https://e.com/blog/post", { kind: "page", label: "网页", note: "会找出网页里的视频" }],
  ])("%s", (link, want) => {
    expect(describeLink(link)).toMatchObject(want);
  });

  it("knows every file extension and nothing that is not a link", () => {
    for (const ext of ["mp4", "mov", "webm", "mkv", "mp3", "m4a", "flac", "wav", "png", "jpg", "jpeg", "webp", "avif", "gif"])
      expect(describeLink(`https://e.com/f.${ext}`)).toMatchObject({ kind: "file", label: `${ext.toUpperCase()} 文件` });
    expect(describeLink("not a link")).toBeUndefined();
    expect(describeLink("https://localhost/x")).toBeUndefined();
  });
});

describe("linkStartTime", () => {
  it.each([
    ["https://www.youtube.com/watch?v=1&t=1h2m3s", 3723],
    ["https://www.youtube.com/watch?v=1&t=90000", undefined],
    ["https://youtu.be/a?t=42s", 42],
    ["https://youtu.be/a?start=12.9", 12],
    ["https://vimeo.com/1#t=95", 95],
    ["https://www.bilibili.com/video/BV1?t=0", undefined],
    ["https://e.com/video?t=30", undefined],
    ["https://youtu.be/a?t=abc", undefined],
  ])("%s → %s", (link, want) => {
    expect(linkStartTime(link)).toBe(want);
  });

  it("shows as a clock", () => {
    expect(formatClock(linkStartTime("https://www.youtube.com/watch?v=1&t=1h2m3s")!)).toBe("1:02:03");
  });
});

describe("clock entries", () => {
  it.each([
    ["1:23.5", 83.5],
    ["1:60", undefined],
    ["1:2:3:4", undefined],
    ["90", 90],
    ["1：30", 90],
    [" 1 : 05 ", 65],
    ["", undefined],
    ["1.5:00", undefined],
    ["1:02:03", 3723],
  ])("parseClock(%j) → %s", (text, want) => {
    expect(parseClock(text)).toBe(want);
  });

  it.each([
    [0, "0:00"],
    [83.5, "1:23.5"],
    [65.25, "1:05.25"],
    [3723, "1:02:03"],
    [59.999, "1:00"],
  ])("formatClock(%s) → %s", (secs, want) => {
    expect(formatClock(secs)).toBe(want);
  });

  it.each([
    [{ start: 0.4, end: null }, "0:00–结尾"],
    [{ start: 83.5, end: null }, "1:23.5–结尾"],
    [{ start: 60, end: 3723 }, "1:00–1:02:03"],
  ])("range %o → %s", (section, want) => {
    expect(rangeLabel(section)).toBe(want);
  });
});

describe("composer text", () => {
  it.each([
    ["https://e.com/a @", "@", "https://e.com/a"],
    ["https://e.com/a @转MP3", "@转MP3", "https://e.com/a"],
    ["@转MP3", "@转MP3", ""],
    ["https://e.com/a@b", undefined, "https://e.com/a@b"],
  ])("%j", (text, token, rest) => {
    expect(presetToken(text)).toBe(token);
    expect(withoutPresetToken(text)).toBe(rest);
  });

  it("an unknown stored format reads as best", () => {
    expect(formatKey("mkv")).toBe("mkv");
    expect(formatKey("avi")).toBe("best");
    expect(formatKey(undefined)).toBe("best");
  });
});
