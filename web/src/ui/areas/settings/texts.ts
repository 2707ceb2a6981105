// The settings pages' texts and the rules behind them, kept apart from the pages so each can be
// checked on its own.
import { errorCode, retryAfterSeconds } from "../../errors";

const MONTHS = ["ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"] as const;

/** "3 mar", with the year only when it is not the current one: "3 mar 2025". */
export function shortDate(when: string | number | Date, now: number = Date.now()): string {
  const d = new Date(when);
  if (!Number.isFinite(d.getTime())) return "";
  const base = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === new Date(now).getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

/** "3 mar 2026": day, abbreviated month and year. */
export function fullDate(when: string | number | Date): string {
  const d = new Date(when);
  return Number.isFinite(d.getTime()) ? `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}` : "";
}

/** "3 mar 2026, 14:05" */
export function dateTime(when: string | number | Date): string {
  const d = new Date(when);
  if (!Number.isFinite(d.getTime())) return "";
  return `${fullDate(d)}, ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// ---- master password change ----

export interface PasswordChangeInput {
  current: string;
  next: string;
  repeat: string;
  acceptable: boolean;
}

/** The first thing wrong with the form, in the order the user should fix it; null when it can go. */
export function passwordChangeProblem(input: PasswordChangeInput): { field: "current" | "next" | "repeat"; text: string } | null {
  if (input.current === "") return { field: "current", text: "Escribe tu contraseña actual." };
  if (!input.acceptable) return { field: "next", text: "La nueva debe tener al menos 12 caracteres y ser difícil de adivinar." };
  if (input.next !== input.repeat) return { field: "repeat", text: "La nueva contraseña no coincide." };
  if (input.next === input.current) return { field: "next", text: "La nueva contraseña debe ser distinta de la actual." };
  return null;
}

const AFTER_CHANGE = "entrarás de nuevo con la contraseña nueva. Tu kit de recuperación sigue sirviendo. Tus passkeys de inicio de sesión se borran y tendrás que crearlas de nuevo.";

export function otherSessionsWarning(others: number): string {
  if (others <= 0) return `Si tienes otros dispositivos, cerraremos su sesión; ${AFTER_CHANGE}`;
  return `Cerraremos la sesión en tus otros ${others} ${others === 1 ? "dispositivo" : "dispositivos"}; ${AFTER_CHANGE}`;
}

export function changePasswordFailure(e: unknown): { text: string; onCurrent: boolean } {
  const code = errorCode(e);
  const status = (e as { status?: unknown } | null)?.status;
  if (code === "INVALID_CREDENTIALS" || code === "WRONG_PASSWORD") return { text: "La contraseña actual no coincide.", onCurrent: true };
  if (code === "RATE_LIMITED" || code === "ACCOUNT_LOCKED" || status === 429) return { text: "Demasiados intentos. Espera unos minutos.", onCurrent: false };
  if (code === "KEYS_VERSION_CONFLICT") return { text: "Tu contraseña cambió en otro dispositivo. Vuelve a entrar.", onCurrent: false };
  // A change this device made before whose answer was lost took effect with the new password typed then.
  if (code === "PASSWORD_CHANGE_DONE_OTHER") return { text: "Tu contraseña ya cambió a la nueva que escribiste antes. Escríbela otra vez en «Nueva contraseña» para terminar.", onCurrent: false };
  return { text: "No pudimos cambiar la contraseña. Revisa tu conexión e inténtalo de nuevo.", onCurrent: false };
}

// ---- two-factor sign-in ----

/** The secret in blocks of four, upper case: "JBSW Y3DP EHPK 3PXP". */
export function secretBlocks(secret: string): string {
  return (
    secret
      .replace(/[\s=]+/g, "")
      .toUpperCase()
      .match(/.{1,4}/g)
      ?.join(" ") ?? ""
  );
}

/** The warning for few recovery codes left; null above three. */
export function codesLeftWarning(left: number): string | null {
  if (left > 3) return null;
  const head = left <= 0 ? "Ya no te quedan códigos de recuperación." : left === 1 ? "Te queda 1 código de recuperación." : `Te quedan ${left} códigos de recuperación.`;
  return `${head} Genera nuevos para no quedarte sin acceso si pierdes tu teléfono.`;
}

export const RECOVERY_CODES_FILE = "morvalen-codigos-de-recuperacion.txt";

/** The recovery codes as the downloaded text file. */
export function recoveryCodesText(input: { email: string; generatedAt: Date; codes: readonly string[] }): string {
  const when = input.generatedAt.toLocaleString("es-MX");
  return [
    "Morvalen · Códigos de recuperación de la verificación en dos pasos",
    `Cuenta: ${input.email}`,
    `Generados: ${when}`,
    "",
    "Cada código sirve una sola vez si no tienes tu app de autenticación a la mano.",
    "Guárdalos fuera de Morvalen (impresos o en otro gestor).",
    "",
    ...input.codes,
    "",
  ].join("\n");
}

export const TWO_FACTOR_TEXTS = {
  wrongPassword: "La contraseña maestra no coincide.",
  expired: "La configuración venció (dura 15 minutos). Empieza de nuevo.",
  already: "La verificación en dos pasos ya estaba activa.",
  sessionExpired: "Tu sesión expiró. Vuelve a entrar e inténtalo de nuevo.",
  emptyPasswordStart: "Escribe tu contraseña maestra para continuar.",
  emptyPasswordConfirm: "Escribe tu contraseña maestra para confirmar.",
  emptyApp: "Escribe los 6 dígitos que muestra tu app.",
  emptyRecovery: "Escribe un código de recuperación (XXXXX-XXXXX).",
  copyFailed: "No pudimos copiar. Selecciona el texto y cópialo a mano.",
  enabled: "La verificación en dos pasos está activa. Te pediremos un código al entrar en un dispositivo nuevo.",
  disabled: "Desactivaste la verificación en dos pasos. Tu cuenta vuelve a entrar solo con la contraseña maestra.",
} as const;

/** A failed two-factor action: its text, and whether the set-up starts again. */
export function twoFactorFailure(e: unknown): { text: string; restart: boolean } {
  const code = errorCode(e);
  if (code === "INVALID_CREDENTIALS" || code === "WRONG_PASSWORD") return { text: TWO_FACTOR_TEXTS.wrongPassword, restart: false };
  if (code === "TWO_FACTOR_SETUP_EXPIRED") return { text: TWO_FACTOR_TEXTS.expired, restart: true };
  if (code === "TWO_FACTOR_ALREADY_ENABLED") return { text: TWO_FACTOR_TEXTS.already, restart: false };
  if (code === "ACCOUNT_LOCKED" || code === "TWO_FACTOR_LOCKED" || code === "RATE_LIMITED") {
    const minutes = Math.ceil(Math.max(60, retryAfterSeconds(e, 60)) / 60);
    return { text: `Demasiados intentos. Espera ${minutes} minutos.`, restart: false };
  }
  if (code === "TWO_FACTOR_INVALID") return { text: "El código no coincide. Usa el que muestra ahora tu app (cambia cada 30 s).", restart: false };
  if (code === "UNAUTHORIZED" || code === "TOKEN_EXPIRED" || code === "SESSION_EXPIRED") return { text: TWO_FACTOR_TEXTS.sessionExpired, restart: true };
  return { text: "No pudimos completar el cambio. Revisa tu conexión e inténtalo de nuevo.", restart: false };
}

// ---- lock ----

export const LOCK_OPTIONS = [
  { value: "hidden", label: "Al salir de la app", minutes: 0 },
  { value: "1m", label: "Después de 1 minuto", minutes: 1 },
  { value: "5m", label: "Después de 5 minutos", minutes: 5 },
  { value: "15m", label: "Después de 15 minutos", minutes: 15 },
  { value: "60m", label: "Después de 1 hora", minutes: 60 },
  { value: "24h", label: "Después de 24 horas (menos seguro)", minutes: 1440 },
] as const;

export type LongLockNotice = { kind: "chip"; text: string } | { kind: "line"; text: string } | null;

/** What a long lock time shows: a chip from a day on, a line from eight hours, nothing below. */
export function longLockNotice(minutes: number): LongLockNotice {
  if (minutes >= 1440) return { kind: "chip", text: "Bloqueo cada 24 h: menos seguro" };
  if (minutes >= 480) {
    const span = minutes % 60 === 0 ? `${minutes / 60} h` : `${minutes} min`;
    return { kind: "line", text: `Bloqueo cada ${span}: úsalo solo en un dispositivo personal.` };
  }
  return null;
}

/** The biometric unlock's name on this device, from the user agent. */
export function unlockMedium(userAgent: string, wide = false): string {
  if (wide) return "passkey";
  if (/iPhone|iPad/.test(userAgent)) return "Face ID";
  if (/Android/.test(userAgent)) return "tu huella";
  if (/Macintosh|Mac OS X/.test(userAgent)) return "Touch ID";
  if (/Windows/.test(userAgent)) return "Windows Hello";
  return "passkey";
}

// ---- recovery summary ----

export interface RecoverySummaryInput {
  kit: { version?: number | null; createdAt?: string | null; savedAt?: string | null } | null;
  readyContacts: number;
  now?: number;
}

export interface RecoverySummary {
  complete: boolean;
  text: string;
  hasKit: boolean;
  kitText: string | null;
}

export function recoverySummary(input: RecoverySummaryInput): RecoverySummary {
  const kit = input.kit;
  const hasKit = !!kit && (typeof kit.version === "number" || !!kit.createdAt || !!kit.savedAt);
  const missing: string[] = [];
  if (!hasKit) missing.push("guardar tu kit");
  if (input.readyContacts <= 0) missing.push("tener contactos de confianza listos");
  const kitText = kit?.savedAt ? `Guardado el ${shortDate(kit.savedAt, input.now)}` : kit?.createdAt ? `Creado el ${shortDate(kit.createdAt, input.now)}` : null;
  return { complete: missing.length === 0, text: missing.length ? `Falta ${missing.join(" y ")}` : "Todo en orden", hasKit, kitText };
}

// ---- sign-in with another device ----

const names = (list: readonly string[]) => list.map((n) => `«${n}»`);

export function joinedNames(list: readonly string[]): string {
  const q = names(list);
  return q.length <= 1 ? (q[0] ?? "") : `${q.slice(0, -1).join(", ")} y ${q[q.length - 1]}`;
}

/** Which of the user's organisations keep the switch off. */
export function blockedByTeams(teamNames: readonly string[]): string {
  const named = teamNames.filter((n) => n.trim() !== "");
  if (named.length === 0) return "Un equipo tuyo exige tenerlo apagado.";
  if (named.length === 1) return `Tu equipo «${named[0]}» exige tenerlo apagado.`;
  return `Tus equipos ${joinedNames(named)} exigen tenerlo apagado.`;
}

/** The passkeys row: "Ninguna", "1 guardada", "<n> guardadas". */
export function passkeysText(count: number): string {
  if (count <= 0) return "Ninguna";
  return count === 1 ? "1 guardada" : `${count} guardadas`;
}

/** The two-factor row: the app when set up, else sign-in passkeys count as the second step. */
export function twoFactorText(totpEnabled: boolean, passkeys: readonly { signIn?: unknown }[]): string {
  if (totpEnabled) return "App de autenticación";
  return passkeys.some((p) => p.signIn === true) ? "Con passkey" : "Desactivada";
}

// ---- devices ----

export const DEVICE_NAME_LIMIT = 40;

/** The meta line of a device, and whether it counts as inactive. */
export function deviceActivity(device: { current: boolean; lastSeenAt: string | null }, now: number = Date.now()): { text: string; inactive: boolean } {
  if (device.current) return { text: "Este dispositivo", inactive: false };
  const seen = device.lastSeenAt ? Date.parse(device.lastSeenAt) : NaN;
  if (!Number.isFinite(seen)) return { text: "Sin actividad reciente", inactive: false };
  const minutes = Math.max(0, Math.floor((now - seen) / 60_000));
  if (minutes < 2) return { text: "Activo ahora", inactive: false };
  if (minutes < 60) return { text: `Activo hace ${minutes} min`, inactive: false };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { text: `Activo hace ${hours} h`, inactive: false };
  const days = Math.floor(hours / 24);
  if (days === 1) return { text: "Activo ayer", inactive: false };
  if (days < 30) return { text: `Activo hace ${days} días`, inactive: false };
  return { text: `Sin actividad desde hace ${days} días`, inactive: true };
}

// ---- appearance ----

/** The page's build hash as shown: "sha256 ab12…ef90" for a SHA-256 digest, else as it is, "dev" when absent. */
export function buildHashText(meta: string | null | undefined): string {
  const value = (meta ?? "").trim();
  if (!value) return "dev";
  if (/^[0-9a-f]{64}$/i.test(value)) return `sha256 ${value.slice(0, 4)}…${value.slice(-4)}`;
  return value;
}

export const PERSONAL_DATA_FILE = "morvalen-mis-datos.json";
export const PERSONAL_DATA_NOTE = "Datos personales que Morvalen guarda de ti (LFPDPPP, derechos ARCO). Tus códigos están cifrados y no se incluyen.";

export function personalDataText(data: unknown, generatedAt: Date): string {
  const body = data && typeof data === "object" && !Array.isArray(data) ? data : { data };
  return JSON.stringify({ ...body, generatedAt: generatedAt.toISOString(), note: PERSONAL_DATA_NOTE }, null, 2);
}

// ---- account deletion ----

export function lastVaultAdminText(details: unknown): string {
  const ids = (details as { vaultIds?: unknown } | null)?.vaultIds;
  const n = Math.max(1, Array.isArray(ids) ? ids.length : 0);
  const which = n === 1 ? "una bóveda" : `${n} bóvedas`;
  const those = n === 1 ? "esa bóveda" : "esas bóvedas";
  return `Eres la única persona con rol admin en ${which} de tu equipo. Antes de borrar tu cuenta, dale rol de admin a otra persona en ${those} desde la consola del equipo.`;
}

export function deleteAccountFailure(e: unknown): string {
  const code = errorCode(e);
  const status = (e as { status?: unknown } | null)?.status;
  if (code === "INVALID_CREDENTIALS" || code === "WRONG_PASSWORD") return "La contraseña no coincide.";
  if (code === "LAST_VAULT_ADMIN") return lastVaultAdminText((e as { details?: unknown }).details);
  if (status === 409) return "Aún hay personas que dependen de ti. Transfiere la organización primero.";
  return "No pudimos eliminar tu cuenta. Revisa tu conexión e inténtalo de nuevo.";
}

// ---- donations ----

/** "$1,500" from an amount in cents. */
export function pesos(minor: number): string {
  return `$${Math.floor(minor / 100).toLocaleString("en-US")}`;
}

/** A typed amount in whole pesos, as cents; or the text that says what is wrong. */
export function parseDonationAmount(text: string, minMinor: number, maxMinor: number): { minor: number } | { error: string } {
  const cleaned = text.replace(/[\s$,]/g, "");
  if (cleaned === "") return { error: "Escribe un monto." };
  if (!/^\d{1,6}$/.test(cleaned)) return { error: "Usa pesos enteros, sin centavos." };
  const minor = Number(cleaned) * 100;
  if (minor < minMinor) return { error: `El mínimo es ${pesos(minMinor)}.` };
  if (minor > maxMinor) return { error: `El máximo es ${pesos(maxMinor)}.` };
  return { minor };
}

/** Only a secure page may take the user to pay. */
/** The payment provider's pages the service may send the user to. */
export const PAYMENT_ORIGINS = { checkout: "https://checkout.stripe.com", portal: "https://billing.stripe.com" } as const;

/** An address from the service, followed only when it is https on the provider's page of that kind. */
export function safeCheckoutUrl(raw: unknown, kind: keyof typeof PAYMENT_ORIGINS = "checkout"): string | null {
  if (typeof raw !== "string") return null;
  try {
    const url = new URL(raw);
    return url.protocol === "https:" && url.origin === PAYMENT_ORIGINS[kind] && !url.username && !url.password ? url.href : null;
  } catch {
    return null;
  }
}

export function donationFailure(e: unknown): string {
  const texts: Record<string, string> = {
    PLAN_DISABLED: "Las aportaciones no están disponibles por ahora.",
    OUT_OF_RANGE: "Ese monto está fuera del rango permitido.",
    ALREADY_SUBSCRIBED: "Ya tienes un apoyo mensual. Cancélalo para cambiar el monto.",
    BILLING_NOT_CONFIGURED: "Los pagos todavía no están activados.",
    RATE_LIMITED: "Demasiados intentos. Espera un momento.",
  };
  return texts[errorCode(e) ?? ""] ?? "No pudimos abrir la página de pago. Intenta de nuevo.";
}
