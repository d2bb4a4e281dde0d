// "下载": the clipboard question, how many at once, how many pieces per file, where files go and
// whether conversions use the graphics card.
import { commands, errorText } from "../bridge";
import { homePath } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { Select } from "../kit/select";
import { Switch } from "../kit/switch";
import { isMac } from "../shell/platform";
import { saveSettings } from "../store";
import { showToast } from "../toast";
import { Row, Section, useSetting } from "./parts";

export function SettingSwitch({ setting, label, description }: { setting: string; label: string; description: string }) {
  const on = useSetting<boolean>(setting, true) !== false;
  return (
    <div className="cp-set-row cp-set-sw">
      <Switch placement="end" label={label} description={description} checked={on} onChange={(e) => void saveSettings({ [setting]: e.target.checked })} />
    </div>
  );
}

async function chooseDir(): Promise<void> {
  try {
    const dir = await commands.chooseSaveDir();
    if (dir) showToast(tr("保存位置已更改"), homePath(dir));
  } catch (error) {
    showToast(tr("没有更改"), errorText(error));
  }
}

export function DownloadsSection() {
  const concurrency = useSetting<number>("concurrency", 3);
  const threads = useSetting<number>("threads", 16);
  const saveDir = useSetting<string>("saveDir", "");
  return (
    <Section title={tr("下载§设置里的一组")} id="set-downloads">
      <SettingSwitch setting="clipboard" label={tr("复制链接时问我要不要下载")} description={tr("复制了视频链接、1 分钟内回到 Klipso 时，在输入框上方问一句")} />
      <Row title={tr("同时下载")} small={tr("最多同时下载几个")}>
        <Select
          aria-label={tr("同时下载")}
          options={[1, 2, 3, 4, 5, 6].map((n) => ({ value: String(n), label: tr("{n} 个§同时下载几个", { n }) }))}
          value={String(concurrency)}
          onChange={(v) => void saveSettings({ concurrency: Number(v) })}
        />
      </Row>
      <Row title={tr("下载加速")} small={tr("大文件分成几段同时下，网速好时更快")}>
        <Select
          aria-label={tr("下载加速")}
          options={[
            { value: "4", label: tr("标准") },
            { value: "8", label: tr("较快") },
            { value: "16", label: tr("最快") },
          ]}
          value={String(threads)}
          onChange={(v) => void saveSettings({ threads: Number(v) })}
        />
      </Row>
      <Row title={tr("保存位置")} small={saveDir ? homePath(saveDir) : isMac ? tr("按类型存到 影片 / 音乐 / 图片 › Klipso") : tr("按类型存到 视频 / 音乐 / 图片 › Klipso")}>
        {saveDir ? (
          <Button size="sm" variant="ghost" onClick={() => void saveSettings({ saveDir: "" })}>
            {tr("恢复默认")}
          </Button>
        ) : null}
        <Button size="sm" variant="secondary" onClick={() => void chooseDir()}>
          {tr("更改")}
        </Button>
      </Row>
      <SettingSwitch setting="hwEncode" label={tr("用显卡加速转换")} description={tr("转换格式、把字幕嵌进画面时用显卡编码，快很多，文件稍大；显卡编不了时自动换回普通编码")} />
    </Section>
  );
}
