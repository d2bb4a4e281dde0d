// The router's and preferences' tables, the link normaliser, site names and format badges.
import { afterEach, describe, expect, it, vi } from "vitest";
import { normalizeLink } from "../../src/links/normalize";
import { badgeOf } from "../../src/kit/file-badge";
import { siteName } from "../../src/kit/sites";
import { markOf } from "../../src/kit/site-mark";
import { parseRoute, routeHash } from "../../src/shell/router";

const g = globalThis as Record<string, unknown>;
afterEach(() => {
  delete g.localStorage;
  delete g.location;
});

describe("routes", () => {
  it.each([
    ["", "downloads", {}],
    ["#/", "downloads", {}],
    ["#/library?asset=3&tool=trim", "library", { asset: "3", tool: "trim" }],
    ["#library", "library", {}],
    ["#/nope?x=1", "downloads", { x: "1" }],
    ["#/downloads?paste", "downloads", { paste: "" }],
    ["#/library?cat=", "library", { cat: "" }],
    ["#/agent?tab=presets", "agent", { tab: "presets" }],
    ["#/login-bar", "downloads", {}],
  ])("%s → %s %o", (hash, page, params) => {
    expect(parseRoute(hash)).toEqual({ page, params });
  });

  it.each([
    ["downloads", {}, "#/downloads"],
    ["downloads", { t: 5, paste: true, tab: false }, "#/downloads?t=5&paste"],
    ["library", { cat: "" }, "#/library?cat="],
    ["library", { search: "a b&c" }, "#/library?search=a%20b%26c"],
  ])("navigate(%s, %o) writes %s", (page, params, hash) => {
    expect(routeHash(page, params)).toBe(hash);
  });

  it.each([
    ["/downloads?paste", "#/downloads?paste"],
    ["agent", "#/agent"],
    ["nope?x=1", "#/downloads?x=1"],
    ["//library?asset=4&tool=subtitle", "#/library?asset=4&tool=subtitle"],
  ])("klipsoGo(%s) goes to %s", async (path, hash) => {
    g.location = { hash: "#/subs" };
    vi.resetModules();
    const router = await import("../../src/shell/router");
    router.goPath(path);
    expect((g.location as { hash: string }).hash).toBe(hash);
  });
});

function memoryStorage(entries: Record<string, string> = {}, fail: { read?: boolean; write?: boolean } = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem(k: string) {
      if (fail.read) throw new Error("denied");
      return map.has(k) ? map.get(k)! : null;
    },
    setItem(k: string, v: string) {
      if (fail.write) throw new Error("quota");
      map.set(k, String(v));
    },
  };
}

async function prefs() {
  vi.resetModules();
  return import("../../src/shell/prefs");
}

describe("preferences", () => {
  it("stored JSON under klipso3:, defaults when missing or unreadable", async () => {
    const s = memoryStorage({ "klipso3:bad": "{not json" });
    g.localStorage = s;
    const { readPref, writePref } = await prefs();
    expect(readPref("sideOff", false)).toBe(false);
    writePref("sideOff", true);
    expect(s.map.get("klipso3:sideOff")).toBe("true");
    expect(readPref("sideOff", false)).toBe(true);
    expect(readPref("bad", 7)).toBe(7);
  });

  it("a storage that refuses writes keeps the value in memory; one that refuses reads answers it", async () => {
    g.localStorage = memoryStorage({}, { write: true });
    const p = await prefs();
    p.writePref("fmt", "mp4");
    expect(p.readPref("fmt", "")).toBe("mp4");
    g.localStorage = memoryStorage({ "klipso3:fmt": '"webm"' }, { read: true });
    expect(p.readPref("fmt", "")).toBe("mp4");
    expect(p.readPref("other", 1)).toBe(1);
    delete g.localStorage;
    expect(p.readPref("fmt", "")).toBe("mp4");
  });

  it("migrates the three pairs once, never over a newer entry", async () => {
    const s = memoryStorage({ "klipso2:obSeen": "true", "klipso2:ob": '{"a":1}', "klipso2:sideOff": "true", "klipso3:sideOff": "false", "klipso2:fmt": '"x"' });
    g.localStorage = s;
    const p = await prefs();
    p.migratePrefs();
    expect(Object.fromEntries([...s.map].filter(([k]) => k.startsWith("klipso3:")))).toEqual({
      "klipso3:onboarded": "true",
      "klipso3:ob": '{"a":1}',
      "klipso3:sideOff": "false",
      "klipso3:migrated": "1",
    });
    s.map.set("klipso2:obSeen", "false");
    s.map.delete("klipso3:onboarded");
    p.migratePrefs();
    expect(s.map.has("klipso3:onboarded")).toBe(false);
    g.localStorage = memoryStorage({}, { read: true });
    expect(() => p.migratePrefs()).not.toThrow();
  });
});

describe("links and sites", () => {
  it.each([
    ["https://www.youtube.com/watch?v=1", "https://www.youtube.com/watch?v=1"],
    ["  b23.tv/abc  ", "https://b23.tv/abc"],
    ["example.com", "https://example.com"],
    ["example.com:8080/x", "https://example.com:8080/x"],
    ["ftp://files.example.org/a", "ftp://files.example.org/a"],
    ["https://a.com/x y", undefined],
    ["localhost/x", undefined],
    ["http://localhost/x", undefined],
    ["file:///etc/passwd", undefined],
    ["javascript:alert(1)", undefined],
    ["", undefined],
    ["看这个 example.com", undefined],
  ])("normalizeLink(%j) → %s", (text, want) => {
    expect(normalizeLink(text)).toBe(want);
  });

  it.each([
    [undefined, "https://m.youtube.com/watch?v=1", undefined, "YouTube"],
    [undefined, "https://space.bilibili.com/1", undefined, "哔哩哔哩"],
    ["bilibili", "https://cdn.example.net/v.mp4", undefined, "哔哩哔哩"],
    ["generic", "https://cdn.example.net/v.mp4", undefined, "cdn.example.net"],
    ["bilibili", "", undefined, "哔哩哔哩"],
    [undefined, "https://www.twitch.tv/x", undefined, "Twitch"],
    [undefined, "https://notyoutube.com/x", undefined, "notyoutube.com"],
    [undefined, "https://x.com/a", "给定", "给定"],
    [undefined, "https://v.qq.com/x", undefined, "腾讯视频"],
  ])("siteName(%s, %s, %s) → %s", (platform, link, given, want) => {
    expect(siteName(platform, link, given)).toBe(want);
  });

  it.each([
    ["youtube", "youtube"],
    ["youtu.be", "youtube"],
    ["Bilibili", "bilibili"],
    ["b23.tv", "bilibili"],
    ["douyin", "tiktok"],
    ["TikTok", "tiktok"],
    ["x", "x"],
    ["x.com", "x"],
    ["twitter", "x"],
    ["instagram", "instagram"],
    ["vimeo", undefined],
    ["xiaohongshu", undefined],
  ])("site mark of %s is %s", (site, mark) => {
    expect(markOf(site)).toBe(mark);
  });

  it.each([
    ["ProRes 422", "PRORES", "slate"],
    ["m4a", "M4A", "audio"],
    ["mkv", "MKV", "web"],
    ["srt", "SRT", "text"],
    ["jpeg", "JPEG", "image"],
    ["m3u8", "M3U8", "stream"],
    ["mp4", "MP4", "video"],
    ["weird", "WEIRD", "video"],
  ])("format badge %s reads %s in tone %s", (format, label, tone) => {
    expect(badgeOf(format)).toEqual({ label, tone });
  });
});
