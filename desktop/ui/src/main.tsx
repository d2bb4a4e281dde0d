// The page's entry: fonts and styles, the toast layer, and until the shell's pages arrive a
// plain view of the current route with the desktop's entry point `window.klipsoGo`.
import "./styles/fonts.css";
import "./styles/base.css";
import { StrictMode, useEffect, useState } from "react";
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

function routeOfHash(): string {
  return location.hash.startsWith("#") ? location.hash.slice(1) || "/" : "/";
}

function App() {
  const [route, setRoute] = useState(routeOfHash);
  useEffect(() => {
    window.klipsoRoutes = [];
    window.klipsoEvents = [];
    window.klipsoGo = (next: string) => {
      window.klipsoRoutes!.push(next);
      setRoute(next);
    };
    return listenDesktopEvents((payload) => window.klipsoEvents!.push(payload));
  }, []);
  return (
    <>
      <header className="cp-brand">Klipso</header>
      <main className="cp-route" id="route">
        {route}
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
