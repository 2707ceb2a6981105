// The quick window's page: it holds no vault data. The typed query goes to the main window, which
// answers with at most six results and does the copying.
import "./quick.css";

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";

import { windows } from "../../desktop/commands";
import { emitToWindow, onNativeEvent } from "../../desktop/native";
import { AVATAR_TINTS, Avatar, cx, prefersReducedMotion, type AvatarTint } from "../kit";
import { moveSelection, quickKeyAction, type QuickSpace } from "./quick_keys";

export interface QuickResultItem {
  id: string;
  label: string;
  folder?: string;
  code: string | null;
  initial: string;
  tint: string;
  reprompt?: boolean;
}

interface Target {
  id: string;
  label: string;
  field: string;
}

interface Reprompt {
  target: Target;
  error: string | null;
  busy: boolean;
}

export const QUICK_TEXTS = {
  dialog: "Búsqueda rápida de Morvalen",
  copyFailedPasswords: "No pudimos copiar.",
  copyFailedCodes: "No pudimos copiar el código.",
  generated: "Contraseña generada",
  repromptSuffix: " pide tu segunda contraseña maestra",
  repromptField: "Segunda contraseña maestra",
  clearsIn: "Se borra del portapapeles en 30 s",
} as const;

export const QUICK_REFRESH_MS = 1_000;
export const FOCUS_ATTEMPTS = 8;
export const FOCUS_RETRY_MS = 60;
/** The transparent window's padding above and below the card. */
export const TRANSPARENT_EXTRA = 104;

function spaceFromGlobal(): QuickSpace {
  return window.__MORVALEN_QUICK_SPACE__ === "passwords" ? "passwords" : "codes";
}

function isOpaque(): boolean {
  return window.__MORVALEN_QUICK_OPAQUE__ === true;
}

function asItems(value: unknown): QuickResultItem[] {
  if (!Array.isArray(value)) return [];
  return value.filter((i): i is QuickResultItem => !!i && typeof i === "object" && typeof (i as QuickResultItem).id === "string");
}

function tintOf(tint: string): AvatarTint {
  return (AVATAR_TINTS as readonly string[]).includes(tint) ? (tint as AvatarTint) : "neutral";
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || (el as HTMLElement).isContentEditable === true;
}

export function QuickWindow() {
  const [query, setQuery] = useState("");
  const [items, setItems] = useState<QuickResultItem[]>([]);
  const [selected, setSelected] = useState(0);
  const [status, setStatus] = useState<string | null>(null);
  const [space, setSpace] = useState<QuickSpace>(spaceFromGlobal);
  const [passwordsAvailable, setPasswordsAvailable] = useState(false);
  const [reprompt, setReprompt] = useState<Reprompt | null>(null);
  const [repromptText, setRepromptText] = useState("");
  const [opaque] = useState(isOpaque);

  const seq = useRef(0);
  const lastQuery = useRef(0);
  const pendingCopy = useRef<(Target & { seq: number }) | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const repromptField = useRef<HTMLInputElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const animation = useRef<Animation | null>(null);
  // The latest values for the event handlers and timers.
  const live = useRef({ query, space, items, selected, reprompt, repromptText, passwordsAvailable });
  live.current = { query, space, items, selected, reprompt, repromptText, passwordsAvailable };

  const sendQuery = useCallback((text: string, inSpace: QuickSpace) => {
    seq.current += 1;
    lastQuery.current = seq.current;
    void emitToWindow("main", "quick:query", { seq: seq.current, query: text, space: inSpace }).catch(() => undefined);
  }, []);

  const keepFocus = useCallback(() => {
    if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    let attempt = 0;
    const tryOnce = () => {
      focusTimer.current = null;
      attempt += 1;
      const target = live.current.reprompt ? repromptField.current : search.current;
      target?.focus({ preventScroll: true });
      const focused = document.hasFocus();
      if (focused && target && document.activeElement === target) return;
      if (!focused) void windows.focusQuick().catch(() => undefined);
      if (attempt < FOCUS_ATTEMPTS) focusTimer.current = setTimeout(tryOnce, FOCUS_RETRY_MS);
    };
    tryOnce();
  }, []);

  const stopEntry = useCallback(() => {
    animation.current?.cancel();
    animation.current = null;
    const el = content.current;
    if (el) {
      el.style.opacity = "";
      el.style.transform = "";
    }
  }, []);

  const playEntry = useCallback(() => {
    const el = content.current;
    if (!el || document.hidden || prefersReducedMotion() || typeof el.animate !== "function") return;
    stopEntry();
    try {
      const a = el.animate(
        [
          { opacity: 0, transform: "scale(0.98)" },
          { opacity: 1, transform: "scale(1)" },
        ],
        { duration: 140, easing: "cubic-bezier(0.2, 0.8, 0.2, 1)" },
      );
      animation.current = a;
      setTimeout(() => {
        if (animation.current === a && a.playState !== "finished") a.finish();
      }, 340);
    } catch {
      /* no animation */
    }
  }, [stopEntry]);

  // Start: the empty query, the focus, and the native and window events.
  useEffect(() => {
    sendQuery("", live.current.space);
    keepFocus();
    const offResults = onNativeEvent<Record<string, unknown>>("quick:results", (p) => {
      if (!p || p.seq !== lastQuery.current) return;
      setPasswordsAvailable(p.passwordsAvailable === true);
      if (p.locked === true) {
        void windows.showMain().catch(() => undefined);
        return;
      }
      const list = asItems(p.items);
      setItems(list);
      setSelected((i) => Math.max(0, Math.min(i, list.length - 1)));
    });
    const offCopied = onNativeEvent<Record<string, unknown>>("quick:copied", (p) => {
      const pending = pendingCopy.current;
      if (!pending || !p || p.seq !== pending.seq) return;
      pendingCopy.current = null;
      if (p.ok === true) {
        setReprompt(null);
        void windows.hideQuick().catch(() => undefined);
        return;
      }
      if (p.reprompt === true) {
        setRepromptText("");
        setReprompt({ target: { id: pending.id, label: pending.label, field: pending.field }, busy: false, error: typeof p.error === "string" ? p.error : null });
        return;
      }
      setReprompt(null);
      const inPasswords = live.current.space === "passwords";
      setStatus(inPasswords ? (typeof p.error === "string" ? p.error : QUICK_TEXTS.copyFailedPasswords) : QUICK_TEXTS.copyFailedCodes);
    });
    const offOpened = onNativeEvent<Record<string, unknown> | null>("quick:opened", (p) => {
      const next: QuickSpace = p?.space === "passwords" ? "passwords" : "codes";
      setSpace(next);
      setQuery("");
      setItems([]);
      setSelected(0);
      setStatus(null);
      setReprompt(null);
      setRepromptText("");
      live.current = { ...live.current, space: next, query: "", reprompt: null };
      sendQuery("", next);
      keepFocus();
      playEntry();
    });
    const refresh = setInterval(() => {
      if (document.visibilityState === "visible") sendQuery(live.current.query, live.current.space);
    }, QUICK_REFRESH_MS);
    const onFocus = () => keepFocus();
    const onBlur = () => stopEntry();
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      offResults();
      offCopied();
      offOpened();
      clearInterval(refresh);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    };
  }, [sendQuery, keepFocus, playEntry, stopEntry]);

  // The root's opacity classes, for the page's own lifetime.
  useEffect(() => {
    const root = document.documentElement;
    const cls = opaque ? "dk-quick-opaque" : "dk-transparent";
    root.classList.add(cls);
    return () => root.classList.remove("dk-quick-opaque", "dk-transparent");
  }, [opaque]);

  // The window follows the content's height.
  useLayoutEffect(() => {
    const el = content.current;
    if (!el) return;
    const height = Math.ceil(Math.max(el.offsetHeight, el.getBoundingClientRect().height));
    void windows.resizeQuick(height + (opaque ? 0 : TRANSPARENT_EXTRA)).catch(() => undefined);
  }, [items.length, status, reprompt, opaque]);

  const copy = useCallback(
    (target: Target, withReprompt?: string) => {
      seq.current += 1;
      pendingCopy.current = { ...target, seq: seq.current };
      const payload: Record<string, unknown> = { seq: seq.current, id: target.id, space: live.current.space, field: target.field };
      if (withReprompt !== undefined) payload.reprompt = withReprompt;
      void emitToWindow("main", "quick:copy", payload).catch(() => undefined);
    },
    [],
  );

  const copySelected = useCallback(
    (field?: "username" | "totp", index = live.current.selected) => {
      const item = live.current.items[index];
      if (!item) return;
      const inPasswords = live.current.space === "passwords";
      copy({ id: item.id, label: item.label, field: field ?? (inPasswords ? "password" : "code") });
    },
    [copy],
  );

  const switchSpace = useCallback(() => {
    const next: QuickSpace = live.current.space === "passwords" ? "codes" : "passwords";
    setSpace(next);
    setItems([]);
    setSelected(0);
    setStatus(null);
    live.current = { ...live.current, space: next };
    sendQuery(live.current.query, next);
  }, [sendQuery]);

  const closeReprompt = useCallback(() => {
    setReprompt(null);
    setRepromptText("");
    live.current = { ...live.current, reprompt: null };
    requestAnimationFrame(() => search.current?.focus({ preventScroll: true }));
  }, []);

  const onQuery = (text: string) => {
    setQuery(text);
    setSelected(0);
    setStatus(null);
    live.current = { ...live.current, query: text };
    sendQuery(text, live.current.space);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const s = live.current;
      const active = document.activeElement;
      const action = quickKeyAction(e, {
        repromptOpen: s.reprompt !== null,
        passwordsAvailable: s.passwordsAvailable,
        space: s.space,
        inEditable: active === search.current || isEditable(active),
      });
      if (action.type === "none") return;
      e.preventDefault();
      switch (action.type) {
        case "closeReprompt":
          closeReprompt();
          break;
        case "keepFocus":
          break;
        case "switchSpace":
          switchSpace();
          break;
        case "hide":
          void windows.hideQuick().catch(() => undefined);
          break;
        case "move":
          setSelected((i) => moveSelection(i, action.delta, live.current.items.length));
          break;
        case "copy":
          copySelected(action.field);
          break;
        case "generate":
          copy({ id: "generated", label: QUICK_TEXTS.generated, field: "generated" });
          break;
        case "append":
          onQuery(live.current.query + action.text);
          search.current?.focus({ preventScroll: true });
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // onQuery reads only refs and setters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [closeReprompt, switchSpace, copySelected, copy]);

  // Pressing anywhere but a field keeps the focus in the search.
  const onMouseDown = (e: ReactMouseEvent) => {
    const tag = (e.target as HTMLElement).tagName;
    if (tag !== "INPUT" && tag !== "TEXTAREA") e.preventDefault();
  };

  const submitReprompt = () => {
    const r = live.current.reprompt;
    const text = live.current.repromptText;
    if (!r || !text || r.busy) return;
    setReprompt({ ...r, busy: true, error: null });
    copy(r.target, text);
    setRepromptText("");
  };

  const onRepromptKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submitReprompt();
    }
  };

  const inPasswords = space === "passwords";
  const listName = inPasswords ? "Contraseñas" : "Códigos";
  const showBadge = passwordsAvailable || inPasswords;
  const trimmed = query;
  const emptyLine = status ?? (trimmed ? `Sin resultados para “${trimmed}”` : inPasswords ? "Escribe para buscar una contraseña" : "Escribe para buscar un código");
  const hint = (item: QuickResultItem) => (inPasswords ? (item.reprompt ? "Pide contraseña · Enter" : "Enter copia la contraseña") : "Enter copia");
  const footer = reprompt
    ? "Enter verifica y copia · Esc vuelve"
    : inPasswords
      ? "↑↓ elegir · Enter contraseña · Ctrl+B usuario · Ctrl+T código · Ctrl+G generar"
      : "↑↓ elegir · Enter copiar";

  return (
    <div className={cx("dk-quick-page", opaque ? "dk-quick-page--opaque" : null)} onMouseDown={onMouseDown}>
      <div ref={content} role="dialog" aria-label={QUICK_TEXTS.dialog} className="mv-root dk-quick">
        <div className="dk-quick__bar">
          <input
            ref={search}
            className="dk-quick__search"
            type="search"
            role="combobox"
            aria-label={inPasswords ? "Buscar contraseña" : "Buscar código"}
            aria-controls="dk-quick-list"
            aria-expanded={items.length > 0}
            aria-activedescendant={items.length > 0 && !reprompt ? `dk-quick-${selected}` : undefined}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            readOnly={reprompt !== null}
            value={query}
            onChange={(e) => onQuery(e.target.value)}
          />
          {showBadge ? (
            <span className="dk-quick__space">
              {inPasswords ? "Contraseñas" : "Códigos"}
              {passwordsAvailable ? <kbd className="mv-kbd">Tab</kbd> : null}
            </span>
          ) : null}
          <kbd className="mv-kbd">Esc</kbd>
        </div>

        {reprompt ? (
          <div className="dk-quick__reprompt">
            <p className="dk-quick__reprompt-title">
              {reprompt.target.label}
              {QUICK_TEXTS.repromptSuffix}
            </p>
            <input
              ref={repromptField}
              className="dk-quick__reprompt-field"
              type="password"
              aria-label={QUICK_TEXTS.repromptField}
              autoFocus
              disabled={reprompt.busy}
              value={repromptText}
              onChange={(e) => setRepromptText(e.target.value)}
              onKeyDown={onRepromptKey}
            />
            {reprompt.error ? (
              <p className="dk-quick__error" role="alert">
                {reprompt.error}
              </p>
            ) : null}
          </div>
        ) : items.length > 0 ? (
          <ul id="dk-quick-list" className="dk-quick__list" role="listbox" aria-label={listName}>
            {items.map((item, i) => {
              const isSel = i === selected;
              return (
                <li
                  key={item.id}
                  id={`dk-quick-${i}`}
                  role="option"
                  aria-selected={isSel}
                  className={cx("dk-quick__row", isSel ? "dk-quick__row--selected" : null)}
                  onMouseMove={() => i !== live.current.selected && setSelected(i)}
                  onClick={() => copySelected(undefined, i)}
                >
                  <Avatar name={item.label} text={item.initial} tint={isSel ? tintOf(item.tint) : "neutral"} size={36} />
                  <span className="dk-quick__text">
                    <span className="dk-quick__label">{item.label}</span>
                    {item.folder ? <span className="dk-quick__folder">{item.folder}</span> : null}
                  </span>
                  <span className="dk-quick__code">{inPasswords ? "••••••••" : (item.code ?? "••• •••")}</span>
                  {isSel ? <span className="dk-quick__hint">{hint(item)}</span> : null}
                </li>
              );
            })}
          </ul>
        ) : (
          <p className="dk-quick__empty">{emptyLine}</p>
        )}

        <div className="dk-quick__footer">
          <span>{footer}</span>
          <span className="dk-quick__status" role="status">
            {items.length > 0 && status ? status : QUICK_TEXTS.clearsIn}
          </span>
        </div>
      </div>
    </div>
  );
}
