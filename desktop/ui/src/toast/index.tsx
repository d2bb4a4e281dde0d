// Toast notices: at most three at the bottom centre, newest in front, drawn without the toast
// library's own look (`cp-toast`). The layer lives in a manual popover so that it stays above
// modal dialogs: whenever a dialog opens it is shown again, which puts it back on top.
import { useEffect, useRef, type ReactNode } from "react";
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

export function ToastLayer({ offset = 24 }: { offset?: number }) {
  const layer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = layer.current;
    if (!el || !supportsPopover(el)) return;
    el.showPopover();
    const raise = () => {
      if (!el.isConnected) return;
      if (el.matches(":popover-open")) el.hidePopover();
      el.showPopover();
    };
    const watch = new MutationObserver((changes) => {
      if (changes.some((c) => c.target instanceof HTMLDialogElement && c.target.hasAttribute("open"))) raise();
    });
    watch.observe(document.body, { attributes: true, attributeFilter: ["open"], subtree: true });
    return () => {
      watch.disconnect();
      if (el.matches(":popover-open")) el.hidePopover();
    };
  }, []);
  return (
    <div ref={layer} popover="manual" className="cp-toast-layer">
      <Toaster
        position="bottom-center"
        visibleToasts={3}
        offset={offset}
        customAriaLabel={tr("通知")}
        toastOptions={{ unstyled: true, classNames: { toast: "cp-toast", actionButton: "cp-toast-action" } }}
      />
    </div>
  );
}
