import { useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { normalizeAccountEmail } from "../../../sdk/session/adapters";
import { Button, TextField } from "../../kit";
import { useClientKind } from "../../shell/providers";
import { OnboardingFrame, useRegistrationSteps, useWide } from "./onboarding";
import { registration, useRegistration } from "./registration_store";
import { DEVICE_TEXTS, EMAIL_INVALID, isValidEmail } from "./texts";

export function RegisterEmail() {
  const reg = useRegistration();
  const wide = useWide();
  const steps = useRegistrationSteps();
  const desktop = useClientKind() === "desktop";
  const navigate = useNavigate();
  const [email, setEmail] = useState(reg.email);
  const [error, setError] = useState<string | null>(null);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!isValidEmail(email)) {
      setError(EMAIL_INVALID);
      return;
    }
    const value = email.trim();
    // Another address starts another registration.
    if (reg.email && normalizeAccountEmail(reg.email) !== normalizeAccountEmail(value)) registration.clear();
    registration.update({ email: value });
    navigate("/crear-cuenta/contrasena");
  };

  return (
    <OnboardingFrame
      steps={steps}
      current={0}
      back="/bienvenida"
      title="¿Cuál es tu correo?"
      lead="Lo usamos para iniciar sesión y avisarte de cualquier movimiento en tu cuenta."
      note={
        wide ? DEVICE_TEXTS.emailNote(desktop) : "Sin publicidad ni analítica. Nunca vendemos ni compartimos tu correo."
      }
    >
      <form className="mv-onb__form" onSubmit={submit} noValidate>
        <TextField
          label="Correo electrónico"
          type="email"
          autoComplete="email"
          autoFocus
          value={email}
          error={error}
          onChange={(e) => {
            setEmail(e.target.value);
            setError(null);
          }}
        />
        <Button type="submit" variant="primary" size="lg" block>
          Continuar
        </Button>
        <p className="mv-onb__fine">
          Al continuar aceptas los <Link to="/terminos">Términos</Link> y el <Link to="/aviso-de-privacidad">Aviso de privacidad</Link>.
        </p>
        {wide ? (
          <p className="mv-onb__fine">
            ¿Ya tienes cuenta? <Link to="/iniciar-sesion">Inicia sesión</Link>
          </p>
        ) : null}
      </form>
    </OnboardingFrame>
  );
}
