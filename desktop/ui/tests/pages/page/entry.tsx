// The interface's foundation in a page of its own, for the browser tests: the toast layer
// mounted as the shell mounts it, and the page's functions reachable from the test.
import "../../../src/styles/base.css";
import { createRoot } from "react-dom/client";
import * as bridge from "../../../src/bridge";
import * as i18n from "../../../src/i18n";
import { ToastLayer, dismissToast, showToast } from "../../../src/toast";

Object.assign(window, {
  ui: {
    bridge,
    i18n,
    showToast: (title: string, description?: string, action?: string, options?: { duration?: number; id?: string }) =>
      showToast(
        title,
        description,
        action ? { label: action, run: () => ((window as unknown as { ran: string[] }).ran ??= []).push(action) } : undefined,
        options,
      ),
    dismissToast,
  },
});
createRoot(document.getElementById("root")!).render(<ToastLayer />);
