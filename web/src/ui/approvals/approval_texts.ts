// What the approval dialogs, the unlock card, the changed-Secret-Key dialog and the system
// notifications say, and which failure gets which text.
import type { IconName } from "../kit";
import { errorCode, isNetwork, statusOf } from "../errors";
import { SECRET_KEY_TEXTS, secretKeyErrorText } from "./secret_key_texts";

const DEVICE_TYPES: Readonly<Record<string, { label: string; icon: IconName }>> = {
  browser: { label: "Navegador", icon: "globe" },
  desktop: { label: "App de escritorio", icon: "monitor" },
  extension: { label: "Extensión", icon: "puzzle" },
  phone: { label: "Teléfono", icon: "smartphone" },
};

export function deviceType(type: string | null | undefined): { label: string; icon: IconName } {
  return (type && Object.hasOwn(DEVICE_TYPES, type) ? DEVICE_TYPES[type] : undefined) ?? { label: "Dispositivo", icon: "devices" };
}

// ---- the master password asked before an approval ----

export const PASSWORD_TEXTS = {
  label: "Contraseña maestra",
  empty: "Escribe tu contraseña maestra.",
  wrong: "La contraseña maestra no es correcta.",
  locked: "Demasiados intentos. Espera unos minutos.",
  offline: "Necesitas conexión para confirmar tu contraseña.",
  failed: "No pudimos confirmar tu contraseña. Inténtalo de nuevo.",
} as const;

export function passwordErrorText(e: unknown): string {
  if (isNetwork(e)) return PASSWORD_TEXTS.offline;
  switch (errorCode(e)) {
    case "INVALID_CREDENTIALS":
      return PASSWORD_TEXTS.wrong;
    case "ACCOUNT_LOCKED":
      return PASSWORD_TEXTS.locked;
    default:
      return PASSWORD_TEXTS.failed;
  }
}

// ---- approving another device's unlock ----

export const UNLOCK_APPROVAL_TEXTS = {
  title: "Solicitud para desbloquear Morvalen en",
  when: "Hace unos segundos",
  advice: "Solo aprueba si fuiste tú y las palabras coinciden.",
  deny: "Rechazar",
  approve: "Aprobar",
  passkey: "Confirmar con passkey",
  usePassword: "Usar contraseña maestra",
  confirm: "Confirmar y aprobar",
  cancel: "Cancelar",
  approved: "Aprobaste el desbloqueo del otro dispositivo.",
  denied: "Rechazaste la solicitud. Ese dispositivo sigue bloqueado.",
  gone: "La solicitud ya expiró o se respondió en otro dispositivo.",
  revoked: "Ese dispositivo ya no tiene acceso a tu cuenta.",
  notEnrolled: "Ese dispositivo tiene que desbloquearse una vez con la contraseña maestra antes de usar esta opción.",
  offline: "Necesitas conexión para aprobar.",
  failed: "No pudimos aprobar la solicitud. Inténtalo de nuevo.",
  passkeyRefused: "No se confirmó con la passkey. Inténtalo de nuevo o usa tu contraseña maestra.",
  reauthRequired: "Confirma con tu contraseña maestra para aprobar.",
} as const;

export function unlockApprovalNote(adapterLabel: string | null, passkey: boolean): string {
  if (adapterLabel) return `Te pediremos ${adapterLabel} o tu contraseña maestra antes de aprobar.`;
  if (passkey) return "Confirma con tu passkey (o con tu contraseña maestra) antes de aprobar.";
  return "Te pediremos tu contraseña maestra antes de aprobar.";
}

/** The text of a failed answer, and whether the request is over (the dialog closes with it). */
export function unlockApprovalError(e: unknown): { text: string; closes: boolean } {
  const code = errorCode(e);
  if (code === "UNLOCK_EXPIRED" || code === "UNLOCK_REQUEST_CLOSED" || code === "NOT_FOUND") return { text: UNLOCK_APPROVAL_TEXTS.gone, closes: true };
  if (code === "REQUESTER_REVOKED") return { text: UNLOCK_APPROVAL_TEXTS.revoked, closes: true };
  if (code === "UNLOCK_NOT_ENROLLED") return { text: UNLOCK_APPROVAL_TEXTS.notEnrolled, closes: false };
  if (isNetwork(e)) return { text: UNLOCK_APPROVAL_TEXTS.offline, closes: false };
  return { text: UNLOCK_APPROVAL_TEXTS.failed, closes: false };
}

// ---- approving a new device's sign-in ----

export const SIGNIN_APPROVAL_TEXTS = {
  title: "¿Iniciar sesión en un dispositivo NUEVO?",
  kicker: "Solicitud de inicio de sesión",
  unverified: "no verificado",
  when: "Hace unos segundos",
  otherNetwork: "La solicitud viene de una red distinta a la tuya.",
  travel: "No disponible durante el modo viaje",
  close: "Cerrar",
  pick: "Toca las palabras que ves en el otro dispositivo",
  passwords: "También Contraseñas",
  warning: "Esto le da acceso completo a tu cuenta.",
  advice:
    "Elige solo si estás frente a ese dispositivo. Morvalen nunca te pedirá aprobar por teléfono, correo o chat: si alguien te lo pide, toca «No fui yo».",
  deny: "Rechazar",
  report: "No fui yo",
  twoFactor: "Activa el 2FA para proteger este inicio.",
  approved: "Aprobaste el inicio de sesión en el dispositivo nuevo.",
  wrongWords: "Esas no eran las palabras del dispositivo nuevo. Rechazamos la solicitud por seguridad.",
  cancelled: "No se aprobó: falta confirmar que eres tú. Toca de nuevo las palabras para intentarlo.",
  passwordsLocked: "Desbloquea Contraseñas en este equipo para incluirlas, o quita la casilla.",
  gone: "La solicitud ya expiró o se respondió en otro dispositivo.",
  offline: "Necesitas conexión para aprobar.",
  failed: "No pudimos aprobar la solicitud. Inténtalo de nuevo.",
  denied: "Rechazaste la solicitud. Nadie inició sesión.",
  reported:
    "Rechazamos la solicitud y bloqueamos nuevos intentos por 24 horas. Revisa tus dispositivos y, si no reconoces la actividad, cambia tu contraseña maestra.",
  answerOffline: "Necesitas conexión para responder.",
  answerFailed: "No pudimos responder la solicitud. Inténtalo de nuevo.",
} as const;

export function optionLabel(n: number, words: readonly string[]): string {
  return `Opción ${n}: ${words.join(", ")}`;
}

/** "Te pediremos Windows Hello, tu passkey o tu contraseña maestra después de elegir." */
export function signinMeansNote(means: readonly string[]): string {
  const list = means.length < 2 ? means.join("") : `${means.slice(0, -1).join(", ")} o ${means[means.length - 1]}`;
  return `Te pediremos ${list} después de elegir.`;
}

const isGone = (e: unknown): boolean => {
  const code = errorCode(e);
  return code === "SIGNIN_EXPIRED" || code === "SIGNIN_REQUEST_CLOSED" || code === "NOT_FOUND" || statusOf(e) === 409;
};

/** A failed approval: its text, and whether the request is over. */
export function signinApprovalError(e: unknown): { text: string; closes: boolean } {
  const code = errorCode(e);
  if (code === "SIGNIN_WRONG_WORDS") return { text: SIGNIN_APPROVAL_TEXTS.wrongWords, closes: true };
  if (code === "REAUTH_CANCELLED") return { text: SIGNIN_APPROVAL_TEXTS.cancelled, closes: false };
  if (code === "SIGNIN_PASSWORDS_LOCKED") return { text: SIGNIN_APPROVAL_TEXTS.passwordsLocked, closes: false };
  if (isGone(e)) return { text: SIGNIN_APPROVAL_TEXTS.gone, closes: true };
  if (isNetwork(e)) return { text: SIGNIN_APPROVAL_TEXTS.offline, closes: false };
  return { text: SIGNIN_APPROVAL_TEXTS.failed, closes: false };
}

/** A failed refusal or report. */
export function signinAnswerError(e: unknown): { text: string; closes: boolean } {
  if (isGone(e)) return { text: SIGNIN_APPROVAL_TEXTS.gone, closes: true };
  if (isNetwork(e)) return { text: SIGNIN_APPROVAL_TEXTS.answerOffline, closes: false };
  return { text: SIGNIN_APPROVAL_TEXTS.answerFailed, closes: false };
}

// ---- asking another device to unlock this one ----

export const UNLOCK_CARD_TEXTS = {
  title: "Aprueba en tu otro dispositivo",
  starting: "Avisando a tus dispositivos…",
  compare: "Comprueba que tu otro dispositivo muestre las mismas palabras.",
  notified: "Avisamos a",
  expiresIn: "Esperando… expira en",
  cancel: "Cancelar",
  notApproved: "No se aprobó",
  notApprovedText: "La solicitud se rechazó o pasaron 2 minutos sin respuesta. Morvalen sigue bloqueado.",
  failed: "No pudimos desbloquear con el otro dispositivo. Usa tu contraseña maestra.",
  noOtherDevice: "No hay otro dispositivo con tu cuenta que pueda aprobar. Usa tu contraseña maestra.",
  tooMany: "Pediste el desbloqueo varias veces. Espera unos minutos o usa tu contraseña maestra.",
  unavailable: "Desbloquea este dispositivo una vez con tu contraseña maestra para usar esta opción.",
  offline: "Necesitas conexión para pedir el desbloqueo a otro dispositivo.",
  requestFailed: "No pudimos pedir el desbloqueo. Usa tu contraseña maestra.",
  retry: "Intentar de nuevo",
  usePassword: "Usar la contraseña maestra",
  notYou: "¿No fuiste tú quien pidió desbloquear? Revisa tus dispositivos en Ajustes.",
} as const;

/** The longest wait shown, whatever the service grants. */
export const UNLOCK_WAIT_MAX_MS = 120_000;

/** Why the request could not be sent. */
export function unlockRequestErrorText(e: unknown): string {
  const code = errorCode(e);
  if (code === "NO_OTHER_DEVICE") return UNLOCK_CARD_TEXTS.noOtherDevice;
  if (statusOf(e) === 429) return UNLOCK_CARD_TEXTS.tooMany;
  if (code === "UNLOCK_FROM_DEVICE_UNAVAILABLE") return UNLOCK_CARD_TEXTS.unavailable;
  if (isNetwork(e)) return UNLOCK_CARD_TEXTS.offline;
  return UNLOCK_CARD_TEXTS.requestFailed;
}

/** Why the wait ended without an unlock. */
export function unlockWaitFailure(e: unknown): { title?: string; text: string } {
  const code = errorCode(e);
  if (code === "UNLOCK_DENIED" || code === "UNLOCK_EXPIRED") return { title: UNLOCK_CARD_TEXTS.notApproved, text: UNLOCK_CARD_TEXTS.notApprovedText };
  return { text: UNLOCK_CARD_TEXTS.failed };
}

// ---- the account's Secret Key changed on another device ----

export const SECRET_KEY_CHANGED_TEXTS = {
  title: "Tu cuenta ahora usa una Secret Key nueva",
  text: "La activaste o la cambiaste en otro dispositivo. Pásala desde ese dispositivo o escríbela de tu kit para seguir aquí.",
  password: "Contraseña maestra",
  notYours: "Esa Secret Key no corresponde a tu cuenta.",
  needPassword: "Escribe tu contraseña maestra para continuar.",
  continue: "Continuar",
  offline: "Sin conexión con Morvalen. Revisa tu red e inténtalo de nuevo.",
  done: "Listo: este equipo ya tiene tu Secret Key nueva.",
  later: "Más tarde",
} as const;

/** The text of a failed adoption of the new keys. */
export function adoptErrorText(e: unknown): string {
  const text = secretKeyErrorText(e);
  if (text === SECRET_KEY_TEXTS.wrong) return SECRET_KEY_CHANGED_TEXTS.notYours;
  return text ?? SECRET_KEY_CHANGED_TEXTS.offline;
}

/** Whether a scanned key came with this account's e-mail. */
export function sameEmail(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}

// ---- system notifications ----

export const NOTIFICATION_TITLE = "Morvalen";

export const NOTIFICATION_TEXTS = {
  recovery: "Alguien te pide ayuda para recuperar su cuenta.",
  newDevice: "Se inició sesión en tu cuenta desde un dispositivo nuevo.",
  unlock: "Alguien pidió desbloquear Morvalen en otro dispositivo",
  signin: "Solicitud para iniciar sesión en tu cuenta",
} as const;
