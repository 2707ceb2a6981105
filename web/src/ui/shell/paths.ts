// Paths the shell knows by name: public and entry paths, where to go back after unlocking or
// signing in, the legacy redirects and the links the pages share.

export const START_PATH = "/bienvenida";
export const UNLOCK_PATH = "/desbloquear";
export const SIGN_IN_ENTRY_PATH = "/entrar";
export const HOME_PATH = "/codigos";

const PUBLIC_EXACT = new Set([
  "/",
  "/desbloquear",
  "/entrar",
  "/bienvenida",
  "/iniciar-sesion",
  "/recuperar-kit",
  "/aviso-de-privacidad",
  "/terminos",
  "/recuperacion/pedir-ayuda",
  "/recuperacion/alerta",
]);

export function isPublicPath(path: string): boolean {
  return PUBLIC_EXACT.has(path) || path === "/crear-cuenta" || path.startsWith("/crear-cuenta/");
}

export const ENTRY_PATHS: readonly string[] = ["/", "/entrar", "/bienvenida", "/iniciar-sesion", "/desbloquear"];

export function isEntryPath(path: string): boolean {
  return ENTRY_PATHS.includes(path);
}

export function isUnder(path: string, base: string): boolean {
  return path === base || path.startsWith(`${base}/`);
}

/**
 * Where a window opened at the index starts when its session is locked: the lock screen, where
 * the index would send it. The router then draws that screen at once, not the index first and a
 * redirect after it. Null for any other address or state.
 */
export function lockedStartHash(status: string, hash: string): string | null {
  return status === "locked" && (hash === "" || hash === "#" || hash === "#/") ? `#${UNLOCK_PATH}` : null;
}

/** The remembered place after an unlock: a path with one leading "/" that is not an entry screen. */
export function returnAfterUnlock(from: unknown): string {
  if (typeof from !== "string" || !from.startsWith("/") || from.startsWith("//")) return HOME_PATH;
  const path = from.split(/[?#]/, 1)[0]!;
  if (isEntryPath(path)) return HOME_PATH;
  return from;
}

const AFTER_SIGN_IN = ["/invitations/", "/contacts/invitations/", "/recuperacion/solicitudes", "/recovery/", "/ajustes/apoyar", "/ajustes/seguridad/passkeys"];

/** After a sign-in only invitations, recovery requests and a few settings are worth going back to. */
export function returnAfterSignIn(from: unknown): string {
  const target = returnAfterUnlock(from);
  return AFTER_SIGN_IN.some((p) => target.startsWith(p)) ? target : HOME_PATH;
}

export const LEGACY_REDIRECTS: readonly (readonly [string, string])[] = [
  ["/elegir", "/codigos"],
  ["/recuperacion", "/ajustes/seguridad/contactos"],
  ["/recuperacion/contactos", "/ajustes/seguridad/contactos"],
  ["/contacts", "/ajustes/seguridad/contactos"],
  ["/recovery", "/ajustes/seguridad/contactos"],
  ["/settings/recovery", "/ajustes/seguridad/contactos"],
  ["/login", "/iniciar-sesion"],
  ["/settings/devices", "/ajustes/dispositivos"],
  ["/invitations", "/ajustes/personas"],
  ["/console", "/ajustes/personas"],
  ["/ajustes/privacidad", "/ajustes/apariencia"],
  ["/contrasenas/generador", "/herramientas/generador"],
  ["/contrasenas/salud", "/herramientas/salud"],
  ["/contrasenas/importar", "/herramientas/importar-exportar/contrasenas"],
  ["/contrasenas/importar-env", "/herramientas/importar-exportar/env"],
  ["/contrasenas/exportar", "/herramientas/importar-exportar/exportar-contrasenas"],
  ["/contrasenas/correos-enmascarados", "/herramientas/correos-enmascarados"],
  ["/contrasenas/ajustes", "/ajustes/seguridad"],
  ["/codigos/importar", "/herramientas/importar-exportar"],
  ["/codigos/sincronizacion", "/herramientas/estado"],
  ["/codigos/integridad", "/herramientas/estado#integridad"],
  ["/codigos/conflictos", "/herramientas/estado#conflictos"],
  // Public documents under their older names.
  ["/privacidad", "/aviso-de-privacidad"],
  ["/privacy", "/aviso-de-privacidad"],
  ["/terms", "/terminos"],
];

/** The place a location stands for, as remembered by the guards. */
export function placeOf(location: { pathname: string; search: string; hash: string }): string {
  return `${location.pathname}${location.search}${location.hash}`;
}

const enc = encodeURIComponent;

export const urls = {
  code: (vaultId: string, itemId: string) => `/codigos/item/${enc(vaultId)}/${enc(itemId)}`,
  codeEditor: (vaultId: string, itemId: string) => `${urls.code(vaultId, itemId)}/editar`,
  login: (vaultId: string, itemId: string) => `/contrasenas/item/${enc(vaultId)}/${enc(itemId)}`,
  loginEditor: (vaultId: string, itemId: string) => `${urls.login(vaultId, itemId)}/editar`,
  sharedPasswords: (kind: "familia" | "equipo", orgId: string, vaultId?: string) =>
    `/contrasenas/compartidas/${kind}/${enc(orgId)}${vaultId ? `?boveda=${enc(vaultId)}` : ""}`,
  sharedPasswordsVerify: (kind: "familia" | "equipo", orgId: string, userId: string) =>
    `/contrasenas/compartidas/${kind}/${enc(orgId)}/verificar/${enc(userId)}`,
  passwordsVaultSettings: (vaultId: string) => `/ajustes/datos/contrasenas/${enc(vaultId)}`,
  codesVaultSettings: (vaultId: string) => `/ajustes/datos/codigos/${enc(vaultId)}`,
};

export type PasswordsFilter =
  | { kind: "all" }
  | { kind: "favorites" }
  | { kind: "itemKind"; itemKind: string }
  | { kind: "vault"; vaultId: string }
  | { kind: "tag"; tag: string }
  | { kind: "folder"; vaultId: string; folderId: string };

/** The passwords list's `f` parameter; anything unknown means all. */
export function parsePasswordsFilter(f: string | null | undefined): PasswordsFilter {
  if (!f || f === "all") return { kind: "all" };
  if (f === "favorites") return { kind: "favorites" };
  const colon = f.indexOf(":");
  const head = colon > 0 ? f.slice(0, colon) : "";
  const rest = colon > 0 ? f.slice(colon + 1) : "";
  if (rest === "") return { kind: "all" };
  if (head === "k") return { kind: "itemKind", itemKind: rest };
  if (head === "v") return { kind: "vault", vaultId: rest };
  if (head === "t") return { kind: "tag", tag: rest };
  if (head === "f") {
    const sep = rest.indexOf(":");
    if (sep > 0 && sep < rest.length - 1) return { kind: "folder", vaultId: rest.slice(0, sep), folderId: rest.slice(sep + 1) };
  }
  return { kind: "all" };
}

export function formatPasswordsFilter(filter: PasswordsFilter): string | null {
  switch (filter.kind) {
    case "all":
      return null;
    case "favorites":
      return "favorites";
    case "itemKind":
      return `k:${filter.itemKind}`;
    case "vault":
      return `v:${filter.vaultId}`;
    case "tag":
      return `t:${filter.tag}`;
    case "folder":
      return `f:${filter.vaultId}:${filter.folderId}`;
  }
}
