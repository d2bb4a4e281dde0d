// Site names from a link or a platform id. The major sites come first; names pass through
// `trRuntime` where they are shown, so 哔哩哔哩 reads Bilibili in English.
import { hostOf } from "../i18n/format";
import { markText } from "../i18n";

type Site = { hosts: string[]; name: string; id?: string };

export const MAJOR_SITES: Site[] = [
  { hosts: ["youtube.com", "youtu.be"], name: "YouTube", id: "youtube" },
  { hosts: ["bilibili.com", "b23.tv"], name: markText("哔哩哔哩"), id: "bilibili" },
  { hosts: ["douyin.com"], name: markText("抖音"), id: "douyin" },
  { hosts: ["tiktok.com"], name: "TikTok", id: "tiktok" },
  { hosts: ["x.com", "twitter.com"], name: "X", id: "x" },
  { hosts: ["instagram.com"], name: "Instagram", id: "instagram" },
  { hosts: ["vimeo.com"], name: "Vimeo", id: "vimeo" },
  { hosts: ["xiaohongshu.com", "xhslink.com"], name: markText("小红书"), id: "xiaohongshu" },
  { hosts: ["weibo.com"], name: markText("微博"), id: "weibo" },
];

export const MORE_SITES: Site[] = [
  { hosts: ["iesdouyin.com"], name: markText("抖音") },
  { hosts: ["facebook.com", "fb.watch"], name: "Facebook" },
  { hosts: ["twitch.tv"], name: "Twitch" },
  { hosts: ["weibo.cn"], name: markText("微博") },
  { hosts: ["xhscdn.com", "rednote.com"], name: markText("小红书") },
  { hosts: ["kuaishou.com"], name: markText("快手") },
  { hosts: ["reddit.com"], name: "Reddit" },
  { hosts: ["soundcloud.com"], name: "SoundCloud" },
  { hosts: ["dailymotion.com"], name: "Dailymotion" },
  { hosts: ["threads.net", "threads.com"], name: "Threads" },
  { hosts: ["weixin.qq.com"], name: markText("微信") },
  { hosts: ["v.qq.com"], name: markText("腾讯视频") },
  { hosts: ["iqiyi.com"], name: markText("爱奇艺") },
  { hosts: ["youku.com"], name: markText("优酷") },
  { hosts: ["nicovideo.jp"], name: "niconico" },
  { hosts: ["ixigua.com"], name: markText("西瓜视频") },
  { hosts: ["zhihu.com"], name: markText("知乎") },
  { hosts: ["acfun.cn"], name: "AcFun" },
  { hosts: ["mgtv.com"], name: markText("芒果TV") },
  { hosts: ["music.163.com"], name: markText("网易云音乐") },
  { hosts: ["ximalaya.com"], name: markText("喜马拉雅") },
  { hosts: ["patreon.com"], name: "Patreon" },
  { hosts: ["flickr.com"], name: "Flickr" },
  { hosts: ["pixiv.net"], name: "pixiv" },
  { hosts: ["9gag.com"], name: "9GAG" },
  { hosts: ["imgur.com"], name: "Imgur" },
  { hosts: ["lemon8-app.com"], name: "Lemon8" },
];

function matches(host: string, entry: string): boolean {
  return host === entry || host.endsWith("." + entry);
}

function byHost(table: Site[], host: string): Site | undefined {
  return host ? table.find((s) => s.hosts.some((h) => matches(host, h))) : undefined;
}

// The site's name before translation.
export function siteName(platform?: string | null, link?: string | null, given?: string | null): string {
  if (given) return given;
  const host = link ? hostOf(link).toLowerCase() : "";
  const major = byHost(MAJOR_SITES, host);
  if (major) return major.name;
  const byId = platform ? MAJOR_SITES.find((s) => s.id === platform) : undefined;
  if (byId) return byId.name;
  return byHost(MORE_SITES, host)?.name ?? host;
}
