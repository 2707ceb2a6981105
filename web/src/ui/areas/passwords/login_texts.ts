// What the pages of one login say: its detail, its editor, its attachments and its share link.
import { LOGIN_TEMPLATES, templateFor, type KindTemplate } from "../../../sdk/passwords/login_kinds";
import { KIND_ORDER, type KindName } from "./list_model";

export { KIND_SINGULAR, RULE_LABELS, kindOf } from "./list_model";
export type ItemKind = KindName;
export const ITEM_KINDS = KIND_ORDER;

export const template = (kind: ItemKind): KindTemplate => LOGIN_TEMPLATES[kind];
export { templateFor };

const DATE = new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short", year: "numeric" });

export function dateText(iso: string | null | undefined): string {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(t) ? DATE.format(t) : "—";
}

const NUMBER = new Intl.NumberFormat("es-MX", { maximumFractionDigits: 1 });
const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * MB;

/** B, whole KB, or MB and GB with one decimal below 100 of them. */
export function sizeText(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${Math.round(bytes / KB)} KB`;
  // What would round to 1024 MB reads as 1 GB.
  const [n, unit] = Math.round(bytes / MB) < 1024 ? [bytes / MB, "MB"] : [bytes / GB, "GB"];
  return n < 100 ? `${NUMBER.format(Math.round(n * 10) / 10)} ${unit}` : `${Math.round(n)} ${unit}`;
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export const DETAIL_TEXTS = {
  notFoundTitle: "No encontramos esta contraseña",
  notFoundText: "Tal vez se eliminó o se movió a otra bóveda.",
  back: "Volver a la lista",
  edited: (date: string) => `editado ${date}`,
  pending: "pendiente de sincronizar",
  changed: (when: string) => `· cambiada ${when.toLowerCase()}`,
  addUser: "Agregar usuario",
  httpNoFill: "No se rellena (http)",
  showNote: "Mostrar nota",
  fingerprint: "Huella",
  viewer: "Solo puedes ver y copiar en esta bóveda.",
  reprompt: "Pide contraseña",
  mobileOnly: "Solo móvil",
  invalidSignature: "Firma no válida",
  favoriteOn: "Agregar a favoritas",
  favoriteOff: "Quitar de favoritas",
  edit: (noun: string) => `Editar ${noun}`,
  editShort: "Editar",
  move: "Mover a…",
  moveHint: "Carpeta o bóveda",
  remove: (noun: string) => `Eliminar ${noun}`,
  removeTitle: (title: string) => `¿Eliminar ${title}?`,
  removeText: "Se elimina en todos tus dispositivos. No podrás recuperarla.",
  removeShared: " Desaparece para todos los miembros de la bóveda.",
  removed: "Contraseña eliminada",
  share: "Compartir enlace",
  shareHint: "Con alguien fuera de Morvalen",
  copy: "Copiar",
  tags: "Etiquetas",
  sites: "Sitios",
} as const;

export const TOTP_TEXTS = {
  linked: "En Códigos",
  embedded: "Dentro del login",
  next: (code: string) => `Siguiente: ${code}`,
  codesLocked: "Desbloquea Códigos para ver el código.",
  unlockCodes: "Desbloquear Códigos",
  unavailable: "Código no disponible",
  embeddedAdvice: "Este código está protegido solo por la segunda contraseña maestra; recomendamos guardarlo en Códigos.",
  moveToCodes: "Mover a Códigos",
  moveLocked: "Desbloquea Códigos para mover el código.",
  moved: "Movimos el código a Códigos",
  copy: "Copiar código 2FA",
  copied: "Código 2FA",
} as const;

export const HISTORY_TEXTS = {
  button: (n: number) => `Historial (${n})`,
  title: "Historial de contraseñas",
  limit: (n: number) => `Hasta ${n}`,
  previous: (label: string) => `${label} anterior`,
  clear: "Borrar historial",
  confirmTitle: "¿Borrar el historial?",
  confirmLogin: "Se borran las contraseñas anteriores de este login en todos tus dispositivos.",
  confirmOther: "Se borran los valores anteriores en todos tus dispositivos.",
  cleared: "Historial borrado",
} as const;

const COUNT = new Intl.NumberFormat("es-MX");

export const BREACH_TEXTS = {
  check: "Revisar filtraciones",
  service: "Have I Been Pwned",
  pwned: (n: number) => `Apareció en ${COUNT.format(n)} filtraciones. Cámbiala.`,
  clean: "No aparece en filtraciones conocidas.",
  // The switch is on «Apariencia y privacidad»: the text names it and links there.
  disabled: "Activa «Revisar contraseñas filtradas» en Apariencia y privacidad.",
  disabledPlace: "Apariencia y privacidad",
  unknown: "No se pudo comprobar",
  saveTitle: "Esta contraseña apareció en filtraciones",
  saveText: (n: number) => `Have I Been Pwned la encontró ${COUNT.format(n)} veces. Mejor genera una nueva.`,
  generate: "Generar contraseña",
  saveAnyway: "Guardar de todos modos",
} as const;

export const ATTACHMENT_TEXTS = {
  title: (n: number) => `Adjuntos (${n})`,
  phases: { encrypt: "Cifrando", upload: "Subiendo", download: "Descargando", decrypt: "Descifrando" },
  download: "Descargar",
  remove: "Eliminar",
  removeTitle: (name: string) => `¿Eliminar ${name}?`,
  removeText: "Se borra para todas las personas que usan esta bóveda. No podrás recuperarlo.",
  removeConfirm: "Eliminar adjunto",
  removed: "Adjunto eliminado",
  add: "Adjuntar archivo",
  tooBig: (name: string, size: string) => `${name} pesa más de ${size}.`,
  usage: (used: string, limit: string) => `${used} de ${limit} usados`,
  rules: (n: number, size: string) => `Se cifran en este dispositivo. Hasta ${n} archivos de ${size} por elemento.`,
  later: "Podrás adjuntar archivos cuando guardes este elemento.",
} as const;

export const EDITOR_TEXTS = {
  newTitle: (noun: string) => `Nueva ${noun}`,
  editTitle: (noun: string) => `Editar ${noun}`,
  notFound: "No encontramos esta contraseña.",
  kind: "Tipo de elemento",
  vault: "Bóveda",
  folder: "Carpeta",
  noFolder: "Sin carpeta",
  envLink: "¿Varias? Pégalas desde un .env",
  title: "Nombre",
  loginUser: "Usuario o correo",
  masked: "Generar correo enmascarado",
  generate: (shortcut: string) => `Generar contraseña (${shortcut} en el campo)`,
  shortcut: "Alt+G",
  expiryHint: "Escríbelo como MM/AAAA para recibir el aviso de vencimiento.",
  network: "Red de la tarjeta",
  sites: "Sitio o consola (opcional)",
  site: (n: number) => `Sitio ${n}`,
  siteRule: (n: number) => `Regla del sitio ${n}`,
  removeSite: (n: number) => `Quitar sitio ${n}`,
  addSite: "+ Agregar sitio",
  totp: "Código de verificación (opcional)",
  totpNone: "Sin código",
  totpLinked: "Vincular un código de Códigos (recomendado)",
  totpCode: "Código de Códigos",
  totpLocked: "Desbloquea Códigos para elegir el código.",
  totpEmbedded: "Guardar el código aquí",
  totpUri: "URI otpauth://",
  totpAdvice: "Este código quedará protegido solo por la segunda contraseña maestra; recomendamos guardarlo en Códigos.",
  fields: "Campos personalizados",
  fieldName: (n: number) => `Nombre del campo ${n}`,
  fieldValue: (n: number) => `Valor del campo ${n}`,
  removeField: (n: number) => `Quitar campo ${n}`,
  addField: "+ Agregar campo",
  tags: "Etiquetas",
  tagsHint: "Separadas por coma: trabajo, banco",
  favorite: "Favorita",
  reprompt: "Pedir contraseña antes de mostrar o copiar",
  mobileOnly: "Solo en el móvil",
  mobileOnlyHint: "No se muestra en la web, el escritorio ni la extensión.",
  sharedVault: (name: string) => `Se guarda en ${name}: quienes tengan acceso a esa bóveda podrán verla.`,
  saveNew: (noun: string) => `Guardar ${noun}`,
  saveChanges: "Guardar cambios",
  cancel: "Cancelar",
  noTitle: "Ponle un nombre (por ejemplo, el sitio).",
  noVault: "No tienes una bóveda de contraseñas donde guardar.",
  noKey: "Genera o importa una llave.",
  saveFailed: "No pudimos guardar. Revisa los datos.",
  sshGenerate: "Generar llave Ed25519",
  sshPaste: "O pega una llave privada OpenSSH",
  sshPassphrase: "Frase de la llave (si tiene)",
  sshImport: "Importar llave",
  sshBad: "No pudimos leer esa llave.",
  sshPublic: "Llave pública",
  sshFingerprint: "Huella",
  sshOther: "Usar otra llave",
} as const;

export const MASKED_TEXTS: Readonly<Record<string, string>> = {
  RATE_LIMITED: "Creaste muchas direcciones hoy. Inténtalo mañana.",
  NETWORK: "Sin conexión. Vuelve a intentarlo cuando tengas internet; tu login no cambió.",
  FASTMAIL_TOKEN_INVALID: "Fastmail rechazó el token. Revísalo en Ajustes › Correos enmascarados.",
  FASTMAIL_NOT_CONNECTED: "Conecta Fastmail en Ajustes › Correos enmascarados.",
  FASTMAIL_UNAVAILABLE: "Fastmail no está disponible en este dispositivo.",
  FASTMAIL_ERROR: "Fastmail no pudo crear la dirección. Inténtalo más tarde.",
  MASKED_EMAIL_DISABLED: "El correo enmascarado no está disponible por ahora.",
};
export const MASKED_FALLBACK = "No pudimos generar la dirección. Inténtalo de nuevo; tu login no cambió.";
export const MASKED_NOTICE = {
  title: "Antes de tu primer correo enmascarado",
  text: "Los correos reenviados pasan en claro por los servidores de Morvalen: quedan fuera del cifrado de extremo a extremo. No los guardamos: se borran al reenviarlos y nunca registramos asunto, contenido ni remitente.",
  accept: "Aceptar y continuar",
} as const;
