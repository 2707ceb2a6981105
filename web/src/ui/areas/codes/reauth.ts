// Confirming the master password before a secret is shown or written out.
import type { Client } from "../../../sdk/client";
import { errorCode } from "./texts";

export const REAUTH_TEXTS = {
  empty: "Escribe tu contraseña maestra.",
  wrong: "La contraseña maestra no es correcta.",
  limited: "Demasiados intentos. Espera unos minutos.",
  offline: "Necesitas conexión para confirmar tu contraseña.",
  failed: "No pudimos confirmar tu contraseña. Inténtalo de nuevo.",
} as const;

export function reauthErrorText(error: unknown): string {
  const code = errorCode(error);
  const status = (error as { status?: unknown } | null)?.status;
  if (code === "WRONG_PASSWORD" || code === "INVALID_CREDENTIALS" || code === "REAUTH_FAILED") return REAUTH_TEXTS.wrong;
  if (code === "RATE_LIMITED" || status === 429) return REAUTH_TEXTS.limited;
  if (code === "NETWORK" || code === "OFFLINE") return REAUTH_TEXTS.offline;
  return REAUTH_TEXTS.failed;
}

/** Null when the password was confirmed, else the text to show under the field. */
export async function confirmPassword(client: Client, password: string): Promise<string | null> {
  if (password === "") return REAUTH_TEXTS.empty;
  try {
    await client.account.reauthenticate(password);
    return null;
  } catch (e) {
    return reauthErrorText(e);
  }
}
