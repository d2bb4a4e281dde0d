// The page's two confirmations (cancelling a job, the WeChat Channels notice), its header menu
// and the sample links of the empty page.
import { Film, ImageOff, Radio, ShieldAlert } from "lucide-react";
import { tr } from "../../i18n";
import { formatMB, isRecording } from "../../jobs";
import { ConfirmDialog } from "../../kit/dialog";
import { SiteMark } from "../../kit/site-mark";
import { Tooltip } from "../../kit/tooltip";
import { openOverlay } from "../../shell/router";
import { actOnJob, saveSettings, type Job } from "../../store";
import { showToast } from "../../toast";
import { MoreMenu, type Entry } from "./kitMenu";

export function CancelDialog({ job, onClose }: { job: Job | undefined; onClose: () => void }) {
  const rec = !!job && isRecording(job);
  const got = Number(job?.got) || 0;
  const size = formatMB(got);
  return (
    <ConfirmDialog
      open={!!job}
      danger
      title={rec ? tr("取消这次录制？") : tr("取消这个下载？")}
      description={job?.title}
      confirmLabel={rec ? tr("取消录制") : tr("取消下载")}
      cancelLabel={rec ? tr("继续录") : tr("继续下载")}
      onOpenChange={(open) => !open && onClose()}
      onCancel={onClose}
      onConfirm={async () => {
        if (!job) return;
        if (await actOnJob(job.id, "cancel")) showToast(rec ? tr("已取消录制") : tr("已取消下载"), job.title);
        onClose();
      }}
    >
      <p className="cp-dialog-text">
        {rec
          ? tr("已经录的{size}会被删掉。想留下录到的部分，点「停止并保存」。", { size })
          : got > 0
            ? tr("已经下载的{size}会被删掉。想以后继续下，可以点「暂停」。", { size })
            : tr("想以后继续下，可以点「暂停」。")}
      </p>
    </ConfirmDialog>
  );
}

export function ChannelsNotice({ open, onClose, onConfirm }: { open: boolean; onClose: () => void; onConfirm: () => void }) {
  return (
    <ConfirmDialog
      open={open}
      title={tr("下载微信视频号之前")}
      confirmLabel={tr("我知道了，继续")}
      cancelLabel={tr("先不下")}
      onOpenChange={(o) => !o && onClose()}
      onCancel={onClose}
      onConfirm={() => {
        void saveSettings({ channelsAck: true });
        onConfirm();
      }}
    >
      <ul className="cp-points">
        <li>
          <ShieldAlert size={16} aria-hidden="true" />
          <div>
            <b>{tr("会用你的腾讯元宝账号")}</b>
            <p>{tr("视频号只能借元宝来解析分享链接。元宝账号有被封的先例，建议在 Klipso 里登录一个不常用的元宝账号。")}</p>
          </div>
        </li>
        <li>
          <ImageOff size={16} aria-hidden="true" />
          <div>
            <b>{tr("画质是预览档，不是原画")}</b>
            <p>{tr("能拿到的是视频号给分享预览用的那一档，常见 720p。")}</p>
          </div>
        </li>
      </ul>
    </ConfirmDialog>
  );
}

export function HeaderMenu({ concurrency, hasDone, hasFail, onClear, onConcurrency }: { concurrency: number; hasDone: boolean; hasFail: boolean; onClear: (which: "done" | "fail") => void; onConcurrency: (n: number) => void }) {
  const clearing: Entry[] = [];
  if (hasDone) clearing.push({ key: "done", label: tr("清空已完成"), run: () => onClear("done") });
  const groups: Entry[][] = [
    [
      {
        key: "conc",
        label: tr("同时下载{n}个", { n: concurrency }),
        submenu: [[1, 2, 3, 4, 5, 6].map((n) => ({ key: `c${n}`, label: tr("{n}个§「同时下载几个」子菜单里的一项", { n }), checked: n === concurrency, run: () => onConcurrency(n) }))],
      },
      ...clearing,
    ],
  ];
  if (hasFail) {
    const fail = { key: "fail", label: tr("清空失败的"), run: () => onClear("fail") };
    if (hasDone) groups[0].push(fail);
    else groups.push([fail]);
  }
  groups.push([{ key: "settings", label: tr("下载设置"), run: () => openOverlay("settings") }]);
  return <MoreMenu label={tr("下载的更多操作")} groups={groups} />;
}

// Public test media: an open movie on YouTube, an open-movie trailer as a plain MP4 file and a
// public HLS test stream.
const SAMPLES = [
  { url: "https://www.youtube.com/watch?v=aqz-KE-bpKQ", icon: <SiteMark site="youtube" />, label: () => tr("大雄兔") },
  { url: "https://download.blender.org/durian/trailer/sintel_trailer-720p.mp4", icon: <Film size={13} />, label: () => tr("Sintel 预告片") },
  { url: "https://test-streams.mux.dev/x36xhzz/x36xhzz.m3u8", icon: <Radio size={13} />, label: () => tr("M3U8 测试流") },
];

export function SampleLinks({ onPick }: { onPick: (url: string) => void }) {
  return (
    <div className="cp-samples" role="group" aria-label={tr("试试这些链接")}>
      {SAMPLES.map((s) => (
        <Tooltip key={s.url} content={s.url}>
          <button type="button" className="cp-sample" data-sample={s.url} onClick={() => onPick(s.url)}>
            {s.icon}
            <span>{s.label()}</span>
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

