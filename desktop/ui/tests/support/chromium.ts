// The browser the page files drive. Debian's headless shell is the same engine without the full
// browser around it: measured on this suite, a page loaded there costs about a third of the
// processor time the full browser's headless mode spends on it (0.5 s against 1.35 s), and on a
// two-core machine the page files are bound by the processor. Where the shell is not installed,
// the full browser serves.
import { existsSync } from "node:fs";

const SHELL = "/usr/lib/chromium/chromium-headless-shell";
const FULL = "/usr/bin/chromium";

export const chromiumPath = () => (existsSync(SHELL) ? SHELL : FULL);

// No GPU and no background work of the browser's own (component updates, sync, the network's
// warm-up). No name is looked up: every page here comes from 127.0.0.1, and a link a case shows
// (a site's address, a thumbnail's) must never send the browser to the network.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];
