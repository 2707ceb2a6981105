// Asking the circle for help after losing access: the account's e-mail and its code, the request,
// the six words to read aloud, the waiting time and the new password. The pending request survives
// a reload of the app in local storage.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { isApiError } from "../../../sdk/api/errors";
import type { Client } from "../../../sdk/client";
import { base64urlDecode } from "../../../sdk/crypto";
import { recoveryCodeWords } from "../../../sdk/crypto/device_words";
import type { PendingRecovery, RecoveryService } from "../../../sdk/recovery/recovery_service";
import { Badge, Button, Checklist, ConfirmDialog, List, ListRow, NoticeBox, PageHead, PasswordField, ProgressBar, TextField, WordList } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { RECOVERY_DONE_TEXT, contactProgress, progressText, recoveryErrorText, requestState, type RequestProgress } from "./texts";

export const PENDING_KEY = "tavimoro.socialRecovery";
export const POLL_MS = 15_000;

interface Stored extends PendingRecovery {
  lastStatus?: { status: string; approvals: number; k: number | null; waitUntil?: string; contacts?: { index: number; state: RequestProgress }[] } | null;
}

/** The pending recovery of this device, or null when none is stored or it cannot be used. */
export function readPending(storage: Pick<Storage, "getItem">): Stored | null {
  try {
    const raw = storage.getItem(PENDING_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as Stored;
    if (!v || typeof v !== "object" || typeof v.requestId !== "string" || !v.requestId || typeof v.skEphemeral !== "string" || !v.skEphemeral) return null;
    return v;
  } catch {
    return null;
  }
}

/** "Edge · Windows"; "Navegador" and "dispositivo" for what is not recognised. */
export function deviceName(userAgent: string): string {
  const browser = /Edg\//.test(userAgent)
    ? "Edge"
    : /OPR\//.test(userAgent)
      ? "Opera"
      : /Firefox\//.test(userAgent)
        ? "Firefox"
        : /Chrom(e|ium)\//.test(userAgent)
          ? "Chrome"
          : /Safari\//.test(userAgent)
            ? "Safari"
            : "Navegador";
  const system = /Windows/.test(userAgent)
    ? "Windows"
    : /Android/.test(userAgent)
      ? "Android"
      : /iPhone|iPad|iOS/.test(userAgent)
        ? "iOS"
        : /Mac OS X|Macintosh/.test(userAgent)
          ? "macOS"
          : /Linux|X11/.test(userAgent)
            ? "Linux"
            : "dispositivo";
  return `${browser} · ${system}`;
}

type Step = "email" | "code" | "how" | "words" | "wait" | "password" | "end";

interface Finished {
  email: string;
  kit: { code: string | null; secretKey: string | null; version: number | null } | null;
  kitSaved: boolean;
}
// A finished recovery until the user leaves it: signing in with the new password may draw the page afresh.
let finished: Finished | null = null;

const recoveryOf = (client: Client) => client.recovery as RecoveryService;

export function AskForHelpPage() {
  const client = useClient();
  const [pending, setPending] = useState<Stored | null>(() => readPending(localStorage));
  const [step, setStep] = useState<Step>(() => (finished ? "password" : readPending(localStorage) ? "words" : "email"));
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [session, setSession] = useState<Record<string, unknown> | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [end, setEnd] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);

  const store = (p: Stored | null) => {
    setPending(p);
    if (p) localStorage.setItem(PENDING_KEY, JSON.stringify(p));
    else localStorage.removeItem(PENDING_KEY);
  };

  const poll = useCallback(async () => {
    const p = readPending(localStorage);
    if (!p) return;
    try {
      const r = await recoveryOf(client).getRequest(p.token, p.requestId);
      const status = String(r.status ?? "pending");
      const k = typeof r.k === "number" ? r.k : p.k;
      const approvals = Number(r.approvals ?? 0);
      const next: Stored = { ...p, lastStatus: { status, approvals, k, waitUntil: r.waitUntil, contacts: contactProgress(r.contacts) } };
      const state = requestState(status, approvals, k);
      // Completed from this device, its answer lost: the new password finishes it and shows the kit it made.
      if (state === "completed" && (await recoveryOf(client).completionKept(p))) {
        store(next);
        setStep("password");
        return;
      }
      if (["cancelled", "withdrawn", "expired", "failed", "completed", "declined"].includes(state) || status === "withdrawn" || status === "declined") {
        store(null);
        setEnd(
          status === "cancelled" || status === "withdrawn"
            ? "Se canceló desde otro dispositivo"
            : status === "expired"
              ? `Pasaron ${Math.round((Date.parse(p.expiresAt) - Date.parse(p.createdAt)) / 3_600_000)} h sin aprobaciones suficientes`
              : status === "declined"
                ? "Tus contactos rechazaron o no pueden responder. Habla con ellos o usa tu kit de recuperación si lo tienes."
                : "Esta recuperación ya terminó",
        );
        setStep("end");
        return;
      }
      store(next);
      setStep(state === "ready" ? "password" : state === "waiting" ? "wait" : "words");
    } catch {
      /* the last known status stays; the next poll tries again */
    }
  }, [client]);

  useEffect(() => {
    if (!pending) return undefined;
    void poll();
    const t = setInterval(() => void poll(), POLL_MS);
    return () => clearInterval(t);
    // One poller while a request is pending.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pending?.requestId, poll]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(recoveryErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const startSession = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      await recoveryOf(client).startSession(email.trim());
      setStep("code");
    });
  };
  const verify = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      setSession(await recoveryOf(client).verifySession(email.trim(), code.trim()));
      setStep("how");
    });
  };
  const notify = () =>
    void run(async () => {
      const s = session!;
      const made = await recoveryOf(client).createRecoveryRequest({ ...s, email: email.trim(), userId: String(s.userId), token: String(s.token) }, deviceName(navigator.userAgent));
      store({ ...made, lastStatus: null });
      setStep("words");
    });
  const cancel = () =>
    void run(async () => {
      if (pending) await recoveryOf(client).withdrawRequest(pending.token, pending.requestId);
      store(null);
      setCancelling(false);
      setEnd("Empieza de nuevo");
      setStep("end");
    });

  const words = pending ? recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral)) : [];
  const approvals = pending?.lastStatus?.approvals ?? 0;
  const k = pending?.lastStatus?.k ?? pending?.k ?? 1;

  let body;
  if (step === "email") {
    body = (
      <form className="cd-form__fields" onSubmit={startSession} noValidate>
        <h2 className="cd-subtitle">¿Cuál es el correo de tu cuenta?</h2>
        <TextField label="Correo" type="email" value={email} autoComplete="email" data-autofocus="" onChange={(e) => setEmail(e.target.value)} />
        <div className="cd-item__actions">
          <Button type="submit" variant="primary" loading={busy} disabled={!email.trim()}>
            Continuar
          </Button>
          <Link to="/recuperar-kit">Tengo mi kit de recuperación</Link>
        </div>
      </form>
    );
  } else if (step === "code") {
    body = (
      <form className="cd-form__fields" onSubmit={verify} noValidate>
        <h2 className="cd-subtitle">Revisa tu correo</h2>
        <TextField label="Código de 6 dígitos" inputMode="numeric" maxLength={6} value={code} autoComplete="one-time-code" data-autofocus="" onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))} />
        <div className="cd-item__actions">
          <Button type="submit" variant="primary" loading={busy} disabled={code.length !== 6}>
            Continuar
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => void run(() => recoveryOf(client).startSession(email.trim()).then(() => undefined))}>
            Reenviar código
          </Button>
        </div>
      </form>
    );
  } else if (step === "how") {
    body = (
      <>
        <h2 className="cd-subtitle">Así funciona</h2>
        <ol className="rc-steps">
          <li>Tus contactos reciben una solicitud.</li>
          <li>Tú les llamas: les dictas 6 palabras.</li>
          <li>Cuando aprueban y pasa la espera de seguridad, creas una contraseña nueva.</li>
        </ol>
        <div>
          <Button variant="primary" loading={busy} onClick={notify}>
            Avisar a mis contactos
          </Button>
        </div>
      </>
    );
  } else if (step === "words") {
    body = (
      <>
        <p className="cd-hint">Paso 2 de 4</p>
        <h2 className="cd-subtitle">Llama y dicta estas 6 palabras</h2>
        <WordList words={words} />
        <p className="cd-hint">Por teléfono, a un número que ya tengan guardado. Nunca por mensaje ni correo.</p>
        <h3 className="cd-subtitle">Avance de tus contactos</h3>
        <ProgressBar value={approvals} max={k} label="Avance de tus contactos" showCount />
        <ContactProgress contacts={pending?.lastStatus?.contacts ?? []} />
        <div>
          <Button variant="danger-secondary" onClick={() => setCancelling(true)}>
            Cancelar solicitud
          </Button>
        </div>
      </>
    );
  } else if (step === "wait") {
    body = (
      <>
        <p className="cd-hint">Paso 3 de 4</p>
        <h2 className="cd-subtitle">Espera de seguridad</h2>
        <p>Puedes cerrar la app; te avisaremos.</p>
        <ProgressBar value={approvals} max={k} label="Avance de tus contactos" showCount />
        <ContactProgress contacts={pending?.lastStatus?.contacts ?? []} />
      </>
    );
  } else if (step === "password") {
    body = <NewPasswordStep client={client} pending={pending} onDone={() => store(null)} />;
  } else {
    body = (
      <NoticeBox tone="neutral" title={end ?? "Empieza de nuevo"} actions={<Button onClick={() => (setStep("email"), setEnd(null))}>Empieza de nuevo</Button>}>
        {null}
      </NoticeBox>
    );
  }

  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="rc-ask-title">
        <PageHead title={<span id="rc-ask-title">Pedir ayuda a tu círculo</span>} />
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        {body}
      </section>
      <ConfirmDialog open={cancelling} title="¿Cancelar la solicitud?" confirmLabel="Cancelar solicitud" danger busy={busy} onConfirm={cancel} onCancel={() => setCancelling(false)} />
    </PageLayout>
  );
}

const tail4 = (text: string) => text.replace(/[\s-]+/g, "").toUpperCase().slice(-4);

function NewPasswordStep(props: { client: Client; pending: Stored | null; onDone: () => void }) {
  const navigate = useNavigate();
  const [done, setDone] = useState<Finished | null>(finished);
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const finish = (f: Finished | null) => {
    finished = f;
    setDone(f);
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const pending = props.pending;
    if (!pending) return;
    if (password.length < 12) return setError("Usa al menos 12 caracteres y una frase difícil de adivinar.");
    if (password !== again) return setError("Las contraseñas no coinciden.");
    setBusy(true);
    setError(null);
    try {
      const r = await recoveryOf(props.client).completeRecovery(pending, password);
      const signIn = () => props.client.account.login({ email: pending.email, password, ...(r.secretKeyText ? { secretKey: r.secretKeyText } : {}) });
      // Kept before the sign-in, which may draw the page afresh; shown once signed in.
      finished = { email: pending.email, kit: r.recoveryKitCode || r.secretKeyText ? { code: r.recoveryKitCode, secretKey: r.secretKeyText, version: r.kitVersion } : null, kitSaved: false };
      if (r.foundDone) {
        // Done before from this device: only the password chosen then signs in, and the request stays until it does.
        try {
          await signIn();
        } catch (e3) {
          finished = null;
          setError(isApiError(e3, "INVALID_CREDENTIALS") ? RECOVERY_DONE_TEXT : recoveryErrorText(e3));
          return;
        }
        props.onDone();
      } else {
        props.onDone();
        // The new kit is shown even when this sign-in fails: the recovery itself is done.
        await signIn().catch((e3) => setError(recoveryErrorText(e3)));
      }
      setDone(finished);
    } catch (e2) {
      setError(recoveryErrorText(e2));
    } finally {
      setBusy(false);
    }
  };
  const kit = done && !done.kitSaved ? done.kit : null;
  const back = done && (done.kitSaved || !done.kit) ? { kitSaved: done.kitSaved } : null;
  if (back) {
    return (
      <>
        <h2 className="cd-subtitle">¡Estás de vuelta!</h2>
        <Checklist
          items={[
            back.kitSaved ? { id: "kit", label: "Kit nuevo guardado", done: true } : { id: "kit", label: "Genera un kit nuevo", done: false },
            { id: "circle", label: "Re-verifica a tu círculo", detail: "Tu llave cambió: tus contactos deben verte de nuevo", done: false },
          ]}
          onDone={(id) => {
            finished = null;
            navigate(id === "kit" ? "/ajustes/kit" : "/ajustes/seguridad/contactos");
          }}
        />
        <div>
          <Button
            variant="primary"
            onClick={() => {
              finished = null;
              navigate("/codigos");
            }}
          >
            Ir a mis códigos
          </Button>
        </div>
      </>
    );
  }
  if (kit) {
    return <NewKitConfirm client={props.client} kit={kit} email={done!.email} title="Guarda tu kit nuevo en papel" onSaved={() => finish({ ...done!, kitSaved: true })} />;
  }
  return (
    <form className="cd-form__fields" onSubmit={(e) => void submit(e)} noValidate>
      <p className="cd-hint">Paso 4 de 4</p>
      <h2 className="cd-subtitle">Crea una nueva contraseña maestra</h2>
      <PasswordField label="Contraseña maestra nueva" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
      <PasswordField label="Repite la contraseña" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <div>
        <Button type="submit" variant="primary" loading={busy} loadingLabel="Recuperando tu cuenta…">
          Recuperar mi cuenta
        </Button>
      </div>
    </form>
  );
}

const PROGRESS_TONE: Record<RequestProgress, "success" | "neutral" | "danger" | "warning"> = { approved: "success", pending: "neutral", declined: "danger", locked: "warning" };

/** Each contact of the request by its number, with what it did so far. */
function ContactProgress(props: { contacts: readonly { index: number; state: RequestProgress }[] }) {
  if (!props.contacts.length) return null;
  return (
    <List label="Tus contactos">
      {props.contacts.map((c) => {
        const [short, long] = progressText(c.state);
        return <ListRow key={c.index} title={`Contacto ${c.index}`} subtitle={long} trailing={<Badge tone={PROGRESS_TONE[c.state]}>{short}</Badge>} compact />;
      })}
    </List>
  );
}

/** The new kit on paper, confirmed by its last 4 characters (of the Secret Key when there is one). */
export function NewKitConfirm(props: { client: Client; kit: { code: string | null; secretKey: string | null; version?: number | null }; email: string; title: string; lead?: string; onSaved: () => void }) {
  const { kit } = props;
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const confirmText = kit.secretKey ?? kit.code ?? "";
  const confirm = (e: FormEvent) => {
    e.preventDefault();
    if (tail4(typed) !== tail4(confirmText)) {
      setError(kit.secretKey ? "Esos no son los últimos 4 caracteres de tu Secret Key." : "No coincide con el final de tu código.");
      return;
    }
    setError(null);
    void props.client.account.markRecoveryKitSaved(kit.version ?? undefined).catch(() => undefined);
    props.onSaved();
  };
  return (
    <>
      <h2 className="cd-subtitle">{props.title}</h2>
      {props.lead ? <p>{props.lead}</p> : null}
      {kit.code ? <KitPanel code={kit.code} email={props.email} secretKey={kit.secretKey} kitVersion={kit.version ?? undefined} /> : null}
      <form className="cd-form__fields" onSubmit={confirm} noValidate>
        <TextField
          label={kit.secretKey ? "Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste." : "Escribe los últimos 4 caracteres de tu código para confirmar que lo guardaste."}
          maxLength={4}
          autoComplete="off"
          spellCheck={false}
          value={typed}
          error={error}
          onChange={(e) => setTyped(e.target.value.toUpperCase())}
        />
        <div>
          <Button type="submit" variant="primary" disabled={typed.trim().length === 0}>
            Ya lo guardé
          </Button>
        </div>
      </form>
    </>
  );
}
