// Texts and small labels of the codes area.
import type { OtpItem } from "../../../sdk/codes";
import type { VaultSummary } from "../../../sdk/codes/vault_service";

export const FALLBACK_ERROR = "Algo salió mal. Inténtalo de nuevo.";

const ERROR_TEXTS: Readonly<Record<string, string>> = {
  UNSUPPORTED_SCHEME: "Este QR no es de verificación en dos pasos.",
  UNSUPPORTED_TYPE: "Este tipo de código no es compatible.",
  MISSING_SECRET: "Falta la clave secreta.",
  INVALID_BASE32: "La clave tiene caracteres no válidos. Usa solo A–Z y 2–7.",
  SECRET_TOO_SHORT: "Muy corta: necesita al menos 16 caracteres (A–Z, 2–7).",
  UNSUPPORTED_ALGORITHM: "Algoritmo no compatible.",
  INVALID_DIGITS: "Los dígitos deben ser de 6 a 8.",
  INVALID_PERIOD: "El periodo debe ser de 15 a 300 segundos.",
  MISSING_COUNTER: "Falta el contador HOTP.",
  INVALID_ITEM: "Los datos del código no son válidos.",
  INVALID_FORMAT: "Este archivo no tiene el formato esperado.",
  UNSUPPORTED_VERSION: "Esta versión del archivo aún no es compatible.",
  CORRUPT_PAYLOAD: "El contenido está dañado o incompleto.",
  INCOMPLETE_BATCH: "Faltan QR del lote.",
  PASSWORD_REQUIRED: "Este archivo está protegido con contraseña.",
  WRONG_PASSWORD: "No pudimos abrirlo con esa contraseña. Revisa mayúsculas.",
  MAC_MISMATCH: "No pudimos abrirlo con esa contraseña. Revisa mayúsculas.",
  BITWARDEN_ACCOUNT_RESTRICTED:
    "Esta exportación de Bitwarden está ligada a tu cuenta de Bitwarden. En Bitwarden elige Herramientas › Exportar caja fuerte, formato «.json (cifrado)», tipo «Protegido con contraseña», y vuelve a intentarlo.",
  MISSING_MANIFEST: "Este .maFile está cifrado: agrega también el manifest.json de Steam Desktop Authenticator.",
  UNSUPPORTED_KDF: "El cifrado de este archivo no es compatible.",
  CRYPTO_UNAVAILABLE: "Este navegador no puede descifrar el archivo.",
  TAMPERED: "El archivo fue modificado; no lo importamos.",
  REAUTH_FAILED: "La contraseña maestra no es correcta.",
  WARNING_NOT_ACCEPTED: "Escribe EXPORTAR para confirmar.",
  EXPORT_NOT_ALLOWED: "Esta bóveda no permite exportar.",
};

export function errorCode(error: unknown): string | null {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : null;
}

export function errorText(error: unknown, fallback = FALLBACK_ERROR): string {
  const code = typeof error === "string" ? error : errorCode(error);
  return (code && ERROR_TEXTS[code]) || fallback;
}

export const count = (n: number, singular: string, plural: string) => `${n} ${n === 1 ? singular : plural}`;

export const ALGORITHM_LABEL: Readonly<Record<string, string>> = { SHA1: "SHA-1", SHA256: "SHA-256", SHA512: "SHA-512" };

export function typeDescription(item: Pick<OtpItem, "type" | "algorithm" | "digits" | "period" | "counter">): string {
  const alg = ALGORITHM_LABEL[item.algorithm] ?? item.algorithm;
  if (item.type === "steam") return "Steam · 5 caracteres · 30 s";
  if (item.type === "hotp") return `HOTP · ${alg} · ${item.digits} dígitos · contador ${item.counter}`;
  return `TOTP · ${alg} · ${item.digits} dígitos · ${item.period} s`;
}

/** Issuer, else account, else "Sin nombre". */
export function displayName(item: Pick<OtpItem, "issuer" | "account">): string {
  return item.issuer.trim() || item.account.trim() || "Sin nombre";
}

export function vaultLabel(vault: Pick<VaultSummary, "type" | "name"> | null | undefined): string {
  if (!vault) return "Bóveda";
  if (vault.type === "personal") return "Personal";
  return vault.name || (vault.type === "family" ? "Familia" : vault.type === "team" ? "Equipo" : "Bóveda");
}

/** 32-bit FNV-1a over the text's UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function vaultColor(vault: Pick<VaultSummary, "vaultId" | "type" | "restricted"> | null | undefined): string | null {
  if (!vault) return null;
  if (vault.restricted) return `var(--mv-vault-c${(fnv1a(vault.vaultId) % 7) + 1})`;
  if (vault.type === "personal") return "var(--mv-vault-personal)";
  if (vault.type === "family") return "var(--mv-vault-c4)";
  if (vault.type === "team") return "var(--mv-vault-c3)";
  return null;
}

const TYPE_ORDER: Readonly<Record<string, number>> = { personal: 0, family: 1, team: 2 };
const collator = new Intl.Collator("es");

/** Personal, family, team, then by name. */
export function sortVaults<T extends Pick<VaultSummary, "type" | "name">>(vaults: readonly T[]): T[] {
  return [...vaults].sort((a, b) => (TYPE_ORDER[a.type] ?? 3) - (TYPE_ORDER[b.type] ?? 3) || collator.compare(vaultLabel(a), vaultLabel(b)));
}

/** Groups of four characters, for reading a key aloud or typing it elsewhere. */
export function groupsOfFour(text: string): string {
  return text.replace(/(.{4})(?=.)/g, "$1 ");
}
