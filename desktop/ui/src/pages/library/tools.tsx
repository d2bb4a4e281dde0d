// The tools section of the details: convert, subtitles and trim (images only convert), and the
// progress of a join that started from this item.
import { tr } from "../../i18n";
import { SegmentedControl } from "../../kit/segmented-control";
import { ConvertTool, JoinProgress } from "./convertTool";
import type { DetailsApi } from "./detailsApi";
import type { Asset } from "./query";
import { SubtitleTool } from "./subtitle";
import { TrimTool } from "./trim";

export function Tools({ item, api }: { item: Asset; api: DetailsApi }) {
  const media = item.type === "video" || item.type === "audio";
  const tool = media ? api.tool : "convert";
  return (
    <>
      {item.type === "video" && <JoinProgress item={item} />}
      {media && (
        <SegmentedControl
          aria-label={tr("处理")}
          value={tool}
          fullWidth
          onChange={(v) => api.chooseTool(item.id, v as DetailsApi["tool"])}
          options={[
            { value: "convert", label: tr("转换") },
            { value: "subtitle", label: tr("字幕") },
            { value: "trim", label: tr("剪辑") },
          ]}
        />
      )}
      {tool === "convert" && <ConvertTool item={item} openItem={api.openItem} />}
      {tool === "subtitle" && <SubtitleTool item={item} openItem={api.openItem} />}
      {tool === "trim" && <TrimTool item={item} openItem={api.openItem} />}
    </>
  );
}
