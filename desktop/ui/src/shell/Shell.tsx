// The application root and the shell around the pages. The root renders the shell keyed by the
// interface language, so a change of language rebuilds every view with the new texts.
import { PanelLeftClose, PanelLeftOpen } from "lucide-react";
import { MotionConfig, MotionGlobalConfig } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { inDesktop } from "../bridge";
import { tr } from "../i18n";
import { useStore } from "../store";
import { ToastLayer } from "../toast";
import { startShellEffects } from "./effects";
import { DropOverlay } from "./DropOverlay";
import { Offline } from "./Offline";
import { PageView } from "./Pages";
import { isCommandKey, isMac } from "./platform";
import { readPref, writePref } from "./prefs";
import { navigate, useOverlay, useRoute } from "./router";
import { Sidebar } from "./Sidebar";
import { loadSubsFresh } from "./subsCount";
import { MacDots, WindowControls } from "./WindowControls";
import { SettingsOverlay } from "../settings";
import { OnboardingTour } from "../onboarding/Tour";
import { UpdateDialogs } from "../update/Dialogs";

const NARROW = "(max-width: 760px)";
const SHORT_ANIMATION_MS = 1000;
const FRESH_ANIMATION_MS = 150;
const FINISH_FRAMES = 10;

function useNarrow(): boolean {
  return useSyncExternalStore(
    (fn) => {
      const q = matchMedia(NARROW);
      q.addEventListener("change", fn);
      return () => q.removeEventListener("change", fn);
    },
    () => matchMedia(NARROW).matches,
  );
}

// Short animations that have only just started are finished at once, so that a rebuilt page
// does not replay its entrances.
function finishShortAnimations(): void {
  for (const a of document.getAnimations()) {
    const timing = a.effect?.getComputedTiming();
    if (!timing || !Number.isFinite(timing.iterations ?? 1)) continue;
    const active = Number(timing.activeDuration ?? Infinity);
    const now = Number(a.currentTime ?? 0);
    if (active <= SHORT_ANIMATION_MS && now <= FRESH_ANIMATION_MS) {
      try {
        a.finish();
      } catch {
        // an animation that cannot finish is left running
      }
    }
  }
}

function useLanguageSettle(lang: string): void {
  const first = useRef(lang);
  useLayoutEffect(() => {
    if (lang === first.current) return;
    first.current = lang;
    MotionGlobalConfig.skipAnimations = true;
    let frames = 0;
    let id = 0;
    const pass = () => {
      finishShortAnimations();
      if (++frames <= FINISH_FRAMES) id = requestAnimationFrame(pass);
      else MotionGlobalConfig.skipAnimations = false;
    };
    pass();
    return () => cancelAnimationFrame(id);
  }, [lang]);
}

function Shell() {
  const route = useRoute();
  const overlay = useOverlay();
  const offline = useStore((s) => s.offline);
  const ready = useStore((s) => s.ready);
  const anyJob = useStore((s) => Object.keys(s.jobs).length > 0);
  const narrow = useNarrow();
  const [sideOff, setSideOff] = useState(() => readPref("sideOff", false));
  const [drawer, setDrawer] = useState(false);
  const collapsed = narrow ? !drawer : sideOff;

  useEffect(() => startShellEffects(), []);
  useEffect(() => loadSubsFresh(), []);
  useEffect(() => setDrawer(false), [route.page]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setDrawer(false);
      if (isCommandKey(e) && !e.altKey && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        navigate("library", { search: true });
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const toggle = () => {
    if (narrow) setDrawer(!drawer);
    else {
      writePref("sideOff", !sideOff);
      setSideOff(!sideOff);
    }
  };
  const answers = ready && !offline;

  return (
    <div className="cp-window" data-side={collapsed ? "off" : "on"} data-narrow={narrow ? "" : undefined}>
      {!isMac && (
        <header className="cp-titlebar" data-drag="">
          <button type="button" className="cp-icon-btn" aria-label={collapsed ? tr("展开侧栏") : tr("收起侧栏")} title={collapsed ? tr("展开侧栏") : tr("收起侧栏")} onClick={toggle}>
            {collapsed ? <PanelLeftOpen size={16} strokeWidth={1.75} /> : <PanelLeftClose size={16} strokeWidth={1.75} />}
          </button>
          <div className="cp-titlebar-fill" data-drag="" />
          <WindowControls />
        </header>
      )}
      {isMac && collapsed && (
        <div className="cp-float-strip" data-drag="">
          {!inDesktop && <MacDots />}
          <button type="button" className="cp-icon-btn" aria-label={tr("展开侧栏")} title={tr("展开侧栏")} onClick={toggle}>
            <PanelLeftOpen size={16} strokeWidth={1.75} />
          </button>
        </div>
      )}
      <div className="cp-body">
        {(!collapsed || narrow) && (
          <div className="cp-side-wrap" data-open={!collapsed || undefined}>
            {isMac && !inDesktop && !collapsed && <MacDots />}
            <Sidebar onCollapse={toggle} />
          </div>
        )}
        {narrow && drawer && <div className="cp-scrim" onClick={() => setDrawer(false)} aria-hidden="true" />}
        <main className="cp-main">{offline ? <Offline error={offline} /> : <PageView page={route.page} />}</main>
      </div>
      <div className="cp-overlay-slot" data-overlay={overlay ?? ""}>
        <SettingsOverlay />
        <OnboardingTour />
      </div>
      <div className="cp-slot" data-slot="update-dialog">
        <UpdateDialogs />
      </div>
      <div className="cp-slot" data-slot="drop">
        <DropOverlay />
      </div>
      <ToastLayer offset={route.page === "downloads" && answers && anyJob ? 132 : 24} />
    </div>
  );
}

export function App() {
  const lang = useStore((s) => s.lang);
  useLanguageSettle(lang);
  return (
    <MotionConfig reducedMotion="user">
      <Shell key={lang} />
    </MotionConfig>
  );
}
