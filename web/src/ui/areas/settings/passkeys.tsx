// Passkeys for signing in. This client cannot hold them (they are a web-client facility), so the
// page explains what they are and says so.
import { NoticeBox } from "../../kit";
import { SettingsLayout } from "../../shell/settings_shell";
import { useClient } from "../../shell/providers";

export function SignInPasskeys() {
  const client = useClient();
  return (
    <SettingsLayout title="Iniciar sesión con passkey">
      <p className="mv-muted">
        Entra en un dispositivo nuevo sin escribir tu contraseña maestra. Tu passkey se sincroniza con tu gestor (Google, iCloud, Windows) y abre tu bóveda en este
        navegador; Morvalen solo guarda una llave cifrada que nunca puede abrir.
      </p>
      {client.account.passkeysAvailable() ? null : (
        <NoticeBox tone="info">Las passkeys no están disponibles en este navegador o en esta app. Usa la web en Chrome, Edge o Safari actualizados.</NoticeBox>
      )}
      <p className="mv-muted">
        Si cambias tu contraseña maestra o recuperas tu cuenta, borramos todas tus passkeys de inicio de sesión: cada una guarda una llave atada a la contraseña
        anterior. Tendrás que volver a crearlas.
      </p>
    </SettingsLayout>
  );
}
