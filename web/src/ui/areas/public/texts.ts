// What the sign-in and registration pages say about input and failures.
import { ApiError, SdkError } from "../../../sdk/api/errors";
import { CryptoError } from "../../../sdk/crypto";
import { errorCode, isNetwork, retryAfterSeconds } from "../../errors";

export const CONNECT_FAILED = "No pudimos conectar con Morvalen. Revisa tu conexión e inténtalo de nuevo.";
export const WRONG_ATTEMPTS = 5;

export const SIGNED_OUT_NOTICES: Readonly<Record<string, string>> = {
  device_revoked: "Este navegador fue desconectado de tu cuenta y borramos sus datos locales. Entra de nuevo para usarlo.",
  session_revoked: "Tu contraseña maestra cambió en otro dispositivo. Entra con la contraseña nueva.",
  session_expired: "Tu sesión expiró. Entra de nuevo.",
  account_deleted: "Tu cuenta fue eliminada.",
};

// The desktop app is no browser tab and has no photo gallery: its texts say so as it is.
export const DEVICE_TEXTS = {
  screenshot: (desktop: boolean) =>
    desktop ? "No hagas captura de pantalla: se sincronizaría con tus archivos en la nube." : "No hagas captura de pantalla: se sincronizaría con tu galería en la nube.",
  forging: (desktop: boolean) =>
    `Convertimos tu contraseña en una llave de cifrado, a propósito lento, para que adivinarla tome siglos. ${
      desktop ? "Ocurre solo en este equipo; no cierres la ventana." : "Ocurre solo en este navegador; no cierres la pestaña."
    }`,
  passwordLead: (desktop: boolean) => (desktop ? "Es la llave de tu bóveda. Nunca sale de este equipo." : "Es la llave de tu bóveda. Nunca sale de este navegador."),
  emailNote: (desktop: boolean) =>
    desktop ? "Sin publicidad ni analítica. Todo se cifra en este equipo antes de subirse." : "Sin publicidad ni analítica. Todo se cifra en este navegador antes de subirse.",
  signInLead: (desktop: boolean) =>
    `Si es la primera vez que entras desde ${desktop ? "este equipo" : "este navegador"}, avisaremos a tus otros dispositivos.`,
  deviceRevoked: "Este equipo fue desconectado de tu cuenta y borramos sus datos locales. Entra de nuevo para usarlo.",
  imageHint: (desktop: boolean) => `o elige un archivo · PNG, JPG · se lee en ${desktop ? "este equipo" : "tu navegador"}`,
  dontClose: (desktop: boolean) => (desktop ? "No cierres la ventana." : "No cierres la pestaña."),
} as const;

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
// The verb agrees with the count: "Te queda 1 intento", "Te quedan 3 intentos".
const leftText = (n: number) => (n === 1 ? "Te queda 1 intento" : `Te quedan ${n} intentos`);

/** After `count` wrong passwords for one e-mail. */
export function wrongPasswordText(count: number, wide: boolean): string {
  const n = Math.max(0, WRONG_ATTEMPTS - count);
  return `No coincide. ${leftText(n)} antes de una pausa.${wide ? " Revisa Bloq Mayús." : ""}`;
}

export function isPause(e: unknown): boolean {
  const code = errorCode(e);
  return code === "ACCOUNT_LOCKED" || code === "RATE_LIMITED";
}

export const KDF_ALERT = {
  title: "Alerta de seguridad",
  heading: "Recibimos parámetros de seguridad inválidos",
  text: "El servidor pidió debilitar el cifrado de tu llave. No enviamos tu contraseña. Puede ser una red manipulada.",
  more: "Qué significa",
  explained: "Morvalen solo acepta parámetros de cifrado iguales o más fuertes que los incluidos en esta versión. Cambia de red (evita wifi públicas) y vuelve a intentarlo.",
} as const;

export const isKdfAlert = (e: unknown) => ["KDF_PARAMS_BELOW_FLOOR", "KDF_PARAMS_MISMATCH"].includes(errorCode(e));

// ---- two-factor ----

export type TwoFactorMode = "app" | "recovery";

/** Six digits once blanks are gone, or null. */
export function appCode(text: string): string | null {
  const t = text.replace(/\s+/g, "");
  return /^\d{6}$/.test(t) ? t : null;
}

/** Ten letters or digits once blanks and hyphens are gone, sent upper-cased as five, "-", five. */
export function recoveryCode(text: string): string | null {
  const t = text.replace(/[\s-]+/g, "").toUpperCase();
  return /^[A-Z0-9]{10}$/.test(t) ? `${t.slice(0, 5)}-${t.slice(5)}` : null;
}

export const TWO_FACTOR_INPUT_ERROR: Record<TwoFactorMode, string> = {
  app: "Escribe los 6 dígitos de tu app.",
  recovery: "Escribe tu código de recuperación (XXXXX-XXXXX).",
};

export const SIGNIN_EXPIRED = "Tu inicio de sesión expiró. Vuelve a escribir tu contraseña.";

export function waitMinutesText(seconds: number): string {
  const n = Math.max(1, Math.ceil(seconds / 60));
  return `Demasiados intentos. Espera ${n} ${plural(n, "minuto", "minutos")}.`;
}

export type TwoFactorOutcome =
  | { kind: "text"; text: string }
  | { kind: "locked"; text: string; seconds: number }
  | { kind: "expired" };

export function twoFactorOutcome(e: unknown, mode: TwoFactorMode): TwoFactorOutcome {
  const code = errorCode(e);
  if (e instanceof ApiError && code === "TWO_FACTOR_INVALID") {
    let text =
      mode === "app" ? "El código no coincide. Usa el que muestra ahora tu app (cambia cada 30 s)." : "Ese código de recuperación no es válido o ya se usó.";
    const left = e.details.attemptsLeft;
    if (typeof left === "number" && Number.isInteger(left) && left >= 0) text += left === 1 ? " Te queda 1 intento." : ` Te quedan ${left} intentos.`;
    return { kind: "text", text };
  }
  if (e instanceof ApiError && (code === "TWO_FACTOR_LOCKED" || code === "RATE_LIMITED")) {
    const seconds = retryAfterSeconds(e);
    return { kind: "locked", text: waitMinutesText(seconds), seconds };
  }
  if ((e instanceof ApiError && (code === "UNAUTHORIZED" || code === "TWO_FACTOR_REQUIRED")) || (e instanceof SdkError && code === "INVALID_INPUT")) {
    return { kind: "expired" };
  }
  if (code === "TWO_FACTOR_NOT_ENABLED") return { kind: "text", text: "La verificación en dos pasos ya no está activa en esta cuenta." };
  return { kind: "text", text: "No pudimos verificar el código. Revisa tu conexión e inténtalo de nuevo." };
}

// ---- passkeys ----

/** The code shown in passkey failures. */
export function passkeyCode(e: unknown): string {
  if (e instanceof SdkError) return e.code;
  if (e instanceof ApiError) {
    const cognito = e.details.cognitoType;
    if (typeof cognito === "string" && cognito !== "") return cognito;
    if (e.code) return e.code;
  }
  if (e instanceof Error && e.name) return e.name;
  return "UNKNOWN";
}

export function passkeySignInText(e: unknown): string {
  switch (errorCode(e)) {
    case "PASSKEY_PRF_UNSUPPORTED":
      return "Tu navegador no soporta passkeys con cifrado; usa tu contraseña maestra.";
    case "PASSKEY_CANCELLED":
      return "Se canceló la passkey. Inténtalo de nuevo o usa tu contraseña maestra.";
    case "PASSKEY_UNSUPPORTED":
      return "Las passkeys no están disponibles aquí. Usa tu contraseña maestra.";
    case "PASSKEY_NOT_REGISTERED":
      return "No encontramos una passkey para este correo. Entra con tu contraseña maestra y créala en Ajustes › Seguridad.";
    case "PASSKEY_NOT_ENROLLED":
      return "Esta passkey ya no abre tu bóveda (cambiaste tu contraseña maestra o recuperaste tu cuenta). Entra con tu contraseña maestra y vuelve a crearla en Ajustes › Seguridad.";
    case "PASSKEY_INVALID":
      return "La llave guardada para esta passkey no es válida. Entra con tu contraseña maestra y revisa tus passkeys en Ajustes › Seguridad.";
    case "PASSKEY_REJECTED":
    case "INVALID_CREDENTIALS":
      return `Tu passkey no fue aceptada. Usa tu contraseña maestra (código: ${passkeyCode(e)}).`;
  }
  if (isNetwork(e)) return CONNECT_FAILED;
  return `No pudimos entrar con la passkey (código: ${passkeyCode(e)}). Usa tu contraseña maestra.`;
}

// ---- registration ----

/** Something, "@", something, ".", and two characters at the end; none of them blanks or "@". */
export function isValidEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(text.trim());
}

export const EMAIL_INVALID = "Escribe un correo válido, por ejemplo nombre@ejemplo.com.";

export function verifyCodeText(e: unknown, failures: number): string {
  const code = errorCode(e);
  if (code === "INVALID_CODE") {
    const n = WRONG_ATTEMPTS - failures;
    if (n > 0) return `Ese código no coincide. ${leftText(n)}.`;
    return "Ese código ya no es válido. Pide uno nuevo.";
  }
  if (code === "RATE_LIMITED") return "Demasiados intentos. Espera unos minutos e inténtalo de nuevo.";
  return "No pudimos verificar el código. Revisa tu conexión.";
}

export function registerFailureText(e: unknown): { kind: "outdated" } | { kind: "alert" } | { kind: "text"; text: string } {
  if (errorCode(e) === "KDF_UNKNOWN_VERSION") return { kind: "outdated" };
  if (isKdfAlert(e)) return { kind: "alert" };
  return { kind: "text", text: "No pudimos crear tu cuenta. Revisa tu conexión e inténtalo de nuevo." };
}

// ---- sign in with another device ----

export function deviceSignInRequestText(e: unknown): string {
  if (e instanceof ApiError && e.status === 429) return "Pediste el inicio de sesión varias veces. Espera unos minutos o entra con tu contraseña maestra.";
  if (isNetwork(e)) return "Necesitas conexión para pedir la aprobación a otro dispositivo.";
  return "No pudimos pedir la aprobación. Inténtalo de nuevo o entra con tu contraseña maestra.";
}

export function deviceSignInResult(e: unknown): { title: string; text: string } {
  const code = errorCode(e);
  if (code === "SIGNIN_EXPIRED") return { title: "No se aprobó", text: "Se rechazó o pasaron 3 minutos." };
  if (code === "SIGNIN_CANCELLED") return { title: "Solicitud cancelada", text: "Cancelaste la solicitud. No se inició sesión." };
  // A box that does not open, or an approver that does not hold this account's key.
  if (e instanceof CryptoError || code === "INVALID_CREDENTIALS") {
    return {
      title: "No pudimos comprobar la aprobación",
      text: "La respuesta del otro dispositivo no se pudo verificar y no se guardó nada. Inténtalo de nuevo.",
    };
  }
  return { title: "No pudimos iniciar sesión", text: "Inténtalo de nuevo o entra con tu contraseña maestra." };
}

// ---- first code ----

export const FIRST_CODE_TEXTS = {
  url: "Ese QR es un enlace web, no un código de verificación. No lo abrimos.",
  invalid: "No es un código de verificación válido. Revisa que sea el QR de «verificación en dos pasos».",
  imageType: "Usa una imagen PNG o JPG.",
  noQr: "No encontramos un QR en esa imagen. Prueba con una captura más nítida.",
  unreadable: "No pudimos leer esa imagen.",
  saveFailed: "No pudimos guardar el código. Inténtalo de nuevo.",
} as const;
