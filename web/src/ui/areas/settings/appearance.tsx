// Appearance and privacy: the theme, the language, which build this is, and what the service knows.
import { useEffect, useState } from "react";
import { Link } from "react-router";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { Card, ConfirmDialog, KeyValueList, LogoMark, NoticeBox, RadioCard, Button, Toggle } from "../../kit";
import { PRODUCT } from "../../product";
import { downloadFile } from "../../shell/format";
import { usePasswordsView } from "../../shell/passwords_view";
import type { Theme } from "../../shell/prefs";
import { useClient, usePrefs, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { DATA_CONTROLLER } from "../public/legal";
import { spaceErrorText } from "../passwords/texts";
import { PERSONAL_DATA_FILE, buildHashText, personalDataText } from "./texts";

const THEMES: { value: Theme; label: string }[] = [
  { value: "light", label: "Crepúsculo" },
  { value: "dark", label: "Medianoche" },
  { value: "system", label: "Sistema" },
];

function buildMeta(): string | null {
  return globalThis.document?.querySelector('meta[name="mv-build-hash"]')?.getAttribute("content") ?? null;
}

export function AppearancePage() {
  const client = useClient();
  const session = useSession();
  const [prefs, setPrefs] = usePrefs();
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const download = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const data = await client.account.getPersonalData();
      downloadFile(PERSONAL_DATA_FILE, personalDataText(data, new Date()), "application/json");
    } catch {
      setFailure("No pudimos descargar tus datos. Revisa tu conexión e inténtalo de nuevo.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsLayout title="Apariencia y privacidad">
      <div className="mv-settings__stack">
        <Card title="Tema" as="section">
          <div className="mv-settings__choices" role="radiogroup" aria-label="Tema">
            {THEMES.map((t) => (
              <RadioCard key={t.value} name="tema" value={t.value} checked={prefs.theme === t.value} title={t.label} onChange={() => setPrefs({ theme: t.value })} />
            ))}
          </div>
        </Card>
        <Card title="Idioma" as="section">
          <div className="mv-settings__choices" role="radiogroup" aria-label="Idioma">
            <RadioCard name="idioma" value="es-MX" checked title="Español (México)" onChange={() => undefined} />
            <RadioCard name="idioma" value="en" checked={false} disabled title="English" onChange={() => undefined} />
          </div>
        </Card>
        <Card as="section">
          <div className="mv-settings__profile">
            <LogoMark size={32} />
            <strong>{PRODUCT.name}</strong>
          </div>
          <KeyValueList
            items={[
              { key: "Versión", value: `${PRODUCT.version} (desktop-${PRODUCT.version})` },
              { key: "Build web", value: buildHashText(buildMeta()), mono: true },
            ]}
          />
          <p className="mv-muted">Compara el hash con el publicado en nuestro repositorio para confirmar que la web no fue alterada.</p>
        </Card>
        <Card title="Privacidad" as="section">
          <h3 className="mv-settings__subtitle">Lo que sabemos de ti</h3>
          <ul className="mv-settings__bullets">
            <li>{`Tu correo (${session.email ?? "—"}) y el registro de tus pagos, si aportas.`}</li>
            <li>Qué dispositivos usas y cuándo se conectaron.</li>
            <li>Tus códigos: no. Solo guardamos una caja cifrada que no podemos abrir.</li>
          </ul>
          <h3 className="mv-settings__subtitle">Sin analítica ni rastreadores</h3>
          <p className="mv-muted">No usamos servicios de terceros para medirte. Los íconos de servicios vienen dentro de la app.</p>
          <div className="mv-settings__actions">
            <Link to="/aviso-de-privacidad">Aviso de privacidad (LFPDPPP)</Link>
            <Button size="sm" icon="download" loading={busy} onClick={() => void download()}>
              Descargar mis datos
            </Button>
            <span className="mv-muted">Derechos ARCO</span>
            <Link to="/terminos">Términos del servicio</Link>
          </div>
          {failure ? <NoticeBox tone="danger">{failure}</NoticeBox> : null}
          <p className="mv-muted">{`Responsable de tus datos: ${DATA_CONTROLLER.name}. Contacto de privacidad: ${DATA_CONTROLLER.contact}.`}</p>
        </Card>
        <BreachCheckSwitch />
      </div>
    </SettingsLayout>
  );
}

/** The opt-in to check passwords against known breaches; turning it on first says what leaves the device. */
function BreachCheckSwitch() {
  const client = useClient();
  const passwords = usePasswordsView(client);
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  const [on, setOn] = useState<boolean | null>(null);
  const [asking, setAsking] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (passwords.enabled && space) space.breachCheckEnabled().then((v) => live && setOn(v), () => live && setOn(false));
    return () => {
      live = false;
    };
  }, [passwords.enabled, space]);
  if (!passwords.enabled || !space) return null;
  const set = async (next: boolean) => {
    setError(null);
    setDone(false);
    try {
      await space.setBreachCheck(next);
      setOn(next);
      setDone(next);
    } catch (e) {
      setError(spaceErrorText(e));
    }
  };
  return (
    <Card title="Contraseñas filtradas" as="section">
      <Toggle
        label="Revisar contraseñas filtradas"
        description="Con Have I Been Pwned, sin enviar tus contraseñas."
        checked={on === true}
        disabled={on === null}
        onChange={(next) => (next ? setAsking(true) : void set(false))}
      />
      {done ? <NoticeBox tone="success">Revisaremos tus contraseñas al guardarlas o generarlas</NoticeBox> : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      <ConfirmDialog
        open={asking}
        title="Revisar contraseñas filtradas"
        description="Para revisar una contraseña, enviamos al servicio Pwned Passwords solo los primeros 5 caracteres de su huella SHA-1. Ese servicio ve tu dirección IP, pero nunca tu contraseña."
        confirmLabel="Activar"
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void set(true);
        }}
      />
    </Card>
  );
}
