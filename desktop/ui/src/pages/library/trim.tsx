// The trim tool: one part of a video or audio item chosen over a strip of key frames or a
// waveform, optionally precise, muted or with another sound.
import { useEffect, useState } from "react";
import { assetUrl, commands, errorText } from "../../bridge";
import { tr } from "../../i18n";
import { Button } from "../../kit/button";
import { Select } from "../../kit/select";
import { registerStyle } from "../../kit/style";
import { Switch } from "../../kit/switch";
import { onDesktopEvent, useStore } from "../../store";
import { showToast } from "../../toast";
import { fileName } from "./actions";
import { CancelButton, OpProgress } from "./convertTool";
import { Waveform } from "./grid";
import { assetOpOf, assetOps, runAssetOp, STOPPED, useKeyFrames, useOpsVersion } from "./ops";
import type { Asset } from "./query";
import { clampEnd, clampStart, initialRange, lengthText, MIN_GAP, stamp } from "./span";

registerStyle(
  "lib-trim",
  `.lib-strip{position:relative;height:56px;border-radius:6px;overflow:hidden;background:#1c1c1e;display:flex}
.lib-strip img{flex:1;min-width:0;height:100%;object-fit:cover}.lib-strip img[data-fade]{animation:lib-fade .3s ease-out}
.lib-strip .lib-wave{width:100%;height:100%}
.lib-dim{position:absolute;top:0;bottom:0;background:rgba(0,0,0,.55)}.lib-sel{position:absolute;top:0;bottom:0;border:2px solid #ffd60a;border-radius:4px;box-sizing:border-box}
.lib-handles{display:flex;flex-direction:column;gap:2px}.lib-handles input{box-sizing:border-box;width:100%;margin:0}
.lib-times{display:flex;justify-content:space-between;font:12px var(--font-mono)}`,
);

const ranges = new Map<number, { start: number; end: number }>();
const framesSeen = new Set<number>();

type Sound = { path: string; label: string; mine?: boolean };

function useAudioItems(): Asset[] {
  const [list, setList] = useState<Asset[]>([]);
  const [tick, setTick] = useState(0);
  useEffect(() => onDesktopEvent("library", () => setTick((n) => n + 1)), []);
  useEffect(() => {
    let live = true;
    commands.libraryQuery({ kind: "audio", limit: 200 }).then(
      (got) => live && setList((got?.items ?? []).filter((a) => a.exists !== false)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [tick]);
  return list;
}

export function TrimTool({ item, openItem }: { item: Asset; openItem: (id: number) => void }) {
  useOpsVersion();
  const tasks = useStore((s) => s.tasks);
  const d = Number(item.durS) || 0;
  const [range, setRangeState] = useState(() => ranges.get(item.id) ?? initialRange(d));
  const [precise, setPrecise] = useState(false);
  const [mute, setMute] = useState(false);
  const [sound, setSound] = useState<Sound | undefined>();
  const [picked, setPicked] = useState<Sound | undefined>();
  const audio = useAudioItems();
  const frames = useKeyFrames(item);
  const op = assetOpOf(item.id, "trim", tasks);
  const video = item.type === "video";
  const [fade] = useState(() => !framesSeen.has(item.id));
  useEffect(() => {
    if (frames.length > 0) framesSeen.add(item.id);
  }, [frames.length, item.id]);

  if (d <= 0)
    return (
      <div className="lib-tool" data-tool="trim">
        <b>{tr("不知道这个文件有多长")}</b>
        <span>{tr("没法选片段，可以先「转换」成 MP4 再试")}</span>
      </div>
    );

  const setRange = (next: { start: number; end: number }) => {
    ranges.set(item.id, next);
    setRangeState(next);
  };
  const len = range.end - range.start;
  const busy = op?.st === "run" || op?.st === "queued";
  const pct = (x: number) => `${(x / d) * 100}%`;

  const start = async () => {
    if (len < MIN_GAP - 1e-9) {
      showToast(tr("片段太短了"), tr("拖动两边的把手选一段"));
      return;
    }
    const steps = [
      video && precise ? tr("精确截取片段") : tr("截取片段"),
      ...(sound ? [tr("换上「{name}」", { name: sound.label })] : []),
      video && mute && !sound ? tr("保存新片段（去掉声音）") : tr("保存新片段"),
      tr("放进素材库"),
    ];
    const got = await runAssetOp(
      item.id,
      "trim",
      () => commands.taskTrim(item.id, { start: range.start, end: range.end, mute: video && mute && !sound, precise: video && precise, replace_audio: video && sound ? sound.path : null }),
      { steps },
    );
    if (got === STOPPED) return;
    if (got === null) {
      showToast(tr("片段没有导出"), assetOps.get(item.id, "trim")?.err);
      return;
    }
    // A quick cut copies the picture, so it begins at the key frame before the chosen start.
    const keyStart = typeof got?.keyStart === "number" ? got.keyStart : undefined;
    const span = `${stamp(keyStart ?? range.start)} – ${stamp(range.end)}`;
    const base = video && sound ? tr("{range} · 换了声音", { range: span }) : video && mute ? tr("{range} · 去掉了声音", { range: span }) : span;
    const text = keyStart !== undefined ? `${base} · ${tr("从前面的关键帧开始")}` : base;
    showToast(tr("片段导出好了"), text, got?.assetId ? { label: tr("查看"), run: () => openItem(Number(got.assetId)) } : undefined);
  };

  const chooseSound = async (value: string) => {
    if (value === "") return setSound(undefined);
    if (value === "pick") {
      try {
        const path = await commands.pickAudioFile();
        if (path) {
          const mine = { path, label: fileName(path), mine: true };
          setPicked(mine);
          setSound(mine);
        }
      } catch (error) {
        showToast(tr("没有选上"), errorText(error));
      }
      return;
    }
    if (value === picked?.path) return setSound(picked);
    const a = audio.find((x) => x.path === value);
    if (a) setSound({ path: a.path, label: a.title });
  };

  return (
    <div className="lib-tool" data-tool="trim">
      <div className="lib-strip" aria-hidden="true">
        {video ? (
          frames.length > 0 ? (
            frames.map((f, i) => <img key={i} src={assetUrl(f)} alt="" data-fade={fade || undefined} />)
          ) : item.thumb ? (
            <img src={assetUrl(item.thumb)} alt="" />
          ) : null
        ) : (
          <Waveform item={item} bars={64} />
        )}
        <span className="lib-dim" style={{ left: 0, width: pct(range.start) }} />
        <span className="lib-dim" style={{ left: pct(range.end), right: 0 }} />
        <span className="lib-sel" style={{ left: pct(range.start), width: `max(0.5%, ${pct(len)})` }} />
      </div>
      <div className="lib-handles">
        <input type="range" aria-label={tr("起点")} min={0} max={d} step={0.1} value={range.start} onChange={(e) => setRange({ ...range, start: clampStart(Number(e.target.value), range.end) })} />
        <input type="range" aria-label={tr("终点")} min={0} max={d} step={0.1} value={range.end} onChange={(e) => setRange({ ...range, end: clampEnd(Number(e.target.value), range.start, d) })} />
      </div>
      <div className="lib-times" data-times="">
        <span>{stamp(range.start)}</span>
        <span>{stamp(range.end)}</span>
      </div>
      {video && (
        <>
          <Switch label={tr("精确剪切")} checked={precise} onChange={(e) => setPrecise(e.target.checked)} description={precise ? tr("从选中的那一帧开始，会慢一些") : tr("从最近的关键帧开始，很快")} />
          <Switch
            label={tr("去掉声音")}
            data-mute=""
            checked={mute && !sound}
            disabled={!!sound}
            onChange={(e) => setMute(e.target.checked)}
            description={sound ? tr("换了声音时用新的声音") : undefined}
          />
          <Select
            label={tr("换一段声音")}
            hint={sound ? tr("新声音从头开始，不够长会补上静音") : tr("用素材库里的音乐，或电脑里的文件")}
            value={sound?.path ?? ""}
            onChange={(v) => void chooseSound(v)}
            options={[
              { value: "", label: tr("不换") },
              ...audio.map((a) => ({ value: a.path, label: a.title, description: tr("素材库里的") })),
              ...(picked ? [{ value: picked.path, label: picked.label, description: tr("电脑里的") }] : []),
              { value: "pick", label: tr("从电脑里选…") },
            ]}
          />
        </>
      )}
      {op && <OpProgress op={op} />}
      <div className="lib-row">
        <Button variant="primary" data-start="trim" disabled={busy} onClick={() => void start()}>
          {busy ? tr("正在导出") : tr("导出片段 · {time}", { time: lengthText(len) })}
        </Button>
        <CancelButton item={item} tool="trim" op={op} />
      </div>
    </div>
  );
}
