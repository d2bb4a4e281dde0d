// A job's "more" menu. Memoised on what its entries depend on: progress events, many a second,
// leave it alone. Cancelling looks the job up afresh (the page does), so a menu drawn before the
// last progress event still asks with the right size.
import { memo } from "react";
import { tr } from "../../i18n";
import type { JobView } from "../../jobs";
import type { Job } from "../../store";
import { MoreMenu } from "./kitMenu";
import { jobMenu } from "./menus";

type Props = { job: Job; view: JobView; onCancel: (job: Job) => void };

export const MENU_FIELDS: (keyof Job)[] = ["id", "state", "phase", "boost", "choose", "assetId", "path", "url", "title", "err", "fail", "rec", "gallery"];

function JobMenuImpl({ job, view, onCancel }: Props) {
  return <MoreMenu label={tr("这个下载的更多操作")} groups={jobMenu(job, view, onCancel)} />;
}

export const JobMenu = memo(JobMenuImpl, (a, b) => a.view === b.view && a.onCancel === b.onCancel && MENU_FIELDS.every((k) => a.job[k] === b.job[k]));
