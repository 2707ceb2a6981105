import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { Button } from "./button";
import { cx } from "./classes";
import { focusableIn, trapTab } from "./focus";
import { Icon } from "./icons";
import { exitDuration } from "./motion";

// Page scrolling stays locked while any dialog is open.
let lockCount = 0;
let savedOverflow = "";

export function lockScroll(): () => void {
  const body = document.body;
  if (lockCount === 0) {
    savedOverflow = body.style.overflow;
    body.style.overflow = "hidden";
  }
  lockCount++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    lockCount--;
    if (lockCount === 0) body.style.overflow = savedOverflow;
  };
}

export function scrollLocks(): number {
  return lockCount;
}

// Open dialogs, newest last: only the top one answers Escape.
const openStack: object[] = [];

export interface DialogProps {
  open: boolean;
  onClose?: () => void;
  title?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  size?: "sm" | "md" | "lg";
  closable?: boolean;
  /** Rendered where it stands instead of in a portal. */
  inline?: boolean;
  variant?: "dialog" | "sheet";
  role?: "dialog" | "alertdialog";
  className?: string;
  /** Wraps the body and footer in a form with this submit handler. */
  onSubmit?: (e: FormEvent<HTMLFormElement>) => void;
}

/** Mounted while open and during the 200 ms exit. */
export function Dialog(props: DialogProps) {
  const [mounted, setMounted] = useState(props.open);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => {
    if (props.open) {
      setMounted(true);
      setLeaving(false);
      return undefined;
    }
    if (!mounted) return undefined;
    const ms = exitDuration();
    if (ms === 0) {
      setMounted(false);
      return undefined;
    }
    setLeaving(true);
    const t = setTimeout(() => {
      setMounted(false);
      setLeaving(false);
    }, ms);
    return () => clearTimeout(t);
    // Only the open flag drives the exit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open]);
  if (!mounted) return null;
  const panel = <DialogPanel {...props} leaving={leaving} />;
  return props.inline || typeof document === "undefined" ? panel : createPortal(panel, document.body);
}

function DialogPanel(props: DialogProps & { leaving: boolean }) {
  const panelRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descId = useId();
  const closable = props.closable !== false;
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;
  const token = useRef({}).current;

  useEffect(() => {
    openStack.push(token);
    const release = lockScroll();
    const returnTo = document.activeElement as HTMLElement | null;
    const panel = panelRef.current;
    if (panel) {
      const auto = panel.querySelector<HTMLElement>("[data-autofocus]");
      (auto ?? focusableIn(panel)[0] ?? panel).focus();
    }
    return () => {
      const i = openStack.indexOf(token);
      if (i >= 0) openStack.splice(i, 1);
      release();
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === "function") returnTo.focus();
    };
  }, [token]);

  useEffect(() => {
    const panel = panelRef.current;
    if (!panel) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (openStack[openStack.length - 1] !== token) return;
      if (e.key === "Escape" && closable) {
        e.preventDefault();
        e.stopPropagation();
        onCloseRef.current?.();
      } else if (e.key === "Tab") trapTab(panel, e);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [closable, token]);

  const variant = props.variant ?? "dialog";
  const body = (
    <>
      {props.children !== undefined ? <div className="mv-dialog__body">{props.children}</div> : null}
      {props.footer ? <div className="mv-dialog__foot">{props.footer}</div> : null}
    </>
  );
  return (
    <div className={cx("mv-overlay", props.leaving && "mv-overlay--leaving", variant === "sheet" && "mv-overlay--sheet")}>
      <div
        className="mv-overlay__scrim"
        aria-hidden="true"
        onClick={() => {
          if (closable) props.onClose?.();
        }}
      />
      <div
        ref={panelRef}
        className={cx("mv-dialog", `mv-dialog--${props.size ?? "md"}`, variant === "sheet" && "mv-sheet", props.className)}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-labelledby={props.title ? titleId : undefined}
        aria-describedby={props.description ? descId : undefined}
        tabIndex={-1}
      >
        {props.title || closable ? (
          <div className="mv-dialog__head">
            {props.title ? (
              <h2 className="mv-dialog__title" id={titleId}>
                {props.title}
              </h2>
            ) : (
              <span />
            )}
            {closable ? (
              <button type="button" className="mv-iconbtn" aria-label="Cerrar" onClick={() => props.onClose?.()}>
                <Icon name="close" size={18} />
              </button>
            ) : null}
          </div>
        ) : null}
        {props.description ? (
          <p className="mv-dialog__desc" id={descId}>
            {props.description}
          </p>
        ) : null}
        {props.onSubmit ? (
          <form
            className="mv-dialog__form"
            onSubmit={(e) => {
              e.preventDefault();
              props.onSubmit?.(e);
            }}
          >
            {body}
          </form>
        ) : (
          body
        )}
      </div>
    </div>
  );
}

export function BottomSheet(props: Omit<DialogProps, "variant">) {
  return <Dialog {...props} variant="sheet" />;
}

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  /** The user must type this word (trimmed, exactly) before confirming. */
  confirmWord?: string;
  busy?: boolean;
  busyLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const [typed, setTyped] = useState("");
  const inputId = useId();
  useEffect(() => {
    if (!props.open) setTyped("");
  }, [props.open]);
  const ready = props.confirmWord === undefined || typed.trim() === props.confirmWord;
  return (
    <Dialog
      open={props.open}
      onClose={props.onCancel}
      role="alertdialog"
      size="sm"
      title={props.title}
      description={props.description}
      closable={!props.busy}
      onSubmit={() => {
        if (ready && !props.busy) props.onConfirm();
      }}
      footer={
        <>
          <Button variant="secondary" onClick={props.onCancel} disabled={props.busy}>
            {props.cancelLabel ?? "Cancelar"}
          </Button>
          <Button
            type="submit"
            variant={props.danger ? "danger" : "primary"}
            disabled={!ready}
            loading={props.busy}
            loadingLabel={props.busyLabel}
          >
            {props.confirmLabel}
          </Button>
        </>
      }
    >
      {props.children}
      {props.confirmWord !== undefined ? (
        <div className="mv-field">
          <label className="mv-field__label" htmlFor={inputId}>
            Escribe <strong>{props.confirmWord}</strong> para confirmar
          </label>
          <input
            id={inputId}
            className="mv-input"
            value={typed}
            autoComplete="off"
            spellCheck={false}
            data-autofocus=""
            onChange={(e) => setTyped(e.target.value)}
          />
        </div>
      ) : null}
    </Dialog>
  );
}
