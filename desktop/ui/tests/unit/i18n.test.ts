import { afterEach, describe, expect, it, vi } from "vitest";
import { Catalog, parseLang, type Loaders, type Table } from "../../src/i18n/catalog";
import { catalog, applyLang, loadLang, tr } from "../../src/i18n";
import * as fmt from "../../src/i18n/format";

// A catalogue over tables of the test's own: language → one namespace's table.
function fixture(tables: Record<string, Table>, failing: string[] = []): Catalog {
  const loaders: Loaders = {};
  for (const lang of ["en", "zh-TW", "ja", "ko", "de", "es", "fr"])
    for (const ns of ["agent", "common", "downloads", "extension", "library", "onboarding", "popup", "settings", "subs"])
      loaders[`${lang}/${ns}`] = async () => {
        if (failing.includes(lang)) throw new Error(`fetch failed: ${lang}`);
        return { default: ns === "common" ? (tables[lang] ?? {}) : {} };
      };
  return new Catalog(loaders);
}

describe("parseLang", () => {
  it.each([
    ["zh_HK", "zh-TW"],
    ["zh-Hant-TW", "zh-TW"],
    ["ZH-MO", "zh-TW"],
    ["zh-SG", "zh-CN"],
    ["en-GB.UTF-8", "en"],
    ["de_DE@euro", "de"],
    [" ja ", "ja"],
    ["pt-BR", undefined],
    ["", undefined],
    [undefined, undefined],
  ])("%s → %s", (tag, want) => {
    expect(parseLang(tag)).toBe(want);
  });
});

describe("lookup and fallbacks", () => {
  const cat = fixture({
    en: { "只有英文{n}个": "only English {n}", "{n}个文件": { one: "{n} file", other: "{n} files" } },
    ja: {},
    "zh-TW": {},
    es: { "{n}个文件": { one: "{n} archivo", other: "{n} archivos" } },
    fr: { "{n}个文件": { one: "{n} fichier", other: "{n} fichiers" } },
  });

  it("ja falls back to English without CJK spacing; zh-TW to the source with spacing; notes never show", async () => {
    await cat.loadLang("ja");
    cat.applyLang("ja");
    expect(cat.tr("只有英文{n}个", { n: 3 })).toBe("only English 3");
    expect(cat.tr("没翻译{n}个§给译者的说明", { n: 3 })).toBe("没翻译 3 个");
    await cat.loadLang("zh-TW");
    cat.applyLang("zh-TW");
    expect(cat.tr("只有英文{n}个", { n: 3 })).toBe("只有英文 3 个");
    expect(cat.tr("今天§只到天")).toBe("今天");
  });

  it("chooses plural forms by the table's language", async () => {
    await cat.loadLang("es");
    cat.applyLang("es");
    expect([0, 1, 2].map((n) => cat.tr("{n}个文件", { n }))).toEqual(["0 archivos", "1 archivo", "2 archivos"]);
    expect(cat.tr("{n}个文件")).toBe("{n} archivos");
    await cat.loadLang("fr");
    cat.applyLang("fr");
    expect(cat.tr("{n}个文件", { n: 0 })).toBe("0 fichier");
    // Japanese has no plural entry of its own: the English fallback counts by English rules.
    cat.applyLang("ja");
    expect(cat.tr("{n}个文件", { n: 1 })).toBe("1 file");
  });

  it("leaves placeholders without values as written", () => {
    const src = fixture({});
    expect(src.tr("{n}个视频")).toBe("{n}个视频");
    expect(src.tr("{a}和{b}", { a: "x" })).toBe("x 和{b}");
  });

  it("applyLang before loading throws; a failed load keeps the language", async () => {
    const cat2 = fixture({ en: {} }, ["de"]);
    expect(() => cat2.applyLang("ja")).toThrow("词表还没加载：ja");
    await cat2.loadLang("en");
    cat2.applyLang("en");
    await expect(cat2.loadLang("de")).rejects.toThrow("fetch failed: de");
    expect(cat2.currentLang()).toBe("en");
    expect(() => cat2.applyLang("de")).toThrow("词表还没加载：de");
  });
});

describe("spacing between scripts", () => {
  const src = fixture({});
  it.each([
    ["{n}个视频", { n: 12 }, "12 个视频"],
    ["已连接：{names}", { names: "Claude" }, "已连接：Claude"],
    ["共{n}", { n: 5 }, "共 5"],
    ["{name}", { name: "abc" }, "abc"],
    ["打开{app}吧", { app: "Klipso" }, "打开 Klipso 吧"],
    ["打开{app}吧", { app: "「剪」" }, "打开「剪」吧"],
    ["v{n}版", { n: "中" }, "v 中版"],
  ])("%s with %o → %s", (key, values, want) => {
    expect(src.tr(key, values)).toBe(want);
  });
});

describe("the real catalogue", () => {
  afterEach(() => applyLang("zh-CN"));
  it("loads every language and switches the root language", async () => {
    for (const lang of ["en", "zh-TW", "ja", "ko", "de", "es", "fr"] as const) {
      await loadLang(lang);
      applyLang(lang);
      expect(catalog.currentLang()).toBe(lang);
    }
    applyLang("en");
    expect(tr("请在 Klipso 里打开这个页面")).toBe("Open this page in Klipso");
  });
});

describe("formatters", () => {
  afterEach(() => {
    vi.useRealTimers();
    applyLang("zh-CN");
  });
  const at = (text: string) => new Date(text).getTime();

  it.each(["UTC", "Asia/Shanghai"])("days and relative times at a fixed clock in %s", (zone) => {
    process.env.TZ = zone;
    const now = new Date(2026, 2, 5, 14, 5, 0); // local 5 March 2026 14:05
    vi.useFakeTimers();
    vi.setSystemTime(now);
    const local = (...a: [number, number, number, number?, number?]) => new Date(a[0], a[1], a[2], a[3] ?? 0, a[4] ?? 0).getTime();
    expect(fmt.formatDay(local(2026, 2, 5, 0, 0), now)).toBe("今天");
    expect(fmt.formatDay(local(2026, 2, 4, 23, 59), now)).toBe("昨天");
    expect(fmt.formatDay(local(2026, 2, 4, 0, 0), now)).toBe("昨天");
    expect(fmt.formatDay(local(2026, 2, 3, 23, 59), now)).toBe("3 月 3 日");
    expect(fmt.formatDay(local(2025, 11, 31), now)).toBe("2025 年 12 月 31 日");
    expect(fmt.formatDay(undefined, now)).toBe("");
    expect(fmt.relativeTime(now.getTime() - 59_000, "", now)).toBe("刚刚");
    expect(fmt.relativeTime(now.getTime() - 5 * 60_000, "", now)).toBe("5 分钟前");
    expect(fmt.relativeTime(local(2026, 2, 5, 0, 0), "", now)).toBe("今天 00:00");
    expect(fmt.relativeTime(local(2026, 2, 4, 9, 7), "", now)).toBe("昨天 09:07");
    expect(fmt.relativeTime(local(2026, 1, 3, 8, 0), "", now)).toBe("2月3日 08:00");
    expect(fmt.relativeTime(undefined, "从未", now)).toBe("从未");
    delete process.env.TZ;
  });

  it("durations, remaining and waited times", () => {
    expect(fmt.clockDuration(undefined)).toBe("");
    expect(fmt.clockDuration(Number.NaN)).toBe("");
    expect(fmt.clockDuration(-3)).toBe("0:00");
    expect(fmt.clockDuration(65.4)).toBe("1:05");
    expect(fmt.clockDuration(3725)).toBe("1:02:05");
    expect(fmt.wordDuration(26)).toBe("26 秒");
    expect(fmt.wordDuration(125)).toBe("2 分 5 秒");
    expect(fmt.wordDuration(3725)).toBe("1 小时 2 分");
    expect(fmt.timeRemaining(undefined)).toBe("");
    expect(fmt.timeRemaining(5)).toBe("马上就好");
    expect(fmt.timeRemaining(7)).toBe("还要约 10 秒");
    expect(fmt.timeRemaining(31)).toBe("还要约 40 秒");
    expect(fmt.timeRemaining(61)).toBe("还要约 2 分钟");
    expect(fmt.timeRemaining(3600)).toBe("还要 1 小时以上");
    expect(fmt.timeWaited(0, 2400)).toBe("2.4s");
    expect(fmt.timeWaited(0, 65_000)).toBe("1m 05s");
  });

  it("translated formatters and decimals", async () => {
    await loadLang("de");
    applyLang("de");
    expect(fmt.formatDecimal(2.45, 1)).toMatch(/^2,[45]$/);
    expect(fmt.joinList(["a", "b"])).toBe("a, b");
    expect(fmt.timeRemaining(61)).toBe("Noch etwa 2 Minuten");
    applyLang("zh-CN");
    expect(fmt.formatDecimal(2.5, 1)).toBe("2.5");
    expect(fmt.joinList(["甲", "乙"])).toBe("甲、乙");
  });

  it.each([
    ["/home/ann/Videos/a.mp4", "~/Videos/a.mp4"],
    ["/Users/bo/Movies", "~/Movies"],
    ["C:\\Users\\cy\\Videos", "~\\Videos"],
    ["/home/ann", "~"],
    ["/homework/x", "/homework/x"],
    ["/srv/home/ann", "/srv/home/ann"],
  ])("home path %s → %s", (path, want) => {
    expect(fmt.homePath(path)).toBe(want);
  });

  it.each([
    ["https://www.bilibili.com/video/1", "bilibili.com"],
    ["youtube.com/watch?v=1", "youtube.com"],
    ["http://a.b.c:8080/x", "a.b.c"],
    ["::bad/x", "::bad"],
  ])("host of %s → %s", (link, want) => {
    expect(fmt.hostOf(link)).toBe(want);
  });

  it("display link drops scheme and www", () => {
    expect(fmt.displayLink("https://www.example.com/a")).toBe("example.com/a");
    expect(fmt.displayLink("http://example.com")).toBe("example.com");
    expect(fmt.displayLink("ftp://www.x.org")).toBe("ftp://www.x.org");
  });
});
