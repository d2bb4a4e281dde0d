// The folder of an item's file as the details show it: home as "~", a known user folder by name.
import { tr } from "../../i18n";
import { homePath } from "../../i18n/format";
import { isMac } from "../../shell/platform";

function knownFolders(mac: boolean): [string, () => string][] {
  if (mac)
    return [
      ["Movies", () => tr("影片§访达里的文件夹")],
      ["Music", () => tr("音乐§访达里的文件夹")],
      ["Pictures", () => tr("图片§访达里的文件夹")],
      ["Downloads", () => tr("下载§访达里的文件夹")],
      ["Desktop", () => tr("桌面§访达里的文件夹")],
      ["Documents", () => tr("文稿§访达里的文件夹")],
    ];
  return [
    ["Videos", () => tr("视频§Windows、Linux 的用户文件夹")],
    ["Music", () => tr("音乐§Windows、Linux 的用户文件夹")],
    ["Pictures", () => tr("图片§Windows、Linux 的用户文件夹")],
    ["Downloads", () => tr("下载§Windows、Linux 的用户文件夹")],
    ["Desktop", () => tr("桌面§Windows、Linux 的用户文件夹")],
    ["Documents", () => tr("文档§Windows、Linux 的用户文件夹")],
  ];
}

export function folderText(path: string, mac: boolean = isMac): string {
  const home = homePath(path);
  const cut = Math.max(home.lastIndexOf("/"), home.lastIndexOf("\\"));
  const folder = cut < 0 ? "" : home.slice(0, cut);
  const parts = folder.split(/[\\/]/);
  if (parts[0] === "~" && parts.length >= 2) {
    const known = knownFolders(mac).find(([name]) => name === parts[1]);
    if (known) return [known[1](), ...parts.slice(2)].join(" › ");
  }
  return folder;
}
