// The row under the composer's input: the "more options" menu, the hint line, the section pill,
// the preset picker and the format control; and the section popover they open.
import { AtSign, ChevronDown, SlidersHorizontal } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { commands, type Preset } from "../../bridge";
import { tr } from "../../i18n";
import { joinList } from "../../i18n/format";
import { FORMATS, formatClock, formatLabel, parseClock, rangeLabel, withoutPresetToken, type LinkKind, type Section } from "../../links";
import { trRuntime } from "../../i18n";
import { Button } from "../../kit/button";
import { DropdownMenu } from "../../kit/dropdown-menu";
import { Popover } from "../../kit/popover";
import { Switch } from "../../kit/switch";
import { TextField } from "../../kit/text-field";
import { Tooltip } from "../../kit/tooltip";
import { shortcutLabel } from "../../shell/platform";
import { navigate, openOverlay } from "../../shell/router";
import { useStore } from "../../store";
import { stepText } from "../agent/presets/logic";
import { showToast } from "../../toast";
import type { ComposerProps } from "./composerProps";
import { menuItems, type Entry } from "./kitMenu";

export type BarProps = ComposerProps & {
  kind?: LinkKind;
  several: boolean;
  presetMenuAt: number;
  sectionAsk: { at: number; proposal?: Section } | null;
  onSectionAsked: () => void;
  askSection: () => void;
  focus: () => void;
  anchor: () => HTMLElement | null;
  children: ReactNode;
};

// Which steps of a preset cannot run here; toasted, never blocking.
export async function checkPreset(preset: Preset): Promise<void> {
  try {
    const ok = await commands.presetCheck(preset);
    const bad = (preset.steps ?? []).filter((_, i) => ok?.[i] === false);
    if (bad.length > 0)
      showToast(tr("预设里有{n}步做不了", { n: bad.length }), tr("{steps}，会跳过这几步，可以在「AI 助手 › 预设」里改", { steps: joinList(bad.map((step) => stepText(step))) }));
  } catch {
    // a check that fails says nothing
  }
}

function SectionForm({ initial, editing, onDone, onClear }: { initial: Section | null; editing: boolean; onDone: (s: Section | null) => void; onClear: () => void }) {
  const [start, setStart] = useState(initial && initial.start > 0 ? formatClock(initial.start) : "");
  const [end, setEnd] = useState(initial && initial.end !== null && initial.end !== undefined ? formatClock(initial.end) : "");
  const [precise, setPrecise] = useState(!!initial?.precise);
  const [tried, setTried] = useState(false);
  const s = start.trim() ? parseClock(start) : 0;
  const e = end.trim() ? parseClock(end) : null;
  const startError = s === undefined ? tr("写成 1:23 或秒数") : undefined;
  const endError = e === undefined ? tr("写成 4:56 或秒数") : e !== null && s !== undefined && e <= s ? tr("要晚于开始时间") : undefined;
  const submit = () => {
    setTried(true);
    if (startError || endError || s === undefined || e === undefined) return;
    onDone(s === 0 && e === null ? null : { start: s, end: e, precise });
  };
  return (
    <form
      className="cp-section-form"
      onSubmit={(ev) => {
        ev.preventDefault();
        submit();
      }}
    >
      <div className="cp-section-fields">
        <TextField label={tr("开始§时间段")} placeholder="0:00" inputMode="decimal" spellCheck={false} value={start} onChange={setStart} error={tried ? startError : undefined} data-field="start" />
        <TextField label={tr("结束§时间段")} placeholder={tr("结尾")} inputMode="decimal" spellCheck={false} value={end} onChange={setEnd} error={tried ? endError : undefined} data-field="end" />
      </div>
      <Switch label={tr("精确剪切")} description={tr("精确到帧，要重新编码，慢一些；不开时按关键帧切，开头可能早一点")} checked={precise} onChange={(ev) => setPrecise(ev.target.checked)} />
      <div className="cp-section-actions">
        {editing && (
          <Button size="sm" variant="ghost" onClick={onClear}>
            {tr("改回整个下载")}
          </Button>
        )}
        <Button size="sm" type="submit">
          {tr("完成")}
        </Button>
      </div>
    </form>
  );
}

export function ComposerBar(props: BarProps) {
  const presets = useStore((s) => s.presets);
  const [presetOpen, setPresetOpen] = useState(false);
  const [section, setSection] = useState<{ at: number; proposal?: Section } | null>(null);
  const lastMenuAt = useRef(props.presetMenuAt);
  useEffect(() => {
    if (props.presetMenuAt !== lastMenuAt.current) {
      lastMenuAt.current = props.presetMenuAt;
      if (props.presetMenuAt) setPresetOpen(true);
    }
  }, [props.presetMenuAt]);
  useEffect(() => {
    if (props.sectionAsk) {
      setSection(props.sectionAsk);
      props.onSectionAsked();
    }
  }, [props.sectionAsk, props]);

  const dropToken = () => {
    const cleaned = withoutPresetToken(props.text);
    if (cleaned !== props.text.trim()) props.onText(cleaned);
  };
  const choosePreset = (p: Preset) => {
    props.onPreset(String(p.name ?? ""));
    dropToken();
    props.focus();
    void checkPreset(p);
  };
  const presetGroups: Entry[][] = [
    presets.map((p) => ({ key: `p${p.name}`, label: String(p.name ?? ""), description: tr("{n}步", { n: p.steps?.length ?? 0 }), checked: p.name === props.preset, run: () => choosePreset(p) })),
  ];
  if (props.preset) presetGroups.push([{ key: "none", label: tr("不用预设"), run: () => props.onPreset("") }]);
  const manage: Entry = { key: "manage", label: tr("管理预设…"), run: () => navigate("agent", { tab: "presets" }) };
  if (props.preset) presetGroups[presetGroups.length - 1].push(manage);
  else presetGroups.push([manage]);

  const moreGroups: Entry[][] = [
    [
      { key: "paste", label: tr("粘贴剪贴板里的链接"), shortcut: shortcutLabel("V"), run: props.onPaste },
      ...(presets.length > 0 ? [{ key: "preset", label: tr("用预设…"), run: () => setPresetOpen(true) }] : []),
      { key: "section", label: props.section ? tr("改要下的那一段…") : tr("只下一段…"), disabled: props.several, run: () => setSection({ at: Date.now() }) },
    ],
    [{ key: "settings", label: tr("下载设置"), run: () => openOverlay("settings") }],
  ];
  const formatGroups: Entry[][] = [
    FORMATS.filter((f) => f.main).map((f) => ({ key: f.key, label: trRuntime(f.label), description: f.key === "best" ? tr("推荐，哪里都能播") : undefined, checked: props.format === f.key, run: () => props.onFormat(f.key) })),
    [{ key: "other", label: tr("其他格式"), submenu: [FORMATS.filter((f) => !f.main).map((f) => ({ key: f.key, label: trRuntime(f.label), checked: props.format === f.key, run: () => props.onFormat(f.key) }))] }],
  ];

  return (
    <>
      <DropdownMenu
        aria-label={tr("更多选项")}
        side="top"
        align="start"
        items={menuItems(moreGroups)}
        trigger={({ props: t }) => <Button {...t} size="sm" variant="ghost" aria-label={tr("更多选项")} title={tr("更多选项")} data-composer-more="" icon={<SlidersHorizontal size={14} />} />}
      />
      {props.children}
      <div className="cp-composer-end">
        {props.section && !props.several && (
          <button type="button" className="cp-pill" data-section-pill="" onClick={() => setSection({ at: Date.now() })}>
            {tr("只下 {range}", { range: rangeLabel(props.section) })}
          </button>
        )}
        {presets.length > 0 && (
          <DropdownMenu
            title={tr("用预设")}
            side="top"
            align="end"
            open={presetOpen}
            onOpenChange={(o) => {
              setPresetOpen(o);
              if (!o) {
                dropToken();
                props.focus();
              }
            }}
            items={menuItems(presetGroups)}
            trigger={({ props: t }) =>
              props.preset ? (
                <button {...t} type="button" className="cp-pill" data-preset-pill="">
                  {props.preset}
                </button>
              ) : (
                <Button {...t} size="sm" variant="ghost" data-preset-pill="" icon={<AtSign size={13} />}>
                  {tr("预设")}
                </Button>
              )
            }
          />
        )}
        {props.kind === "hls" ? (
          <Tooltip content={tr("M3U8 读到以后再选清晰度，最后存成 MP4")}>
            <span className="cp-tip-wrap">
              <Button size="sm" variant="ghost" disabled data-format="hls">
                {tr("读到后选清晰度")}
              </Button>
            </span>
          </Tooltip>
        ) : (
          <DropdownMenu
            title={tr("保存成")}
            side="top"
            align="end"
            items={menuItems(formatGroups)}
            trigger={({ props: t }) => (
              <Button {...t} size="sm" variant="ghost" data-format={props.format} iconAfter={<ChevronDown size={12} />}>
                {formatLabel(props.format)}
              </Button>
            )}
          />
        )}
      </div>
      <Popover
        open={!!section}
        onClose={() => {
          setSection(null);
          props.focus();
        }}
        anchor={props.anchor()}
        side="top"
        align="start"
        gap={8}
        width={300}
        title={tr("只下一段")}
        description={tr("网页视频只下这一段；直链和 M3U8 先整个下完，再截出这一段")}
      >
        {section && (
          <SectionForm
            key={section.at}
            initial={section.proposal ?? props.section}
            editing={!section.proposal && !!props.section}
            onDone={(s) => {
              props.onSection(s);
              setSection(null);
              props.focus();
            }}
            onClear={() => {
              props.onSection(null);
              setSection(null);
              props.focus();
            }}
          />
        )}
      </Popover>
    </>
  );
}
