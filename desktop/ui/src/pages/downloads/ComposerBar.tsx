// The row under the composer's input: the "more options" menu, the hint line, the section pill,
// the preset picker and the format control.
import type { ReactNode } from "react";
import { tr } from "../../i18n";
import { formatLabel, rangeLabel, type LinkKind, type Section } from "../../links";
import { Button } from "../../kit/button";
import type { ComposerProps } from "./Composer";

export type BarProps = ComposerProps & {
  kind?: LinkKind;
  several: boolean;
  presetMenuAt: number;
  sectionAsk: { at: number; proposal?: Section } | null;
  onSectionAsked: () => void;
  askSection: () => void;
  focus: () => void;
  children: ReactNode;
};

export function ComposerBar(props: BarProps) {
  return (
    <>
      {props.children}
      <div className="cp-composer-end">
        {props.section && !props.several && (
          <button type="button" className="cp-pill" data-section-pill="" onClick={props.askSection}>
            {tr("只下 {range}", { range: rangeLabel(props.section) })}
          </button>
        )}
        {props.kind === "hls" ? (
          <Button size="sm" variant="ghost" disabled title={tr("M3U8 读到以后再选清晰度，最后存成 MP4")} data-format="hls">
            {tr("读到后选清晰度")}
          </Button>
        ) : (
          <Button size="sm" variant="ghost" data-format={props.format}>
            {formatLabel(props.format)}
          </Button>
        )}
      </div>
    </>
  );
}
