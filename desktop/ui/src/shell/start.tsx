// The page's start: the system marker and preferences first, then either the sign-in bar (chosen
// only here, by the address) or the boot step, waited for at most 4 s before the shell renders
// with whatever the store holds; a late answer fills the rendered shell in.
import { createRoot } from "react-dom/client";
import { StrictMode } from "react";
import { callCommand } from "../bridge";
import { applyLang, loadLang, parseLang } from "../i18n";
import { bootInterface } from "../store";
import { installDragRegions } from "./drag";
import { markOs } from "./platform";
import { migratePrefs } from "./prefs";
import { goPath } from "./router";
import { App } from "./Shell";

const BOOT_WAIT_MS = 4000;

declare global {
  interface Window {
    klipsoGo?: (route: string) => void;
  }
}

function LoginBar() {
  return <div className="cp-login-bar" data-page="login-bar" />;
}

async function startLoginBar(root: HTMLElement): Promise<void> {
  const state = await callCommand<{ lang?: string }>("login_bar_state").catch(() => undefined);
  const lang = parseLang(state?.lang) ?? parseLang(navigator.language) ?? "en";
  try {
    await loadLang(lang);
    applyLang(lang);
  } catch (error) {
    console.error(error);
  }
  createRoot(root).render(<LoginBar />);
}

export async function startPage(root: HTMLElement): Promise<void> {
  markOs();
  migratePrefs();
  window.klipsoGo = goPath;
  if (location.hash.startsWith("#/login-bar")) return startLoginBar(root);
  installDragRegions();
  await Promise.race([bootInterface(), new Promise((r) => setTimeout(r, BOOT_WAIT_MS))]);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
