// The page's entry: fonts and styles, the toast layer, and until the shell's pages arrive a
// plain view of the current route. The desktop's entry point `window.klipsoGo` and the record of
// routes and events exist before the first render, so that nothing the desktop sends early is
// lost.
import "./styles/fonts.css";
import "./styles/base.css";
import { StrictMode, useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import { listenDesktopEvents } from "./bridge";
import { ToastLayer } from "./toast";

declare global {
  interface Window {
    klipsoGo?: (route: string) => void;
    klipsoRoutes?: string[];
    klipsoEvents?: unknown[];
  }
}

let route = location.hash.startsWith("#") ? location.hash.slice(1) || "/" : "/";
const watchers = new Set<() => void>();
window.klipsoRoutes = [];
window.klipsoEvents = [];
window.klipsoGo = (next: string) => {
  window.klipsoRoutes!.push(next);
  route = next;
  for (const w of watchers) w();
};
listenDesktopEvents((payload) => window.klipsoEvents!.push(payload));

function useRouteText(): string {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    () => route,
  );
}

function App() {
  const current = useRouteText();
  return (
    <>
      <header className="cp-brand">Klipso</header>
      <main className="cp-route" id="route">
        {current}
      </main>
      <ToastLayer />
    </>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
