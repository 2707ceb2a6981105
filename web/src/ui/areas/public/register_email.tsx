import { useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";

import { normalizeAccountEmail } from "../../../sdk/session/adapters";
import { Button, TextField } from "../../kit";
import { OnboardingFrame, REGISTRATION_STEPS, useWide } from "./onboarding";
import { registration, useRegistration } from "./registration_store";
import { EMAIL_INVALID, isValidEmail } from "./texts";

export function RegisterEmail() {
  const reg = useRegistration();
  const wide = useWide();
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
      steps={REGISTRATION_STEPS}
      current={0}
      back="/bienvenida"
      title="¿Cuál es tu correo?"
      lead="Lo usamos para iniciar sesión y avisarte de cualquier movimiento en tu cuenta."
      note={
        wide ? "Sin publicidad ni analítica. Todo se cifra en este navegador antes de subirse." : "Sin publicidad ni analítica. Nunca vendemos ni compartimos tu correo."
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
