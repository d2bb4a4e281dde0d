// Window drag regions (`data-drag`): a press starts moving the window, a double click toggles
// maximise. Buttons, links and fields inside a region keep their own presses.
import { shellOp } from "../bridge";

const OWN = "button, a, input, textarea, select, [role=button], [contenteditable], [data-no-drag]";

export function installDragRegions(): void {
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target?.closest?.("[data-drag]") || target.closest(OWN)) return;
    if (e.detail === 2) shellOp("toggle_maximize").catch(() => {});
    else if (e.detail === 1) shellOp("start_dragging").catch(() => {});
  });
}
