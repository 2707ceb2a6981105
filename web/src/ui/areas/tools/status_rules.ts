// How the sync status page tells integrity alerts and conflicts: the probable cause, the affected
// items, and what each side of a conflict kept.
import type { OtpItem } from "../../../sdk/codes";
import type { ConflictEntry } from "../../../sdk/codes/vault_service";
import type { AlertRecord } from "../../../sdk/store/records";

export const CAUSES = {
  contact: "La llave de un contacto de confianza cambió: vuelve a verificarlo",
  gap: "La lista de miembros de una bóveda cambió mientras este dispositivo estaba sin conexión",
  signature: "Un elemento tiene una firma no válida: alguien con acceso a la bóveda o el servidor pudo haberlo cambiado",
  members: "Cambio no autorizado en las personas o llaves de una bóveda",
  tampered: "Datos alterados en el servidor o en el camino",
  rollback: "Respaldo viejo restaurado o servidor manipulado",
} as const;

const MEMBER_KINDS = new Set(["manifest_invalid", "unsigned_member", "identity_changed", "vault_key_invalid"]);
const TAMPER_KINDS = new Set(["bad_blob", "fabricated_delete", "equivocation"]);

/** The probable cause of a set of alerts, in the order of precedence. */
export function probableCause(kinds: readonly string[]): string {
  const has = (k: string) => kinds.includes(k);
  const only = (k: string) => kinds.length > 0 && kinds.every((x) => x === k);
  if (has("contact_key_changed")) return CAUSES.contact;
  if (only("manifest_gap")) return CAUSES.gap;
  if (only("item_signature_invalid")) return CAUSES.signature;
  if (kinds.some((k) => MEMBER_KINDS.has(k))) return CAUSES.members;
  if (kinds.some((k) => TAMPER_KINDS.has(k)) && !has("rollback")) return CAUSES.tampered;
  return CAUSES.rollback;
}

/** What each alert names: its code's issuer, a vault, a trusted contact, else the verified identities; each once. */
export function affectedItems(alerts: readonly AlertRecord[], issuerOf: (vaultId: string, itemId: string) => string | null, vaultName: (vaultId: string) => string | null): string[] {
  const names = alerts.map((a) => {
    if (a.kind === "contact_key_changed") return "Un contacto de confianza";
    if (a.itemId && a.vaultId) return issuerOf(a.vaultId, a.itemId) || "Un código";
    if (a.itemId) return "Un código";
    if (a.vaultId) return `Bóveda ${vaultName(a.vaultId) ?? a.vaultId}`;
    return "Tus identidades verificadas";
  });
  return [...new Set(names)];
}

export const alertCount = (n: number) => (n === 1 ? "1 alerta" : `${n} alertas`);
export const changesReceived = (n: number) => (n === 1 ? "1 cambio" : `${n} cambios`);

const MAX_TEXT = 28;
/** Texts longer than 28 characters are cut to 27 and an ellipsis. */
export const cut = (text: string) => ([...text].length > MAX_TEXT ? [...text].slice(0, MAX_TEXT - 1).join("") + "…" : text);

const tagsText = (tags: readonly string[]) => (tags.length === 0 ? "sin etiquetas" : `${tags.length === 1 ? "Etiqueta" : "Etiquetas"} ${tags.map((t) => `#${cut(t)}`).join(" ")}`);
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export interface ConflictView {
  title: string;
  kept: string;
  lost: string;
  /** Only a discarded version of a code can be brought back. */
  restorable: boolean;
}

/** The conflict as listed: its title and the first difference between what stayed and what was discarded. */
export function describeConflict(current: OtpItem | null, c: Pick<ConflictEntry, "item" | "wasDeletion">): ConflictView {
  const lostItem = c.item ?? null;
  const named = current ?? lostItem;
  const title = named ? [named.issuer, named.account].filter((s) => s).join(" · ") || "Código eliminado" : "Código eliminado";
  const view = (kept: string, lost: string): ConflictView => ({ title, kept, lost, restorable: lostItem !== null });
  if (c.wasDeletion) return view(current ? "El código sigue en tu bóveda" : "Eliminado", "Eliminación del código");
  if (!lostItem) return view("Versión más reciente", "Versión anterior");
  if (!current) return view("Eliminado", `Versión de ${cut(lostItem.issuer)}`);
  if (current.issuer !== lostItem.issuer) return view(`Nombre «${cut(current.issuer)}»`, `Nombre «${cut(lostItem.issuer)}»`);
  if (current.account !== lostItem.account) return view(`Cuenta «${cut(current.account)}»`, `Cuenta «${cut(lostItem.account)}»`);
  if (!sameList(current.tags, lostItem.tags)) return view(tagsText(current.tags), tagsText(lostItem.tags));
  if (current.notes !== lostItem.notes) {
    const notes = (n: string) => `Notas «${n ? cut(n) : "—"}»`;
    return view(notes(current.notes), notes(lostItem.notes));
  }
  if (!sameList(current.domains, lostItem.domains)) {
    const domains = (d: readonly string[]) => `Autollenado ${d.length ? cut(d.join(", ")) : "—"}`;
    return view(domains(current.domains), domains(lostItem.domains));
  }
  if (current.mobileOnly !== lostItem.mobileOnly) {
    const where = (m: boolean) => (m ? "Solo en móvil" : "En todos tus dispositivos");
    return view(where(current.mobileOnly), where(lostItem.mobileOnly));
  }
  if (current.type === "hotp" && current.counter !== lostItem.counter) return view(`Contador ${current.counter}`, `Contador ${lostItem.counter}`);
  return view("Versión más reciente", "Versión anterior");
}

/** "se borra en 1 día" / "se borra en {n} días", counting a started day as whole. */
export function expiresText(expiresAt: string, now: number): string {
  const days = Math.max(0, Math.ceil((Date.parse(expiresAt) - now) / 86_400_000));
  return days === 1 ? "se borra en 1 día" : `se borra en ${days} días`;
}
