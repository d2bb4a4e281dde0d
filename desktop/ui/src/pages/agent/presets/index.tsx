// The presets section of the AI assistant page: one card per preset with its steps, the editor
// dialog, deleting with undo, and the trial run on one library file with live step progress.
import { AlertTriangle, Download, Droplets, FileVideo, Folder, Languages, Plus, Scissors, SlidersHorizontal, VolumeX, X } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { commands, errorText } from "../../../bridge";
import { currentLang, tr } from "../../../i18n";
import { Button } from "../../../kit/button";
import { Dialog } from "../../../kit/dialog";
import { DropdownMenu } from "../../../kit/dropdown-menu";
import { EmptyState } from "../../../kit/empty-state";
import { useDelayedFlag } from "../../../kit/hooks";
import { Select } from "../../../kit/select";
import { Spinner } from "../../../kit/spinner";
import { StepList, type Step as KitStep } from "../../../kit/step-list";
import { registerStyle } from "../../../kit/style";
import { Switch } from "../../../kit/switch";
import { TextField } from "../../../kit/text-field";
import { navigate } from "../../../shell/router";
import { getStore, savePresets, useStore } from "../../../store";
import { showToast } from "../../../toast";
import { shortPath, type AgentInfo } from "../logic";
import {
  checkSteps,
  DrawRule,
  DRAW_MS,

  isDownloadStep,
  isFolderStep,
  isPlaceStep,
  STARTING_STEPS,
  stepIcon,
  stepText,
  subscribeUnderstanding,
  SUGGESTIONS,
  understandingVersion,
  understands,
  type Preset,
  type StepIcon,
  type StepResult,
} from "./logic";
import { cancelTrial, dropTrial, renameTrial, startTrial, stepsNow, subscribeTrials, trialsNow, type Trial } from "./trial";

registerStyle(
  "cp-presets",
  `.cp-presets{display:flex;flex-direction:column;gap:12px}.cp-presets-head{display:flex;justify-content:space-between;align-items:center}
.cp-preset{border:1px solid rgba(0,0,0,.08);border-radius:10px;padding:10px 12px;display:flex;flex-direction:column;gap:8px}
.cp-preset-head{display:flex;justify-content:space-between;align-items:center;font-weight:600;font-size:13px}
.cp-preset-foot{display:flex;flex-wrap:wrap;justify-content:space-between;align-items:center;gap:8px}.cp-preset-foot>.ui-button{flex:none}
.cp-preset-warn{color:#c93400;font-size:12px}.cp-preset-note{font-size:12px;color:#6e6e73;display:flex;flex-direction:column;gap:4px}
.cp-preset-link{border:0;background:none;color:#0068da;padding:0;font:inherit;cursor:pointer}
.cp-preset-steps{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:6px}
.cp-preset-step{display:grid;grid-template-columns:14px 16px minmax(0,1fr);column-gap:6px;align-items:center;font-size:13px}
.cp-preset-num{grid-column:1;grid-row:1;font:11px/16px var(--font-mono);color:#6e6e73;text-align:right}
.cp-preset-icon{grid-column:2;grid-row:1;display:grid;place-items:center;width:16px;height:16px;color:#6e6e73}
.cp-preset-text{grid-column:3;grid-row:1;min-width:0}
.cp-preset-step>.cp-preset-sub,.cp-preset-step>.cp-preset-warn{grid-column:3;overflow-wrap:anywhere}.cp-preset-sub{font-size:12px;color:#6e6e73}
.cp-preset-mark{position:relative;display:block;width:14px;height:14px;box-sizing:border-box;border:1.5px solid currentColor;border-radius:50%}
.cp-preset-mark::after{content:"";position:absolute}
.cp-preset-mark[data-mark=done]{border-color:#34c759;background:#34c759}
.cp-preset-mark[data-mark=done]::after{left:3.5px;top:1px;width:3px;height:6.5px;border:solid #fff;border-width:0 1.5px 1.5px 0;transform:rotate(45deg)}
[data-drawn]>.cp-preset-mark[data-mark=done]{animation:cp-mark-in .2s ease-out both}
[data-drawn]>.cp-preset-mark[data-mark=done]::after{animation:cp-tick-in .4s ease-out .2s both}
@keyframes cp-mark-in{from{transform:scale(.4);opacity:0}}
@keyframes cp-tick-in{from{clip-path:inset(100% 0 0 0)}}
.cp-preset-mark[data-mark=now]{border-color:rgba(10,132,255,.3)}
.cp-preset-mark[data-mark=now]::after{inset:2.5px;border-radius:50%;background:#0a84ff;animation:cp-step-pulse 1.2s ease-in-out infinite}
@keyframes cp-step-pulse{50%{opacity:.35;transform:scale(.7)}}
.cp-preset-mark[data-mark=skip]{border-style:dashed;color:#aeaeb2}
.cp-preset-mark[data-mark=skip]::after{left:3px;right:3px;top:50%;height:1.5px;margin-top:-.75px;background:currentColor}
.cp-preset-mark[data-mark=err]{color:#d70015}
.cp-preset-mark[data-mark=err]::after{content:"!";inset:0;display:grid;place-items:center;font:700 9px/1 var(--font-sans)}
@media (prefers-reduced-motion: reduce){.cp-preset-mark,.cp-preset-mark::after{animation:none!important}}
.cp-editor-steps{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:8px}
.cp-editor-step{display:grid;grid-template-columns:20px minmax(0,1fr) auto auto;gap:6px;align-items:center}
.cp-editor-note{grid-column:2/5;font-size:12px;color:#6e6e73}.cp-editor-note[data-warn]{color:#c93400}`,
);

type Asset = { id: number; title?: string; type?: string; exists?: boolean; fmt?: string; dur?: string; when?: string };

const ICONS: Record<StepIcon, typeof Download> = {
  download: Download,
  watermark: Droplets,
  trim: Scissors,
  convert: FileVideo,
  subtitles: Languages,
  mute: VolumeX,
  folder: Folder,
  preset: SlidersHorizontal,
};

function useUnderstanding(steps: string[]): number {
  const v = useSyncExternalStore(subscribeUnderstanding, understandingVersion);
  const key = steps.join("\n");
  useEffect(() => {
    void checkSteps(steps);
  }, [key]);
  return v;
}

function useTrials() {
  const trials = useSyncExternalStore(subscribeTrials, trialsNow);
  const steps = useSyncExternalStore(subscribeTrials, stepsNow);
  return { trials, steps };
}

async function pickFolder(title: string): Promise<string | undefined> {
  try {
    const got = await commands.pickFolder(title);
    return got || undefined;
  } catch (error) {
    showToast(tr("没有选好文件夹"), errorText(error));
    return undefined;
  }
}

function replacePreset(presets: Preset[], name: string, next: Preset): Preset[] {
  return presets.map((p) => (p.name === name ? next : p));
}

// A done mark draws in for 600 ms, unless steps finish in a burst.
function useDrawn(results: Record<number, StepResult> | undefined): Set<number> {
  const rule = useRef(new DrawRule());
  const seen = useRef(new Map<number, string | undefined>());
  const [drawn, setDrawn] = useState<Set<number>>(new Set());
  useEffect(() => {
    const newly: number[] = [];
    for (const [i, r] of Object.entries(results ?? {})) {
      const idx = Number(i);
      if (r.status === "ok" && seen.current.get(idx) !== "ok") newly.push(idx);
      seen.current.set(idx, r.status);
    }
    if (newly.length === 0) return;
    if (!rule.current.draw(newly, Date.now())) return;
    setDrawn(new Set(newly));
    const t = setTimeout(() => setDrawn(new Set()), DRAW_MS);
    return () => clearTimeout(t);
  }, [results]);
  return drawn;
}

function CardSteps({ preset, results, info, onFolder }: { preset: Preset; results: Record<number, StepResult> | undefined; info: AgentInfo | undefined; onFolder: () => void }) {
  useUnderstanding(preset.steps);
  const drawn = useDrawn(results);
  return (
    <ol className="cp-preset-steps">
      {preset.steps.map((text, i) => {
        const r = results?.[i];
        const known = understands(text);
        const Icon = ICONS[stepIcon(text)];
        const state = !r ? "idle" : r.status === "run" ? "now" : r.status === "ok" ? "done" : r.status === "err" ? "err" : "skip";
        let sub: string | undefined;
        if (r && (r.output || r.detail || state === "skip" || state === "err")) {
          if (state === "done") sub = r.output ? `→ ${shortPath(r.output, info)}` : r.detail;
          else if (state === "now") sub = r.detail;
          else sub = r.detail || (state === "skip" ? tr("跳过了") : tr("没有成功"));
        }
        return (
          <li key={i} className="cp-preset-step" data-step={i} data-state={state} data-known={known || undefined}>
            <span className="cp-preset-num" aria-hidden="true">
              {i + 1}
            </span>
            <span className="cp-preset-icon" data-drawn={drawn.has(i) || undefined}>
              {state === "idle" ? known ? <Icon size={14} aria-hidden="true" /> : <AlertTriangle size={14} aria-hidden="true" data-warn="" /> : <StepMark state={state} />}
            </span>
            <span className="cp-preset-text">{stepText(text)}</span>
            {sub ? <div className="cp-preset-sub">{sub}</div> : null}
            {!known && !r ? <div className="cp-preset-warn">{tr("Klipso 看不懂这一步，运行时会跳过")}</div> : null}
            {isFolderStep(text) ? (
              <div className="cp-preset-sub">
                {preset.dir ? tr("放到 {path}", { path: shortPath(preset.dir, info) }) : tr("还没选文件夹，会放到 ~/Klipso")}
                {" · "}
                <button type="button" className="cp-preset-link" onClick={onFolder} data-act="folder">
                  {preset.dir ? tr("换一个") : tr("选文件夹")}
                </button>
              </div>
            ) : null}
          </li>
        );
      })}
    </ol>
  );
}

function StepMark({ state }: { state: string }) {
  return <span className="cp-preset-mark" data-mark={state} aria-hidden="true" />;
}

function TrialNote({ name, trial }: { name: string; trial: Trial }) {
  if (trial.state === "run")
    return (
      <div className="cp-preset-note" data-trial="run">
        <span>
          <Spinner size={12} /> {tr("正在试运行")}
        </span>
        {trial.asset ? <span>{tr("用的是「{asset}」，新文件会放进素材库，原文件不动", { asset: trial.asset })}</span> : null}
        <Button size="sm" variant="secondary" disabled={trial.task === undefined || trial.stopping} onClick={() => void cancelTrial(name)} data-act="cancel-trial">
          {trial.stopping ? tr("正在取消") : tr("取消")}
        </Button>
      </div>
    );
  const clear = (
    <Button size="sm" variant="ghost" onClick={() => dropTrial(name)} data-act="clear-trial">
      {tr("清掉这次的结果")}
    </Button>
  );
  if (trial.state === "ok")
    return (
      <div className="cp-preset-note" data-trial="ok">
        <b>{tr("试运行完成")}</b>
        <span>{trial.outputs ? tr("生成了 {n} 个文件", { n: trial.outputs }) : tr("每一步都走完了")}</span>
        {trial.outputs && trial.assetId !== undefined ? (
          <Button size="sm" variant="secondary" onClick={() => navigate("library", { asset: trial.assetId! })} data-act="trial-library">
            {tr("在素材库里看")}
          </Button>
        ) : null}
        {clear}
      </div>
    );
  return (
    <div className="cp-preset-note" data-trial="err">
      <b>{tr("试运行没有走完")}</b>
      <span>{trial.error}</span>
      {clear}
    </div>
  );
}

function Editor({ open, editing, presets, info, onClose }: { open: boolean; editing: string | null; presets: Preset[]; info: AgentInfo | undefined; onClose: () => void }) {
  const [name, setName] = useState("");
  const [steps, setSteps] = useState<string[]>([]);
  const [dir, setDir] = useState<string | undefined>();
  const loaded = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (!open) {
      loaded.current = undefined;
      return;
    }
    if (loaded.current === editing) return;
    loaded.current = editing;
    const p = editing !== null ? presets.find((x) => x.name === editing) : undefined;
    setName(p?.name ?? "");
    setSteps(p ? [...p.steps] : [...STARTING_STEPS]);
    setDir(p?.dir);
  }, [open, editing]);
  useUnderstanding(steps);
  const trimmed = name.trim();
  const taken = presets.some((p) => p.name === trimmed && p.name !== editing);
  const canSave = trimmed !== "" && !taken && steps.length > 0;

  const save = () => {
    if (!canSave) return;
    const keepDir = steps.some(isFolderStep) ? dir : undefined;
    let next: Preset[];
    if (editing === null) next = [...presets, { name: trimmed, steps, agent: true, ...(keepDir ? { dir: keepDir } : {}) }];
    else {
      const old = presets.find((p) => p.name === editing)!;
      const edited: Preset = { ...old, name: trimmed, steps };
      if (keepDir) edited.dir = keepDir;
      else delete edited.dir;
      next = replacePreset(presets, editing, edited);
      renameTrial(editing, trimmed);
    }
    void savePresets(next);
    const unknown = steps.some((s) => !understands(s));
    showToast(
      editing === null ? tr("已保存预设「{name}」", { name: trimmed }) : tr("已更新预设「{name}」", { name: trimmed }),
      unknown ? tr("有步骤 Klipso 看不懂，运行时会跳过") : tr("下次一键就能用"),
    );
    onClose();
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(o) => (o ? null : onClose())}
      title={editing === null ? tr("新建预设") : tr("编辑预设")}
      description={tr("按顺序选几步，以后一键完成")}
      closeLabel={tr("关闭")}
      size="md"
      footer={
        <>
          <Button variant="secondary" onClick={onClose} data-act="cancel">
            {tr("取消")}
          </Button>
          <Button disabled={!canSave} onClick={save} data-act="save">
            {tr("保存预设")}
          </Button>
        </>
      }
    >
      <TextField
        label={tr("名称")}
        placeholder={tr("例如：小红书素材")}
        value={name}
        onChange={(v: string) => setName(v)}
        error={taken ? tr("已经有叫这个名字的预设了") : undefined}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) save();
        }}
        data-testid="preset-name"
      />
      <div className="cp-editor-label">{tr("步骤")}</div>
      <ol className="cp-editor-steps">
        {steps.map((text, i) => {
          const known = understands(text);
          const options = ((SUGGESTIONS as readonly string[]).includes(text) ? SUGGESTIONS : [text, ...SUGGESTIONS]).map((s) => ({ value: s, label: stepText(s) }));
          return (
            <li key={i} className="cp-editor-step" data-step={i}>
              <span>{i + 1}</span>
              <Select
                aria-label={tr("第 {n} 步", { n: i + 1 })}
                placeholder={tr("选一步")}
                value={text}
                options={options}
                onChange={(v) => setSteps((s) => s.map((x, j) => (j === i ? v : x)))}
              />
              {isFolderStep(text) ? (
                <Button
                  size="sm"
                  variant="secondary"
                  onClick={() =>
                    void pickFolder(tr("要把文件放到哪里")).then((d) => {
                      if (d) setDir(d);
                    })
                  }
                  data-act="editor-folder"
                >
                  {dir ? tr("换文件夹") : tr("选文件夹")}
                </Button>
              ) : (
                <span />
              )}
              <button type="button" className="cp-preset-link" aria-label={tr("去掉第 {n} 步", { n: i + 1 })} onClick={() => setSteps((s) => s.filter((_, j) => j !== i))} data-act="remove-step">
                <X size={14} aria-hidden="true" />
              </button>
              {!known ? (
                <div className="cp-editor-note" data-warn="">
                  {tr("Klipso 看不懂这一步，运行时会跳过。换成列表里的步骤吧。")}
                </div>
              ) : isFolderStep(text) ? (
                <div className="cp-editor-note">{dir ? tr("放到 {path}", { path: shortPath(dir, info) }) : tr("还没选文件夹，会放到 ~/Klipso")}</div>
              ) : null}
            </li>
          );
        })}
      </ol>
      <Button size="sm" variant="ghost" icon={<Plus size={14} />} onClick={() => setSteps((s) => [...s, SUGGESTIONS[0]])} data-act="add-step">
        {tr("添加步骤")}
      </Button>
    </Dialog>
  );
}

function TrialDialog({ target, onClose }: { target: { preset: Preset; items: Asset[] } | undefined; onClose: () => void }) {
  const [chosen, setChosen] = useState<string | undefined>();
  useEffect(() => {
    setChosen(target?.items[0] ? String(target.items[0].id) : undefined);
  }, [target]);
  const preset = target?.preset;
  const notes: string[] = [];
  if (preset?.steps.some(isDownloadStep)) notes.push(tr("下载这几步会跳过，直接用选中的文件。"));
  if (preset?.steps.some(isPlaceStep)) notes.push(tr("「移动到…」会复制一份过去，不会搬走原文件。"));
  if (preset?.steps.some((s) => !understands(s))) notes.push(tr("看不懂的步骤会跳过。"));
  const joiner = ["zh-CN", "zh-TW", "ja"].includes(currentLang()) ? "" : " ";
  const start = () => {
    const asset = target?.items.find((a) => String(a.id) === chosen);
    if (!preset || !asset) return;
    onClose();
    void startTrial(preset, asset);
  };
  return (
    <Dialog
      open={!!target}
      onOpenChange={(o) => (o ? null : onClose())}
      title={preset ? tr("试运行「{name}」", { name: preset.name }) : ""}
      description={tr("拿素材库里的一个文件真的跑一遍。新生成的文件会放进素材库，原文件不会被移动或改动。")}
      closeLabel={tr("关闭")}
      size="md"
      footer={
        <>
          <Button variant="secondary" onClick={onClose} data-act="cancel">
            {tr("取消")}
          </Button>
          <Button disabled={!chosen} onClick={start} data-act="start-trial">
            {tr("开始试运行")}
          </Button>
        </>
      }
    >
      <Select
        label={tr("用哪个文件")}
        placeholder={tr("选一个素材")}
        value={chosen}
        onChange={(v) => setChosen(v)}
        options={(target?.items ?? []).map((a) => ({ value: String(a.id), label: a.title ?? String(a.id), description: [a.fmt || a.type, a.dur, a.when].filter(Boolean).join(" · ") }))}
      />
      {notes.length > 0 ? <p className="cp-preset-note" data-testid="trial-notes">{notes.join(joiner)}</p> : null}
    </Dialog>
  );
}

export function PresetsSection({ info }: { info: AgentInfo | undefined }) {
  const presets = useStore((s) => s.presets) as Preset[];
  const { trials, steps } = useTrials();
  const [editor, setEditor] = useState<{ open: boolean; editing: string | null }>({ open: false, editing: null });
  const [loading, setLoading] = useState<string | undefined>();
  const lateLoading = useDelayedFlag(loading !== undefined, 300);
  const [trialTarget, setTrialTarget] = useState<{ preset: Preset; items: Asset[] } | undefined>();

  const openTrial = async (preset: Preset) => {
    if (loading) return;
    setLoading(preset.name);
    try {
      const got = await commands.libraryQuery({ limit: 40 });
      const items = (got?.items ?? []).filter((a) => a.exists && a.type !== "image");
      if (items.length === 0) showToast(tr("素材库里还没有视频或音频"), tr("先下载一个，再来试运行"));
      else setTrialTarget({ preset, items });
    } catch (error) {
      showToast(tr("读不到素材库"), errorText(error));
    } finally {
      setLoading(undefined);
    }
  };
  const remove = (preset: Preset) => {
    const index = presets.findIndex((p) => p.name === preset.name);
    dropTrial(preset.name);
    void savePresets(presets.filter((p) => p.name !== preset.name));
    showToast(tr("已删除预设「{name}」", { name: preset.name }), undefined, {
      label: tr("撤销"),
      run: () => {
        const now = getStore().presets as Preset[];
        if (now.some((p) => p.name === preset.name)) return;
        const next = [...now];
        next.splice(Math.min(index, next.length), 0, preset);
        void savePresets(next);
      },
    });
  };
  const chooseFolder = async (preset: Preset) => {
    const dir = await pickFolder(tr("「{name}」要把文件放到哪里", { name: preset.name }));
    if (!dir) return;
    const now = getStore().presets as Preset[];
    void savePresets(replacePreset(now, preset.name, { ...preset, dir }));
    showToast(tr("已设置文件夹"), shortPath(dir, info));
  };

  return (
    <section className="cp-agent-card cp-presets" data-section="presets-list">
      <div className="cp-presets-head">
        <h2>{tr("预设")}</h2>
        <Button size="sm" variant="secondary" onClick={() => setEditor({ open: true, editing: null })} data-act="new-preset">
          {tr("新建")}
        </Button>
      </div>
      <p className="cp-agent-sub">{tr("把常做的几步存下来，下次一键完成；AI 助手也能按名字使用")}</p>
      {presets.length === 0 ? (
        <EmptyState
          bare
          title={tr("还没有预设")}
          text={tr("把常用的下载和处理步骤组合起来，比如「下载 1080p → 去掉声音 → 转为 WebM」")}
          action={
            <Button size="sm" onClick={() => setEditor({ open: true, editing: null })} data-act="new-preset-empty">
              {tr("新建预设")}
            </Button>
          }
        />
      ) : (
        presets.map((p) => {
          const trial = trials[p.name];
          const running = trial?.state === "run";
          return (
            <article key={p.name} className="cp-preset" data-preset={p.name}>
              <div className="cp-preset-head">
                <span>{p.name}</span>
                <DropdownMenu
                  aria-label={tr("预设「{name}」的更多操作", { name: p.name })}
                  items={[
                    { label: tr("编辑…"), onSelect: () => setEditor({ open: true, editing: p.name }) },
                    { label: tr("试运行…"), disabled: running, onSelect: () => void openTrial(p) },
                    { label: tr("删除"), divider: true, danger: true, onSelect: () => remove(p) },
                  ]}
                  trigger={({ props }) => (
                    <button type="button" className="cp-preset-link" {...props} data-act="preset-menu">
                      {tr("更多")}
                    </button>
                  )}
                />
              </div>
              <CardSteps preset={p} results={trial?.task !== undefined ? steps[trial.task] : undefined} info={info} onFolder={() => void chooseFolder(p)} />
              {trial ? <TrialNote name={p.name} trial={trial} /> : null}
              <div className="cp-preset-foot">
                <Switch
                  size="sm"
                  checked={p.agent === true}
                  label={tr("AI 助手也能用")}
                  onChange={(e) => void savePresets(replacePreset(presets, p.name, { ...p, agent: e.currentTarget.checked }))}
                />
                <Button size="sm" loading={running || (loading === p.name && lateLoading)} disabled={running} onClick={() => void openTrial(p)} data-act="trial">
                  {running ? tr("试运行中") : tr("试运行")}
                </Button>
              </div>
            </article>
          );
        })
      )}
      <Editor open={editor.open} editing={editor.editing} presets={presets} info={info} onClose={() => setEditor((e) => ({ ...e, open: false }))} />
      <TrialDialog target={trialTarget} onClose={() => setTrialTarget(undefined)} />
    </section>
  );
}

