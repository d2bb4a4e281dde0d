// "字幕": whether speech recognition can run here, its install with progress, and the model.
import { timeRemaining } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { ProgressBar } from "../kit/progress";
import { Select } from "../kit/select";
import { installSpeech, sizeText, SPEECH_MODELS, speechModel, speechReadiness } from "../pages/library/speech";
import { saveSettings, useStore, type Task } from "../store";
import { Row, Section } from "./parts";

const STEP_MS = 900;

// The install's bar and, beside it, the time left or the rounded percent.
export function SpeechInstallBar({ task }: { task: Task | undefined }) {
  const pct = Number(task?.pct) || 0;
  const eta = task?.eta === undefined || task?.eta === null ? undefined : Number(task.eta);
  return (
    <div className="cp-tprog">
      <ProgressBar p={pct / 100} indeterminate={!task || pct === 0} tick={STEP_MS} label={tr("安装语音识别")} />
      <span className="cp-tprog-pct">{eta !== undefined ? timeRemaining(eta) : task && pct > 0 ? `${Math.round(pct)}%` : ""}</span>
    </div>
  );
}

export function SpeechSection() {
  const setupBusy = useStore((s) => s.setupBusy);
  const tasks = useStore((s) => s.tasks);
  const deps = useStore((s) => s.deps);
  const settings = useStore((s) => s.settings);
  const r = speechReadiness({ setupBusy, tasks, deps, settings });
  const m = speechModel(r.model);
  let small: string;
  if (r.state === "checking") small = tr("正在检查…");
  else if (r.state === "ready") small = tr("可以用 · 在这台电脑上识别，不上传");
  else if (r.state === "need_model") small = tr("「{name}」模型还没下载 · {size}", { name: m.label(), size: sizeText(m.model) });
  else if (r.state === "installing") small = r.task?.note ? String(r.task.note) : tr("正在准备…");
  else small = tr("给没有字幕的视频生成字幕 · 要下载 {size}", { size: sizeText(m.full) });
  return (
    <Section title={tr("字幕")} id="set-speech">
      <Row title={tr("语音转文字")} small={small}>
        <Select
          aria-label={tr("识别模型")}
          disabled={r.state === "installing"}
          options={SPEECH_MODELS.map((x) => ({ value: x.value, label: x.label(), description: sizeText(x.model) }))}
          value={m.value}
          onChange={(v) => void saveSettings({ whisperModel: v })}
        />
        {r.state === "need_model" || r.state === "need_install" ? (
          <Button size="sm" variant="secondary" onClick={() => void installSpeech()}>
            {r.state === "need_model" ? tr("下载") : tr("安装")}
          </Button>
        ) : null}
      </Row>
      {r.state === "installing" ? <SpeechInstallBar task={r.task} /> : null}
    </Section>
  );
}
