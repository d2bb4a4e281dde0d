// The convert tool, the batch conversion to MP4, joining videos, and the progress view of an
// operation that every tool shares.
import { ArrowRight } from "lucide-react";
import { useState } from "react";
import { commands } from "../../bridge";
import { tr, trRich } from "../../i18n";
import { Button } from "../../kit/button";
import { Dialog } from "../../kit/dialog";
import { FileBadge } from "../../kit/file-badge";
import { ProgressBar } from "../../kit/progress";
import { Select } from "../../kit/select";
import { StepList, type Step } from "../../kit/step-list";
import { registerStyle } from "../../kit/style";
import { writePref } from "../../shell/prefs";
import { useStore } from "../../store";
import { showToast } from "../../toast";
import { batchPlan, batchSummary, convertTargets, defaultTarget, idleCaption, joinLength, joinNote, outputPath, AUDIO_TARGETS } from "./convert";
import { Cover } from "./grid";
import { assetOpOf, assetOps, cancelAssetOp, percentText, runAssetOp, STOPPED, useOpsVersion, type AssetOp, type Tool } from "./ops";
import type { Asset } from "./query";

registerStyle(
  "lib-convert",
  `.lib-tool{display:flex;flex-direction:column;gap:10px;margin-top:8px;font-size:13px}
.lib-conv-pic{display:flex;align-items:center;gap:8px}.lib-conv-pic .lib-conv-mid{flex:1;display:flex;flex-direction:column;align-items:center;gap:2px}
.lib-out{font:12px var(--font-mono);color:var(--text-2,#6e6e73);word-break:break-all}
.lib-cap{color:var(--text-2,#6e6e73)}.lib-cap[data-err]{color:#d70015}
.lib-op{display:flex;flex-direction:column;gap:4px}.lib-op-text{font-size:12px;color:var(--text-2,#6e6e73)}
.lib-join{display:flex;flex-direction:column;gap:6px;margin:0;padding:0;list-style:none}.lib-join li{display:flex;align-items:center;gap:8px}
.lib-join .lib-cover{width:64px;flex:none}.lib-join-title{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}`,
);

const FRESH_MS = 700;

// ── Progress of one operation ──

export function currentStep(op: AssetOp, count: number): number {
  if (op.st === "ok") return count;
  return Math.min(count - 1, Math.max(0, Math.floor((op.p / 100) * count)));
}

export function OpProgress({ op }: { op: AssetOp }) {
  const [doneAt] = useState(() => new Map<number, number>());
  if (op.steps && op.steps.length > 0) {
    const at = currentStep(op, op.steps.length);
    const now = Date.now();
    const steps: Step[] = op.steps.map((label, i) => {
      if (i < at) {
        if (!doneAt.has(i)) doneAt.set(i, now);
        return { label, s: "done", fresh: now - doneAt.get(i)! < FRESH_MS };
      }
      if (i > at) return { label, s: "todo" };
      const failed = op.st === "err";
      return { label, s: failed ? "err" : "now", sub: failed ? (op.err ?? tr("没有成功")) : op.st === "queued" ? tr("排队中") : percentText(op) };
    });
    return <StepList steps={steps} />;
  }
  return (
    <div className="lib-op">
      <ProgressBar p={op.p / 100} tone={op.st === "err" ? "err" : undefined} label={tr("进度")} />
      <span className="lib-op-text">{percentText(op)}</span>
    </div>
  );
}

export function CancelButton({ item, tool, op }: { item: Asset; tool: Tool; op: AssetOp | undefined }) {
  if (!op || (op.st !== "queued" && op.st !== "run")) return null;
  const disabled = op.st === "run" && (op.task === undefined || !!op.stopping);
  return (
    <Button size="sm" data-cancel={tool} disabled={disabled} onClick={() => void cancelAssetOp(item, tool, op)}>
      {op.stopping ? tr("正在取消") : tr("取消")}
    </Button>
  );
}

// ── Convert ──

export function ConvertTool({ item, openItem }: { item: Asset; openItem: (id: number) => void }) {
  useOpsVersion();
  const tasks = useStore((s) => s.tasks);
  const targets = convertTargets(item.type);
  const [target, setTarget] = useState(() => defaultTarget(item));
  const [height, setHeight] = useState("");
  const [quality, setQuality] = useState("");
  const op = assetOpOf(item.id, "convert", tasks);
  const busy = op?.st === "run" || op?.st === "queued";
  const fmt = busy ? (op?.fmt ?? target) : target;
  const shown = fmt === "AAC" ? "M4A" : fmt;
  const videoOut = item.type === "video" && !AUDIO_TARGETS.has(target);
  const newId = op?.st === "ok" ? Number((op.result as { assetId?: number } | undefined)?.assetId) : undefined;

  const choose = (value: string) => {
    setTarget(value);
    writePref(`lfmt:${item.type}`, value);
    if (op && (op.st === "ok" || op.st === "err") && op.at > 0) assetOps.set(item.id, "convert", undefined);
  };
  const start = async () => {
    const got = await runAssetOp(item.id, "convert", () => commands.taskConvert(item.id, target, height ? Number(height) : null, quality || null), { fmt: target });
    if (got === STOPPED) return;
    if (got === null) showToast(tr("转换没有完成"), assetOps.get(item.id, "convert")?.err);
    else
      showToast(tr("转换好了"), tr("{title} → {fmt} · 已放进素材库", { title: item.title, fmt: target }), got?.assetId ? { label: tr("查看"), run: () => openItem(Number(got.assetId)) } : undefined);
  };

  let caption;
  if (op?.st === "queued") caption = tr("排队等着转成{fmt}…", { fmt: shown });
  else if (op?.st === "run") caption = trRich("正在转成{fmt} <b>{pct}%</b>", { fmt: shown, pct: Math.round(op.p) });
  else if (op?.st === "ok")
    caption = (
      <>
        {tr("已转成{fmt}，放进素材库了", { fmt: shown })}{" "}
        {newId ? (
          <button type="button" className="lib-link" onClick={() => openItem(newId)}>
            {tr("查看")}
          </button>
        ) : null}
      </>
    );
  else if (op?.st === "err") caption = op.err || tr("没有转换成功");
  else caption = idleCaption(item, target);

  return (
    <div className="lib-tool" data-tool="convert">
      <Select aria-label={tr("转成")} value={target} onChange={choose} disabled={busy} options={targets.map((t) => ({ value: t.value, label: t.label, description: t.desc }))} />
      {videoOut && (
        <>
          <Select
            label={tr("分辨率")}
            value={height}
            onChange={setHeight}
            disabled={busy}
            options={[
              { value: "", label: tr("和原来一样") },
              { value: "1080", label: "1080p" },
              { value: "720", label: "720p" },
            ]}
          />
          <Select
            label={tr("画质")}
            value={quality}
            onChange={setQuality}
            disabled={busy}
            options={[
              { value: "", label: tr("和原来一样") },
              { value: "high", label: tr("更清晰"), description: tr("文件更大") },
              { value: "small", label: tr("更省空间"), description: tr("画质略差") },
            ]}
          />
        </>
      )}
      <div className="lib-out">{tr("存到 {path}", { path: outputPath(item.path, target) })}</div>
      <div className="lib-conv-pic">
        <FileBadge format={item.fmt || "FILE"} />
        <div className="lib-conv-mid">
          <ArrowRight size={14} />
          {op && <ProgressBar p={op.p / 100} tone={op.st === "err" ? "err" : undefined} label={tr("进度")} />}
        </div>
        <FileBadge format={shown} />
      </div>
      <div className="lib-cap" data-err={op?.st === "err" || undefined} data-caption="">
        {caption}
      </div>
      <div className="lib-row">
        <Button variant="primary" data-start="convert" disabled={busy} onClick={() => void start()}>
          {op?.st === "queued" ? tr("排队中") : op?.st === "run" ? tr("正在转换") : op?.st === "ok" ? tr("再转一份") : tr("开始转换")}
        </Button>
        <CancelButton item={item} tool="convert" op={op} />
      </div>
    </div>
  );
}

// ── Batch convert ──

export async function batchConvert(picked: Asset[]): Promise<void> {
  const { eligible, note } = batchPlan(picked);
  if (eligible.length === 0) {
    showToast(tr("没有需要转换的视频"), note);
    return;
  }
  showToast(tr("开始转换{n}个视频", { n: eligible.length }), note || tr("会一个接一个转完"));
  for (const a of eligible) assetOps.set(a.id, "convert", { st: "queued", p: 0, at: Date.now(), fmt: "MP4" });
  let ok = 0;
  let stopped = 0;
  const failed: string[] = [];
  for (const a of eligible) {
    if (assetOps.get(a.id, "convert")?.st !== "queued") {
      stopped++;
      continue;
    }
    const got = await runAssetOp(a.id, "convert", () => commands.taskConvert(a.id, "MP4", null, null), { fmt: "MP4" });
    if (got === STOPPED) stopped++;
    else if (got === null) failed.push(a.title);
    else ok++;
  }
  const [title, desc] = batchSummary(ok, failed.length, stopped, failed);
  showToast(title, desc);
}

// ── Join ──

export function joinable(picked: Asset[]): Asset[] {
  return picked.filter((a) => a.type === "video" && exists(a));
}

const exists = (a: Asset) => a.exists !== false;

export function JoinDialog({ open, picked, onClose, onStart }: { open: boolean; picked: Asset[]; onClose: () => void; onStart: () => void }) {
  const [order, setOrder] = useState(() => joinable(picked));
  const left = picked.length - joinable(picked).length;
  const swap = (i: number, j: number) =>
    setOrder((o) => {
      const next = [...o];
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
  const start = async () => {
    onClose();
    onStart();
    const first = order[0];
    showToast(tr("开始拼接"), tr("{n}段视频 · 好了会放进素材库", { n: order.length }));
    const got = await runAssetOp(first.id, "concat", () => commands.taskConcat(order.map((a) => a.id)), { count: order.length });
    if (got === STOPPED) return;
    if (got === null) showToast(tr("拼接没有完成"), assetOps.get(first.id, "concat")?.err);
    else showToast(tr("拼接好了"), tr("已经放进素材库"));
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={tr("拼成一个视频")}
      description={tr("按下面的顺序接起来，一共{time}", { time: joinLength(order) })}
      closeLabel={tr("关闭")}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {tr("取消")}
          </Button>
          <Button variant="primary" data-go="" onClick={() => void start()}>
            {tr("开始拼接")}
          </Button>
        </>
      }
    >
      <ol className="lib-join">
        {order.map((a, i) => (
          <li key={a.id} data-id={a.id}>
            <span>{i + 1}</span>
            <Cover item={a} />
            <span className="lib-join-title">{a.title}</span>
            <span>{a.dur}</span>
            <button type="button" className="lib-ib" disabled={i === 0} onClick={() => swap(i, i - 1)}>
              {tr("往前挪")}
            </button>
            <button type="button" className="lib-ib" disabled={i === order.length - 1} onClick={() => swap(i, i + 1)}>
              {tr("往后挪")}
            </button>
          </li>
        ))}
      </ol>
      <p data-note="">{joinNote(order)}</p>
      {left > 0 && <p>{tr("选中的里面有{n}项不是视频或文件不在了，不拼。", { n: left })}</p>}
    </Dialog>
  );
}

export function JoinProgress({ item }: { item: Asset }) {
  useOpsVersion();
  const tasks = useStore((s) => s.tasks);
  const op = assetOpOf(item.id, "concat", tasks);
  if (!op || (op.st !== "run" && op.st !== "queued")) return null;
  const text = op.count ? tr("正在拼接{n}段视频", { n: op.count }) : op.label ? tr("正在{task}", { task: op.label }) : tr("正在拼接");
  return (
    <div className="lib-tool" data-tool="concat">
      <span>{text}</span>
      <OpProgress op={op} />
      <div className="lib-row">
        <CancelButton item={item} tool="concat" op={op} />
      </div>
    </div>
  );
}
