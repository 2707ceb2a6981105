import { useEffect, useState } from "react";
import { Navigate, useNavigate } from "react-router";

import { Button, NoticeBox, Skeleton } from "../../kit";
import { START_PATH } from "../../shell/paths";
import { useClient, useSession } from "../../shell/providers";
import { OnboardingFrame, REGISTRATION_STEPS, useWide } from "./onboarding";
import { useRegistration } from "./registration_store";

/** The unlock medium named from the user agent. */
export function biometricMedium(userAgent: string): string {
  if (/iPhone|iPad/.test(userAgent)) return "Face ID";
  if (/Macintosh|Mac OS X/.test(userAgent)) return "Touch ID";
  if (/Android/.test(userAgent)) return "tu huella";
  if (/Windows/.test(userAgent)) return "Windows Hello";
  return "passkey";
}

export function RegisterPasskey() {
  const client = useClient();
  const { status } = useSession();
  const reg = useRegistration();
  const wide = useWide();
  const navigate = useNavigate();
  const [available, setAvailable] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const next = reg.recovery?.contacts ? "/recuperacion/contactos" : "/crear-cuenta/primer-codigo";

  useEffect(() => {
    let live = true;
    void client.session.isBiometricAvailable().then((ok) => {
      if (live) setAvailable(ok);
    });
    return () => {
      live = false;
    };
  }, [client]);
  useEffect(() => {
    if (available === false) navigate(next, { replace: true });
  }, [available, navigate, next]);

  if (status === "signed_out") return <Navigate to={START_PATH} replace />;
  if (available !== true) return <Skeleton rows={3} />;

  const medium = wide ? "passkey" : biometricMedium(navigator.userAgent);
  const turnOn = async () => {
    setBusy(true);
    setError(null);
    try {
      await client.session.enableBiometric();
      navigate(next);
    } catch {
      setError("No se pudo activar. Puedes hacerlo después en Ajustes › Seguridad.");
      setBusy(false);
    }
  };

  return (
    <OnboardingFrame
      steps={REGISTRATION_STEPS}
      current={5}
      title={wide ? "Desbloquea con una passkey" : `Abre Morvalen con ${medium}`}
      lead={
        wide
          ? "Usa la huella, el rostro o el PIN de esta computadora (Windows Hello, Touch ID) en vez de escribir tu contraseña cada vez."
          : "Más rápido que escribir tu contraseña cada vez. En Android usamos tu huella; en Windows, Windows Hello; en la web, una passkey."
      }
      aside={wide ? <p className="mv-onb__steptext">Paso 6 de 6</p> : undefined}
    >
      <p className="mv-muted">Cada 14 días te pediremos tu contraseña maestra para que no la olvides.</p>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <div className="mv-onb__actions">
        <Button variant="primary" size="lg" loading={busy} onClick={() => void turnOn()}>
          {wide ? "Crear passkey" : `Activar ${medium}`}
        </Button>
        <Button variant="secondary" size="lg" disabled={busy} onClick={() => navigate(next)}>
          Ahora no
        </Button>
      </div>
    </OnboardingFrame>
  );
}
