// The pages of the routes.
import type { Page } from "./router";
import { AgentPage } from "../pages/agent";
import { DownloadsPage } from "../pages/downloads/DownloadsPage";
import { ExtensionPage } from "../pages/extension";
import { LibraryPage } from "../pages/library/LibraryPage";
import { SubsPage } from "../pages/subs/SubsPage";

const PAGES: Record<Page, () => React.JSX.Element> = {
  downloads: DownloadsPage,
  library: LibraryPage,
  subs: SubsPage,
  agent: AgentPage,
  extension: ExtensionPage,
};

export function PageView({ page }: { page: Page }) {
  const Own = PAGES[page];
  return <Own />;
}
