// The one-line link input with its hint line and the choices for the next download: format,
// preset and time section. It never adds a download itself; the page does, on submit.
import { ArrowUp, Check, File, Globe, Radio, TriangleAlert } from "lucide-react";
import { forwardRef, useEffect, useImperativeHandle, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { tr } from "../../i18n";
import { describeLink, findLinks, formatClock, linkStartTime, presetToken, usable, withoutPresetToken, type Section } from "../../links";
import { Button } from "../../kit/button";
import { useDelayedFlag } from "../../kit/hooks";
import { SiteMark } from "../../kit/site-mark";
import { Spinner } from "../../kit/spinner";
import { useStore } from "../../store";
import { ComposerBar } from "./ComposerBar";
import type { ComposerHandle, ComposerProps } from "./composerProps";

export type { ComposerHandle, ComposerProps, LibraryMatch } from "./composerProps";

const SLOW_MS = 300;

// What the link text is: the links it holds, the one described link and whether it may be sent.
export function readComposer(text: string) {
  const linkText = withoutPresetToken(text);
  const links = findLinks(linkText);
  const infos = links.map((l) => describeLink(l));
  const usableCount = infos.filter(usable).length;
  const one = links.length <= 1 ? describeLink(links[0] ?? linkText) : undefined;
  const canSend = links.length > 1 ? usableCount > 0 : usable(one);
  return { linkText, links, usableCount, one, canSend };
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const presets = useStore((s) => s.presets);
  const slow = useDelayedFlag(props.busy, SLOW_MS);
  const [menuAt, setMenuAt] = useState(0);
  const [sectionAsk, setSectionAsk] = useState<{ at: number; proposal?: Section } | null>(null);
  useImperativeHandle(ref, () => ({ focus: () => input.current?.focus() }), []);
  useEffect(() => {
    if (props.autoFocus) input.current?.focus();
  }, [props.autoFocus]);

  const { linkText, links, usableCount, one, canSend } = readComposer(props.text);
  const allowed = canSend && !props.busy;
  const start = one && links.length === 1 ? linkStartTime(one.url) : undefined;

  const change = (next: string) => {
    const had = presetToken(props.text);
    props.onText(next);
    if (presets.length > 0 && presetToken(next) !== undefined && presetToken(next) !== had) setMenuAt(Date.now());
  };
  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (e.nativeEvent.isComposing) return;
    if (allowed) props.onSubmit();
  };
  const paste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text").trim();
    if (/\s/.test(pasted) && props.onPasted(pasted)) e.preventDefault();
  };

  let hintKind = "";
  let hint: React.ReactNode;
  if (slow) {
    hintKind = "busy";
    hint = (
      <>
        <Spinner size={12} /> {tr("正在识别链接…")}
      </>
    );
  } else if (!linkText) {
    hintKind = "idle";
    hint = <span className="cp-hint-text">{presets.length > 0 ? tr("回车开始 · 输入 @ 选预设") : tr("回车开始下载")}</span>;
  } else if (links.length > 1) {
    hintKind = "multi";
    hint = (
      <>
        <Radio size={13} aria-hidden="true" /> {tr("{n}个链接", { n: links.length })} · {usableCount < links.length ? tr("回车开始下载其中{n}个，其余的认不出", { n: usableCount }) : tr("回车全部开始下载")}
      </>
    );
  } else if (props.match && one) {
    hintKind = "known";
    hint = (
      <>
        <Check size={13} aria-hidden="true" /> {tr("素材库里已有")} <b className="cp-hint-title">{props.match.title}</b>{" "}
        <button type="button" className="cp-link" onClick={() => props.onOpenMatch(props.match!.id)}>
          {tr("打开")}
        </button>
      </>
    );
  } else if (one) {
    hintKind = one.label;
    const icon = one.unsupported ? <TriangleAlert size={13} /> : one.site ? <SiteMark site={one.site} /> : one.kind === "hls" ? <Radio size={13} /> : one.kind === "file" ? <File size={13} /> : <Globe size={13} />;
    hint = (
      <>
        {icon} <span className="cp-hint-label">{one.label}</span> ·{" "}
        {start !== undefined && !props.section ? (
          <>
            {tr("链接从{time}开始", { time: formatClock(start) })}{" "}
            <button type="button" className="cp-link" data-section-offer="" onClick={() => setSectionAsk({ at: Date.now(), proposal: { start, end: start + 60, precise: false } })}>
              {tr("只下这一段")}
            </button>
          </>
        ) : props.fromShare && !one.unsupported ? (
          tr("从分享的文字里取出了链接")
        ) : (
          one.note
        )}
      </>
    );
  } else {
    hintKind = "bad";
    hint = (
      <>
        <TriangleAlert size={13} aria-hidden="true" /> {tr("链接好像不完整，检查一下有没有复制全")}
      </>
    );
  }
  const tone = hintKind === "known" ? "ok" : hintKind === "bad" || one?.unsupported ? "warn" : undefined;

  return (
    <div className="cp-composer" ref={box} data-busy={props.busy || undefined}>
      <input
        ref={input}
        className="cp-composer-input"
        aria-label={tr("链接")}
        placeholder={tr("粘贴视频、音乐或图片的链接")}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        value={props.text}
        onChange={(e) => change(e.target.value)}
        onKeyDown={key}
        onPaste={paste}
      />
      <div className="cp-composer-bar">
        <ComposerBar
          {...props}
          kind={one?.kind}
          several={links.length > 1}
          presetMenuAt={menuAt}
          sectionAsk={sectionAsk}
          onSectionAsked={() => setSectionAsk(null)}
          askSection={() => setSectionAsk({ at: Date.now() })}
          focus={() => input.current?.focus()}
          anchor={() => box.current}
        >
          <div className="cp-hint" data-hint={hintKind} data-tone={tone} aria-live="polite">
            {hint}
          </div>
        </ComposerBar>
        <Button className="cp-send" size="sm" disabled={!canSend || props.busy} loading={slow} icon={slow ? undefined : <ArrowUp size={14} />} onClick={() => allowed && props.onSubmit()}>
          {slow ? tr("正在识别链接") : tr("开始下载")}
        </Button>
      </div>
    </div>
  );
});
