// Signing in by asking a device where the account is already open.
import { useEffect, useRef, useState, type FormEvent } from "react";

import { SdkError } from "../../../sdk/api/errors";
import type { DeviceSigninRequest } from "../../../sdk/account/device_signin";
import type { SignInResult } from "../../../sdk/account/sign_in_result";
import { useDeadline } from "../../countdown";
import { minutesSeconds } from "../../errors";
import { Button, Card, NoticeBox, Spinner, TextField, WordList } from "../../kit";
import { useClient } from "../../shell/providers";
import { deviceSignInRequestText, deviceSignInResult, EMAIL_INVALID, isValidEmail } from "./texts";

const MAX_WAIT_MS = 180_000;

type Stage =
  | { kind: "email" }
  | { kind: "starting" }
  | { kind: "waiting"; request: DeviceSigninRequest }
  | { kind: "failed"; title?: string; text: string };

export function DeviceSignIn(props: { email: string; onResult(result: SignInResult): void; onPassword(): void }) {
  const client = useClient();
  const [email, setEmail] = useState(props.email);
  const [emailError, setEmailError] = useState<string | null>(null);
  const [stage, setStage] = useState<Stage>({ kind: "email" });
  const expiry = useDeadline();
  const current = useRef<DeviceSigninRequest | null>(null);
  const timedOut = useRef(false);
  const onResult = useRef(props.onResult);
  onResult.current = props.onResult;

  useEffect(() => () => void current.current?.cancel(), []);
  // The countdown reaching zero ends the request here as well.
  useEffect(() => {
    if (stage.kind !== "waiting" || expiry.active) return;
    timedOut.current = true;
    void stage.request.cancel();
  }, [stage, expiry.active]);

  const start = async () => {
    setStage({ kind: "starting" });
    timedOut.current = false;
    let request: DeviceSigninRequest;
    try {
      request = await client.account.signInWithDevice(email.trim());
    } catch (e) {
      setStage({ kind: "failed", text: deviceSignInRequestText(e) });
      return;
    }
    current.current = request;
    const parsed = Date.parse(request.expiresAt);
    expiry.startUntil(Math.min(Number.isFinite(parsed) ? parsed : Infinity, Date.now() + MAX_WAIT_MS));
    setStage({ kind: "waiting", request });
    try {
      const result = await request.wait();
      current.current = null;
      expiry.clear();
      onResult.current(result);
    } catch (e) {
      current.current = null;
      expiry.clear();
      setStage({ kind: "failed", ...deviceSignInResult(timedOut.current ? new SdkError("SIGNIN_EXPIRED", "Not approved in time") : e) });
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!isValidEmail(email)) {
      setEmailError(EMAIL_INVALID);
      return;
    }
    void start();
  };

  if (stage.kind === "email") {
    return (
      <Card title="Escribe tu correo">
        <p className="mv-muted">Avisaremos a tus dispositivos donde ya tienes Morvalen abierto.</p>
        <form className="mv-onb__form" onSubmit={submit} noValidate>
          <TextField
            label="Correo"
            type="email"
            autoComplete="email"
            autoFocus
            value={email}
            error={emailError}
            onChange={(e) => {
              setEmail(e.target.value);
              setEmailError(null);
            }}
          />
          <div className="mv-onb__actions">
            <Button type="submit" variant="primary">
              Continuar
            </Button>
            <Button variant="ghost" onClick={props.onPassword}>
              ‹ Volver
            </Button>
          </div>
        </form>
      </Card>
    );
  }
  if (stage.kind === "starting") {
    return (
      <Card>
        <p className="mv-onb__busy" role="status">
          <Spinner size={20} /> Avisando a tus dispositivos…
        </p>
      </Card>
    );
  }
  if (stage.kind === "waiting") {
    const words = stage.request.words;
    return (
      <Card title="Aprueba en tu teléfono o en Morvalen para escritorio">
        <WordList words={words} label="Palabras de verificación" />
        <p>Toca estas mismas palabras en el otro dispositivo.</p>
        <p className="mv-mono" role="timer">
          Expira en {minutesSeconds(expiry.left)}
        </p>
        <Button
          variant="secondary"
          onClick={() => {
            void stage.request.cancel();
          }}
        >
          Cancelar
        </Button>
        <p className="mv-muted">Si tienes verificación en dos pasos, te la pediremos después.</p>
      </Card>
    );
  }
  return (
    <Card>
      <NoticeBox tone="warning" title={stage.title}>
        {stage.text}
      </NoticeBox>
      <div className="mv-onb__actions">
        <Button variant="primary" onClick={() => void start()}>
          Intentar de nuevo
        </Button>
        <Button variant="secondary" onClick={props.onPassword}>
          Entrar con contraseña maestra
        </Button>
      </div>
    </Card>
  );
}
