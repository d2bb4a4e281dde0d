// "AI 模型": which model service, its address, model and key, a connection test, and the two
// library switches that use it.
import { useEffect, useState } from "react";
import { commands, errorText } from "../bridge";
import { displayLink, formatDecimal } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { Select } from "../kit/select";
import { TextField } from "../kit/text-field";
import { saveSettings, useStore } from "../store";
import { SettingSwitch } from "./downloads";
import { BoundField, Row, Section, useSetting } from "./parts";
import { matchPreset, MODEL_PRESETS, plainHttpToOthers } from "./rules";

type Result = { ok: true; ms: number; vision: boolean } | { ok: false; error: string };

function KeyField({ local }: { local: boolean }) {
  const hint = useSetting<string>("llmKeyHint", "");
  const [text, setText] = useState("");
  const commit = () => {
    const t = text.trim();
    if (!t) return;
    setText("");
    void saveSettings({ llmApiKey: t });
  };
  return (
    <div className="cp-set-key">
      <TextField
        className="cp-set-field"
        inputClassName="cp-mono"
        type="password"
        label={local ? tr("密钥（本地的可以不填）") : tr("密钥")}
        name="llmApiKey"
        autoComplete="off"
        value={text}
        placeholder={hint ? tr("已设置 {hint}，填新的会换掉", { hint }) : "sk-…"}
        onChange={setText}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
        }}
      />
      {hint ? (
        <Button size="sm" variant="ghost" onClick={() => void saveSettings({ llmApiKey: "" })}>
          {tr("清除")}
        </Button>
      ) : null}
    </div>
  );
}

export function AiSection({ asked }: { asked: boolean }) {
  const base = useSetting<string>("llmBaseUrl", "");
  const model = useSetting<string>("llmModel", "");
  const hint = useSetting<string>("llmKeyHint", "");
  const vision = useStore((s) => s.settings?.llmVision);
  const [open, setOpen] = useState(asked);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<Result | undefined>();
  const preset = matchPreset(base);
  useEffect(() => setResult(undefined), [base, model, hint]);
  useEffect(() => {
    if (!asked) return;
    setOpen(true);
    document.getElementById("set-ai")?.scrollIntoView({ block: "start" });
  }, [asked]);

  const configured = !!base && !!model;
  const small = configured
    ? [preset?.name ?? displayLink(base).slice(0, 40), model, vision === "yes" ? tr("能看图") : vision === "no" ? tr("不能看图") : ""].filter(Boolean).join(" · ")
    : tr("用你自己的模型服务和密钥：字幕翻译、素材库整理会用到");
  const choose = (id: string) => {
    setOpen(true);
    if (id === "custom") return;
    const p = MODEL_PRESETS.find((x) => x.id === id)!;
    const keep = matchPreset(base)?.id === p.id ? model : "";
    void saveSettings({ llmBaseUrl: p.base, llmModel: p.model || keep });
  };
  const test = async () => {
    setTesting(true);
    try {
      const got = await commands.llmTest();
      setResult({ ok: true, ms: Number(got?.ms) || 0, vision: !!got?.vision });
    } catch (error) {
      setResult({ ok: false, error: errorText(error) });
    } finally {
      setTesting(false);
    }
  };
  let line: string;
  let tone: string | undefined;
  if (result?.ok) {
    const s = formatDecimal(result.ms / 1000, 1);
    line = result.vision ? tr("连上了 · {s} 秒 · 能看图", { s }) : tr("连上了 · {s} 秒 · 不能看图，整理时只看文字", { s });
    tone = "ok";
  } else if (result) {
    line = result.error;
    tone = "err";
  } else if (plainHttpToOthers(base)) {
    line = tr("这个地址不加密（http），密钥和发过去的内容在网络上别人看得到");
    tone = "warn";
  } else line = tr("密钥只存在这台电脑上，只发给上面这个地址");

  return (
    <Section title={tr("AI 模型")} id="set-ai">
      <Row title={tr("模型服务")} small={small}>
        <Select
          aria-label={tr("模型服务")}
          placeholder={tr("选一个")}
          options={[
            ...MODEL_PRESETS.map((p) => ({ value: p.id, label: p.name, description: p.local ? tr("在这台电脑上跑") : undefined })),
            { value: "custom", label: tr("其他（自己填）") },
          ]}
          value={preset?.id ?? (base ? "custom" : undefined)}
          onChange={choose}
        />
        <Button size="sm" variant="ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? tr("收起") : configured ? tr("修改") : tr("填写")}
        </Button>
      </Row>
      {open ? (
        <div className="cp-set-row cp-set-fields">
          <BoundField setting="llmBaseUrl" label={tr("接口地址")} placeholder={MODEL_PRESETS[0].base} mono />
          <BoundField setting="llmModel" label={tr("模型")} placeholder={preset?.placeholder ?? "deepseek-flash"} mono />
          <KeyField local={!!preset?.local} />
          <div className="cp-set-test">
            <Button size="sm" variant="secondary" disabled={!configured || testing} onClick={() => void test()}>
              {testing ? tr("正在测试") : tr("测试连接")}
            </Button>
            <span className="cp-set-result" data-tone={tone}>
              {line}
            </span>
          </div>
        </div>
      ) : null}
      <SettingSwitch setting="aiAutoCategorize" label={tr("新下载的自动放进分类")} description={tr("素材库用 AI 整理过以后，下载完在后台放进已有的分类")} />
      <SettingSwitch setting="aiSendCovers" label={tr("看不出内容时附上封面")} description={tr("标题只有账号名这类，整理时把封面发给模型看；模型看不了图时不发")} />
    </Section>
  );
}
