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
