// Display rules shared by the recovery pages: names, waiting times, states and error texts.
import { isApiError, isSdkError } from "../../../sdk/api/errors";

/** "ana.maria@x" → "Ana"; "Contacto" without an e-mail. */
export function shortName(email: string | null | undefined): string {
  const local = (email ?? "").split("@")[0] ?? "";
  const first = local.split(/[._+-]/)[0] ?? "";
  if (!first) return "Contacto";
  return first.charAt(0).toLocaleUpperCase("es-MX") + first.slice(1);
}

/** A request for help this user still has to answer. */
export function awaitsMyHelp(q: { requestId: string; status?: unknown; myDecision?: unknown }): boolean {
  return !q.myDecision && (q.status === "pending" || q.status === "ready");
}

/** "Ana", "Ana y Beto", "Ana, Beto y Cruz". */
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} y ${names[names.length - 1]}`;
}

/** Hours as the pages show them: the day form for multiples of 24 from 48 on. */
export function waitText(hours: number): string {
  if (hours >= 48 && hours % 24 === 0) return `${hours / 24} días`;
  return `${hours} h`;
}

export type RequestProgress = "approved" | "pending" | "declined" | "locked";

const PROGRESS: Record<RequestProgress, [string, string]> = {
  approved: ["Aprobó", "Aprobó tu solicitud"],
  pending: ["Esperando", "Notificado"],
  declined: ["Rechazó", "Rechazó la solicitud"],
  locked: ["Bloqueado", "Se agotaron los intentos del código"],
};

export function progressText(state: string): [string, string] {
  return PROGRESS[(state in PROGRESS ? state : "pending") as RequestProgress];
}

/** The service's per-contact progress of a request, by index; entries that do not read are left out. */
export function contactProgress(answer: unknown): { index: number; state: RequestProgress }[] {
  if (!Array.isArray(answer)) return [];
  const out: { index: number; state: RequestProgress }[] = [];
  for (const c of answer as unknown[]) {
    const index = (c as { index?: unknown })?.index;
    const state = (c as { state?: unknown })?.state;
    if (typeof index !== "number" || !Number.isInteger(index) || index < 1 || typeof state !== "string" || !(state in PROGRESS)) continue;
    out.push({ index, state: state as RequestProgress });
  }
  return out.sort((a, b) => a.index - b.index);
}

/** The requester's view of a request's state. */
export function requestState(status: string, approvals: number, k: number): string {
  if (status === "ready") return "ready";
  if (["cancelled", "expired", "failed", "completed"].includes(status)) return status;
  return approvals >= k ? "waiting" : "approvals";
}

export function configSummary(config: { state?: string; reason?: string; unreachable?: number } | null): string {
  const state = config?.state ?? "none";
  if (state === "none") return "Sin configurar";
  if (state === "stale") return "Hay que volver a configurarlas";
  if (state === "degraded") return config?.reason === "identity_changed" ? "Tu llave cambió: vuelve a configurarlas" : "Ya no alcanzan: vuelve a configurarlas";
  if ((config?.unreachable ?? 0) > 0) return "Algunas personas ya no cuentan";
  return "Activas";
}

/** A recovery this device already finished takes only the new password chosen then. */
export const RECOVERY_DONE_TEXT = "Tu cuenta ya se recuperó con la contraseña nueva que elegiste antes. Escríbela tal como la creaste.";

const SDK_ERRORS: Readonly<Record<string, string>> = {
  KEY_CHANGED: "La llave de esta persona cambió desde que la verificaste. Vuelvan a comparar su número antes de continuar.",
  CONTACT_NOT_VERIFIED: "Una persona de tu círculo no está verificada en tu cuenta. Compara su número de seguridad primero.",
  RECOVERY_DONE_OTHER_PASSWORD: RECOVERY_DONE_TEXT,
};

const SERVICE_ERRORS: Readonly<Record<string, string>> = {
  RATE_LIMITED: "Demasiados intentos. Espera un momento y vuelve a intentarlo.",
  CONTACT_NOT_VERIFIED: "Una persona de tu círculo no está verificada para su llave actual. Verifícala de nuevo.",
  IDENTITY_CHANGED: "La llave de esta persona cambió mientras verificaban. Comparen el número otra vez.",
  REQUEST_ACTIVE: "Hay una solicitud de recuperación en curso. Espera a que termine o cancélala.",
  WAIT_OUT_OF_RANGE: "La espera de seguridad está fuera del rango permitido.",
  INVALID_THRESHOLD: "Ese número de aprobaciones no es válido para tu círculo.",
  LAST_RECOVERY_METHOD: "Crea un kit de recuperación antes de quitar tus contactos de confianza.",
  CODE_LOCKED: "Se agotaron los intentos. La solicitud quedó bloqueada por seguridad.",
  ALREADY_DECIDED: "Ya respondiste esta solicitud.",
  NOT_PENDING: "Esta solicitud ya terminó.",
  TERMINAL: "Esta solicitud ya terminó.",
  BAD_OTP: "El código no coincide o venció. Pide uno nuevo.",
  NO_RECOVERY_CONFIG: "Esta cuenta no tiene contactos de confianza configurados. Usa tu kit de recuperación.",
  NOT_READY: "Todavía no termina la espera o faltan aprobaciones.",
  CANCEL_TOKEN_INVALID: "Este enlace ya se usó o venció.",
  EXPIRED: "La invitación venció. Pide que te envíen otra.",
  INVITE_LINK_INVALID: "Este enlace de invitación no es válido o fue cancelado. Pide uno nuevo.",
  INVITE_USED: "Este enlace de invitación ya se usó. Pide uno nuevo.",
  SELF_INVITE: "Esta invitación la creaste tú. Compártela con tu persona de confianza.",
  NOT_FOUND: "No encontramos lo que buscabas. Puede que ya no exista.",
};

export const RECOVERY_FALLBACK = "Algo salió mal. Inténtalo de nuevo.";

/** The first matching text of the table: SDK errors, then service errors, then the network. */
export function recoveryErrorText(e: unknown): string {
  for (const [code, text] of Object.entries(SDK_ERRORS)) if (isSdkError(e, code as never)) return text;
  for (const [code, text] of Object.entries(SERVICE_ERRORS)) if (isApiError(e, code)) return text;
  if (isSdkError(e, "NETWORK")) return "Sin conexión. Revisa tu red e inténtalo de nuevo.";
  return RECOVERY_FALLBACK;
}
