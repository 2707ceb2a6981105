import { useEffect, useRef, useState } from "react";
import { Link, Navigate, useNavigate } from "react-router";

import { Button, NoticeBox, OtpInput } from "../../kit";
import { useDeadline } from "../../countdown";
import { minutesSeconds } from "../../errors";
import { OnboardingFrame, useRegistrationSteps, useWide } from "./onboarding";
import { registration, useRegistration } from "./registration_store";
import { verifyCodeText } from "./texts";

export const RESEND_WAIT_S = 60;
export const CODE_TOO_LONG = "Pega solo los 6 dígitos del código.";

export function RegisterVerify() {
  const reg = useRegistration();
  const wide = useWide();
  const steps = useRegistrationSteps();
  const navigate = useNavigate();
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const failures = useRef(0);
  const resend = useDeadline();
  const { startFor } = resend;
  useEffect(() => startFor(RESEND_WAIT_S), [startFor]);

  const flow = reg.flow;
  if (!flow) return <Navigate to={reg.email ? "/crear-cuenta/contrasena" : "/crear-cuenta"} replace />;
  if (flow.emailVerified && !busy) return <Navigate to="/crear-cuenta/recuperacion" replace />;

  const verify = async (value: string) => {
    if (busy || value.length !== 6) return;
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      await flow.verifyEmail(value);
      registration.update({});
      navigate("/crear-cuenta/recuperacion");
    } catch (e) {
      failures.current++;
      setError(verifyCodeText(e, failures.current));
    } finally {
      setBusy(false);
    }
  };

  const sendAgain = async () => {
    setError(null);
    setNotice(null);
    resend.startFor(RESEND_WAIT_S);
    try {
      await flow.resendCode();
      failures.current = 0;
    } catch {
      setNotice("No pudimos reenviar el código. Inténtalo más tarde.");
    }
  };

  return (
    <OnboardingFrame
      steps={steps}
      current={2}
      back="/crear-cuenta/contrasena"
      title="Revisa tu correo"
      lead={
        <>
          Enviamos un código de 6 dígitos a <strong>{flow.email}</strong>. Vence en 24 horas.
          {wide ? (
            <>
              {" "}
              <Link to="/crear-cuenta">Cambiar correo</Link>
            </>
          ) : null}
        </>
      }
    >
      <form
        className="mv-onb__form"
        onSubmit={(e) => {
          e.preventDefault();
          void verify(code);
        }}
      >
        <OtpInput
          autoFocus
          disabled={busy}
          error={!!error}
          onChange={(c) => {
            setCode(c);
            setError(null);
          }}
          onComplete={(c) => void verify(c)}
          onOverflow={() => setError(CODE_TOO_LONG)}
        />
        {error ? (
          <p className="mv-field__error" role="alert">
            {error}
          </p>
        ) : null}
        {notice ? <NoticeBox tone="warning">{notice}</NoticeBox> : null}
        {code.length === 6 ? (
          <Button type="submit" variant="primary" size="lg" block loading={busy}>
            Verificar
          </Button>
        ) : null}
        <Button variant="ghost" disabled={resend.active} onClick={() => void sendAgain()}>
          {resend.active ? `Reenviar en ${minutesSeconds(resend.left)}` : "Reenviar código"}
        </Button>
      </form>
    </OnboardingFrame>
  );
}
