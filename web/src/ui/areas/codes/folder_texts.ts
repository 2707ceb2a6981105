// The texts of folder and vault changes.
import { errorCode } from "./texts";

const FOLDER_ERRORS: Readonly<Record<string, string>> = {
  FOLDER_NAME_INVALID: "El nombre debe tener de 1 a 64 caracteres.",
  FOLDER_NAME_TAKEN: "Ya hay una carpeta con ese nombre aquí.",
  FOLDER_DEPTH: "Llegaste a la profundidad máxima: las carpetas se anidan hasta 3 niveles.",
  FOLDER_CYCLE: "Una carpeta no puede ir dentro de sí misma ni de sus subcarpetas.",
  FOLDER_LIMIT: "Esta bóveda llegó al límite de carpetas.",
  FOLDER_NOT_FOUND: "Esa carpeta ya no existe.",
  ROLE: "Tu rol solo permite ver: no puedes organizar carpetas.",
  FOLDERS_DISABLED: "Las carpetas no están disponibles por ahora.",
  LOCKED: "La sesión se bloqueó. Desbloquea e inténtalo de nuevo.",
  PRIVATE_FOLDER_DEFAULT: "Las carpetas nuevas de esta bóveda son privadas. Vuelve a intentarlo para crearla como carpeta privada.",
  MANIFEST_UNVERIFIED: "No pudimos comprobar quién está en esta bóveda. Sincroniza e inténtalo de nuevo.",
};

export const FOLDER_FALLBACK = "No pudimos completar el cambio. Inténtalo de nuevo.";

export function folderErrorText(error: unknown): string {
  const code = errorCode(error);
  return (code && FOLDER_ERRORS[code]) || FOLDER_FALLBACK;
}

/** An Error whose message is the text a dialog shows under its form. */
export const shown = (text: string) => new Error(text);

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function deleteSummaryText(items: number, subfolders: number, target: string | null): string {
  const where = target ? `«${target}»` : "la raíz de la bóveda";
  return `${plural(items, "código", "códigos")} y ${plural(subfolders, "subcarpeta", "subcarpetas")} se moverán a ${where}. No se borra ningún código.`;
}

export function deletedText(target: string | null): string {
  return `Carpeta eliminada · su contenido pasó a ${target ? `«${target}»` : "la raíz"}`;
}

export function movedText(n: number, target: string): string {
  return n === 1 ? `Código movido a ${target}` : `${n} códigos movidos a ${target}`;
}

export function crossMoveTitle(n: number, vault: string): string {
  return n === 1 ? `¿Mover el código a «${vault}»?` : `¿Mover los ${n} códigos a «${vault}»?`;
}

export function crossMoveText(n: number, vault: string): string {
  return `Quien tenga acceso a «${vault}» podrá ${n === 1 ? "verlo" : "verlos"}. Se vuelve a cifrar con su llave.`;
}

const GRANT_REASONS: Readonly<Record<string, (name: string) => string>> = {
  MEMBER_NOT_VERIFIED: (n) => `No pudimos dar acceso a ${n}: falta verificar su número.`,
  IDENTITY_NOT_VERIFIED: (n) => `No pudimos dar acceso a ${n}: falta verificar su número.`,
  KEY_CHANGED: (n) => `No pudimos dar acceso a ${n}: su llave cambió. Compara el número de seguridad otra vez.`,
  NOT_FOUND: (n) => `No pudimos dar acceso a ${n}: todavía no tiene llave de Morvalen.`,
};

export function grantFailureText(name: string, code: string | undefined): string {
  const text = code ? GRANT_REASONS[code] : undefined;
  return text ? text(name) : `No pudimos dar acceso a ${name}. Dale acceso después desde «Quién puede verla».`;
}

export function privateCreatedText(name: string, failed: number): string {
  if (failed === 0) return `Carpeta privada «${name}» creada · la ven tú y los administradores`;
  return `Carpeta privada «${name}» creada · no pudimos dar acceso a ${failed === 1 ? "1 administrador" : `${failed} administradores`}`;
}

const ROLE_WORDS: Readonly<Record<string, string>> = { owner: "Propietario", admin: "Administración", manager: "Edición", viewer: "Lectura" };

/** How a member of a restricted folder is named: its creator and inherited admins apart from the role words. */
export function folderRoleWord(m: { role: string; inheritedAdmin: boolean }): string {
  if (m.role === "owner") return "Creó la carpeta";
  if (m.inheritedAdmin) return "Administrador";
  return ROLE_WORDS[m.role] ?? m.role;
}

export const grantedText = (n: number) => `Acceso concedido a ${n === 1 ? "1 persona" : `${n} personas`}`;
export const grantButtonText = (n: number) => `Dar acceso a ${n === 1 ? "1 persona" : `${n} personas`}`;

/** What lifting a folder's restriction changes: who gains it, and who only saw this folder and loses it. */
export function unrestrictTexts(input: { vault: string; codes: number; now: number; after: number; losing: number }): string[] {
  const out = [
    input.codes === 1 ? `Todas las personas de la bóveda «${input.vault}» podrán ver su código.` : `Todas las personas de la bóveda «${input.vault}» podrán ver sus ${input.codes} códigos.`,
    `Ahora la ${input.now === 1 ? "ve 1 persona" : `ven ${input.now} personas`}; después la ${input.after === 1 ? "verá 1 persona" : `verán ${input.after} personas`}.`,
  ];
  if (input.losing === 1) out.push("1 persona que solo veía esta carpeta dejará de verla.");
  else if (input.losing > 1) out.push(`${input.losing} personas que solo veían esta carpeta dejarán de verla.`);
  return out;
}

export const UNRESTRICT_ERRORS: Readonly<Record<string, string>> = {
  CONFIRMATION_MISMATCH: "El nombre de la carpeta no coincide. Vuelve a intentarlo.",
  MOVE_INCOMPLETE: "No se pudo copiar todo a la bóveda. No se movió ni se borró nada: revisa tu conexión e inténtalo de nuevo.",
  ROLE: "Solo quien administra la carpeta y la bóveda puede quitar la restricción.",
};
