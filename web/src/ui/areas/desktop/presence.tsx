// Windows Hello for approvals: the user-presence check, the re-authentication the approval flows
// use, and the switch of the security settings.
import { useCallback, useEffect, useState, type FormEvent } from "react";

import { invokeNative, isDesktop, isNativeError } from "../../../desktop/native";
import type { Client } from "../../../sdk/client";
import { Button, Card, Dialog, PasswordField, Toggle } from "../../kit";
import { useClient, type PresenceAdapter } from "../../shell/providers";

export type PresenceVerdict = "verified" | "cancelled" | "unavailable";

export async function verifyUserPresence(reason: string): Promise<PresenceVerdict> {
  if (!isDesktop()) return "unavailable";
  try {
    return (await invokeNative<boolean>("verify_user_presence", { reason })) === true ? "verified" : "cancelled";
  } catch (e) {
    return isNativeError(e, "cancelled") ? "cancelled" : "unavailable";
  }
}

interface PresenceStatus {
  available?: boolean;
  registered?: boolean;
}

interface DeviceApprovals {
  devicePresenceStatus(): Promise<PresenceStatus>;
  devicePresence(requestId: string, prompt: string, purpose: string): Promise<string>;
  signinDevicePresence(requestId: string, prompt: string, purpose: string): Promise<string>;
  enrollDevicePresenceKey(password: string): Promise<unknown>;
  removeDevicePresenceKey(): Promise<unknown>;
}

export const PRESENCE_PROMPT = "Confirma que eres tú para aprobar el desbloqueo en otro dispositivo";

function approvals(client: Client): DeviceApprovals | null {
  return client.wiring.slots.peek<DeviceApprovals>("deviceApprovals");
}

async function presenceStatus(client: Client): Promise<{ available: boolean; registered: boolean }> {
  try {
    const s = await approvals(client)!.devicePresenceStatus();
    return { available: s?.available === true, registered: s?.registered === true };
  } catch {
    return { available: false, registered: false };
  }
}

/** The approval flows' re-authentication, "Windows Hello": a presence token, true, or false. */
export function presenceReauthentication(client: Client) {
  return async (request: { requestId: string; purpose: string }): Promise<boolean | { presenceToken: string }> => {
    const { registered } = await presenceStatus(client);
    if (registered) {
      try {
        const service = approvals(client)!;
        const presenceToken =
          request.purpose === "approve-signin"
            ? await service.signinDevicePresence(request.requestId, PRESENCE_PROMPT, request.purpose)
            : await service.devicePresence(request.requestId, PRESENCE_PROMPT, request.purpose);
        return typeof presenceToken === "string" && presenceToken !== "" ? { presenceToken } : false;
      } catch {
        return false;
      }
    }
    if (request.purpose === "approve-signin") return false;
    return (await verifyUserPresence(PRESENCE_PROMPT)) === "verified";
  };
}

/** The main window's presence adapter for the approval dialogs, labelled "Windows Hello". */
export function windowsHelloPresence(client: Client): PresenceAdapter {
  const reauthenticate = presenceReauthentication(client);
  return { label: "Windows Hello", reauthenticate: (requestId, purpose) => reauthenticate({ requestId, purpose }) };
}

export const HELLO_TEXTS = {
  row: "Usar Windows Hello para aprobar",
  registered: "Activado: apruebas inicios y desbloqueos de tus otros dispositivos con Windows Hello",
  unavailable: "No disponible en este equipo",
  offer: "Aprueba inicios y desbloqueos de tus otros dispositivos sin escribir tu contraseña maestra",
  dialogText: "Escribe tu contraseña maestra para activarlo. Después, Windows Hello confirmará que eres tú cada vez que apruebes.",
  password: "Contraseña maestra",
  continue: "Continuar",
  cancel: "Cancelar",
  wrongPassword: "La contraseña maestra no es correcta.",
  locked: "Demasiados intentos. Espera unos minutos.",
  cancelled: "Cancelaste Windows Hello. No se activó.",
  noSupport: "Windows Hello no está disponible en este equipo.",
  offline: "Necesitas conexión para activarlo.",
  failed: "No pudimos activarlo. Inténtalo de nuevo.",
  offFailed: "No pudimos desactivarlo. Inténtalo de nuevo.",
} as const;

function codeOf(e: unknown): string {
  const c = (e as { code?: unknown } | null)?.code;
  return typeof c === "string" ? c : "";
}

/** What a failed enrolment shows. */
export function enrolErrorText(e: unknown): string {
  const code = codeOf(e);
  if (code === "WRONG_PASSWORD" || code === "INVALID_CREDENTIALS" || code === "AUTH_FAILED") return HELLO_TEXTS.wrongPassword;
  if (code === "ACCOUNT_LOCKED" || code === "RATE_LIMITED") return HELLO_TEXTS.locked;
  if (code === "cancelled" || code === "PRESENCE_CANCELLED") return HELLO_TEXTS.cancelled;
  if (code === "unsupported" || code === "PRESENCE_UNAVAILABLE" || code === "NOT_AVAILABLE") return HELLO_TEXTS.noSupport;
  if (code === "NETWORK" || code === "OFFLINE") return HELLO_TEXTS.offline;
  return HELLO_TEXTS.failed;
}

export function WindowsHelloApprovalsSwitch() {
  const client = useClient();
  const [status, setStatus] = useState<{ available: boolean; registered: boolean } | null>(null);
  const [dialog, setDialog] = useState(false);
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(() => void presenceStatus(client).then(setStatus), [client]);
  useEffect(reload, [reload]);

  const description = !status ? HELLO_TEXTS.offer : status.registered ? HELLO_TEXTS.registered : !status.available ? HELLO_TEXTS.unavailable : HELLO_TEXTS.offer;

  const turn = async (on: boolean) => {
    setError(null);
    if (on) {
      setDialog(true);
      return;
    }
    setBusy(true);
    try {
      await approvals(client)!.removeDevicePresenceKey();
    } catch {
      setError(HELLO_TEXTS.offFailed);
    } finally {
      setBusy(false);
      reload();
    }
  };

  const enrol = async (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    const given = password;
    setPassword("");
    setBusy(true);
    setError(null);
    try {
      const service = approvals(client);
      if (!service) throw Object.assign(new Error("no presence key"), { code: "unsupported" });
      await service.enrollDevicePresenceKey(given);
      setDialog(false);
    } catch (err) {
      setError(enrolErrorText(err));
    } finally {
      setBusy(false);
      reload();
    }
  };

  return (
    <Card>
      <Toggle
        label={HELLO_TEXTS.row}
        description={description}
        checked={status?.registered === true}
        disabled={busy || !status || (!status.available && !status.registered)}
        onChange={(on) => void turn(on)}
      />
      {error && !dialog ? (
        <p className="dk-gate__error" role="alert">
          {error}
        </p>
      ) : null}
      <Dialog
        open={dialog}
        title={HELLO_TEXTS.row}
        description={HELLO_TEXTS.dialogText}
        onClose={() => setDialog(false)}
        onSubmit={(e) => void enrol(e)}
        footer={
          <>
            <Button variant="secondary" onClick={() => setDialog(false)}>
              {HELLO_TEXTS.cancel}
            </Button>
            <Button type="submit" variant="primary" disabled={!password || busy} loading={busy}>
              {HELLO_TEXTS.continue}
            </Button>
          </>
        }
      >
        <PasswordField label={HELLO_TEXTS.password} value={password} onChange={(e) => setPassword(e.target.value)} error={error ?? undefined} data-autofocus />
      </Dialog>
    </Card>
  );
}
