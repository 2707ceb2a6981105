// Using the recovery kit without a session: the e-mail, the mailed code, the kit's 27 characters and
// a new password; then the new kit, since the old one stops working.
import "../codes/codes.css";

import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { RECOVERY_DONE_OTHER_PASSWORD } from "../../../sdk/account/account_service";
import { isApiError, isSdkError } from "../../../sdk/api/errors";
import { parseKitCode } from "../../../sdk/recovery/kit";
import { Button, NoticeBox, PageHead, PasswordField, QrCameraScanner, TextField } from "../../kit";
import { ImageFileButton } from "../codes/image_button";
import { ImageReadError, readQrFromImage } from "../codes/scan";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { NewKitConfirm } from "./ask_help";
import { RECOVERY_DONE_TEXT } from "./texts";

export const KIT_LENGTH = 27;

/** How many of the kit's characters are still missing; blanks and hyphens do not count. */
export function kitMissing(text: string): number {
  return Math.max(0, KIT_LENGTH - text.replace(/[\s-]+/g, "").length);
}

export const KIT_QR_TEXTS = {
  photo: "Subir foto del QR del kit",
  scan: "Escanear QR del kit",
  none: "No encontramos un código de kit en esa imagen.",
  unreadable: "No pudimos leer esa imagen.",
} as const;

/** The kit's code when `text` (a QR's content) is one, in its printed groups; null otherwise. */
export function kitFromQr(text: string | null): string | null {
  if (text === null) return null;
  try {
    parseKitCode(text);
  } catch {
    return null;
  }
  return text.trim().toUpperCase();
}

export function kitRecoveryErrorText(e: unknown): string {
  if (isSdkError(e, RECOVERY_DONE_OTHER_PASSWORD)) return RECOVERY_DONE_TEXT;
  if (isApiError(e, "INVALID_CODE")) return "El código del correo no coincide o venció. Pide uno nuevo.";
  if (isSdkError(e, "KIT_RECOVERY_FAILED" as never) || isSdkError(e, "INVALID_KIT_CODE" as never)) return "Ese kit no abre esta cuenta. Revisa el código o usa otro método.";
  if (isApiError(e, "RATE_LIMITED") || isApiError(e, "ACCOUNT_LOCKED")) return "Demasiados intentos con el kit. Por seguridad, espera 24 horas.";
  return "No pudimos completar la recuperación. Revisa tu conexión e inténtalo de nuevo.";
}

interface Finished {
  email: string;
  kit: { code: string; secretKey: string | null };
}

// The recovery signs in before it returns, which may draw the page afresh: the new kit waits here,
// and a page drawn meanwhile hears of it, until the kit was confirmed.
let finished: Finished | null = null;
const listeners = new Set<(f: Finished | null) => void>();
const setFinished = (f: Finished | null) => {
  finished = f;
  for (const l of listeners) l(f);
};

export function KitRecoveryPage() {
  const client = useClient();
  const navigate = useNavigate();
  const [step, setStep] = useState<"email" | "kit">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [kit, setKit] = useState("");
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [camera, setCamera] = useState(false);
  const [reading, setReading] = useState(false);
  const [qrProblem, setQrProblem] = useState<string | null>(null);
  const [done, setDone] = useState<Finished | null>(finished);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    listeners.add(setDone);
    return () => void listeners.delete(setDone);
  }, []);

  const head = <PageHead title="Usar mi kit de recuperación" back={{ to: "/entrar", label: "Entrar" }} />;
  if (saved || (done && !done.kit.code)) {
    return (
      <PageLayout>
        {head}
        <h2 className="cd-subtitle">¡Estás de vuelta!</h2>
        <div>
          <Button variant="primary" onClick={() => navigate("/codigos")}>
            Ir a mis códigos
          </Button>
        </div>
      </PageLayout>
    );
  }
  if (done) {
    return (
      <PageLayout>
        {head}
        <NewKitConfirm
          client={client}
          kit={done.kit}
          email={done.email}
          title="Tu kit nuevo"
          lead="El anterior ya no sirve. Imprime este y guárdalo como un pasaporte."
          onSaved={() => {
            setSaved(true);
            setFinished(null);
          }}
        />
      </PageLayout>
    );
  }

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(kitRecoveryErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const sendCode = (e?: FormEvent) => {
    e?.preventDefault();
    if (!email.trim()) return;
    void run(async () => {
      await client.account.startKitRecovery(email.trim());
      setStep("kit");
    });
  };
  const missing = kitMissing(kit);
  const fromQr = (text: string | null) => {
    const read = kitFromQr(text);
    setQrProblem(read === null ? KIT_QR_TEXTS.none : null);
    if (read !== null) setKit(read);
  };
  const readPhoto = async (file: File) => {
    setCamera(false);
    setReading(true);
    try {
      fromQr(await readQrFromImage(file));
    } catch (e) {
      setQrProblem(e instanceof ImageReadError ? KIT_QR_TEXTS.unreadable : KIT_QR_TEXTS.none);
    } finally {
      setReading(false);
    }
  };
  const recover = (e: FormEvent) => {
    e.preventDefault();
    if (missing > 0) return setError(`Faltan ${missing} caracteres.`);
    if (password.length < 12) return setError("Usa al menos 12 caracteres y una frase difícil de adivinar.");
    if (password !== again) return setError("Las contraseñas no coinciden.");
    void run(async () => {
      const r = await client.account.completeKitRecovery({ email: email.trim(), emailCode: code.trim(), recoveryKitCode: kit, newPassword: password });
      setKit("");
      setPassword("");
      setAgain("");
      setFinished({ email: email.trim(), kit: { code: r.recoveryKitCode, secretKey: r.secretKeyText } });
    });
  };

  return (
    <PageLayout>
      {head}
      {step === "email" ? (
        <form className="cd-form__fields" onSubmit={sendCode} noValidate>
          <h2 className="cd-subtitle">¿Cuál es el correo de tu cuenta?</h2>
          <TextField label="Correo" type="email" autoComplete="email" hint="Te enviaremos un código para confirmar que es tuyo." value={email} data-autofocus="" onChange={(e) => setEmail(e.target.value)} />
          {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <div>
            <Button type="submit" variant="primary" loading={busy} disabled={!email.trim()}>
              Enviar código
            </Button>
          </div>
          <Link to="/recuperacion/pedir-ayuda">Pedir ayuda a tu círculo</Link>
        </form>
      ) : (
        <form className="cd-form__fields" onSubmit={recover} noValidate>
          <h2 className="cd-subtitle">Revisa tu correo</h2>
          <TextField label="Código del correo" inputMode="numeric" autoComplete="one-time-code" maxLength={6} value={code} autoFocus onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))} />
          <Button variant="ghost" size="sm" onClick={() => sendCode()} disabled={busy}>
            Reenviar código
          </Button>
          <TextField
            label="Kit de recuperación"
            mono
            autoComplete="off"
            spellCheck={false}
            hint={missing > 0 && kit.trim() ? `Faltan ${missing} caracteres.` : `Son ${KIT_LENGTH} caracteres en tu kit impreso. Mayúsculas y guiones no importan.`}
            value={kit}
            onChange={(e) => setKit(e.target.value.toUpperCase())}
          />
          <div className="cd-add__actions">
            <ImageFileButton label={KIT_QR_TEXTS.photo} accept="image/*" reading={reading} onFile={(f) => void readPhoto(f)} />
            <Button variant="secondary" icon="camera" aria-pressed={camera} onClick={() => setCamera((on) => !on)}>
              {KIT_QR_TEXTS.scan}
            </Button>
          </div>
          {camera ? (
            <QrCameraScanner
              label={KIT_QR_TEXTS.scan}
              onResult={(text) => {
                setCamera(false);
                fromQr(text);
              }}
            />
          ) : null}
          {qrProblem ? <NoticeBox tone="warning">{qrProblem}</NoticeBox> : null}
          <PasswordField label="Contraseña maestra nueva" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
          <PasswordField label="Repite la contraseña" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
          {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <div>
            <Button type="submit" variant="primary" loading={busy} loadingLabel="Recuperando tu cuenta…" disabled={code.length !== 6 || !kit.trim() || !password || !again}>
              Recuperar mi cuenta
            </Button>
          </div>
        </form>
      )}
    </PageLayout>
  );
}
