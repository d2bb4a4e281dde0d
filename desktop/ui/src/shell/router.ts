// The hash router over the five pages, and the overlay state. The desktop focuses a page through
// `window.klipsoGo`.
import { useSyncExternalStore } from "react";

export const PAGES = ["downloads", "library", "subs", "agent", "extension"] as const;
export type Page = (typeof PAGES)[number];
export type Params = Record<string, string>;
export type Route = { page: Page; params: Params };
export type ParamValue = string | number | boolean;

function hashNow(): string {
  return globalThis.location?.hash ?? "";
}

export function parseRoute(hash: string): Route {
  const body = hash.replace(/^#\/?/, "");
  const cut = body.indexOf("?");
  const name = cut < 0 ? body : body.slice(0, cut);
  const page = (PAGES as readonly string[]).includes(name) ? (name as Page) : "downloads";
  const params: Params = {};
  if (cut >= 0) for (const [k, v] of new URLSearchParams(body.slice(cut + 1))) params[k] = v;
  return { page, params };
}

let route: Route = parseRoute(hashNow());
const watchers = new Set<() => void>();

function tell(): void {
  for (const w of [...watchers]) w();
}

function reparse(): void {
  route = parseRoute(hashNow());
  tell();
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") window.addEventListener("hashchange", reparse);

export function routeHash(page: string, params: Record<string, ParamValue> = {}): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === false || v === undefined || v === null) continue;
    parts.push(v === true ? encodeURIComponent(k) : `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return `#/${page}${parts.length ? "?" + parts.join("&") : ""}`;
}

export function navigate(page: Page, params: Record<string, ParamValue> = {}): void {
  const hash = routeHash(page, params);
  if (hash === hashNow()) reparse();
  else location.hash = hash;
}

export function clearRouteParams(): void {
  history.replaceState(history.state, "", `${location.pathname}${location.search}#/${route.page}`);
  route = { page: route.page, params: {} };
  tell();
}

export function getRoute(): Route {
  return route;
}

export function subscribeRoute(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

export function useRoute(): Route {
  return useSyncExternalStore(subscribeRoute, getRoute);
}

// The desktop's way in: "downloads?paste", "/library?asset=3", an unknown page → downloads.
export function goPath(path: string): void {
  const text = path.replace(/^\/+/, "");
  const cut = text.indexOf("?");
  const name = cut < 0 ? text : text.slice(0, cut);
  const page = (PAGES as readonly string[]).includes(name) ? (name as Page) : "downloads";
  const params: Record<string, ParamValue> = {};
  if (cut >= 0) for (const [k, v] of new URLSearchParams(text.slice(cut + 1))) params[k] = v === "" ? true : v;
  navigate(page, params);
}

// ── Overlays ──

export type Overlay = "settings" | "onboarding" | undefined;
let overlay: Overlay;
let settingsSection: string | undefined;
const overlayWatchers = new Set<() => void>();

export function openOverlay(next: Overlay): void {
  overlay = next;
  for (const w of [...overlayWatchers]) w();
}

export function openSettingsAt(section: string): void {
  settingsSection = section;
  openOverlay("settings");
}

export function takeSettingsSection(): string | undefined {
  const s = settingsSection;
  settingsSection = undefined;
  return s;
}

export function getOverlay(): Overlay {
  return overlay;
}

export function useOverlay(): Overlay {
  return useSyncExternalStore(
    (fn) => {
      overlayWatchers.add(fn);
      return () => overlayWatchers.delete(fn);
    },
    () => overlay,
  );
}
