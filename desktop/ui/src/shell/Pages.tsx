// The pages of the routes. Until each page's own part arrives it shows its heading.
import { tr } from "../i18n";
import { PageHeader } from "../kit/page-header";
import type { Page } from "./router";
import { LibraryPage } from "../pages/library/LibraryPage";

export function PageView({ page }: { page: Page }) {
  const own = page === "library" ? <LibraryPage /> : null;
  if (own) return own;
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
