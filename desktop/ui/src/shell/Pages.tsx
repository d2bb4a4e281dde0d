// The pages of the routes. Until each page's own part arrives it shows its heading.
import { tr } from "../i18n";
import { PageHeader } from "../kit/page-header";
import type { Page } from "./router";
import { AgentPage } from "../pages/agent";
import { DownloadsPage } from "../pages/downloads/DownloadsPage";
import { ExtensionPage } from "../pages/extension";
import { SubsPage } from "../pages/subs/SubsPage";

const OWN_PAGES: Partial<Record<Page, () => React.JSX.Element>> = {
  downloads: DownloadsPage,
  subs: SubsPage,
  agent: AgentPage,
  extension: ExtensionPage,
};

export function PageView({ page }: { page: Page }) {
  const Own = OWN_PAGES[page];
  if (Own) return <Own />;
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
  return (
    <section className="cp-page" data-page={page}>
      <PageHeader title={title} />
    </section>
  );
}
