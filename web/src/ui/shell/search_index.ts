// What the global search finds: screens of the app by label, trail and keywords, codes and logins.
import { normalizeSearch } from "../../sdk/codes/search";

export interface Screen {
  label: string;
  trail: string;
  path: string;
  keywords: string;
  /** Listed only while the passwords space is enabled. */
  passwords?: boolean;
}

const SECURITY = "Ajustes › Seguridad y recuperación";

export const SCREENS: readonly Screen[] = [
  { label: "Códigos", trail: "Inicio", path: "/codigos", keywords: "codigos 2fa totp autenticador" },
  { label: "Contraseñas", trail: "Inicio", path: "/contrasenas", keywords: "contrasenas passwords accesos", passwords: true },
  { label: "Herramientas", trail: "Inicio", path: "/herramientas", keywords: "herramientas tools" },
  { label: "Salud", trail: "Herramientas", path: "/herramientas/salud", keywords: "salud debiles repetidas filtradas health", passwords: true },
  { label: "Generador", trail: "Herramientas", path: "/herramientas/generador", keywords: "generador generar frase password", passwords: true },
  { label: "Correos enmascarados", trail: "Herramientas", path: "/herramientas/correos-enmascarados", keywords: "correos enmascarados alias email", passwords: true },
  {
    label: "Importar y exportar",
    trail: "Herramientas",
    path: "/herramientas/importar-exportar",
    keywords: "importar exportar copia respaldo 1password google authy bitwarden lastpass chrome csv env github",
  },
  { label: "Configurar otro dispositivo", trail: "Herramientas", path: "/herramientas/otro-dispositivo", keywords: "dispositivo nuevo telefono qr escanear" },
  { label: "Estado de sincronización", trail: "Herramientas", path: "/herramientas/estado", keywords: "sincronizacion integridad conflictos respaldo sync" },
  { label: "Ajustes", trail: "Tu cuenta", path: "/ajustes", keywords: "ajustes configuracion settings" },
  { label: "Seguridad y recuperación", trail: "Ajustes", path: "/ajustes/seguridad", keywords: "seguridad recuperacion bloqueo autobloqueo biometria huella portapapeles" },
  { label: "Contraseña maestra", trail: SECURITY, path: "/ajustes/contrasena", keywords: "contrasena maestra cambiar master password" },
  { label: "Secret Key", trail: SECURITY, path: "/ajustes/seguridad/secret-key", keywords: "secret key llave secreta" },
  { label: "Verificación en dos pasos", trail: SECURITY, path: "/ajustes/seguridad/2fa", keywords: "verificacion dos pasos 2fa" },
  { label: "Passkeys", trail: SECURITY, path: "/ajustes/seguridad/passkeys", keywords: "passkeys llave de acceso" },
  { label: "Kit de recuperación", trail: SECURITY, path: "/ajustes/kit", keywords: "kit recuperacion pdf" },
  {
    label: "Contactos de confianza",
    trail: SECURITY,
    path: "/ajustes/seguridad/contactos",
    keywords: "contactos confianza personas de confianza circulo recuperacion recuperar ayuda solicitudes",
  },
  { label: "Modo viaje", trail: SECURITY, path: "/ajustes/seguridad/modo-viaje", keywords: "modo viaje frontera travel" },
  { label: "Personas y plan", trail: "Ajustes", path: "/ajustes/personas", keywords: "personas plan familia familiar equipo equipos empresa consola miembros invitaciones" },
  { label: "Familia", trail: "Ajustes › Personas y plan", path: "/familia", keywords: "familia familiar miembros" },
  { label: "Datos y bóvedas", trail: "Ajustes", path: "/ajustes/datos", keywords: "datos bovedas boveda modo llave aparte separar unir eliminar cuenta" },
  { label: "Dispositivos", trail: "Ajustes", path: "/ajustes/dispositivos", keywords: "dispositivos sesiones extension navegador cerrar sesion" },
  { label: "Apariencia y privacidad", trail: "Ajustes", path: "/ajustes/apariencia", keywords: "apariencia tema oscuro claro idioma privacidad mis datos version" },
  { label: "Descargar apps", trail: "Tu cuenta", path: "/descargas", keywords: "descargas descargar apps android windows extension" },
  { label: "Apoya a Morvalen", trail: "Tu cuenta", path: "/ajustes/apoyar", keywords: "apoya donar aportacion" },
];

export const fold = normalizeSearch;

export const MAX_SCREENS = 5;
export const MAX_CODES = 6;
export const MAX_LOGINS = 6;

/** Up to five screens: label matches first, then keyword matches, then trail matches; index order within each. */
export function matchScreens(query: string, passwordsEnabled: boolean): Screen[] {
  const q = fold(query);
  if (!q) return [];
  const ranked: { screen: Screen; rank: number; i: number }[] = [];
  SCREENS.forEach((screen, i) => {
    if (screen.passwords && !passwordsEnabled) return;
    const rank = fold(screen.label).includes(q) ? 0 : fold(screen.keywords).includes(q) ? 1 : fold(screen.trail).includes(q) ? 2 : -1;
    if (rank >= 0) ranked.push({ screen, rank, i });
  });
  ranked.sort((a, b) => a.rank - b.rank || a.i - b.i);
  return ranked.slice(0, MAX_SCREENS).map((r) => r.screen);
}

export interface CodeLike {
  ref: { vaultId: string; itemId: string };
  item: { issuer: string; account: string };
}

export function matchCodes<T extends CodeLike>(entries: readonly T[], query: string): T[] {
  const q = fold(query);
  if (!q) return [];
  return entries.filter((e) => fold(`${e.item.issuer} ${e.item.account}`).includes(q)).slice(0, MAX_CODES);
}

export function codeTitle(item: { issuer: string; account: string }): { title: string; detail: string | null } {
  if (item.issuer) return { title: item.issuer, detail: item.account || null };
  return { title: item.account || "Código", detail: null };
}

/** Ctrl+K (⌘K on Apple systems) without Alt or Shift. */
export function isSearchShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">, apple: boolean): boolean {
  return (apple ? e.metaKey : e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "k";
}

export function isLockShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">, apple: boolean): boolean {
  return (apple ? e.metaKey : e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "l";
}

export function isApple(): boolean {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  const platform = nav?.userAgentData?.platform ?? nav?.platform ?? "";
  return /mac|iphone|ipad|ipod/i.test(platform);
}

export function shortcutHint(letter: "K" | "L", apple: boolean = isApple()): string {
  return apple ? `⌘ ${letter}` : `Ctrl ${letter}`;
}
