// The passwords space's own texts: the failure table and what its access, set-up and recovery
// screens say.
import { urlParts } from "../../../sdk/passwords/login_urls";
import { errorCode } from "../../errors";

export const GENERIC_FAILURE = "Algo salió mal. Inténtalo de nuevo.";

export const ERROR_TEXTS: Readonly<Record<string, string>> = {
  WRONG_PASSWORD: "La contraseña no es correcta.",
  RATE_LIMITED: "Demasiados intentos. Espera un momento antes de volver a intentar.",
  SPACE_PASSWORD_REUSED: "Usa una contraseña distinta a la de Códigos",
  PASSKEY_REUSED: "Usa otra passkey para Contraseñas",
  PASSKEY_CANCELLED: "Cancelaste la passkey.",
  PASSKEY_NOT_ENROLLED: "Esta passkey no abre Contraseñas.",
  PASSKEY_UNSUPPORTED: "Este navegador no puede usar passkeys con Contraseñas.",
  PASSKEY_PRF_UNSUPPORTED: "Esta passkey no sirve para desbloquear Contraseñas.",
  BIOMETRIC_UNAVAILABLE: "La biometría no está disponible para Contraseñas en este dispositivo.",
  BIOMETRIC_CANCELLED: "Cancelaste la verificación. No cambió nada.",
  BIOMETRIC_DEVICE_LOCKED: "El dispositivo de seguridad está bloqueado. Desbloquéalo e inténtalo de nuevo.",
  BIOMETRIC_NOT_ENROLLED: "La biometría de Contraseñas ya no está activa en este dispositivo. Escribe tu segunda contraseña maestra.",
  BIOMETRIC_KEYCHAIN: "El llavero del sistema no está disponible, así que no podemos guardar la llave biométrica.",
  BIOMETRIC_FAILED: "El sistema no pudo guardar la llave biométrica de Contraseñas. Inténtalo de nuevo.",
  LOCKED: "Escribe tu segunda contraseña maestra para continuar.",
  KIT_RECOVERY_FAILED: "Este no es tu kit de Contraseñas (¿es el de Códigos?)",
  INVALID_KIT_CODE: "El código del kit no es válido. Revísalo.",
  ROLE: "No tienes permiso para cambiar esta bóveda.",
  ITEM_TOO_LARGE: "El elemento es demasiado grande",
  MIGRATION_IN_PROGRESS: "Ya hay un cambio de modo en curso en otro dispositivo.",
  MIGRATION_INCOMPLETE: "El cambio de modo no terminó. Continúa o cancélalo.",
  MIGRATION_CANCELLED: "Ese cambio de modo se canceló. Puedes empezarlo otra vez.",
  INVALID_CREDENTIALS: "La contraseña de Códigos no es correcta.",
  NETWORK: "Necesitas conexión para hacer esto.",
  KEY_EPOCH_REGRESSED: "Los datos del servidor no pasaron la verificación. No usamos nada.",
  SIGNATURE_INVALID: "Los datos del servidor no pasaron la verificación. No usamos nada.",
  IDENTITY_NOT_PINNED: "Primero verifica a esta persona en Códigos.",
  IDENTITY_NOT_VERIFIED: "Esta bóveda pide comparar el número de seguridad antes de compartir.",
  INVALID_INPUT: "Revisa los datos e inténtalo de nuevo.",
  ATTACHMENTS_DISABLED: "Los adjuntos no están disponibles por ahora.",
  ATTACHMENT_TOO_LARGE: "El archivo pesa más de 25 MB.",
  ATTACHMENT_LIMIT: "Este elemento ya tiene el máximo de 10 archivos.",
  ATTACHMENT_QUOTA_REACHED: "Llegaste a tu límite de 1 GB de adjuntos. Elimina alguno para subir más.",
  ATTACHMENT_INTEGRITY: "Este archivo cambió o está incompleto, así que no lo entregamos.",
  ATTACHMENT_UNAVAILABLE: "Este adjunto no está disponible sin conexión. El resto del elemento sigue disponible.",
  ATTACHMENT_REJECTED: "El almacenamiento rechazó el archivo. Inténtalo de nuevo.",
};

/** The text of a failure of the space: the table's, the strength label for a weak password, else the fallback. */
export function spaceErrorText(error: unknown, fallback: string = GENERIC_FAILURE): string {
  const code = errorCode(error);
  if (code === "WEAK_PASSWORD") {
    const label = error instanceof Error && error.message.trim() !== "" ? error.message : "Débil";
    return `Elige una contraseña más fuerte (${label}).`;
  }
  return ERROR_TEXTS[code] ?? fallback;
}

/** The desktop's biometric texts, naming the method; "La biometría" / "la verificación" when none is known. */
export function desktopBiometricTexts(label: string | null) {
  return {
    unavailable: `${label ?? "La biometría"} no está disponible o no está configurado en este dispositivo. Actívalo en la configuración del sistema e inténtalo de nuevo.`,
    cancelled: `Cancelaste ${label ?? "la verificación"}. No cambió nada.`,
    failed: `${label ?? "La biometría"} no pudo guardar la llave de Contraseñas. Inténtalo de nuevo.`,
  };
}

export const SPACE_TEXTS = {
  section: "Contraseñas",
  combinedWarningBefore:
    "Con un solo acceso, quien conozca tu contraseña maestra tendrá tus contraseñas y tus códigos 2FA: los dos factores dependerán de un mismo secreto. Te recomendamos marcar tus códigos más importantes (banco, correo, Morvalen) como",
  combinedWarningQuoted: "solo móvil",
  combinedWarningAfter: ", usar una contraseña maestra larga y guardar tu kit de recuperación fuera de línea.",
  combinedAccept: "Entiendo el riesgo de usar un solo acceso",
  opening: "Abriendo Contraseñas…",
} as const;

/** The combined-mode warning as one text: the quoted words between double quotes. */
export const COMBINED_WARNING = `${SPACE_TEXTS.combinedWarningBefore} "${SPACE_TEXTS.combinedWarningQuoted}"${SPACE_TEXTS.combinedWarningAfter}`;

export const SETUP_TEXTS = {
  title: "Activar Contraseñas",
  lead: "¿Cómo quieres proteger tus contraseñas?",
  separated: "Con su propia contraseña maestra",
  separatedText: "Si alguien conoce tu contraseña de Códigos, tus contraseñas siguen a salvo, y al revés.",
  combined: "Un solo acceso",
  combinedText: "Desbloqueas Códigos y Contraseñas con la misma contraseña maestra.",
  recommended: "Recomendado",
  password: "Segunda contraseña maestra",
  passwordHint: "Al menos 12 caracteres y distinta a la de Códigos.",
  repeat: "Repite la contraseña",
  codesPassword: "Contraseña maestra de Códigos",
  codesPasswordHint: "Solo la usamos aquí para comprobar que son distintas. Nunca sale de este dispositivo.",
  mismatch: "Las contraseñas no coinciden.",
  codesKit: "Kit de recuperación de Códigos",
  codesKitHint: "Escríbelo para que también cubra Contraseñas.",
  newCodesKit: "Mejor genera un kit nuevo de Códigos",
  done: "Contraseñas está listo",
  codesLockedTitle: "Desbloquea Códigos primero",
  codesLockedText: "Para activar Contraseñas necesitamos tu sesión de Códigos abierta en este dispositivo.",
  stepsLabel: "Pasos para activar Contraseñas",
  stepsSeparated: ["Modo", "Contraseña", "Kit", "Listo"],
  stepsCombined: ["Modo", "Advertencia", "Kit", "Listo"],
  warningTitle: "Un solo secreto para los dos factores",
  quickTitle: "Desbloqueo rápido (opcional)",
  quickText: "Solo en este dispositivo y solo para Contraseñas. Lo de Códigos no cambia.",
  addPasskey: "Agregar una passkey de Contraseñas",
  passkeyReady: "Passkey de Contraseñas lista",
  goToPasswords: "Ir a Contraseñas",
  needsCodesKit: "Genera un kit nuevo de Códigos para que también recupere Contraseñas.",
  newCodesKitFailed: "No pudimos generar el kit nuevo.",
  newCodesKitShown: "Este es tu kit nuevo de Códigos: ahora también cubre Contraseñas. El anterior ya no sirve.",
  newCodesKitUncovered: "Este es tu kit nuevo de Códigos y el anterior ya no sirve, pero no pudimos hacer que cubra también Contraseñas. Guárdalo; más tarde genera otro para cubrirlas.",
  savedKit: "Ya guardé mi kit",
} as const;

export const KIT_TEXTS = {
  title: "Kit de recuperación · Contraseñas",
  lead: "Es distinto del kit de Códigos. Si olvidas la segunda contraseña maestra, este kit es la única forma de recuperarlas.",
  confirm: "Para confirmar, escribe el último bloque del kit",
  wrong: "Ese no es el último bloque. Revisa tu kit.",
  saved: "Ya guardé mi kit",
} as const;

export const UNLOCK_TEXTS = {
  title: "Desbloquear Contraseñas",
  lead: "Escribe la segunda contraseña maestra.",
  field: "Segunda contraseña maestra",
  unlock: "Desbloquear",
  passkey: "Usar passkey",
  biometric: "Usar biometría",
  or: "o",
  toCodes: "Ir a Códigos",
  forgot: "¿Olvidaste la segunda contraseña maestra?",
  combined: "En modo de un solo acceso, Contraseñas se abre al desbloquear Códigos.",
  modeChanged: "Contraseñas ahora tiene su propia contraseña maestra",
  open: "Abrir Contraseñas",
  unlockMorvalen: "Desbloquear Morvalen",
  pauseBefore: "Intenta de nuevo en ",
  pauseAfter: ". Cada error alarga la espera.",
  daysPassed: "Pasaron varios días: escribe la segunda contraseña maestra.",
  failed: "No pudimos abrir Contraseñas en este dispositivo.",
} as const;

export const MIGRATION_TEXTS = {
  split: (device: string) => `Hay una separación en curso iniciada en ${device}`,
  merge: (device: string) => `Hay una unión en curso iniciada en ${device}`,
  continue: "Continuar",
  cancel: "Cancelar",
} as const;

export const SPLIT_TEXTS = {
  title: "Separar Contraseñas",
  codesLocked: "Desbloquea Códigos para separar.",
  nothing: "No hay nada que separar.",
  lead: "Contraseñas tendrá su propia contraseña maestra y su propio kit de recuperación.",
  warning:
    "Separar te protege si en el futuro alguien conoce tu contraseña de Códigos. Si crees que ya se filtró, cambia también tus contraseñas guardadas. Las bóvedas compartidas no cambian de llave: sus administradores deben rotarla.",
  understood: "Entiendo lo que cambia",
  codesPasswordHint: "Confirmamos que eres tú antes de cambiar el modo.",
  identity: "Cambiar también mi identidad de Contraseñas",
  identityHint: "Opcional. Tus contactos verán un número de seguridad nuevo.",
  progress: "Separando Contraseñas…",
  done: "Contraseñas ya tiene su propia contraseña maestra",
  pending: "Tienes una separación sin terminar",
  again: "Escribe otra vez la nueva segunda contraseña maestra para continuar.",
  stopped: "La separación no terminó. Tu modo anterior sigue funcionando: puedes continuar o cancelar.",
  committed: "La separación ya se aplicó, pero falta que guardes el kit nuevo de Contraseñas. Continúa para verlo.",
} as const;

export const MERGE_TEXTS = {
  title: "Unir en un solo acceso",
  bothUnlocked: "Para unir, desbloquea Códigos y Contraseñas con su contraseña en esta sesión.",
  already: "Ya usas un solo acceso",
  nothing: "No hay nada que unir.",
  keep: "¿Qué contraseña maestra quieres conservar?",
  keepCodes: "La de Códigos",
  keepCodesText: "Borramos la contraseña, el kit y las passkeys de Contraseñas. Tu kit de Códigos cubrirá ambos espacios.",
  keepPasswords: "La de Contraseñas",
  keepPasswordsText: "Cambiamos tu contraseña de Códigos. Se cerrará la sesión en tus otros dispositivos y tus passkeys de inicio de sesión dejarán de servir.",
  codesKit: "Tu kit de Códigos (opcional)",
  codesKitHint: "Si no lo tienes a la mano, generamos uno nuevo al terminar.",
  progress: "Uniendo…",
  keptPassword: "Contraseña maestra (la que conservaste)",
  newKitShown: "Tu kit nuevo cubre Códigos y Contraseñas. Los anteriores ya no sirven.",
  done: "Listo: un solo acceso para Códigos y Contraseñas",
  pending: "Tienes una unión sin terminar",
  pendingText: "El modo separado sigue funcionando hasta que termines.",
  pendingChanged:
    "Tu contraseña de Códigos ya cambió, pero la unión no terminó. Continúa para terminarla o cancela para quedarte con dos contraseñas.",
  stopped: "La unión no terminó. Puedes continuar o cancelar.",
  againBoth: "Escribe otra vez tus dos contraseñas maestras para continuar o cancelar: así sabemos cuál abre ahora Códigos.",
  committed: "La unión ya se aplicó: Códigos y Contraseñas se abren con la misma contraseña maestra. Continúa para terminar.",
} as const;

export const RECOVERY_TEXTS = {
  title: "Recuperar Contraseñas",
  combined:
    "Contraseñas se abre con tu contraseña de Códigos. Recupera tu cuenta con el kit de Códigos o tus personas de confianza: eso recupera los dos espacios.",
  useCodesKit: "Usar mi kit de Códigos",
  askContacts: "Pedir ayuda a mis personas de confianza",
  separated: "Tu contraseña de Códigos y tus códigos no cambian. Elige cómo recuperar Contraseñas.",
  pendingTitle: "Tienes una solicitud en curso",
  pendingText: "Tus personas de confianza ya recibieron tu solicitud.",
  pendingAction: "Ver avance",
  ways: "Formas de recuperar",
  withKit: "Con mi kit de Contraseñas",
  withKitText: "El que empieza con P-",
  withContacts: "Con mis personas de confianza",
  withContactsText: "Te ayudan a recuperarla",
  contactsStale: "Tu configuración quedó vieja: usa tu kit",
  contactsNone: "No configuraste personas de confianza para Contraseñas",
  nothing: "No tengo mi kit ni personas de confianza",
} as const;

// The reset's word and texts: the word the service expects in `confirm`.
export const RESET_WORD = "RESTABLECER";

export const RESET_TEXTS = {
  title: "Restablecer Contraseñas",
  text: "Sin la contraseña ni el kit de Contraseñas no hay forma de recuperarlas. Restablecer borra todas tus contraseñas guardadas y te saca de las bóvedas de contraseñas compartidas. Tus códigos no cambian.",
  codesPassword: "Contraseña maestra de Códigos",
  confirm: "Borrar y empezar de nuevo",
  done: "Borramos Contraseñas. Puedes activarlo de nuevo cuando quieras.",
} as const;

const REFUSED_BECAUSE: Readonly<Record<string, string>> = {
  ROLE: ERROR_TEXTS.ROLE!,
  ITEM_TOO_LARGE: ERROR_TEXTS.ITEM_TOO_LARGE + ".",
  VERSION_CONFLICT: "Otro dispositivo lo cambió después y se quedó su versión.",
  KEY_EPOCH_STALE: "La llave de la bóveda cambió antes de que llegara.",
  VAULT_NOT_FOUND: "Esa bóveda ya no existe.",
  LIMIT_REACHED: "La bóveda llegó a su límite de elementos.",
  FOLDER_LIMIT_REACHED: "Esta bóveda llegó al límite de carpetas.",
  UNSUPPORTED_ITEM: "Esta bóveda no acepta ese tipo de elemento.",
  SPACE_RESET: "Contraseñas se restableció.",
};

/** A write the service refused after it was queued: which one (by title when known, or how many) and why. */
export function writeRejectedText(code: string, titles: readonly (string | null)[]): string {
  const one = titles.length === 1 ? titles[0] : null;
  const what = titles.length > 1 ? `No se guardaron ${titles.length} cambios.` : one ? `No se guardó tu cambio en «${one}».` : "No se guardó uno de tus cambios.";
  return `${what} ${REFUSED_BECAUSE[code] ?? "El servidor lo rechazó."}`;
}

export const LOCK_TEXTS = {
  desktop: "Bloquear Contraseñas",
  other: "Bloquear",
} as const;

// Masculine nouns that end like feminine ones, and feminine ones that do not.
const MASCULINE = new Set(["día", "mapa", "problema", "programa", "sistema", "tema", "idioma", "esquema", "planeta", "clima", "pin"]);
const FEMININE = new Set(["frase", "clave", "llave", "url", "imagen", "red", "nube"]);

/** "copiada" or "copiado", agreeing with the label's first word. */
export function copiedWord(label: string): string {
  const first = label.trim().split(/\s+/)[0]?.toLocaleLowerCase("es") ?? "";
  if (MASCULINE.has(first)) return "copiado";
  return FEMININE.has(first) || /(a|ión|dad|tad|tud|umbre)$/.test(first) ? "copiada" : "copiado";
}

export const COPY_TEXTS = {
  copied: (label: string, clears: boolean) => (clears ? `${label} ${copiedWord(label)} · se borra en 30 s` : `${label} ${copiedWord(label)}`),
  failed: "No pudimos copiar.",
} as const;

export const REPROMPT_TEXTS = {
  title: "Confirma que eres tú",
  text: "Esta contraseña pide verificación antes de mostrarla o copiarla.",
  field: "Segunda contraseña maestra",
  continue: "Continuar",
} as const;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/** The name a login is listed by: its title, else its first address's host, else "Sin nombre". */
export function loginName(login: Record<string, unknown>): string {
  const title = text(login.title).trim();
  if (title) return title;
  const urls = Array.isArray(login.urls) ? login.urls : [];
  for (const u of urls) {
    const host = urlParts(text((u as { url?: unknown } | null)?.url))?.hostname;
    if (host) return host;
  }
  return "Sin nombre";
}

// The contacts recovery of a separated space.
export const CONTACTS_RECOVERY_TEXTS = {
  title: "Recuperar con tus personas de confianza",
  how: [
    "Avisamos a tus personas de confianza de Contraseñas.",
    "Les llamas y les dictas 6 palabras por teléfono.",
    "Cuando aprueban y pasa la espera de seguridad, eliges una nueva segunda contraseña maestra y recibes un kit nuevo.",
  ],
  start: "Pedir ayuda",
  words: "Llama y dicta estas 6 palabras",
  wordsHint: "Por teléfono, a un número que ya tengan guardado. Verán «Solicitud para Contraseñas».",
  approvals: (n: number, k: number) => `${n} de ${k} aprobaciones`,
  declines: (n: number) => (n === 1 ? "1 persona rechazó la solicitud" : `${n} personas rechazaron la solicitud`),
  waitLeft: (h: number, m: number) => `Faltan ${h} horas ${m} minutos`,
  waitNote: (end: string) => `Avisamos a tus otros dispositivos. Si nadie cancela, ${end} podrás elegir una nueva segunda contraseña maestra.`,
  finish: "Recuperar Contraseñas",
  openedTitle: "Contraseñas está abierto",
  openedText: "Tu nueva segunda contraseña maestra ya funciona. El kit anterior dejó de servir.",
  cancel: "Cancelar la solicitud",
  cancelTitle: "¿Cancelar la solicitud?",
  cancelled: "Se canceló la solicitud",
  rejected: (a: number, k: number) => `Solo ${a} de ${k} aprobó`,
  finished: "Esta recuperación ya terminó",
  expired: "La solicitud venció",
  again: "Empezar de nuevo",
  failed: "No pudimos pedir ayuda. Inténtalo de nuevo.",
} as const;

const CONTACTS_RECOVERY_ERRORS: Readonly<Record<string, string>> = {
  notVerified: "Una de las personas elegidas no está verificada en tu cuenta. Compara su número de seguridad primero.",
  combined: "En modo de un solo acceso, tus personas de confianza de Códigos cubren Contraseñas.",
  pieces: "Las piezas recibidas no pasaron la verificación. No usamos nada; avisamos a tu cuenta.",
  locked: "Desbloquea Contraseñas para cambiar sus personas de confianza.",
  none: "No configuraste personas de confianza para Contraseñas. Usa tu kit de Contraseñas.",
};

const PIECE_CODES = new Set(["SIGNATURE_INVALID", "PAYLOAD_MISMATCH", "AUTH_FAILED", "RECOVERY_KEY_MISMATCH", "SHAMIR_INSUFFICIENT_SHARES", "SHAMIR_INVALID_SHARE", "MANIFEST_INVALID"]);

/** The failure of a contacts recovery or of its set-up, as the pages say it. */
export function contactsRecoveryErrorText(error: unknown, fallback?: string): string {
  const code = errorCode(error);
  const message = error instanceof Error ? error.message : "";
  if (code === "CONTACT_NOT_VERIFIED" || code === "IDENTITY_NOT_VERIFIED" || code === "KEY_CHANGED") return CONTACTS_RECOVERY_ERRORS.notVerified!;
  if (code === "INVALID_INPUT" && /combinado|combined mode/i.test(message)) return CONTACTS_RECOVERY_ERRORS.combined!;
  if (PIECE_CODES.has(code) || (code === "INVALID_INPUT" && (message === "Unexpected recovery data" || message === "Manifest does not match"))) return CONTACTS_RECOVERY_ERRORS.pieces!;
  if (code === "LOCKED" && message !== "Sign in first") return CONTACTS_RECOVERY_ERRORS.locked!;
  if (code === "NOT_FOUND") return CONTACTS_RECOVERY_ERRORS.none!;
  return spaceErrorText(error, fallback);
}

// The space's recovery settings and its own contacts.
export const RECOVERY_SETTINGS_TEXTS = {
  title: "Recuperación de Contraseñas",
  combinedTitle: "Un solo acceso",
  combinedText: "Tu recuperación de Códigos cubre también Contraseñas: no hay nada que configurar aparte.",
  codesKit: "Kit de recuperación de Códigos",
  codesKitText: "Abre Códigos y Contraseñas",
  codesContacts: "Personas de confianza de Códigos",
  codesContactsCover: "Cubren Códigos y Contraseñas",
  codesContactsNotYet: "Todavía no cubren Contraseñas",
  coverAction: "Cubrir también Contraseñas",
  coveredToast: "Tus personas de confianza de Códigos ya cubren Contraseñas",
  setUpCodesFirst: "Primero configura tus personas de confianza en Códigos",
  notConfigured: "Sin configurar",
  separatedText: "Contraseñas tiene su propia recuperación. Lo que configures aquí no cambia la de Códigos.",
  kitOn: "Kit de Contraseñas activo",
  kitOff: "Sin kit de Contraseñas",
  kitText: "Empieza con P-. Es distinto del kit de Códigos.",
  newKit: "Crear un kit nuevo",
  contacts: "Personas de confianza de Contraseñas",
  circle: (mode: string, k: number, n: number) => (mode === "emergency" ? "1 persona" : `${k} de ${n} personas`),
  sameAsCodes: "Son las mismas personas de Códigos",
  staleTitle: "Vuelve a configurarlas",
  staleText: "Tu llave de Contraseñas cambió o alguien ya no cuenta. Reparte piezas nuevas para que sigan sirviendo.",
  staleAction: "Configurar de nuevo",
  remove: "Quitar personas de confianza",
  removeTitle: "¿Quitar tus personas de confianza de Contraseñas?",
  removed: "Quitamos tus personas de confianza de Contraseñas. Tu kit sigue funcionando.",
  contactsTitle: "Contactos para Contraseñas",
  askOne: (name: string) => `¿Guardar a ${name} para Contraseñas?`,
  askCircle: (k: number, n: number) => `¿Guardar tu círculo de Contraseñas: ${k} de ${n}?`,
  saved: "Guardado. Repartimos piezas nuevas de la llave de Contraseñas.",
  savedSame: "Guardado. Recuerda: son las mismas personas de Códigos.",
  useCodes: "Usar las mismas personas de Códigos",
  sameWarning: "Las mismas personas para los dos espacios",
  sameWarningMore: (k: number) => `En Códigos piden ${k}; aquí podrías pedir más.`,
  verifyFirst: "Verifícala primero para elegirla",
  toContacts: "Ir a mis contactos",
} as const;

// Recovery with the passwords kit, and what the contacts recovery shares with it.
export const KIT_RECOVERY_TEXTS = {
  code: "Código del kit de Contraseñas",
  newPassword: "Nueva segunda contraseña maestra",
  theft: "Creo que alguien la conoce",
  theftText: "Cambiamos también la llave de Contraseñas: tus passkeys y biometría de Contraseñas dejarán de servir y tendrás que activarlas otra vez.",
  failed: "No pudimos recuperar Contraseñas con ese kit.",
  newKit: "Tu kit nuevo",
  noKit: "No tengo mi kit",
} as const;
