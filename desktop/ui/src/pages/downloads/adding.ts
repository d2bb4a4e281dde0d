// How composer text and clipboard links become downloads: one link or several, the WeChat
// Channels notice before the first Channels link, and the toasts that say what happened.
import { errorText } from "../../bridge";
import { tr } from "../../i18n";
import { describeLink, findLinks, formatRequest, usable, withoutPresetToken, type Section } from "../../links";
import { addJob, getStore, queueAhead, type Job } from "../../store";
import { showToast } from "../../toast";

export type AddInput = {
  text: string; // the composer text, or the clipboard link
  fromClipboard: boolean;
  again: boolean; // a re-submission after the Channels notice
  format: string;
  preset: string;
  section: Section | null;
};

export type AddHooks = {
  isBusy: () => boolean;
  setBusy: (busy: boolean) => void;
  askChannels: (text: string, fromClipboard: boolean) => void;
  added: (job: Job, fromClipboard: boolean) => void;
};

function request(input: AddInput, url: string, section: Section | null, origin: string): Record<string, unknown> {
  return { url, ...formatRequest(input.format), preset: input.preset || null, section, origin };
}

export async function submitLinks(input: AddInput, hooks: AddHooks): Promise<void> {
  const links = input.fromClipboard ? [input.text] : findLinks(withoutPresetToken(input.text));
  const noticeNeeded = !getStore().settings?.channelsAck && !input.again;
  if (links.length > 1) {
    if (noticeNeeded && !hooks.isBusy() && links.some((l) => describeLink(l)?.channels)) {
      hooks.askChannels(input.text, input.fromClipboard);
      return;
    }
    await addSeveral(input, links, hooks);
    return;
  }
  const info = describeLink(links[0] ?? withoutPresetToken(input.text));
  if (!usable(info) || hooks.isBusy()) return;
  if (info.channels && noticeNeeded) {
    hooks.askChannels(input.text, input.fromClipboard);
    return;
  }
  hooks.setBusy(true);
  try {
    const job = await addJob(request(input, info.url, input.fromClipboard ? null : input.section, input.fromClipboard ? "clipboard" : "ui"), (got) =>
      hooks.added(got, input.fromClipboard),
    );
    const ahead = queueAhead(job);
    if (ahead > 0) showToast(tr("已加入排队"), tr("前面还有{n}个，想先下它可以点「马上开始」", { n: ahead }));
  } catch (error) {
    showToast(tr("没有开始下载"), errorText(error));
  } finally {
    hooks.setBusy(false);
  }
}

async function addSeveral(input: AddInput, links: string[], hooks: AddHooks): Promise<void> {
  if (hooks.isBusy()) return;
  hooks.setBusy(true);
  let first: Job | undefined;
  let firstError: unknown;
  let added = 0;
  let failed = 0;
  let skipped = 0;
  try {
    for (const link of links) {
      const info = describeLink(link);
      if (!usable(info)) {
        skipped++;
        continue;
      }
      try {
        const job = await addJob(request(input, info.url, null, "ui"));
        first ??= job;
        added++;
      } catch (error) {
        if (failed === 0) firstError = error;
        failed++;
      }
    }
  } finally {
    hooks.setBusy(false);
  }
  if (!first) {
    if (failed > 0) showToast(tr("没有开始下载"), errorText(firstError));
    else showToast(tr("没有开始下载"), tr("{n}个链接认不出或者暂不支持，跳过了", { n: skipped }));
    return;
  }
  hooks.added(first, false);
  const description =
    failed > 0 ? tr("{n}个没加上：{reason}", { n: failed, reason: errorText(firstError) }) : skipped > 0 ? tr("{n}个链接认不出或者暂不支持，跳过了", { n: skipped }) : undefined;
  showToast(tr("加了{n}个下载", { n: added }), description);
}

// The composer text after a paste: the links already there, then the new ones not there yet.
export function mergePasted(current: string, pasted: string): { text: string; fromShare: boolean } | undefined {
  const found = findLinks(pasted);
  if (found.length === 0) return undefined;
  const have = findLinks(withoutPresetToken(current));
  const all = [...have, ...found.filter((l) => !have.includes(l))];
  const text = all.join(" ");
  return { text, fromShare: all.length === 1 && text !== pasted };
}
