import { useCallback, useRef, useState, type FormEvent } from "react";
import { Link, Navigate, useLocation, useNavigate } from "react-router";

import type { SignInResult } from "../../../sdk/account/sign_in_result";
import { memzero, parseSecretKey } from "../../../sdk/crypto";
import { normalizeAccountEmail } from "../../../sdk/session/adapters";
import { SecretKeyEntry } from "../../approvals/secret_key_entry";
import { secretKeyErrorText } from "../../approvals/secret_key_texts";
import { useDeadline } from "../../countdown";
import { errorCode, minutesSeconds, retryAfterSeconds } from "../../errors";
import { flagOn } from "../../flags";
import { Button, CountdownRing, NoticeBox, PasswordField, TextField } from "../../kit";
import { returnAfterSignIn } from "../../shell/paths";
import { useClient, useClientKind, useEnvironment, useSession } from "../../shell/providers";
import { DeviceSignIn } from "./device_sign_in";
import { KdfAlert, OnboardingFrame, OutdatedNotice, useWide } from "./onboarding";
import { registration } from "./registration_store";
import {
  CONNECT_FAILED,
  isKdfAlert,
  isPause,
  passkeySignInText,
  DEVICE_TEXTS,
  SIGNED_OUT_NOTICES,
  SIGNIN_EXPIRED,
  wrongPasswordText,
} from "./texts";
import { TwoFactorStep, type PendingTwoFactor } from "./two_factor_step";

type Stage = { kind: "form" } | { kind: "secretKey" } | { kind: "twoFactor"; challenge: PendingTwoFactor; mark?: string } | { kind: "device" };
type Failure = { kind: "text"; text: string } | { kind: "outdated" } | { kind: "alert" };

export function SignIn() {
  const client = useClient();
  const session = useSession();
  const wide = useWide();
  const kind = useClientKind();
  // The desktop's update check lives on this screen.
  const foot = useEnvironment().publicExtras ?? null;
  const location = useLocation();
  const navigate = useNavigate();
  const from = (location.state as { from?: unknown } | null)?.from;
  const [email, setEmail] = useState(session.email ?? "");
  const [password, setPassword] = useState("");
  const [stage, setStage] = useState<Stage>({ kind: "form" });
  const [failure, setFailure] = useState<Failure | null>(null);
  const [secretKeyError, setSecretKeyError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"password" | "passkey" | null>(null);
  const [pauseFor, setPauseFor] = useState(60);
  const pause = useDeadline();
  // Wrong passwords, per lower-cased e-mail, for as long as this page is open.
  const wrong = useRef(new Map<string, number>());

  const finished = useCallback(
    (result: SignInResult) => {
      if (result.status === "pending") {
        registration.update({ email: result.registration.email, flow: result.registration, finished: false, secretKey: result.registration.secretKeyText !== null, recovery: null });
        navigate("/crear-cuenta/recuperacion");
      } else if (result.status === "two_factor") setStage((s) => ({ kind: "twoFactor", challenge: result.challenge, mark: s.kind === "device" ? "Aprobado en tu otro dispositivo" : undefined }));
    },
    [navigate],
  );

  if (session.status === "unlocked") return <Navigate to={returnAfterSignIn(from)} replace />;

  const startPause = (e: unknown) => {
    const seconds = retryAfterSeconds(e);
    setPauseFor(seconds);
    pause.startFor(seconds);
  };

  const signIn = async (secretKey?: string, scannedEmail?: string) => {
    const address = (scannedEmail ?? email).trim();
    setFailure(null);
    setSecretKeyError(null);
    if (secretKey !== undefined) {
      // A Secret Key that does not read is refused here, before anything is sent.
      try {
        memzero(parseSecretKey(secretKey));
      } catch (e) {
        setSecretKeyError(secretKeyErrorText(e));
        return;
      }
    }
    setBusy("password");
    try {
      finished(await client.account.login({ email: address, password, ...(secretKey !== undefined ? { secretKey } : {}) }));
    } catch (e) {
      const code = errorCode(e);
      if (code === "SECRET_KEY_REQUIRED" && secretKey === undefined) setStage({ kind: "secretKey" });
      else if (code === "INVALID_CREDENTIALS") {
        const key = normalizeAccountEmail(address);
        const count = (wrong.current.get(key) ?? 0) + 1;
        wrong.current.set(key, count);
        if (secretKey !== undefined) setSecretKeyError(secretKeyErrorText(e));
        else setFailure({ kind: "text", text: wrongPasswordText(count, wide) });
      } else if (secretKey !== undefined && secretKeyErrorText(e)) setSecretKeyError(secretKeyErrorText(e));
      else if (isPause(e)) startPause(e);
      else if (code === "KDF_UNKNOWN_VERSION") setFailure({ kind: "outdated" });
      else if (isKdfAlert(e)) setFailure({ kind: "alert" });
      else setFailure({ kind: "text", text: CONNECT_FAILED });
    } finally {
      setBusy(null);
    }
  };

  const signInWithPasskey = async () => {
    setFailure(null);
    if (email.trim() === "") {
      setFailure({ kind: "text", text: "Escribe tu correo para entrar con passkey." });
      return;
    }
    setBusy("passkey");
    try {
      finished(await client.account.loginWithPasskey({ email: email.trim() }));
    } catch (e) {
      if (isPause(e)) startPause(e);
      else setFailure({ kind: "text", text: passkeySignInText(e) });
    } finally {
      setBusy(null);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy && !pause.active) void signIn();
  };

  const reason =
    session.signedOutReason === "device_revoked" && kind === "desktop"
      ? DEVICE_TEXTS.deviceRevoked
      : session.signedOutReason
        ? SIGNED_OUT_NOTICES[session.signedOutReason]
        : undefined;
  const failureView = failure ? (
    failure.kind === "outdated" ? <OutdatedNotice full /> : failure.kind === "alert" ? <KdfAlert /> : <NoticeBox tone="danger">{failure.text}</NoticeBox>
  ) : null;
  const pauseView = pause.active ? (
    <div className="mv-pause" role="status">
      <CountdownRing seconds={pause.left} period={pauseFor} size={56} warnAt={0} />
      <div>
        <p className="mv-pause__title">Pausa por intentos</p>
        <p>
          Intenta de nuevo en <span className="mv-mono">{minutesSeconds(pause.left)}</span>
        </p>
        <p className="mv-muted">
          {wide ? "Cada error alarga la espera (1, 5, 15 min…)." : "Cada error duplica la espera (1, 5, 15 min…). Protege tu cuenta de adivinanzas."}
        </p>
      </div>
    </div>
  ) : null;
  const blocked = busy !== null || pause.active;
  const lead = wide ? DEVICE_TEXTS.signInLead(kind === "desktop") : "Entra a tu bóveda en este dispositivo.";

  if (stage.kind === "twoFactor") {
    return (
      <OnboardingFrame title="Hola de nuevo" lead={lead} foot={foot}>
        <TwoFactorStep
          challenge={stage.challenge}
          mark={stage.mark}
          onSignedIn={() => undefined}
          onExpired={() => {
            setStage({ kind: "form" });
            setFailure({ kind: "text", text: SIGNIN_EXPIRED });
          }}
          onCancel={() => setStage({ kind: "form" })}
        />
      </OnboardingFrame>
    );
  }

  if (stage.kind === "secretKey") {
    return (
      <OnboardingFrame title="Tu Secret Key" foot={foot} lead="Esta cuenta usa Secret Key. Pásala desde otro dispositivo tuyo o escríbela de tu kit de recuperación.">
        <p className="mv-onb__email">{email.trim()}</p>
        {pauseView}
        {failureView}
        <SecretKeyEntry
          client={client}
          platform={kind === "desktop" ? "desktop" : "web"}
          busy={blocked}
          error={secretKeyError}
          regenerateLabel="Generar otro"
          onSecretKey={(text, scanned) => void signIn(text, scanned)}
        />
        <NoticeBox tone="neutral" actions={<Link to="/recuperacion/pedir-ayuda">Pedir ayuda a mis contactos</Link>}>
          Sin tu Secret Key no puedes entrar desde este dispositivo. Si perdiste el kit y no tienes otro dispositivo con sesión, usa la recuperación con tus contactos de
          confianza.
        </NoticeBox>
        <Button
          variant="ghost"
          onClick={() => {
            setStage({ kind: "form" });
            setSecretKeyError(null);
          }}
        >
          Volver
        </Button>
      </OnboardingFrame>
    );
  }

  if (stage.kind === "device") {
    return (
      <OnboardingFrame title="Hola de nuevo" lead={lead} foot={foot}>
        <DeviceSignIn email={email} onResult={finished} onPassword={() => setStage({ kind: "form" })} />
      </OnboardingFrame>
    );
  }

  return (
    <OnboardingFrame title="Hola de nuevo" lead={lead} foot={foot}>
      {reason ? <NoticeBox tone="info">{reason}</NoticeBox> : null}
      {pauseView}
      {failureView}
      <form className="mv-onb__form" onSubmit={submit} noValidate>
        <TextField
          label="Correo"
          type="email"
          autoComplete="username"
          autoFocus={email === ""}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <PasswordField
          label="Contraseña maestra"
          autoFocus={email !== ""}
          value={password}
          onChange={(e) => {
            setPassword(e.target.value);
            if (failure?.kind === "text") setFailure(null);
          }}
        />
        <Button type="submit" variant="primary" size="lg" block loading={busy === "password"} loadingLabel="Entrando…" disabled={blocked}>
          Entrar
        </Button>
        {client.account.passkeysAvailable() ? (
          <Button variant="secondary" block loading={busy === "passkey"} loadingLabel="Esperando passkey…" disabled={blocked} onClick={() => void signInWithPasskey()}>
            Entrar con passkey
          </Button>
        ) : null}
        {flagOn(client, "flags.signinWithDevice.enabled") ? (
          <Button variant="secondary" block disabled={blocked} onClick={() => setStage({ kind: "device" })}>
            Iniciar sesión con otro dispositivo
          </Button>
        ) : null}
      </form>
      <nav className="mv-onb__links" aria-label="Otras formas de entrar">
        <Link to="/recuperar-kit">Usar mi kit de recuperación</Link>
        <Link to="/recuperacion/pedir-ayuda">Pedir ayuda a mis contactos</Link>
        <span>
          ¿Nuevo en Morvalen? <Link to="/crear-cuenta">Crear cuenta</Link>
        </span>
      </nav>
    </OnboardingFrame>
  );
}
