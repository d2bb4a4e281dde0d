// The page's start: the system marker and preferences first, then either the sign-in bar (chosen
// only here, by the address) or the boot step, waited for at most 4 s before the shell renders
// with whatever the store holds; a late answer fills the rendered shell in.
import { createRoot } from "react-dom/client";
import { StrictMode } from "react";
import { commands, listenDesktopEvents } from "../bridge";
import { applyLang, loadLang, parseLang } from "../i18n";
import { bootInterface } from "../store";
import { LoginBarPage } from "../loginbar";
import { installDragRegions } from "./drag";
import { firstPaint } from "./paint";
import { markOs } from "./platform";
import { migratePrefs } from "./prefs";
import { goPath } from "./router";
import { App } from "./Shell";

const BOOT_WAIT_MS = 4000;

declare global {
  interface Window {
    klipsoGo?: (route: string) => void;
    klipsoRoutes?: string[];
    klipsoEvents?: unknown[];
  }
}

// Under automation the page keeps every route the desktop asked for and the latest events it
// sent, from before the first render, for the driver to read. A long run keeps only the newest
// events, so that the recorder's memory stays bounded.
const RECORDED_EVENTS = 5000;

function recordForDriver(): void {
  if (!navigator.webdriver) return;
  const routes: string[] = (window.klipsoRoutes = []);
  const events: unknown[] = (window.klipsoEvents = []);
  listenDesktopEvents((payload) => {
    events.push(payload);
    // Cut in steps, not at every event: a splice of the whole array per event would cost more.
    if (events.length > RECORDED_EVENTS + RECORDED_EVENTS / 5) events.splice(0, events.length - RECORDED_EVENTS);
  });
  window.klipsoGo = (path: string) => {
    routes.push(path);
    goPath(path);
  };
}

async function startLoginBar(root: HTMLElement): Promise<void> {
  const state = await commands.loginBarState().catch(() => undefined);
  const lang = parseLang(state?.lang) ?? parseLang(navigator.language) ?? "en";
  try {
    await loadLang(lang);
    applyLang(lang);
  } catch (error) {
    console.error(error);
  }
  createRoot(root).render(<LoginBarPage />);
}

export async function startPage(root: HTMLElement): Promise<void> {
  markOs();
  migratePrefs();
  window.klipsoGo = goPath;
  recordForDriver();
  if (location.hash.startsWith("#/login-bar")) return startLoginBar(root);
  installDragRegions();
  await Promise.race([bootInterface(), new Promise((r) => setTimeout(r, BOOT_WAIT_MS))]);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // The desktop puts off its start-up work (the outside programs' warm-up) until then.
  void firstPaint().then(() => commands.pagePainted().catch(() => {}));
}
