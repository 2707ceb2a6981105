// The recovery kit in settings: which kit is current, and a new one after the password, which
// replaces the old one on the service.
import { useEffect, useState, type FormEvent } from "react";

import { errorCode } from "../../errors";
import { Button, NoticeBox, PasswordField } from "../../kit";
import { KitPanel } from "../../recovery/kit_panel";
import { useClient, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";

interface NewKit {
  code: string;
  version: number;
  secretKey: string | null;
}

export function KitSettingsPage() {
  const client = useClient();
  const session = useSession();
  const [version, setVersion] = useState<number | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [kit, setKit] = useState<NewKit | null>(null);

  useEffect(() => {
    let live = true;
    client.account.recoveryKitStatus().then(
      (s) => live && setVersion(s.kitVersion),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    setBusy(true);
    setError(null);
    try {
      const made = await client.account.regenerateRecoveryKit(password);
      const sk = await client.account.secretKeyText().catch(() => null);
      setKit({ code: made.recoveryKitCode, version: made.kitVersion, secretKey: sk?.text ?? null });
      setVersion(made.kitVersion);
      setPassword("");
    } catch (e2) {
      setError(errorCode(e2) === "INVALID_CREDENTIALS" ? "La contraseña no coincide." : "No pudimos generar el kit. Revisa tu conexión e inténtalo de nuevo.");
      // A kit the service took unanswered counts: the number shown is the account's.
      client.account.recoveryKitStatus().then(
        (s) => setVersion(s.kitVersion),
        () => undefined,
      );
    } finally {
      setBusy(false);
    }
  };

  return (
    <SettingsLayout title="Kit de recuperación">
      {version !== null ? <p className="cd-hint">{"Tienes el kit n.º " + version}</p> : null}
      {kit ? (
        <>
          <NoticeBox tone="success">El anterior ya no sirve. Imprime este y guárdalo como un pasaporte.</NoticeBox>
          <KitPanel code={kit.code} email={session.email ?? ""} secretKey={kit.secretKey} kitVersion={kit.version} />
        </>
      ) : (
        <form className="cd-form__fields" onSubmit={(e) => void submit(e)} noValidate>
          <PasswordField label="Contraseña maestra" value={password} autoComplete="current-password" onChange={(e) => setPassword(e.target.value)} error={error === "La contraseña no coincide." ? error : null} />
          {error && error !== "La contraseña no coincide." ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
          <div>
            <Button type="submit" variant="primary" loading={busy} disabled={!password}>
              Generar kit nuevo
            </Button>
          </div>
        </form>
      )}
    </SettingsLayout>
  );
}
