import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { cx } from "./classes";
import { Icon, type IconName } from "./icons";
import { exitDuration } from "./motion";

export interface ToastOptions {
  icon?: IconName;
  /** Milliseconds on screen; 0 keeps it until dismissed. */
  duration?: number;
  action?: { label: string; onAction: () => void };
}

export interface ToastApi {
  show(message: string, options?: ToastOptions): string;
  dismiss(id: string): void;
  /** Every notice gone at once: locking leaves nothing of the vault on screen. */
  dismissAll(): void;
  copied(options?: { issuer?: string; clearSeconds?: number }): string;
}

interface ToastEntry extends ToastOptions {
  id: string;
  message: string;
  leaving: boolean;
}

export const TOAST_LIMIT = 3;
export const TOAST_DURATION = 4000;

export function copiedText(issuer: string | undefined, clearSeconds = 30): string {
  return issuer
    ? `Código de ${issuer} copiado · se borra en ${clearSeconds} s`
    : `Código copiado · se borra del portapapeles en ${clearSeconds} s`;
}

const ToastContext = createContext<ToastApi | null>(null);

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used inside <ToastProvider>");
  return api;
}

export function ToastProvider(props: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<ToastEntry[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const seq = useRef(0);

  const clearTimer = (id: string) => {
    const t = timers.current.get(id);
    if (t) clearTimeout(t);
    timers.current.delete(id);
  };

  const remove = useCallback((id: string) => {
    clearTimer(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const dismiss = useCallback(
    (id: string) => {
      clearTimer(id);
      const fade = exitDuration();
      if (fade === 0) {
        remove(id);
        return;
      }
      setToasts((list) => list.map((t) => (t.id === id ? { ...t, leaving: true } : t)));
      timers.current.set(id, setTimeout(() => remove(id), fade));
    },
    [remove],
  );

  const show = useCallback(
    (message: string, options: ToastOptions = {}) => {
      const id = `t${++seq.current}`;
      setToasts((list) => {
        const staying = list.filter((t) => !t.leaving);
        const evicted = staying.slice(0, Math.max(0, staying.length - (TOAST_LIMIT - 1)));
        for (const t of evicted) clearTimer(t.id);
        const kept = list.filter((t) => !evicted.includes(t));
        return [...kept, { ...options, id, message, leaving: false }];
      });
      const duration = options.duration ?? TOAST_DURATION;
      if (duration > 0) timers.current.set(id, setTimeout(() => dismiss(id), duration));
      return id;
    },
    [dismiss],
  );

  const dismissAll = useCallback(() => {
    for (const t of timers.current.values()) clearTimeout(t);
    timers.current.clear();
    setToasts([]);
  }, []);

  useEffect(() => {
    const map = timers.current;
    return () => {
      for (const t of map.values()) clearTimeout(t);
      map.clear();
    };
  }, []);

  const api = useMemo<ToastApi>(
    () => ({
      show,
      dismiss,
      dismissAll,
      copied: (o = {}) => show(copiedText(o.issuer, o.clearSeconds ?? 30), { icon: "check" }),
    }),
    [show, dismiss, dismissAll],
  );

  return (
    <ToastContext.Provider value={api}>
      {props.children}
      <div className="mv-toasts" role="region" aria-label="Notificaciones">
        {toasts.map((t) => (
          <div key={t.id} className={cx("mv-toast", t.leaving && "mv-toast--leaving")} role="status" data-toast-id={t.id}>
            {t.icon ? <Icon name={t.icon} size={18} /> : null}
            <span className="mv-toast__msg">{t.message}</span>
            {t.action ? (
              <button
                type="button"
                className="mv-toast__action"
                onClick={() => {
                  t.action?.onAction();
                  dismiss(t.id);
                }}
              >
                {t.action.label}
              </button>
            ) : null}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}
