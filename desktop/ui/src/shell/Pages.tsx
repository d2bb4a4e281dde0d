// The pages of the routes. Until each page's own part arrives it shows its heading.
import { tr } from "../i18n";
import { PageHeader } from "../kit/page-header";
import type { Page } from "./router";
import { DownloadsPage } from "../pages/downloads/DownloadsPage";
import { SubsPage } from "../pages/subs/SubsPage";

export function PageView({ page }: { page: Page }) {
  if (page === "downloads") return <DownloadsPage />;
  const title =
    page === "library"
      ? tr("素材库")
      : page === "subs"
        ? tr("订阅")
        : page === "agent"
          ? tr("AI 助手")
          : page === "extension"
            ? tr("浏览器插件")
            : tr("下载§侧栏、顶栏里的页面名（Downloads）");
  if (page === "subs") return <SubsPage />;
  return (
    <section className="cp-page" data-page={page}>
      <PageHeader title={title} />
    </section>
  );
}
