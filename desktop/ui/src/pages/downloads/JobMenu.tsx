// A job's "more" menu.
import { tr } from "../../i18n";
import type { JobView } from "../../jobs";
import type { Job } from "../../store";
import { MoreMenu } from "./kitMenu";
import { jobMenu } from "./menus";

export function JobMenu({ job, view, onCancel }: { job: Job; view: JobView; onCancel: (job: Job) => void }) {
  return <MoreMenu label={tr("这个下载的更多操作")} groups={jobMenu(job, view, onCancel)} />;
}
