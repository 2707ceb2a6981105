// The organisation audit log's event record: its chain hash, the message a member signs, and
// which requests may have caused which event types.
import { SdkError } from "../api/errors";
import { base64urlDecode, base64urlEncode, canonicalJson, concatBytes, ed25519Sign, ed25519Verify, sha256, utf8Encode } from "../crypto";

export interface AuditEvent {
  eventId: string;
  orgId: string;
  seq: number;
  prevHash: string;
  hash: string;
  serverTs: string;
  type: string;
  source: "member" | "client" | "server" | (string & {});
  v?: number;
  actorUserId?: string;
  actorDeviceId?: string;
  reqNonce?: string;
  vaultId?: string;
  itemId?: string;
  targetUserId?: string;
  meta?: Record<string, unknown>;
  sig?: unknown;
  [member: string]: unknown;
}

/** A signature as it travels: the event, the signer's identity version and the Ed25519 signature. */
export interface AuditEventSignature {
  eventId: string;
  identityVersion: number;
  sig: string;
}

export const GENESIS_HASH = base64urlEncode(new Uint8Array(32));
const EVENT_LABEL = "tavimoro/v1/audit-event";

/** The hash the event must carry; the empty text (never a match) when it cannot be computed. */
export function computeEventHash(event: AuditEvent): string {
  try {
    const prev = base64urlDecode(event.prevHash);
    if (prev.length !== 32) return "";
    const { hash: _hash, ...rest } = event;
    return base64urlEncode(sha256(concatBytes(prev, utf8Encode(canonicalJson(rest)))));
  } catch {
    return "";
  }
}

/** The label, one zero byte and the canonical JSON of the event without its hash, signature and absent members. */
export function signedEventMessage(event: AuditEvent): Uint8Array {
  if (typeof event.prevHash !== "string" || typeof event.eventId !== "string" || typeof event.orgId !== "string") {
    throw new SdkError("INVALID_INPUT", "audit event needs eventId, orgId and prevHash");
  }
  const body: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(event)) if (k !== "hash" && k !== "sig" && v !== undefined) body[k] = v;
  return concatBytes(utf8Encode(EVENT_LABEL), Uint8Array.of(0), utf8Encode(canonicalJson(body)));
}

export function signEvent(event: AuditEvent, identity: { identityVersion: number; ed25519SecretKey: Uint8Array }): AuditEventSignature {
  return { eventId: event.eventId, identityVersion: identity.identityVersion, sig: base64urlEncode(ed25519Sign(identity.ed25519SecretKey, signedEventMessage(event))) };
}

/** False for a signature that does not decode or does not verify; never raises. */
export function eventSignatureValid(event: AuditEvent, publicKey: Uint8Array, sig: string): boolean {
  try {
    const bytes = base64urlDecode(sig);
    return bytes.length === 64 && ed25519Verify(publicKey, signedEventMessage(event), bytes);
  } catch {
    return false;
  }
}

// ---- which request may cause which event ----

const ITEM_WRITES = ["PUT /v1/vaults/*/items/*", "POST /v1/vaults/*/items:batch"];
const CLIENT_EVENTS = ["POST /v1/orgs/*/audit/events"];

const REQUESTS: Record<string, readonly string[]> = {
  "item.created": ITEM_WRITES,
  "item.updated": ITEM_WRITES,
  "item.deleted": ITEM_WRITES,
  "item.service_rotated": ["POST /v1/vaults/*/items/*/service-rotated"],
  "item.code_copied": CLIENT_EVENTS,
  "item.code_revealed": CLIENT_EVENTS,
  "item.secret_revealed": CLIENT_EVENTS,
  "item.autofilled": CLIENT_EVENTS,
  "export.performed": CLIENT_EVENTS,
  "vault.created": ["POST /v1/vaults"],
  "vault.access_granted": ["PUT /v1/vaults/*/members/*", "PUT /v1/vaults/*/pending-members/*", "POST /v1/orgs/*/members/*/confirm", "POST /v1/orgs/*/vault-admins/reconcile"],
  "vault.role_changed": ["PATCH /v1/vaults/*/members/*"],
  "vault.access_removed": ["DELETE /v1/vaults/*/members/*", "DELETE /v1/vaults/*/pending-members/*", "POST /v1/orgs/*/members/*/revoke", "DELETE /v1/orgs/*/members/*"],
  "vault.key_rotated": ["POST /v1/vaults/*/rotations/*/commit"],
  "vault.policy_changed": ["PUT /v1/vaults/*/manifest"],
  "vault.renamed": ["PATCH /v1/vaults/*"],
  "vault.settings_changed": ["PATCH /v1/vaults/*"],
  "vault.owner_transferred": ["POST /v1/vaults/*/owner"],
  "vault.deleted": ["DELETE /v1/vaults/*"],
  "folder.unrestricted": ["DELETE /v1/vaults/*"],
  "member.space_identity_viewed": ["GET /v1/orgs/*/members/*/space-identity"],
  "member.invited": ["POST /v1/orgs/*/invitations"],
  "member.joined": ["POST /v1/invitations/*/accept"],
  "member.org_role_changed": ["PATCH /v1/orgs/*/members/*"],
  "member.revoked": ["POST /v1/orgs/*/members/*/revoke", "DELETE /v1/orgs/*/members/*"],
  "member.left": ["POST /v1/orgs/*/leave"],
  "share.created": ["POST /v1/vaults/*/items/*/share-links"],
  "share.revoked": ["DELETE /v1/vaults/*/share-links/*"],
  "org.policy_changed": ["PUT /v1/orgs/*/policy/two-factor"],
  "org.rotation_policy_changed": ["PATCH /v1/orgs/*/rotation-policy"],
  "org.vault_admins_reconciled": ["POST /v1/orgs/*/vault-admins/reconcile"],
};

// "*" is one path segment; the rest is literal, ":" included.
const PATTERNS = new Map(
  Object.entries(REQUESTS).map(([type, list]) => [
    type,
    list.map((p) => new RegExp("^" + p.split("*").map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("[^/]+") + "$")),
  ]),
);

/** A type a member's request causes: the member's app signs it, whatever source the service gives it. */
export const memberEventType = (type: string): boolean => PATTERNS.has(type);

/** Whether the event type has a pattern and "METHOD path" matches one of them. */
export function requestCausesType(type: string, method: string, path: string): boolean {
  const patterns = PATTERNS.get(type);
  const line = `${method.toUpperCase()} ${path}`;
  return !!patterns && patterns.some((p) => p.test(line));
}
