// The subtitle tool: the site's own tracks or speech recognition on this computer, optional
// translation, the export format and burning into the picture; and the speech setup prompt.
import { useEffect, useState } from "react";
import { commands, errorText, revealFile, type Subtitled as Result, type Tracks } from "../../bridge";
import { currentLang, LANGS, tr } from "../../i18n";
import { timeRemaining } from "../../i18n/format";
import { Button } from "../../kit/button";
import { useDelayedFlag } from "../../kit/hooks";
import { ProgressBar } from "../../kit/progress";
import { SegmentedControl } from "../../kit/segmented-control";
import { Select } from "../../kit/select";
import { Switch } from "../../kit/switch";
import { revealLabel } from "../../shell/platform";
import { readPref, writePref } from "../../shell/prefs";
import { openOverlay, openSettingsAt } from "../../shell/router";
import { refreshDeps, useStore } from "../../store";
import { showToast } from "../../toast";
import { fileName, sourceLink } from "./actions";
import { CancelButton, OpProgress } from "./convertTool";
import { assetOpOf, assetOps, runAssetOp, STOPPED, useOpsVersion } from "./ops";
import type { Asset } from "./query";
import { defaultTrack, installSpeech, sizeText, speechModel, speechReadiness, trackName, translationAllowed, isInterfaceLanguage } from "./speech";

const tracksCache = new Map<number, Tracks>();

function useTracks(id: number): Tracks | undefined {
  const [got, setGot] = useState(() => tracksCache.get(id));
  useEffect(() => {
    if (tracksCache.has(id)) return setGot(tracksCache.get(id));
    let live = true;
    commands.subtitleTracks(id).then(
      (t) => {
        const value = { tracks: t?.tracks ?? [], err: t?.err, hasAudio: t?.hasAudio !== false, whisper: !!t?.whisper, canBurn: !!t?.canBurn };
        tracksCache.set(id, value);
        if (live) setGot(value);
      },
      (e) => {
        const value = { tracks: [], err: errorText(e), hasAudio: true, whisper: false, canBurn: false };
        tracksCache.set(id, value);
        if (live) setGot(value);
      },
    );
    return () => {
      live = false;
    };
  }, [id]);
  return got;
}

const WHISPER_LANGS: [string, string][] = [
  ["", ""],
  ["zh", "中文"],
  ["en", "English"],
  ["ja", "日本語"],
  ["ko", "한국어"],
];

function targetLanguage(): string {
  const lang = currentLang();
  if (lang === "zh-CN") return "中文";
  return LANGS.find(([code]) => code === lang)?.[1] ?? "English";
}

export function SpeechSetup() {
  const s = useStore((x) => x);
  const ready = speechReadiness(s);
  const late = useDelayedFlag(ready.state === "checking");
  const model = speechModel(ready.model);
  if (ready.state === "checking") return late ? <p data-speech="checking">{tr("正在检查语音识别装了没有…")}</p> : null;
  if (ready.state === "installing") {
    const pct = Number(ready.task?.pct) || 0;
    const left = ready.task?.eta !== undefined ? timeRemaining(Number(ready.task.eta)) : `${Math.round(pct)}%`;
    return (
      <div className="lib-tool" data-speech="installing">
        <b>{tr("正在安装语音转文字")}</b>
        <span>{ready.task?.note ? String(ready.task.note) : tr("正在准备…")}</span>
        <ProgressBar p={pct / 100} indeterminate={pct <= 0} label={tr("安装语音识别")} />
        <span>{left}</span>
      </div>
    );
  }
  if (ready.state === "ready") return null;
  const needModel = ready.state === "need_model";
  return (
    <div className="lib-tool" data-speech={ready.state}>
      <b>{needModel ? tr("还差「{model}」识别模型", { model: model.label() }) : tr("先装一下语音转文字")}</b>
      <span>{needModel ? tr("要下载{size}，装好以后没有字幕的视频也能生成字幕", { size: sizeText(model.model) }) : tr("在这台电脑上识别，不上传。第一次要下载{size}", { size: sizeText(model.full) })}</span>
      <div className="lib-row">
        <Button variant="primary" data-install="" onClick={() => void installSpeech()}>
          {needModel ? tr("下载模型") : tr("安装")}
        </Button>
        <Button onClick={() => openOverlay("settings")}>{tr("选别的模型")}</Button>
      </div>
    </div>
  );
}

export function SubtitleTool({ item, openItem }: { item: Asset; openItem: (id: number) => void }) {
  useOpsVersion();
  const store = useStore((s) => s);
  const info = useTracks(item.id);
  const late = useDelayedFlag(!info);
  const [source, setSource] = useState<"platform" | "whisper" | undefined>();
  const [platformLang, setPlatformLang] = useState<string | undefined>();
  const [whisperLang, setWhisperLang] = useState("");
  const [fmt, setFmt] = useState(() => readPref("subFmt", "SRT"));
  const [both, setBoth] = useState(() => readPref("subBoth", false));
  const [translate, setTranslate] = useState(false);
  const [burn, setBurn] = useState(false);
  useEffect(() => {
    if (!store.deps) refreshDeps();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const op = assetOpOf(item.id, "subtitle", store.tasks);
  if (!info) return late ? <p>{tr("正在看网站上有没有字幕…")}</p> : null;
  const hasTracks = info.tracks.length > 0;
  if (!hasTracks && !info.hasAudio)
    return (
      <div className="lib-tool" data-tool="subtitle">
        <b>{tr("没有可用的字幕")}</b>
        <span>{tr("网站没有提供字幕，文件里也没有声音")}</span>
      </div>
    );
  const src = source === "platform" && hasTracks ? "platform" : source === "whisper" && info.hasAudio ? "whisper" : hasTracks ? "platform" : "whisper";
  const canSpeak = info.hasAudio && (info.whisper || speechReadiness(store).state === "ready");
  const track = info.tracks.find((t) => t.code === platformLang) ?? defaultTrack(info.tracks);
  const code = src === "platform" ? (track?.code ?? "") : whisperLang;
  const allowed = translationAllowed(code, store.settings);
  const hasModel = String(store.settings?.llmBaseUrl ?? "").trim() !== "" && String(store.settings?.llmModel ?? "").trim() !== "";
  const translating = translate && allowed;
  const video = item.type === "video";
  const burning = burn && video && info.canBurn;
  const busy = op?.st === "run" || op?.st === "queued";

  let hint: string;
  if (src === "platform") hint = info.hasAudio ? tr("直接下载网站上的字幕，很快；想要更准的可以换成语音转文字") : tr("直接下载网站上的字幕，很快");
  else if (hasTracks) hint = tr("在这台电脑上识别，不上传；比网站字幕慢一些");
  else if (info.err) hint = tr("没能读到网站字幕，可以在这台电脑上识别出来，不上传");
  else if (sourceLink(item)) hint = tr("这个网站没有提供字幕，可以在这台电脑上识别出来，不上传");
  else hint = tr("本地文件没有网站字幕，可以在这台电脑上识别出来，不上传");

  const steps = [
    ...(src === "platform" ? [tr("读取网站字幕"), tr("下载{lang}字幕", { lang: track?.name.replace("（自动生成）", "") ?? "" })] : [tr("提取声音"), tr("把语音转成文字")]),
    ...(translating ? [tr("翻译成中文§字幕翻译成界面语言：每种语言都写「翻译成这种语言」（英文 Translate to English）")] : []),
    tr("导出{fmt}", { fmt }),
    ...(burning ? [tr("把字幕嵌进画面")] : []),
  ];

  const start = async () => {
    const got = await runAssetOp(
      item.id,
      "subtitle",
      () =>
        commands.taskSubtitle(
          item.id,
          { source: src, language: code || null, format: fmt.toLowerCase(), translate_to: translating ? targetLanguage() : null, bilingual: translating && both },
          burning,
        ),
      { steps },
    );
    if (got === STOPPED) return;
    if (got === null) {
      showToast(tr("字幕没有生成"), assetOps.get(item.id, "subtitle")?.err);
      return;
    }
    const file = fileName(got?.path ?? "");
    const burnedId = got?.burnedId;
    showToast(
      tr("字幕导出好了"),
      got?.burned ? tr("{file} · 嵌好字幕的视频也放进素材库了", { file }) : file,
      burnedId ? { label: tr("查看"), run: () => openItem(Number(burnedId)) } : { label: revealLabel(), run: () => void revealFile(got?.path ?? "").catch(() => {}) },
    );
  };

  const result = op?.st === "ok" ? (op.result as Result | undefined) : undefined;
  const preview = result?.preview ?? [];

  return (
    <div className="lib-tool" data-tool="subtitle">
      <SegmentedControl
        aria-label={tr("字幕从哪来")}
        value={src}
        fullWidth
        onChange={(v) => setSource(v as "platform" | "whisper")}
        options={[
          { value: "platform", label: tr("网站自带字幕"), disabled: !hasTracks },
          { value: "whisper", label: tr("语音转文字"), disabled: !info.hasAudio },
        ]}
      />
      <span className="lib-cap" data-hint="">
        {hint}
      </span>
      {src === "whisper" && !canSpeak ? (
        <SpeechSetup />
      ) : (
        <>
          <Select
            label={src === "platform" ? tr("字幕语言") : tr("视频里说的语言")}
            value={code}
            onChange={(v) => (src === "platform" ? setPlatformLang(v) : setWhisperLang(v))}
            options={src === "platform" ? info.tracks.map((t) => ({ value: t.code, label: trackName(t) })) : WHISPER_LANGS.map(([value, label]) => ({ value, label: value ? label : tr("自动检测") }))}
          />
          <SegmentedControl
            aria-label={tr("导出格式")}
            value={fmt}
            onChange={(v) => {
              writePref("subFmt", v);
              setFmt(String(v));
            }}
            options={["SRT", "VTT", "TXT"].map((f) => ({ value: f, label: f }))}
          />
          <Switch
            label={tr("翻译成中文§字幕翻译成界面语言：每种语言都写「翻译成这种语言」（英文 Translate to English）")}
            checked={translating}
            disabled={!allowed}
            onChange={(e) => setTranslate(e.target.checked)}
            description={
              !hasModel ? (
                <>
                  {tr("先在设置里填 AI 模型")}{" "}
                  <button type="button" className="lib-link" onClick={() => openSettingsAt("ai")}>
                    {tr("去设置")}
                  </button>
                </>
              ) : isInterfaceLanguage(code) ? (
                tr("已经是中文了§字幕已经是界面语言，不用翻译：每种语言都写「已经是这种语言了」（英文 It's already in English）")
              ) : (
                tr("用你在设置里填的 AI 模型翻译")
              )
            }
          />
          {translating && (
            <SegmentedControl
              aria-label={tr("字幕里写")}
              value={both ? "both" : "one"}
              onChange={(v) => {
                writePref("subBoth", v === "both");
                setBoth(v === "both");
              }}
              options={[
                { value: "one", label: tr("只要译文") },
                { value: "both", label: tr("原文 + 译文") },
              ]}
            />
          )}
          {video && (
            <Switch
              label={tr("把字幕嵌进画面")}
              data-burn=""
              checked={burning}
              disabled={!info.canBurn}
              onChange={(e) => setBurn(e.target.checked)}
              description={!info.canBurn ? tr("现在的 ffmpeg 做不到，需要完整版") : translating && both ? tr("另存一份新视频，原文件不变。译文在上，原文在下、小一号") : tr("另存一份新视频，原文件不变")}
            />
          )}
          {op && <OpProgress op={op} />}
          {result && (
            <div data-preview="">
              <b>{tr("字幕的前几句")}</b>
              {preview.length === 0 ? (
                <div>{tr("没有识别到说话的声音")}</div>
              ) : (
                preview.map(([time, line], i) => (
                  <div key={i}>
                    <code>{time}</code> {line}
                  </div>
                ))
              )}
              {(result.cues ?? 0) > preview.length && <div>{tr("一共{n}句", { n: result.cues })}</div>}
            </div>
          )}
          <div className="lib-row">
            <Button variant="primary" data-start="subtitle" disabled={busy} onClick={() => void start()}>
              {busy ? (src === "platform" ? tr("正在下载") : tr("正在识别")) : src === "platform" ? tr("下载字幕") : tr("生成字幕")}
            </Button>
            <CancelButton item={item} tool="subtitle" op={op} />
          </div>
        </>
      )}
    </div>
  );
}
