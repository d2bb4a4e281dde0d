// Sending an item's transcript and key frames to an AI assistant through the clipboard.
import { commands } from "../../bridge";
import { tr } from "../../i18n";
import { showToast } from "../../toast";
import { assetOpOf, assetOps, runAssetOp } from "./ops";
import type { Asset } from "./query";

export async function shareAsset(item: Asset): Promise<void> {
  if (assetOpOf(item.id, "share")?.st === "run") return;
  const got = await runAssetOp(item.id, "share", () => commands.libraryShare(item.id));
  if (got === null) showToast(tr("没能发给 AI"), assetOps.get(item.id, "share")?.err);
  else if (typeof got !== "symbol" && got) showToast(tr("已复制，可以直接粘贴给 AI"), tr("文字稿和关键帧都在剪贴板里了"));
}
