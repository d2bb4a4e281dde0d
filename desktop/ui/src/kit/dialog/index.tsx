import { cloneElement, isValidElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode, type RefObject } from "react";
import { Button } from "../button";
import { focusables } from "../layer";
import { prefersReducedMotion, registerStyle } from "../style";

registerStyle(
  "ui-dialog",
  `.ui-dlg{--ui-dlg-bg:#fff;--ui-dlg-fg:#1d1d1f;--ui-dlg-radius:14px;--ui-dlg-w:480px;position:fixed;inset:0;width:100%;height:100%;max-width:100%;max-height:100%;margin:0;padding:16px;box-sizing:border-box;border:0;background:transparent;color:var(--ui-dlg-fg);overflow:auto}
.ui-dlg[open]{display:flex;align-items:center;justify-content:center}.ui-dlg[data-contained]{position:absolute;z-index:50}
.ui-dlg::backdrop{background:rgba(0,0,0,.32);animation:ui-dlg-fade .2s ease-out}.ui-dlg[data-contained]{background:rgba(0,0,0,.18)}
.ui-dlg[data-size=sm]{--ui-dlg-w:380px}.ui-dlg[data-size=lg]{--ui-dlg-w:680px}
.ui-dlg__panel{display:flex;flex-direction:column;width:min(var(--ui-dlg-w),100%);max-height:100%;border-radius:var(--ui-dlg-radius);background:var(--ui-dlg-bg);box-shadow:0 20px 60px rgba(0,0,0,.25);outline:0;animation:ui-dlg-in .2s cubic-bezier(.25,1,.5,1)}
.ui-dlg__card{display:flex;flex-direction:column;gap:12px;padding:20px;overflow:auto;min-height:0}
.ui-dlg__head{display:flex;align-items:flex-start;gap:12px}.ui-dlg__heads{flex:1;min-width:0}
.ui-dlg__title{margin:0;font-size:16px;font-weight:600}.ui-dlg__desc{margin:4px 0 0;font-size:13px;color:#6e6e73}
.ui-dlg__close{flex:none;border:0;background:transparent;color:#8e8e93;cursor:pointer;width:28px;height:28px;border-radius:7px;font-size:18px;line-height:1}.ui-dlg__close:hover{background:rgba(0,0,0,.06)}
.ui-dlg__foot{display:flex;justify-content:flex-end;gap:8px;padding:12px 20px 16px}
.ui-dlg[data-leaving] .ui-dlg__panel{animation:ui-dlg-out .2s ease-in forwards}.ui-dlg[data-leaving]::backdrop{opacity:0;transition:opacity .2s}
.dark .ui-dlg,[data-theme=dark] .ui-dlg{--ui-dlg-bg:#2c2c2e;--ui-dlg-fg:#f5f5f7}
@keyframes ui-dlg-in{from{opacity:0;transform:translateY(8px) scale(.98)}}@keyframes ui-dlg-out{to{opacity:0;transform:translateY(6px) scale(.98)}}@keyframes ui-dlg-fade{from{opacity:0}}
@media (prefers-reduced-motion: reduce){.ui-dlg__panel,.ui-dlg[data-leaving] .ui-dlg__panel{animation:none}}`,
);

const EXIT_MS = 200;

// Nested dialogs share one lock of the page's scrolling, released by the last to close.
let locks = 0;
let saved: { overflow: string; gutter: string } | null = null;
function lockScroll() {
  if (locks++ > 0) return;
  const root = document.documentElement;
  saved = { overflow: root.style.overflow, gutter: root.style.scrollbarGutter };
  if (root.scrollHeight > root.clientHeight && window.innerWidth > root.clientWidth) root.style.scrollbarGutter = "stable";
  root.style.overflow = "hidden";
}
function unlockScroll() {
  if (locks === 0 || --locks > 0) return;
  const root = document.documentElement;
  root.style.overflow = saved?.overflow ?? "";
  root.style.scrollbarGutter = saved?.gutter ?? "";
  saved = null;
}
export const scrollLocks = () => locks;

export type DialogProps = {
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  defaultOpen?: boolean;
  trigger?: ReactElement;
  title?: ReactNode;
  description?: ReactNode;
  size?: string;
  width?: number | string;
  initialFocus?: RefObject<HTMLElement | null>;
  contained?: boolean;
  children?: ReactNode;
  footer?: ReactNode;
  closeOnBackdrop?: boolean;
  closeButton?: boolean;
  closeLabel?: string;
  alert?: boolean;
  busy?: boolean;
  className?: string;
};

export function Dialog(props: DialogProps) {
  const { onOpenChange, defaultOpen, trigger, title, description, size, width, initialFocus, contained, children, footer, closeOnBackdrop = true, closeButton = true, closeLabel = "Close", alert, busy = false, className } = props;
  const [inner, setInner] = useState(!!defaultOpen);
  const open = props.open ?? inner;
  const [mounted, setMounted] = useState(open);
  const [leaving, setLeaving] = useState(false);
  const dlg = useRef<HTMLDialogElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const foot = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const clickedTrigger = useRef<HTMLElement | null>(null);
  const pressedOnDialog = useRef(false);
  const firstRender = useRef(true);
  const locked = useRef(false);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const openRef = useRef(open);
  openRef.current = open;
  const id = useId();

  const setOpen = (next: boolean) => {
    if (props.open === undefined) setInner(next);
    onOpenChange?.(next);
  };
  const askClose = () => {
    if (!busyRef.current) setOpen(false);
  };

  if (open && !mounted) setMounted(true);
  if (open && leaving) setLeaving(false);

  // Opening: show the native dialog, lock scrolling, remember the opener, place focus.
  useLayoutEffect(() => {
    const d = dlg.current;
    if (!open || !d) return;
    const wasFirst = firstRender.current;
    opener.current = clickedTrigger.current ?? (document.activeElement as HTMLElement | null);
    clickedTrigger.current = null;
    if (!d.open) {
      if (contained) d.show();
      else d.showModal();
    }
    if (!locked.current) {
      locked.current = true;
      lockScroll();
    }
    if (!(contained && wasFirst)) {
      const target =
        initialFocus?.current ??
        d.querySelector<HTMLElement>("[data-autofocus]") ??
        focusables(body.current)[0] ??
        focusables(foot.current)[0] ??
        focusables(d)[0] ??
        panel.current;
      target?.focus();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, mounted]);

  const release = () => {
    if (!locked.current) return;
    locked.current = false;
    unlockScroll();
  };
  useEffect(() => {
    firstRender.current = false;
    return release;
  }, []);

  // Closing: stay for the exit animation, then close the native dialog and give focus back.
  useEffect(() => {
    if (open || !mounted) return;
    setLeaving(true);
    const finish = () => {
      const d = dlg.current;
      const active = document.activeElement;
      const focusWasInside = !active || active === document.body || (d?.contains(active) ?? false);
      d?.close();
      release();
      setLeaving(false);
      setMounted(false);
      const back = opener.current;
      if (back && back.isConnected && focusWasInside) back.focus();
    };
    const t = setTimeout(finish, prefersReducedMotion() ? 0 : EXIT_MS);
    return () => clearTimeout(t);
  }, [open, mounted]);

  const pulse = () => {
    if (prefersReducedMotion() || !panel.current?.animate) return;
    panel.current.animate([{ transform: "scale(1)" }, { transform: "scale(1.012)" }, { transform: "scale(1)" }], { duration: 240, easing: "ease-out" });
  };

  const triggerNode =
    trigger && isValidElement(trigger)
      ? cloneElement(trigger as ReactElement<Record<string, unknown>>, {
          "aria-haspopup": "dialog",
          "aria-expanded": open,
          onClick: (e: React.MouseEvent<HTMLElement>) => {
            (trigger.props as { onClick?: (e: React.MouseEvent<HTMLElement>) => void }).onClick?.(e);
            if (e.defaultPrevented) return;
            clickedTrigger.current = e.currentTarget;
            setOpen(true);
          },
        })
      : null;

  if (!mounted) return triggerNode;
  const sz = size === "sm" || size === "lg" ? size : "md";
  return (
    <>
      {triggerNode}
      <dialog
        ref={dlg}
        className={className ? `ui-dlg ${className}` : "ui-dlg"}
        data-size={sz}
        data-contained={contained || undefined}
        data-leaving={leaving || undefined}
        data-open={open || undefined}
        role={alert ? "alertdialog" : undefined}
        aria-modal={contained ? undefined : true}
        aria-labelledby={title ? `${id}-t` : undefined}
        aria-describedby={description ? `${id}-d` : undefined}
        aria-busy={busy || undefined}
        onCancel={(e) => {
          // React hands a nested dialog's own cancel and close to every dialog around it too:
          // each dialog answers only its own.
          if (e.target !== e.currentTarget) return;
          e.preventDefault();
          if (openRef.current) askClose();
        }}
        onClose={(e) => {
          // The native dialog closed by itself: ask to close, or come straight back while busy.
          const d = dlg.current;
          if (e.target !== e.currentTarget || !d || !openRef.current) return;
          if (busyRef.current) {
            if (contained) d.show();
            else d.showModal();
          } else setOpen(false);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            if (openRef.current) askClose();
            return;
          }
          if (contained && e.key === "Tab") {
            const all = focusables(dlg.current);
            if (!all.length) {
              e.preventDefault();
              return;
            }
            const first = all[0];
            const last = all[all.length - 1];
            if (e.shiftKey && document.activeElement === first) {
              e.preventDefault();
              last.focus();
            } else if (!e.shiftKey && document.activeElement === last) {
              e.preventDefault();
              first.focus();
            }
          }
        }}
        onPointerDown={(e) => {
          pressedOnDialog.current = e.target === dlg.current;
        }}
        onClick={(e) => {
          const both = pressedOnDialog.current && e.target === dlg.current;
          pressedOnDialog.current = false;
          if (!both) return;
          if (closeOnBackdrop && !busyRef.current) askClose();
          else pulse();
        }}
      >
        <div ref={panel} className="ui-dlg__panel" tabIndex={-1} style={width !== undefined ? { width: typeof width === "number" ? `${width}px` : width, maxWidth: "100%" } : undefined}>
          <div className="ui-dlg__card">
            {title || description || closeButton ? (
              <div className="ui-dlg__head">
                <div className="ui-dlg__heads">
                  {title ? (
                    <h2 className="ui-dlg__title" id={`${id}-t`}>
                      {title}
                    </h2>
                  ) : null}
                  {description ? (
                    <p className="ui-dlg__desc" id={`${id}-d`}>
                      {description}
                    </p>
                  ) : null}
                </div>
                {closeButton ? (
                  <button type="button" className="ui-dlg__close" aria-label={closeLabel} title={closeLabel} disabled={busy} onClick={askClose}>
                    ×
                  </button>
                ) : null}
              </div>
            ) : null}
            <div ref={body} className="ui-dlg__body">
              {children}
            </div>
          </div>
          {footer ? (
            <div ref={foot} className="ui-dlg__foot">
              {footer}
            </div>
          ) : null}
        </div>
      </dialog>
    </>
  );
}

export type ConfirmDialogProps = Omit<DialogProps, "footer" | "closeButton" | "closeOnBackdrop" | "alert" | "busy"> & {
  confirmLabel?: ReactNode;
  cancelLabel?: ReactNode;
  onConfirm?: () => unknown;
  onCancel?: () => void;
  danger?: boolean;
};

// An alert dialog that asks before an action. A handler answering a promise holds the dialog
// busy until it settles: success closes it, a rejection leaves it open (the handler reports).
export function ConfirmDialog({ confirmLabel = "Confirm", cancelLabel = "Cancel", onConfirm, onCancel, danger, size = "sm", onOpenChange, ...rest }: ConfirmDialogProps) {
  const [busy, setBusy] = useState(false);
  const [inner, setInner] = useState(!!rest.defaultOpen);
  const open = rest.open ?? inner;
  const cancel = useRef<HTMLButtonElement>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const setOpen = (next: boolean) => {
    if (rest.open === undefined) setInner(next);
    onOpenChange?.(next);
  };
  const onChange = (next: boolean) => {
    if (next) return setOpen(true);
    if (busy) return;
    onCancel?.();
    setOpen(false);
  };
  const confirm = () => {
    if (busy) return;
    let out: unknown;
    try {
      out = onConfirm?.();
    } catch {
      return;
    }
    if (!out || typeof (out as Promise<unknown>).then !== "function") return setOpen(false);
    setBusy(true);
    (out as Promise<unknown>).then(
      () => {
        if (!alive.current) return;
        setBusy(false);
        setOpen(false);
      },
      () => {
        if (alive.current) setBusy(false);
      },
    );
  };
  return (
    <Dialog
      {...rest}
      open={open}
      onOpenChange={onChange}
      size={size}
      alert
      busy={busy}
      closeButton={false}
      closeOnBackdrop={false}
      initialFocus={rest.initialFocus ?? cancel}
      footer={
        <>
          <Button ref={cancel} variant="secondary" disabled={busy} onClick={() => onChange(false)} data-act="cancel">
            {cancelLabel}
          </Button>
          <Button variant={danger ? "destructive" : "primary"} data-tone={danger ? "danger" : "primary"} loading={busy} icon={busy ? <span /> : undefined} onClick={confirm} data-act="confirm">
            {confirmLabel}
          </Button>
        </>
      }
    />
  );
}
