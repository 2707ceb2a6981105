// The desktop's sign-in: e-mail and master password, then the second factor or the Secret Key when
// the account asks for them, or an approval from another device.
import "../public/public.css";

import { useRef, useState, type FormEvent } from "react";
import { Link } from "react-router";

import type { SignInResult } from "../../../sdk/account/sign_in_result";
import { memzero, parseSecretKey } from "../../../sdk/crypto";
import { SecretKeyEntry } from "../../approvals/secret_key_entry";
import { secretKeyErrorText } from "../../approvals/secret_key_texts";
import { errorCode } from "../../errors";
import { flagOn } from "../../flags";
import { Button, NoticeBox, PasswordField, TextField } from "../../kit";
import { useClient } from "../../shell/providers";
import { DeviceSignIn } from "../public/device_sign_in";
import { OnboardingFrame } from "../public/onboarding";
import { SIGNIN_EXPIRED } from "../public/texts";
import { TwoFactorStep, type PendingTwoFactor } from "../public/two_factor_step";
import { SIGN_IN_TEXTS, signInFailureText } from "./texts";

type Stage = { kind: "form" } | { kind: "secretKey" } | { kind: "twoFactor"; challenge: PendingTwoFactor; mark?: string } | { kind: "device" };

export function SignInEntry() {
  const client = useClient();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [stage, setStage] = useState<Stage>({ kind: "form" });
  const [error, setError] = useState<string | null>(null);
  const [secretKeyError, setSecretKeyError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const passwordField = useRef<HTMLInputElement>(null);
  // The password the Secret Key step sends again with the key; dropped when that step ends.
  const held = useRef("");

  // Signed in, the routes move on by themselves; the other two results stay on this page.
  const finished = (result: SignInResult, viaDevice = false) => {
    if (result.status === "pending") {
      result.registration.dispose();
      setStage({ kind: "form" });
      setError(SIGN_IN_TEXTS.pending);
    } else if (result.status === "two_factor") {
      setStage({ kind: "twoFactor", challenge: result.challenge, mark: viaDevice ? SIGN_IN_TEXTS.approvedElsewhere : undefined });
    }
  };

  const signIn = async (secretKey?: string) => {
    if (busy) return;
    setError(null);
    setSecretKeyError(null);
    if (secretKey !== undefined) {
      // A Secret Key that does not read is refused before anything is sent.
      try {
        memzero(parseSecretKey(secretKey));
      } catch (e) {
        setSecretKeyError(secretKeyErrorText(e));
        return;
      }
    }
    const given = secretKey !== undefined ? held.current : password;
    held.current = "";
    setPassword("");
    setBusy(true);
    try {
      finished(await client.account.login({ email: email.trim(), password: given, ...(secretKey !== undefined ? { secretKey } : {}) }));
    } catch (e) {
      if (errorCode(e) === "SECRET_KEY_REQUIRED" && secretKey === undefined) {
        held.current = given;
        setStage({ kind: "secretKey" });
      } else if (secretKey !== undefined) {
        setStage({ kind: "form" });
        setError(signInFailureText(e));
      } else {
        setError(signInFailureText(e));
        requestAnimationFrame(() => passwordField.current?.focus());
      }
    } finally {
      setBusy(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (email.trim() !== "" && password !== "") void signIn();
  };

  if (stage.kind === "twoFactor") {
    return (
      <OnboardingFrame title={SIGN_IN_TEXTS.hello} lead={SIGN_IN_TEXTS.lead}>
        <TwoFactorStep
          challenge={stage.challenge}
          mark={stage.mark}
          onSignedIn={() => undefined}
          onExpired={() => {
            setStage({ kind: "form" });
            setError(SIGNIN_EXPIRED);
          }}
          onCancel={() => setStage({ kind: "form" })}
        />
      </OnboardingFrame>
    );
  }

  if (stage.kind === "secretKey") {
    return (
      <OnboardingFrame title={SIGN_IN_TEXTS.hello} lead={SIGN_IN_TEXTS.lead}>
        <p className="mv-onb__email">{email.trim()}</p>
        <SecretKeyEntry
          client={client}
          platform="desktop"
          busy={busy}
          error={secretKeyError}
          regenerateLabel="Generar otro"
          onSecretKey={(text) => void signIn(text)}
        />
        <Button
          variant="ghost"
          onClick={() => {
            held.current = "";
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
      <OnboardingFrame title={SIGN_IN_TEXTS.hello} lead={SIGN_IN_TEXTS.lead}>
        <DeviceSignIn email={email} onResult={(r) => finished(r, true)} onPassword={() => setStage({ kind: "form" })} />
      </OnboardingFrame>
    );
  }

  return (
    <OnboardingFrame title={SIGN_IN_TEXTS.hello} lead={SIGN_IN_TEXTS.lead}>
      <form className="mv-onb__form" onSubmit={submit} noValidate aria-labelledby="dk-signin-title">
        <h2 id="dk-signin-title" className="mv-onb__subtitle">
          {SIGN_IN_TEXTS.form}
        </h2>
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
        <TextField label={SIGN_IN_TEXTS.email} type="email" autoComplete="username" autoFocus={email === ""} value={email} onChange={(e) => setEmail(e.target.value)} />
        <PasswordField
          ref={passwordField}
          label={SIGN_IN_TEXTS.password}
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={busy || email.trim() === "" || password === ""}>
          {SIGN_IN_TEXTS.submit}
        </Button>
        {flagOn(client, "flags.signinWithDevice.enabled") ? (
          <Button variant="secondary" block disabled={busy} onClick={() => setStage({ kind: "device" })}>
            {SIGN_IN_TEXTS.withDevice}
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
