// Toast notices: at most three at the bottom centre, newest in front, drawn without the toast
// library's own look (`cp-toast`). The layer lives in a manual popover so that it stays above
// dialogs: whenever a dialog opens it is shown again, which puts it back on top. Over a modal
// dialog being on top is not enough, since everything outside the topmost modal dialog is inert
// (neither clicked nor hovered): the layer then moves into that dialog and back out after it.
import { useEffect, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Toaster, toast } from "sonner";
import { copyText, errorText } from "../bridge";
import { tr } from "../i18n";

export type ToastAction = { label: string; run: () => void };
export type ToastOptions = { duration?: number; id?: string | number };

const DEFAULT_DURATION = 4000;

export function showToast(title: string, description?: ReactNode, action?: ToastAction, options: ToastOptions = {}) {
  return toast(title, {
    description,
    id: options.id,
    duration: options.duration ?? DEFAULT_DURATION,
    action: action ? { label: action.label, onClick: () => action.run() } : undefined,
  });
}

export function dismissToast(id: string | number): void {
  toast.dismiss(id);
}

export async function copyWithToast(text: string, title: string, description?: ReactNode): Promise<void> {
  try {
    await copyText(text);
    showToast(title, description);
  } catch (error) {
    showToast(tr("没有复制"), errorText(error));
  }
}

function supportsPopover(el: HTMLElement): boolean {
  return typeof el.showPopover === "function";
}

// Where the layer belongs: in the modal dialog opened last of those still open, else the body.
// React renders into the layer through a portal and never owns the layer itself, so moving it
// between dialogs keeps the toasts that are showing.
function followModals(el: HTMLElement): () => void {
  const modals: HTMLDialogElement[] = [];
  const raise = () => {
    if (!el.isConnected || !supportsPopover(el)) return;
    if (el.matches(":popover-open")) el.hidePopover();
    el.showPopover();
  };
  const place = (opened: boolean) => {
    for (let i = modals.length - 1; i >= 0; i--) if (!modals[i].isConnected || !modals[i].open) modals.splice(i, 1);
    const home = modals[modals.length - 1] ?? document.body;
    if (el.parentElement !== home) {
      home.appendChild(el);
      raise();
    } else if (opened || (supportsPopover(el) && !el.matches(":popover-open"))) raise();
  };
  const watch = new MutationObserver((changes) => {
    let opened = false;
    for (const c of changes) {
      if (!(c.target instanceof HTMLDialogElement) || c.type !== "attributes") continue;
      const dialog = c.target;
      const at = modals.indexOf(dialog);
      if (at >= 0) modals.splice(at, 1);
      if (dialog.open) {
        opened = true;
        if (dialog.matches(":modal")) modals.push(dialog);
      }
    }
    place(opened);
  });
  watch.observe(document.body, { attributes: true, attributeFilter: ["open"], subtree: true, childList: true });
  document.body.appendChild(el);
  raise();
  return () => {
    watch.disconnect();
    if (supportsPopover(el) && el.matches(":popover-open")) el.hidePopover();
    el.remove();
  };
}

export function ToastLayer({ offset = 24 }: { offset?: number }) {
  const [layer] = useState(() => {
    const el = document.createElement("div");
    el.setAttribute("popover", "manual");
    el.className = "cp-toast-layer";
    return el;
  });
  useEffect(() => followModals(layer), [layer]);
  return createPortal(
    <Toaster
      position="bottom-center"
      visibleToasts={3}
      offset={offset}
      customAriaLabel={tr("通知")}
      toastOptions={{ unstyled: true, classNames: { toast: "cp-toast", actionButton: "cp-toast-action" } }}
    />,
    layer,
  );
}
