// The desktop window's own texts that more than one screen or test reads.

export const LOCK_REASONS: Readonly<Record<string, string>> = {
  idle: "se bloqueó por inactividad",
  background: "se bloqueó al bloquear o suspender el equipo",
  close: "se bloqueó al cerrar la ventana",
  manual: "lo bloqueaste",
  "reauth-required": "necesitamos tu contraseña maestra",
  revoked: "la sesión cambió en otro dispositivo",
};

export const MAX_PASSWORD_ATTEMPTS = 5;

/** "No coincide. Te quedan 3 intentos antes de una pausa." with n = 5 − failures so far. */
export function wrongPasswordText(failedSoFar: number): string {
  const n = MAX_PASSWORD_ATTEMPTS - failedSoFar;
  if (n <= 0) return "No coincide.";
  return n === 1 ? "No coincide. Te queda 1 intento antes de una pausa." : `No coincide. Te quedan ${n} intentos antes de una pausa.`;
}

export const UNLOCK_TEXTS = {
  title: "Morvalen está bloqueado",
  password: "Contraseña maestra",
  unlock: "Desbloquear",
  pauseBefore: "Intenta de nuevo en ",
  pauseAfter: ". Cada error alarga la espera.",
  secretKeyMissing: "Este equipo ya no tiene tu Secret Key. Cierra sesión y vuelve a entrar: te la pediremos una vez.",
  failed: "No pudimos desbloquear. Inténtalo de nuevo.",
  otherDevice: "Desbloquear con otro dispositivo",
  signOut: "Cerrar sesión en este equipo",
} as const;

export const biometricTexts = (label: string) => ({
  button: `Desbloquear con ${label}`,
  failed: (code: string) => `No pudimos desbloquear con ${label} (código: ${code}). Usa tu contraseña maestra.`,
  offer: `Usar ${label} la próxima vez`,
  confirming: `Confirma con ${label} en la ventana del sistema…`,
  enabled: `Listo: la próxima vez desbloquea con ${label}.`,
  cancelled: `Cancelaste ${label}: no se activó. Puedes activarlo en Ajustes › Seguridad.`,
  enableFailed: (code: string) => `No pudimos activar ${label} (código: ${code}). Inténtalo en Ajustes › Seguridad.`,
  hiddenNote: `Cada 14 días ocultamos ${label} y pedimos tu contraseña maestra. Tras 5 intentos fallidos, también.`,
});

/** The code an error shows in a biometric failure: its code, a short lower-case text, its name, else "unknown". */
export function failureCode(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && code !== "") return code;
  if (typeof error === "string" && /^[a-z0-9_.-]{1,40}$/.test(error)) return error;
  const name = (error as { name?: unknown } | null)?.name;
  if (typeof name === "string" && name !== "") return name;
  return "unknown";
}

export const SIGN_IN_TEXTS = {
  hello: "Hola de nuevo",
  lead: "Si es la primera vez que entras desde este equipo, avisaremos a tus otros dispositivos.",
  form: "Iniciar sesión",
  email: "Correo",
  password: "Contraseña maestra",
  submit: "Entrar",
  withDevice: "Iniciar sesión con otro dispositivo",
  approvedElsewhere: "Aprobado en tu otro dispositivo",
  pending: "Tu cuenta no terminó de configurarse. Termina el registro en el dispositivo donde lo empezaste.",
  wrong: "Correo o contraseña incorrectos.",
  locked: "Demasiados intentos. Espera unos minutos y vuelve a intentarlo.",
  failed: "No pudimos iniciar sesión. Revisa tu conexión e inténtalo de nuevo.",
} as const;

/** What a failed sign-in shows: wrong credentials, a locked account, else the connection text. */
export function signInFailureText(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (code === "INVALID_CREDENTIALS") return SIGN_IN_TEXTS.wrong;
  if (code === "ACCOUNT_LOCKED" || code === "RATE_LIMITED") return SIGN_IN_TEXTS.locked;
  return SIGN_IN_TEXTS.failed;
}
