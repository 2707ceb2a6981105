import { useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";

import { errorCode } from "../../errors";
import { Button, NoticeBox, TextField } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { useClientKind } from "../../shell/providers";
import { OnboardingFrame, useRegistrationSteps } from "./onboarding";
import { VAULT_FAILED } from "./register_recovery";
import { registration, useRegistration } from "./registration_store";
import { DEVICE_TEXTS } from "./texts";

const tail4 = (text: string) => text.replace(/[\s-]+/g, "").toUpperCase().slice(-4);

export function RegisterKit() {
  const reg = useRegistration();
  const steps = useRegistrationSteps();
  const desktop = useClientKind() === "desktop";
  const navigate = useNavigate();
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  const flow = reg.flow;
  if (!flow || reg.finished) return <Navigate to={reg.finished ? "/crear-cuenta/passkey" : "/crear-cuenta"} replace />;
  if (!flow.emailVerified) return <Navigate to="/crear-cuenta/verificar" replace />;
  const secretKey = flow.secretKeyText;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setFailed(false);
    let confirmation = typed;
    if (secretKey) {
      if (tail4(typed) !== tail4(secretKey)) {
        setError("Esos no son los últimos 4 caracteres de tu Secret Key.");
        return;
      }
      // The Secret Key's end proves the sheet was kept; the kit's own block completes the flow.
      confirmation = flow.kitLastBlock;
    }
    setBusy(true);
    try {
      await flow.finish({ kitConfirmation: confirmation });
      registration.update({ finished: true });
      navigate("/crear-cuenta/passkey");
    } catch (e2) {
      if (errorCode(e2) === "KIT_NOT_CONFIRMED") setError("No coincide con el final de tu código.");
      else setFailed(true);
      setBusy(false);
    }
  };

  return (
    <OnboardingFrame
      steps={steps}
      current={4}
      back="/crear-cuenta/recuperacion"
      title="Guarda tu kit en papel"
      note={DEVICE_TEXTS.screenshot(desktop)}
    >
      <KitPanel code={flow.recoveryKitCode} email={flow.email} secretKey={secretKey} kitVersion={1} />
      {failed ? <NoticeBox tone="danger">{VAULT_FAILED}</NoticeBox> : null}
      <form className="mv-onb__form" onSubmit={(e) => void submit(e)} noValidate>
        <TextField
          label={secretKey ? "Escribe los últimos 4 caracteres de tu Secret Key para confirmar que la guardaste." : "Escribe los últimos 4 caracteres de tu código para confirmar que lo guardaste."}
          mono
          maxLength={4}
          autoComplete="off"
          spellCheck={false}
          value={typed}
          error={error}
          onChange={(e) => {
            setTyped(e.target.value.toUpperCase());
            setError(null);
          }}
        />
        <Button type="submit" variant="primary" size="lg" block loading={busy} disabled={typed.trim().length === 0}>
          Ya lo guardé
        </Button>
      </form>
    </OnboardingFrame>
  );
}
