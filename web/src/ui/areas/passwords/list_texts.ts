// The passwords list's own sentences: counts, bulk results, moves and the folder texts.
import { errorCode } from "../../errors";
import { GENERIC_FAILURE, spaceErrorText } from "./texts";

export const LIST_TEXTS = {
  title: "Contraseñas",
  search: "Buscar contraseñas",
  searchHint: "Buscar por sitio, usuario o etiqueta",
  sort: "Ordenar contraseñas",
  add: "Agregar contraseña",
  generator: "Generador",
  health: "Salud",
  tree: "Bóvedas y carpetas",
  favorites: "★ Favoritas",
  settings: "Ajustes de Contraseñas",
  emptyTitle: "Aún no guardas contraseñas",
  emptyText: "Guárdalas aquí, cifradas en tu dispositivo, y genera nuevas que nadie adivine.",
  importOther: "Importar desde otro gestor",
  noMatch: "Nada coincide con tu búsqueda.",
  emptyVault: "Aún no hay contraseñas en esta bóveda.",
  noFavorites: "Aún no marcas favoritas.",
  emptyFolderTitle: "Esta carpeta está vacía",
  emptyFolderText: "Arrastra contraseñas aquí o agrega una nueva.",
  emptyFolderViewer: "Cuando alguien con permisos agregue contraseñas aquí, las verás en esta carpeta.",
  reviewInHealth: "Revisar en Salud",
  readOnly: "Solo lectura",
  selection: "Selección",
  cancel: "Cancelar",
  moveTo: "Mover a…",
  editSite: "Editar sitio…",
  delete: "Eliminar",
  copyUser: "Copiar usuario",
  copyTotp: "Copiar código 2FA",
  openSite: "Abrir sitio",
  addFavorite: "Agregar a favoritas",
  removeFavorite: "Quitar de favoritas",
  shareLink: "Enlace para compartir",
  totpCodesLocked: "Desbloquea Códigos para copiar el 2FA",
  totpNone: "Código 2FA no disponible",
  deleted: "Contraseña eliminada",
  deleteOneText: "Se elimina en todos tus dispositivos. No podrás recuperarla.",
  deleteSharedText: " Desaparece para todos los miembros de la bóveda.",
  deleteWord: "ELIMINAR",
  undo: "Deshacer",
  undoFailed: "No pudimos deshacer todo el movimiento.",
  siteTitle: "Editar sitio",
  keepRule: "No cambiar la regla",
  siteHint: "«Dominio base» rellena en todos los hosts del dominio (por ejemplo, mail.google.com y drive.google.com); «Host exacto», solo en ese host.",
  siteReplace: "Reemplazar el sitio (opcional)",
  siteReplaceHint: "Vacío: cada contraseña conserva sus sitios.",
  siteNothing: "Elige una regla o escribe un sitio.",
  noChanges: "No hubo cambios",
  moveLead: "Elige una bóveda o una carpeta.",
  moveFolderLead: "Elige dónde ponerla. Sus contraseñas y subcarpetas se mueven con ella.",
  currentPlace: "Ubicación actual",
  nameRule: "El nombre debe tener de 1 a 64 caracteres.",
} as const;

export const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

export const toReview = (n: number): string => `${n === 1 ? "1 contraseña por revisar" : `${n} contraseñas por revisar`}: débiles o repetidas.`;
export const selectedCount = (n: number): string => plural(n, "seleccionada", "seleccionadas");
export const selectAll = (n: number): string => `Seleccionar todo (${n})`;
export const progressText = (verb: "Eliminando" | "Moviendo" | "Actualizando", done: number, total: number): string => `${verb} ${done} de ${total}…`;

export const deleteOneTitle = (title: string): string => `¿Eliminar ${title}?`;
export const deleteManyTitle = (n: number): string => (n === 1 ? "¿Eliminar 1 contraseña?" : `¿Eliminar ${n} contraseñas?`);
export const deleteManyText = (n: number, shared: boolean): string =>
  `Se ${n === 1 ? "elimina" : "eliminan"} en todos tus dispositivos y no podrás recuperar${n === 1 ? "la" : "las"}.${shared ? " Incluye contraseñas de bóvedas compartidas: desaparecen para todos sus miembros." : ""}`;
export const deletedMany = (n: number): string => (n === 1 ? "1 contraseña eliminada" : `${n} contraseñas eliminadas`);
/** More than this many ask for the word. */
export const DELETE_WORD_OVER = 20;

export const updatedMany = (n: number): string => (n === 1 ? "1 contraseña actualizada" : `${n} contraseñas actualizadas`);
export const notUpdated = (n: number): string => `${n} no se ${n === 1 ? "pudo" : "pudieron"} actualizar.`;

export const moveTitle = (n: number): string => (n === 1 ? "Mover 1 contraseña" : `Mover ${n} contraseñas`);
export const moveFolderTitle = (name: string): string => `Mover la carpeta «${name}»`;
export const movedText = (n: number, target: string): string => `${n === 1 ? "Contraseña movida" : `${n} contraseñas movidas`} a «${target}»`;
export const rootLabel = (vault: string): string => `${vault} (raíz de la bóveda)`;
export const crossVaultTitle = (n: number, vault: string): string => `¿Mover ${n === 1 ? "1 contraseña" : `${n} contraseñas`} a «${vault}»?`;
export const crossVaultText = (shared: boolean, members: number | null): string =>
  shared
    ? `Podrán verlas todas las personas con acceso a esa bóveda${members ? ` (${plural(members, "persona", "personas")})` : ""}.`
    : "Solo tú podrás verlas.";

// ---- folders ----

export const folderCreated = (name: string): string => `Carpeta «${name}» creada`;
export const privateFolderCreated = (name: string): string => `Carpeta privada «${name}» creada`;
export const FOLDER_RENAMED = "Carpeta renombrada";
export const folderMovedTo = (dest: string): string => `Carpeta movida a ${dest}`;
export const folderDeleteTitle = (name: string): string => `¿Eliminar la carpeta «${name}»?`;

/** "N contraseñas y M subcarpetas se moverán a …. No se borra ninguna contraseña." */
export function folderDeleteText(logins: number, subfolders: number, destination: string): string {
  if (logins === 0 && subfolders === 0) return "La carpeta está vacía. No se borra ninguna contraseña.";
  const parts: string[] = [];
  if (logins > 0) parts.push(plural(logins, "contraseña", "contraseñas"));
  if (subfolders > 0) parts.push(plural(subfolders, "subcarpeta", "subcarpetas"));
  const verb = logins + subfolders === 1 ? "se moverá" : "se moverán";
  return `${parts.join(" y ")} ${verb} a ${destination}. No se borra ninguna contraseña.`;
}
export const folderDeleted = (destination: string): string => `Carpeta eliminada · su contenido pasó a ${destination}`;

const FOLDER_ERRORS: Readonly<Record<string, string>> = {
  ITEM_NOT_FOUND: "Esa carpeta ya no existe.",
  FOLDER_LIMIT_REACHED: "Esta bóveda llegó al límite de carpetas.",
  ROLE: "Tu rol solo permite ver: no puedes organizar carpetas.",
  INVALID_INPUT: "Revisa el nombre de la carpeta.",
  PRIVATE_FOLDER_DEFAULT: "Las carpetas nuevas de esta bóveda son privadas. Vuelve a intentarlo para crearla como carpeta privada.",
  MANIFEST_UNVERIFIED: "La lista de miembros de esta bóveda todavía no está firmada. Puedes leer tus contraseñas; un administrador la firmará la próxima vez que abra Morvalen.",
  KEY_CHANGED: "La identidad de Contraseñas de esta persona cambió. Compara el número de seguridad otra vez.",
};

export function folderErrorText(e: unknown): string {
  return FOLDER_ERRORS[errorCode(e) ?? ""] ?? "No pudimos completar el cambio. Inténtalo de nuevo.";
}

/** An action's failure: its code's text, else the generic one. */
export const actionErrorText = (e: unknown): string => spaceErrorText(e, GENERIC_FAILURE);
