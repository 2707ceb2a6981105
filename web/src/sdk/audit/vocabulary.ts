// How the audit log reads in Spanish: actions and their tones, objects, devices, signature
// badges and the chain's status.
import type { ChainVerdict } from "./chain";
import type { AuditEvent } from "./events";
import type { SignatureVerdict } from "./signatures";

export type Tone = "copy" | "view" | "rev" | "add" | "perm" | "rot";

const ACTIONS: Record<string, [string, Tone]> = {
  "item.code_copied": ["Copió código", "copy"],
  "item.code_revealed": ["Vio código", "view"],
  "item.secret_revealed": ["Vio secreto", "view"],
  "item.autofilled": ["Autocompletó código", "copy"],
  "export.performed": ["Exportó", "rev"],
  "item.created": ["Agregó código", "add"],
  "item.updated": ["Editó código", "perm"],
  "item.deleted": ["Eliminó código", "rev"],
  "item.service_rotated": ["Regeneró 2FA", "add"],
  "vault.created": ["Creó bóveda", "add"],
  "vault.access_granted": ["Dio acceso", "perm"],
  "vault.role_changed": ["Cambió rol", "perm"],
  "vault.access_removed": ["Quitó acceso", "rev"],
  "vault.key_rotated": ["Cambio de llave", "rot"],
  "vault.policy_changed": ["Cambió verificación al compartir", "perm"],
  "vault.renamed": ["Renombró bóveda", "perm"],
  "vault.deleted": ["Eliminó bóveda", "rev"],
  "vault.settings_changed": ["Cambió ajustes de bóveda", "perm"],
  "vault.owner_transferred": ["Transfirió una carpeta", "perm"],
  "folder.unrestricted": ["Quitó restricción de carpeta", "perm"],
  "member.invited": ["Invitó", "perm"],
  "member.joined": ["Se unió", "add"],
  "member.org_role_changed": ["Cambió rol", "perm"],
  "member.revoked": ["Revocó acceso", "rev"],
  "member.space_identity_viewed": ["Vio identidad de Contraseñas", "view"],
  "member.left": ["Salió", "rev"],
  "share.created": ["Creó enlace", "add"],
  "share.opened": ["Se abrió enlace", "view"],
  "share.revoked": ["Revocó enlace", "rev"],
  "share.burned": ["Enlace quemado", "rev"],
  "org.policy_changed": ["Cambió política del equipo", "perm"],
  "org.rotation_policy_changed": ["Cambió la rotación periódica", "rot"],
  "org.vault_admins_reconciled": ["Pidió acceso de admin para owners", "perm"],
};

const ROTATION_TRIGGERS: Record<string, string> = { member_removed: "Cambio de llave tras una baja", periodic: "Cambio de llave periódico" };

export function eventAction(e: Pick<AuditEvent, "type" | "meta">): { label: string; tone: Tone } {
  const known = ACTIONS[e.type];
  if (!known) return { label: e.type, tone: "view" };
  let label = known[0];
  if (e.type === "vault.created" && e.meta?.privateFolderOf) label = "Creó carpeta privada";
  if (e.type === "vault.key_rotated" && typeof e.meta?.trigger === "string") label = ROTATION_TRIGGERS[e.meta.trigger] ?? label;
  return { label, tone: known[1] };
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local day, "-", month, a blank, hours, ":" and minutes. */
export function eventTime(serverTs: string): string {
  const d = new Date(serverTs);
  if (!Number.isFinite(d.getTime())) return "—";
  return `${two(d.getDate())}-${two(d.getMonth() + 1)} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const PLATFORMS: Record<string, string> = { web: "Web", extension: "Extensión", android: "Android", ios: "iPhone", desktop: "Escritorio" };

export function devicePlatform(platform: unknown): string {
  if (typeof platform !== "string" || platform === "") return "—";
  return PLATFORMS[platform] ?? platform;
}

export function actorName(e: Pick<AuditEvent, "actorUserId">, name: (userId: string) => string): string {
  return e.actorUserId ? name(e.actorUserId) : "Sistema";
}

/** A client's report of a copied code stands out in the log. */
export const highlighted = (e: Pick<AuditEvent, "type" | "source">): boolean => e.source === "client" && e.type === "item.code_copied";

const VAULT_ROLES: Record<string, string> = { owner: "Propietario", admin: "Administración", manager: "Edición", viewer: "Lectura" };
const ORG_ROLES: Record<string, string> = { owner: "Propietario", admin: "Administrador", member: "Miembro", viewer: "Solo lectura" };

export const esMx = (n: number): string => new Intl.NumberFormat("es-MX").format(n);

function interval(v: unknown): string {
  if (v === undefined || v === null || v === "") return "—";
  return Number(v) === 0 ? "Desactivada" : `Cada ${v} días`;
}

export interface ObjectNames {
  person(userId: string): string;
  vault(vaultId: string): string | null;
  item(vaultId: string, itemId: string): string | null;
  /** The decrypted label of the event, when there is one. */
  label?: string | null;
}

export const SAVED_LABEL_NOTE = "Nombre guardado con el evento, cifrado de extremo a extremo. Lo reportó la app de quien hizo la acción.";

/** What the event touched, by the first rule that applies. */
export function eventObject(e: AuditEvent, names: ObjectNames): string {
  const meta = e.meta ?? {};
  const label = names.label ?? null;
  if (e.targetUserId && (e.type === "vault.role_changed" || e.type === "member.org_role_changed")) {
    const role = String((e.type === "vault.role_changed" ? meta.role : meta.orgRole) ?? "");
    const words = e.type === "vault.role_changed" ? VAULT_ROLES : ORG_ROLES;
    return `${names.person(e.targetUserId)} → ${words[role] ?? role}`;
  }
  if (e.targetUserId && e.vaultId && e.type === "vault.access_granted") return `${names.person(e.targetUserId)} → ${names.vault(e.vaultId) ?? "Bóveda"}`;
  if (e.targetUserId && e.type !== "member.joined" && e.type !== "member.left") return names.person(e.targetUserId);
  if (e.vaultId && e.itemId) return label ?? names.item(e.vaultId, e.itemId) ?? "Elemento eliminado (sin nombre guardado)";
  if (e.vaultId) {
    const name = label ?? names.vault(e.vaultId);
    return name ? `Bóveda ${name}` : "Bóveda eliminada (sin nombre guardado)";
  }
  if (e.type === "member.invited") {
    const role = String(meta.role ?? "");
    return VAULT_ROLES[role === "member" ? "viewer" : role] ?? role;
  }
  if (e.type === "org.rotation_policy_changed") return `${interval(meta.previous)} → ${interval(meta.rotationIntervalDays)}`;
  if (e.type === "org.vault_admins_reconciled") {
    const n = Number(meta.grants ?? 0);
    return n === 1 ? "1 acceso pendiente" : `${n} accesos pendientes`;
  }
  return "—";
}

// ---- signatures ----

export interface Badge {
  label: string;
  tone: "ok" | "muted" | "warn" | "bad";
  explanation: string | null;
}

export function signatureBadge(v: SignatureVerdict | null | undefined): Badge {
  switch (v?.state) {
    case "valid":
      return v.pinVerified
        ? { label: "Firmado", tone: "ok", explanation: "Firmado con la llave de esta persona, verificada con su número de seguridad." }
        : { label: "Firmado", tone: "ok", explanation: "Firmado con la llave que tienes fijada para esta persona (aún no comparan el número de seguridad)." };
    case "server":
      return { label: "Registrado por el servidor", tone: "muted", explanation: "Lo registró el servidor, no un miembro (pagos, enlaces abiertos por terceros, tareas automáticas). No lleva firma." };
    case "legacy":
      return { label: "Anterior a la firma", tone: "muted", explanation: "Se registró antes de que la bitácora tuviera firmas; solo lo protege la cadena." };
    case "pending":
      return { label: "Firma pendiente", tone: "muted", explanation: "La app de esta persona todavía no lo firma; suele tardar unos segundos." };
    case "unsigned":
      return { label: "Sin firma", tone: "warn", explanation: "Debía firmarlo la persona que lo hizo y no lo firmó: una app sin actualizar o un evento que esa persona no hizo." };
    case "invalid":
      return { label: "Firma no válida", tone: "bad", explanation: "La firma no corresponde a este evento ni a la llave de esta persona. Alguien alteró el evento o lo inventó." };
    case "unverifiable":
      return { label: "No verificable", tone: "warn", explanation: "No tienes fijada la llave con la que se firmó (otra versión de la identidad o una persona que ya no está)." };
    default:
      return { label: "—", tone: "muted", explanation: null };
  }
}

/** The line above the log when something is flagged; null otherwise. */
export function flaggedSummary(verdicts: readonly SignatureVerdict[]): string | null {
  const invalid = verdicts.filter((v) => v.flagged && v.state === "invalid").length;
  const other = verdicts.filter((v) => v.flagged && v.state !== "invalid").length;
  const parts = [invalid ? `${invalid} con firma no válida` : "", other ? `${other} sin firma o sin poder verificarla` : ""].filter((s) => s !== "");
  if (parts.length === 0) return null;
  return parts.join(" y ") + ". Los eventos de los miembros van firmados por su app; si falta la firma o no coincide, no confíes en ese evento.";
}

// ---- the chain ----

export function chainStatus(v: ChainVerdict): string {
  if (v.state === "tampered") return "La bitácora cambió de forma inesperada";
  if (!v.head) return "Verificada en este dispositivo · aún sin eventos";
  return `Verificada en este dispositivo · último bloque #${esMx(v.head.seq)} · hash ${v.head.hash.slice(0, 6)}…`;
}

export function tamperedExplanation(v: Extract<ChainVerdict, { state: "tampered" }>): string {
  const s = v.atSeq !== undefined ? `#${esMx(v.atSeq)}` : null;
  let text: string;
  switch (v.reason) {
    case "rewritten":
      text = "Un evento que este dispositivo ya había verificado" + (s ? ` (${s})` : "") + " ahora es distinto: alguien reescribió la historia.";
      break;
    case "truncated":
      text = "Faltan eventos que este dispositivo ya había visto" + (s ? ` (desde ${s})` : "") + ", antes de que venciera su retención.";
      break;
    case "broken_chain":
      text = "La huella del evento" + (s ? ` ${s}` : "") + " no coincide con su contenido o con el evento anterior.";
      break;
    default:
      text = "El servidor devolvió eventos fuera de orden o de otra organización.";
  }
  return text + " Exporta la bitácora, guarda este aviso y escríbenos.";
}

/** The notes under a verified log. */
export function chainNotes(v: Extract<ChainVerdict, { state: "verified" }>): string[] {
  const notes: string[] = [];
  if (v.firstLoad && v.head) notes.push("Primera verificación en este dispositivo: desde ahora detecta si alguien borra o reescribe eventos ya vistos.");
  if (v.reanchored) notes.push("Los eventos verificados antes ya vencieron por la retención; la verificación sigue desde el más antiguo disponible.");
  if (!v.complete) notes.push("Bitácora larga: se verificó una parte y el resto se verifica en la próxima carga.");
  return notes;
}
