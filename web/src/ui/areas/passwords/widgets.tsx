// What every passwords page shares: copying through the clipboard guard, the secret field, and the
// re-prompt asked before a protected secret is shown or copied.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router";

import { repromptGrace } from "../../../sdk/passwords/reprompt_grace";
import { Button, Dialog, NoticeBox, PasswordField, useToast } from "../../kit";
import { useClient, usePrefs } from "../../shell/providers";
import { useSpace } from "./space_hooks";
import { BREACH_TEXTS } from "./login_texts";
import { COPY_TEXTS, REPROMPT_TEXTS, spaceErrorText } from "./texts";

export const CLEAR_AFTER_MS = 30_000;
export const SECRET_SHOWN_MS = 30_000;
export const MASK = "••••••••••••";

/** Copies through the client's clipboard guard (cleared after 30 s when the user wants it); where it cannot, the page's clipboard. */
export function useCopy(): (text: string, label: string) => Promise<boolean> {
  const client = useClient();
  const [prefs] = usePrefs();
  const toast = useToast();
  const clears = prefs.clipboardClear !== false;
  return useCallback(
    async (text: string, label: string) => {
      try {
        let guarded = false;
        if (client.clipboard) {
          try {
            await client.clipboard.copy(text, clears ? { clearAfterMs: CLEAR_AFTER_MS } : {});
            guarded = true;
          } catch {
            // No native clipboard here (a plain browser): the page's own clipboard does it.
            await navigator.clipboard.writeText(text);
          }
        } else await navigator.clipboard.writeText(text);
        toast.show(COPY_TEXTS.copied(label, clears && guarded), { icon: "check" });
        return true;
      } catch {
        toast.show(COPY_TEXTS.failed, { icon: "alert-circle" });
        return false;
      }
    },
    [client, clears, toast],
  );
}

/** The breach check is off: where to turn it on, with the way there. */
export function BreachCheckOff() {
  const [before, after] = BREACH_TEXTS.disabled.split(BREACH_TEXTS.disabledPlace);
  return (
    <>
      {before}
      <Link to="/ajustes/apariencia">{BREACH_TEXTS.disabledPlace}</Link>
      {after}
    </>
  );
}

export type CharClass = "digit" | "letter" | "symbol";

/** Digits, letters (accented ones included) and everything else, drawn apart. */
export function charClass(ch: string): CharClass {
  if (/^\p{Nd}$/u.test(ch)) return "digit";
  if (/^\p{L}$/u.test(ch)) return "letter";
  return "symbol";
}

/** A secret written out with its digits, letters and symbols in their own colours. */
export function ColouredValue(props: { value: string; className?: string }) {
  return (
    <span className={`${props.className ?? ""} mv-mono`.trim()}>
      {[...props.value].map((c, i) => (
        <span key={i} className={`pw-char pw-char--${charClass(c)}`}>
          {c}
        </span>
      ))}
    </span>
  );
}

/** The re-prompt: a secret of a login that asks for it waits for the second master password, once per five minutes. */
interface RepromptApi {
  guard(reprompt: boolean, action: () => void): void;
}

const RepromptContext = createContext<RepromptApi | null>(null);

export function RepromptProvider(props: { children: ReactNode }) {
  const client = useClient();
  const space = useSpace();
  const grace = repromptGrace(space, client.wiring.now);
  const [pending, setPending] = useState<(() => void) | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => space.events.on("space.locked", () => setPending(null)), [space]);
  const api: RepromptApi = {
    guard(reprompt, action) {
      if (!reprompt || grace.fresh()) action();
      else setPending(() => action);
    },
  };
  const close = () => {
    setPending(null);
    setPassword("");
    setError(null);
  };
  const submit = async () => {
    if (!pending || !password || busy) return;
    setBusy(true);
    setError(null);
    try {
      await space.reauthenticate(password);
      grace.mark();
      const run = pending;
      close();
      run();
    } catch (e) {
      setError(spaceErrorText(e));
      setPassword("");
    } finally {
      setBusy(false);
    }
  };
  return (
    <RepromptContext.Provider value={api}>
      {props.children}
      <Dialog
        open={pending !== null}
        onClose={close}
        size="sm"
        title={REPROMPT_TEXTS.title}
        description={REPROMPT_TEXTS.text}
        onSubmit={() => void submit()}
        footer={
          <>
            <Button variant="secondary" onClick={close} disabled={busy}>
              Cancelar
            </Button>
            <Button type="submit" variant="primary" loading={busy} disabled={!password}>
              {REPROMPT_TEXTS.continue}
            </Button>
          </>
        }
      >
        {error ? (
          <NoticeBox tone="danger" icon="alert-circle">
            {error}
          </NoticeBox>
        ) : null}
        <PasswordField label={REPROMPT_TEXTS.field} value={password} data-autofocus="" onChange={(e) => setPassword(e.target.value)} />
      </Dialog>
    </RepromptContext.Provider>
  );
}

export function useReprompt(): RepromptApi {
  const api = useContext(RepromptContext);
  if (!api) throw new Error("useReprompt outside RepromptProvider");
  return api;
}

/** A secret shown masked; shown on request for 30 s at most (and hidden when the window loses focus). */
/** `shown` is what the eyes see (a card number in groups); `note` follows the label. */
export function SecretField(props: { label: string; value: string; reprompt?: boolean; shown?: string; note?: ReactNode }) {
  const reprompt = useReprompt();
  const copy = useCopy();
  const [shown, setShown] = useState(false);
  const [large, setLarge] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!shown) return undefined;
    timer.current = setTimeout(() => setShown(false), SECRET_SHOWN_MS);
    const hide = () => setShown(false);
    const onVisibility = () => document.hidden && hide();
    window.addEventListener("blur", hide);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      if (timer.current) clearTimeout(timer.current);
      window.removeEventListener("blur", hide);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [shown]);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(t);
  }, [copied]);
  const chars = [...(props.shown ?? props.value)];
  return (
    <div className="pw-secret">
      <span className="pw-secret__label">
        {props.label}
        {props.note ? <span className="pw-secret__note"> {props.note}</span> : null}
      </span>
      {shown ? (
        <ColouredValue className="pw-secret__value" value={props.value} />
      ) : (
        <span className="pw-secret__value mv-mono" role="img" aria-label={`${props.label} oculta`}>
          {MASK}
        </span>
      )}
      <span className="pw-secret__actions">
        <Button size="sm" variant="ghost" onClick={() => (shown ? setShown(false) : reprompt.guard(props.reprompt === true, () => setShown(true)))}>
          {shown ? "Ocultar" : "Mostrar"}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => reprompt.guard(props.reprompt === true, () => setLarge(true))}>
          Ver en grande
        </Button>
        <Button
          size="sm"
          variant="ghost"
          onClick={() => reprompt.guard(props.reprompt === true, () => void copy(props.value, props.label).then((ok) => ok && setCopied(true)))}
        >
          {copied ? "Copiado" : "Copiar"}
        </Button>
      </span>
      <Dialog open={large} onClose={() => setLarge(false)} title="Ver en grande" description="Letras en negro, números en azul y símbolos en rojo." size="md">
        <ol className="pw-large">
          {chars.map((c, i) => (
            <li key={i} className="pw-large__cell">
              <span className={`pw-large__char pw-char--${charClass(c)} mv-mono`}>{c}</span>
              <span className="pw-large__n">{i + 1}</span>
            </li>
          ))}
        </ol>
      </Dialog>
    </div>
  );
}
