// The checklist's actions and the extension status the onboarding watches: marking an item done
// (once), finishing the list, hiding it with undo, and the extension watch after "安装插件".
import { commands, errorText } from "../bridge";
import { tr } from "../i18n";
import { getOverlay } from "../shell/router";
import { showToast } from "../toast";
import { doneCount, getOb, ITEMS, patchOb, storeChecklist, type ExtStatus, type Item } from "./state";

const FINISH_MS = 1200;
const WATCH_EVERY_MS = 2000;
const WATCH_FOR_MS = 600_000;

export function markDone(item: Item): void {
  const { list } = getOb();
  if (list.items[item] === true) return;
  const next = { ...list, items: { ...list.items, [item]: true } };
  storeChecklist(next);
  if (doneCount(next) === ITEMS.length) {
    patchOb({ finishing: true });
    setTimeout(() => {
      patchOb({ finishing: false });
      showToast(tr("上手清单全部完成"), tr("清单已收起。想再看一遍，在设置的「帮助」里点「重新查看」"));
    }, FINISH_MS);
  }
}

export function hideChecklist(): void {
  storeChecklist({ ...getOb().list, hidden: true });
  showToast(tr("已关闭上手清单"), tr("想再看的话，在设置的「帮助」里点「重新查看」"), {
    label: tr("撤销"),
    run: () => storeChecklist({ ...getOb().list, hidden: false }),
  });
}

// The onboarding's own extension status: a connected answer ticks the item; a failure changes nothing.
export async function fetchExtStatus(): Promise<ExtStatus | undefined> {
  try {
    const got = await commands.extensionStatus();
    patchOb({ ext: got ?? undefined });
    if (got?.connected) markDone("ext");
    return got ?? undefined;
  } catch {
    return undefined;
  }
}

let watch: ReturnType<typeof setInterval> | undefined;

function stopWatch(): void {
  if (watch !== undefined) clearInterval(watch);
  watch = undefined;
}

export async function installExtension(browser: string): Promise<void> {
  patchOb({ extError: undefined, waiting: true });
  if (watch === undefined) {
    const started = Date.now();
    watch = setInterval(() => {
      if (Date.now() - started >= WATCH_FOR_MS) {
        stopWatch();
        patchOb({ waiting: false });
        return;
      }
      void fetchExtStatus().then((got) => {
        if (!got?.connected || watch === undefined) return;
        stopWatch();
        patchOb({ waiting: false });
        if (getOverlay() !== "onboarding") showToast(tr("浏览器插件已连上"), tr("在网页上看视频时，能下载的会出现在左边"));
      });
    }, WATCH_EVERY_MS);
  }
  try {
    await commands.extensionInstallHelp(browser);
  } catch (error) {
    stopWatch();
    patchOb({ waiting: false, extError: errorText(error) });
  }
}
