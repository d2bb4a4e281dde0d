// Preset steps: the display rule in English, the icon rule, the step kinds and the rule that
// draws a finished step's mark only when steps finish one at a time.
import { beforeAll, describe, expect, it } from "vitest";
import { applyLang, loadLang } from "../../src/i18n";
import { DrawRule, isDownloadStep, isFolderStep, isPlaceStep, stepIcon, stepText } from "../../src/pages/agent/presets/logic";

describe("the step display rule", () => {
  beforeAll(async () => {
    await loadLang("en");
    applyLang("en");
  });
  it.each([
    ["下载最高画质", "Download best quality"],
    [" 转为 MP4 ", "Convert to MP4"],
    ["保存到「文稿」文件夹", "Save to the Documents folder"],
    ["下载 720p", "Download 720p"],
    ["转成 GIF", "Convert to GIF"],
    ["转为 MKV", "Convert to MKV"],
    ["只留前 45 秒", "Keep the first 45 seconds"],
    ["只留前 1.5 分钟", "Keep the first 1.5 minutes"],
    ["只留前 1 分", "Keep the first minute"],
    ["移动到指定文件夹", "Move to a chosen folder"],
    ["移动到Final Cut 素材文件夹", "Move to the Final Cut media folder"],
    ["保存到桌面", "Save to 桌面"],
    ["随便写的一步", "随便写的一步"],
  ])("%s → %s", (text, shown) => {
    expect(stepText(text, "en")).toBe(shown);
  });

  it("shows Simplified Chinese as it is", () => {
    expect(stepText(" 转成 GIF", "zh-CN")).toBe(" 转成 GIF");
  });
});

describe("icons and kinds", () => {
  it.each([
    ["下载 1080p", "download"],
    ["下载网站字幕", "subtitles"],
    ["去除水印", "watermark"],
    ["只留前 30 秒", "trim"],
    ["裁剪画面", "trim"],
    ["导出文字稿", "convert"],
    ["语音识别", "subtitles"],
    ["去掉声音", "mute"],
    ["静音", "mute"],
    ["移动到指定文件夹", "folder"],
    ["保存到桌面", "folder"],
    ["随便", "preset"],
  ])("%s → %s", (text, icon) => {
    expect(stepIcon(text)).toBe(icon);
  });

  it("tells folder, download and place steps", () => {
    expect([isFolderStep(" 移动到指定文件夹 "), isFolderStep("移动到桌面")]).toEqual([true, false]);
    expect(["下载 1080p", "只下载声音（MP3）", "仅下载音频", "转为 MP4"].map(isDownloadStep)).toEqual([true, true, true, false]);
    expect(["移动到桌面", "保存到「文稿」文件夹", "导出文字稿"].map(isPlaceStep)).toEqual([true, true, false]);
  });
});

describe("drawing finished steps", () => {
  it("draws one step at a time, not a burst or one that follows within 300 ms", () => {
    const rule = new DrawRule();
    expect(rule.draw([0], 1000)).toBe(true);
    expect(rule.draw([1], 1200)).toBe(false);
    expect(rule.draw([2], 1600)).toBe(true);
    expect(rule.draw([3, 4], 5000)).toBe(false);
    expect(rule.draw([5], 5250)).toBe(false);
    expect(rule.draw([6], 6000)).toBe(true);
  });
});
