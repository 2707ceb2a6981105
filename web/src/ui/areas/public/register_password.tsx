import { useMemo, useState, type FormEvent } from "react";
import { Navigate, useNavigate } from "react-router";

import { passwordStrength } from "../../../sdk/passwords/strength";
import { Button, NoticeBox, PasswordField, Spinner } from "../../kit";
import { flagOn } from "../../flags";
import { useClient, useClientKind } from "../../shell/providers";
import { KdfAlert, OnboardingFrame, OutdatedNotice, useRegistrationSteps, useWide } from "./onboarding";
import { registration, useRegistration } from "./registration_store";
import { DEVICE_TEXTS, registerFailureText } from "./texts";

type Stage = "password" | "choice" | "forging";
type Failure = ReturnType<typeof registerFailureText>;

export const WEAK_PASSWORD = "Usa al menos 12 caracteres y una frase difícil de adivinar.";

export function RegisterPassword() {
  const client = useClient();
  const reg = useRegistration();
  const wide = useWide();
  const steps = useRegistrationSteps();
  const desktop = useClientKind() === "desktop";
  const navigate = useNavigate();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [errors, setErrors] = useState<{ password?: string; confirm?: string }>({});
  const [stage, setStage] = useState<Stage>("password");
  const [failure, setFailure] = useState<Failure | null>(null);
  const [whatIf, setWhatIf] = useState(false);
  const strength = useMemo(() => passwordStrength(password), [password]);
  const offerSecretKey = flagOn(client, "flags.secretKey.enabled");

  if (!reg.email) return <Navigate to="/crear-cuenta" replace />;

  const create = async (secretKey: boolean) => {
    setStage("forging");
    setFailure(null);
    try {
      const flow = await client.account.register({ email: reg.email, password, secretKey });
      registration.update({ flow, secretKey, finished: false, recovery: null });
      navigate("/crear-cuenta/verificar");
    } catch (e) {
      setFailure(registerFailureText(e));
      setStage(offerSecretKey ? "choice" : "password");
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const next: typeof errors = {};
    if (!strength.acceptable) next.password = WEAK_PASSWORD;
    if (confirm === "") next.confirm = "Repite tu contraseña maestra.";
    else if (confirm !== password) next.confirm = "No coinciden.";
    setErrors(next);
    if (next.password || next.confirm) return;
    if (offerSecretKey) setStage("choice");
    else void create(false);
  };

  const failureView = failure ? (
    failure.kind === "outdated" ? (
      <OutdatedNotice />
    ) : failure.kind === "alert" ? (
      <KdfAlert />
    ) : (
      <NoticeBox tone="danger">{failure.text}</NoticeBox>
    )
  ) : null;

  if (stage === "forging") {
    return (
      <OnboardingFrame steps={steps} current={1} title="Forjando tu llave…">
        <div className="mv-onb__busy" role="status">
          <Spinner size={28} />
          <p>{DEVICE_TEXTS.forging(desktop)}</p>
        </div>
      </OnboardingFrame>
    );
  }

  if (stage === "choice") {
    return (
      <OnboardingFrame steps={steps} current={1} title="¿Quieres una llave extra para tu cuenta?" lead="Es la opción más segura.">
        {failureView}
        <div className="mv-onb__prose">
          <p>
            Piensa en la puerta de tu casa con dos cerraduras: una se abre con lo que sabes, tu contraseña, y la otra con una llave que solo tú guardas, tu Secret
            Key. Aunque alguien adivine tu contraseña, sin la llave no entra.
          </p>
          <p>
            Tus teléfonos y computadoras la guardan solos. Solo te la pediremos cuando entres desde uno nuevo: la pasas con la cámara desde otro dispositivo tuyo o la
            copias de tu kit de recuperación.
          </p>
          <Button variant="ghost" size="sm" aria-expanded={whatIf} onClick={() => setWhatIf((o) => !o)}>
            ¿Qué pasa si pierdo la llave?
          </Button>
          {whatIf ? (
            <p>
              Puedes recuperarla con tu kit de recuperación o con tus contactos de confianza. Si no tienes ninguno de los dos, no podrás entrar desde un teléfono o
              computadora nueva.
            </p>
          ) : null}
        </div>
        <div className="mv-onb__actions">
          <Button variant="primary" size="lg" onClick={() => void create(true)}>
            Sí, activarla (recomendado)
          </Button>
          <Button variant="secondary" size="lg" onClick={() => void create(false)}>
            Ahora no
          </Button>
        </div>
      </OnboardingFrame>
    );
  }

  return (
    <OnboardingFrame
      steps={steps}
      current={1}
      back="/crear-cuenta"
      title="Tu contraseña maestra"
      lead={wide ? DEVICE_TEXTS.passwordLead(desktop) : "Es la llave de tu bóveda. Usa una frase larga que solo tú conozcas."}
      note={
        <>
          <p className="mv-onb__notetitle">Ideas para una buena frase</p>
          <p>4 o 5 palabras sin relación: «nopal-trueno-azul-faro». Larga y fácil de recordar vale más que corta y rara.</p>
        </>
      }
    >
      {failureView}
      <form className="mv-onb__form" onSubmit={submit} noValidate>
        <PasswordField
          label="Contraseña maestra"
          autoComplete="new-password"
          autoFocus
          value={password}
          strength={password ? strength.score : null}
          hint={password ? strength.label : undefined}
          error={errors.password}
          onChange={(e) => {
            setPassword(e.target.value);
            setErrors((x) => ({ ...x, password: undefined }));
          }}
        />
        <PasswordField
          label="Confírmala"
          autoComplete="new-password"
          value={confirm}
          error={errors.confirm}
          onChange={(e) => {
            setConfirm(e.target.value);
            setErrors((x) => ({ ...x, confirm: undefined }));
          }}
        />
        <NoticeBox tone="warning">Si la olvidas y no tienes kit ni contactos de confianza, nadie puede recuperar tu cuenta, ni nosotros.</NoticeBox>
        <Button type="submit" variant="primary" size="lg" block>
          Crear mi bóveda
        </Button>
      </form>
    </OnboardingFrame>
  );
}
