import { useState } from "react";
import { Navigate, useNavigate } from "react-router";

import { Badge, Button, Checkbox, NoticeBox } from "../../kit";
import { OnboardingFrame, useRegistrationSteps } from "./onboarding";
import { registration, useRegistration } from "./registration_store";

export const VAULT_FAILED = "No pudimos crear tu bóveda. Revisa tu conexión e inténtalo de nuevo.";

export function RegisterRecovery() {
  const reg = useRegistration();
  const steps = useRegistrationSteps();
  const navigate = useNavigate();
  const [kit, setKit] = useState(reg.recovery?.kit ?? true);
  const [contacts, setContacts] = useState(reg.recovery?.contacts ?? true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const flow = reg.flow;
  if (!flow) return <Navigate to="/crear-cuenta" replace />;
  if (!flow.emailVerified) return <Navigate to="/crear-cuenta/verificar" replace />;

  const label = kit && contacts ? "Configurar las dos" : kit ? "Configurar el kit" : "Configurar personas de confianza";

  const next = async () => {
    if (!kit && !contacts) {
      setError("Elige al menos una opción");
      return;
    }
    registration.update({ recovery: { kit, contacts } });
    if (kit || flow.secretKeyText) {
      navigate("/crear-cuenta/kit");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      // Contacts only: the kit was never shown, so it is neither confirmed nor marked saved.
      await flow.finish({ contactsOnly: true });
      registration.update({ finished: true });
      navigate("/crear-cuenta/passkey");
    } catch {
      setError(VAULT_FAILED);
      setBusy(false);
    }
  };

  return (
    <OnboardingFrame steps={steps} current={3} title="¿Cómo vas a recuperar tu cuenta?">
      <fieldset className="mv-onb__choices">
        <legend className="mv-visually-hidden">Formas de recuperación</legend>
        <Checkbox
          label={
            <>
              Kit de recuperación <Badge tone="accent">Recomendado</Badge>
            </>
          }
          checked={kit}
          onChange={(v) => {
            setKit(v);
            setError(null);
          }}
        />
        <Checkbox
          label="Personas de confianza"
          checked={contacts}
          onChange={(v) => {
            setContacts(v);
            setError(null);
          }}
        />
      </fieldset>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <NoticeBox tone="neutral">Este paso no se puede saltar: sin una forma de recuperación, perder tu contraseña significa perder tus códigos.</NoticeBox>
      <Button variant="primary" size="lg" block loading={busy} onClick={() => void next()}>
        {label}
      </Button>
    </OnboardingFrame>
  );
}
