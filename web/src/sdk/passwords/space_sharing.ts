import type { ApiClient } from "../api/api_client";
import { isApiError, SdkError } from "../api/errors";
import { randomId } from "../api/random";
import { folderVaultMeta, sealVaultName, vaultMeta } from "../codes/vault_name";
import {
  CryptoError,
  carriedSignature,
  base64urlDecode,
  base64urlEncode,
  boxVaultKey,
  concatBytes,
  manifestHash,
  newRandomKey,
  newShareKdf,
  newShareLinkKeys,
  parseMembershipManifest,
  sealLoginShare,
  shareLinkKeys,
  authTokenHash,
  shareLinkUrl,
  signMembershipManifest,
  utf8Decode,
  utf8Encode,
  verifyManifestAtLeast,
  verifyManifestChain,
  verifySpaceIdentityChain,
  wrapSpaceVaultKey,
  type ItemSignature,
  type ManifestMember,
  type MembershipManifest,
  type PublicIdentity,
} from "../crypto";
import { memzero } from "../crypto/sodium";
import { summarizeFolderChanges, type FolderChangeSummary } from "../orgs/vault_meta";
import type { OwnerAccess } from "../orgs/team_service";
import type { TrustPin } from "../trust/pins";
import { identityFingerprint, safetyNumber } from "../trust/safety_number";
import { gatherSignerKeys, type VersionedSignerKey } from "../trust/item_signature_verdict";
import { memberNotVerified } from "../trust/sharing";
import type { ContentHost, SpaceContent, SpaceVaultEntry } from "./space_content";
import { CONTENT_KV } from "./space_content";
import { templateFor } from "./login_kinds";
import type { LoginRecord } from "./login_record";
import { chainLink, type SpaceChainEntry } from "./space_meta";
import type { SpaceLogins } from "./space_logins";
import type { SpaceVaultOps } from "./space_vault_ops";

type Body = Record<string, unknown>;
type Role = "owner" | "admin" | "manager" | "viewer";

const enc = encodeURIComponent;
const err = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});
const epochOf = (v: SpaceVaultEntry) => (typeof v.keyEpoch === "number" ? v.keyEpoch : 1);
const isAdmin = (role: unknown) => role === "owner" || role === "admin";

/** The codes identity pins of the account (the trust service), as sharing reads them. */
export interface CodesPins {
  get(userId: string): Promise<TrustPin | null>;
  observe(identity: PublicIdentity, context: "vault_member"): Promise<string>;
}

/** This device's pin of another member's space identity. */
interface SpacePin {
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
  verified: boolean;
  changedDetectedAt?: string;
}

export type SpaceIdentityState = "verified" | "unverified" | "changed";

export interface CheckedSpaceIdentity {
  userId: string;
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
  x25519: Uint8Array;
  ed25519: Uint8Array;
  codesVerified: boolean;
  state: SpaceIdentityState;
  changedDetectedAt: string | null;
}

export interface ListedMember {
  userId: string;
  role: string;
  keyEpoch: number | null;
  identityVersion: number;
  pending: boolean;
  spaceId: string | null;
  identityChain: SpaceChainEntry[];
}

export interface ManifestCheck {
  status: "valid" | "unverified" | "invalid";
  parsed: MembershipManifest | null;
  code?: string;
}

export interface ExposureRecord {
  vaultId: string;
  userId: string;
  removedAt: number;
  itemIds: string[];
}

export interface ShareLinkOptions {
  maxViews?: number | null;
  expiresIn?: "1h" | "1d" | "7d" | "30d" | null;
  passphrase?: string;
  includeNotes?: boolean;
  origin?: string;
}

/** A rotation under way whose new key this device holds. */
interface Resumable {
  keyEpoch: number;
  rotationId: string;
  expired: boolean;
  memberUserIds: string[];
  manifest: unknown;
  manifestSig: unknown;
}

const SPACE_PINS_KV = "space.pins";
const EXPIRIES = ["1h", "1d", "7d", "30d"];

function listedMembers(raw: unknown): ListedMember[] {
  const list = (raw as { members?: unknown } | undefined)?.members;
  if (!Array.isArray(list)) throw err("NETWORK", "Malformed answer from the service");
  return list
    .filter((m): m is Body => typeof m === "object" && m !== null && typeof (m as Body).userId === "string")
    .map((m) => ({
      userId: m.userId as string,
      role: typeof m.role === "string" ? m.role : "viewer",
      keyEpoch: typeof m.keyEpoch === "number" ? m.keyEpoch : null,
      identityVersion: typeof m.identityVersion === "number" ? m.identityVersion : 1,
      pending: m.pending === true,
      spaceId: typeof m.spaceId === "string" ? m.spaceId : null,
      identityChain: Array.isArray(m.identityChain) ? (m.identityChain as SpaceChainEntry[]) : [],
    }));
}

/** What a share link carries of a login: notes only when asked (always for a secure note), the kind's filled fields. */
export function sharedLogin(rec: LoginRecord, includeNotes: boolean): Body {
  const out: Body = { title: rec.title, username: rec.username, password: rec.password, urls: rec.urls.map((u) => u.url) };
  if (includeNotes || rec.kind === "note") out.notes = rec.notes;
  if (rec.kind) {
    out.kind = rec.kind;
    const named = new Map(templateFor(rec.kind).fields.map((f) => [f.name, f] as const));
    out.fields = rec.fields.filter((f) => named.has(f.name) && f.value !== "").map((f) => ({ name: f.name, value: f.value, secret: named.get(f.name)!.secret === true || f.kind === "hidden" }));
  }
  return out;
}

/** Sharing of family and team passwords vaults: members by their space identities, rotation, exposure and share links. */
export class SpaceSharing {
  /** The account's codes identity pins; filled by the client's assembly. */
  codesPins: () => CodesPins | null = () => null;
  /** The web application's origin for share links. */
  linkOrigin = "https://app.morvalen.invalid";
  /** Brings the restricted folders below a vault in line with it; filled by the folders service. */
  reconcileFoldersFor: ((options: { parentVaultId: string; parentWithout?: readonly string[]; userIds: readonly string[] }) => Promise<FolderChangeSummary>) | null = null;

  constructor(
    private readonly content: SpaceContent,
    private readonly logins: SpaceLogins,
    private readonly ops: SpaceVaultOps,
    private readonly host: ContentHost,
    private readonly api: ApiClient,
  ) {
    content.sharedManifest = (v, anchor) => this.checkManifest(v, anchor);
    content.migrateManifest = async (vaultId) => {
      const done = await this.signLegacyManifest(vaultId);
      if (done === "migrated") this.changed(vaultId);
      return done;
    };
    content.memberSignerKeys = (vaultId, userIds, local) => this.memberSignerKeys(vaultId, userIds, local);
    content.memberIdentity = async (vaultId, userId) => {
      const m = await this.verifiedMemberSpaceIdentity(vaultId, userId);
      return { ed25519: m.ed25519, x25519: m.x25519, verified: m.verified };
    };
  }

  private held() {
    const secrets = this.host.secrets();
    const place = this.host.place();
    if (!secrets || !place) throw err("LOCKED", "Contraseñas is locked");
    return { secrets, place };
  }

  private changed(vaultId: string): void {
    const v = this.content.vault(vaultId);
    this.host.events.emit("sharing.changed", { vaultId, ...(typeof v?.orgId === "string" ? { orgId: v.orgId } : {}) });
  }

  // ---- space identities of other members ----

  private async spacePins(): Promise<Record<string, SpacePin>> {
    return (await this.host.store.getKv<Record<string, SpacePin>>(SPACE_PINS_KV)) ?? {};
  }

  private async setSpacePin(userId: string, pin: SpacePin): Promise<void> {
    const pins = await this.spacePins();
    pins[userId] = pin;
    await this.host.store.setKv(SPACE_PINS_KV, pins);
  }

  /** Checks a member's space identity chain against their pinned codes identity and this device's space pin. */
  async checkSpaceIdentity(userId: string, spaceId: string, chain: readonly SpaceChainEntry[], orgId: string | null, codes?: Body | null): Promise<CheckedSpaceIdentity> {
    const trust = this.codesPins();
    let pin = trust ? await trust.get(userId) : null;
    if (!pin && trust && orgId && codes && typeof codes.pkX25519 === "string" && typeof codes.pkEd25519 === "string") {
      const seen: PublicIdentity = {
        userId,
        identityVersion: typeof codes.identityVersion === "number" ? codes.identityVersion : 1,
        x25519PublicKey: base64urlDecode(codes.pkX25519),
        ed25519PublicKey: base64urlDecode(codes.pkEd25519),
      };
      if ((await trust.observe(seen, "vault_member")) === "changed") throw err("KEY_CHANGED", "The Códigos identity of this member changed; verify it again");
      pin = await trust.get(userId);
    }
    if (!pin) throw err("IDENTITY_NOT_PINNED", "Verify this member first");
    let id: PublicIdentity;
    try {
      id = verifySpaceIdentityChain(base64urlDecode(pin.pkEd25519), userId, spaceId, chain.map(chainLink));
    } catch (e) {
      if (trust && (await this.codesIdentityMoved(userId, spaceId, chain, pin.pkEd25519, codes))) throw err("KEY_CHANGED", "The Códigos identity of this member changed; verify it again");
      this.host.alert("space_identity_substituted", userId);
      throw e;
    }
    const keys = { pkX25519: base64urlEncode(id.x25519PublicKey), pkEd25519: base64urlEncode(id.ed25519PublicKey) };
    const out = (state: SpaceIdentityState, changedDetectedAt: string | null = null): CheckedSpaceIdentity => ({
      userId,
      identityVersion: id.identityVersion,
      ...keys,
      x25519: id.x25519PublicKey,
      ed25519: id.ed25519PublicKey,
      codesVerified: pin!.verified,
      state,
      changedDetectedAt,
    });
    const spacePin = (await this.spacePins())[userId];
    if (!spacePin) {
      await this.setSpacePin(userId, { identityVersion: id.identityVersion, ...keys, verified: false });
      return out("unverified");
    }
    if (spacePin.pkX25519 === keys.pkX25519 && spacePin.pkEd25519 === keys.pkEd25519) return out(spacePin.verified ? "verified" : "unverified", spacePin.changedDetectedAt ?? null);
    // The pinned keys as an earlier link of the same verified chain: the member rotated their identity.
    const older = chain.some((l) => l.identityVersion < id.identityVersion && l.pkX25519 === spacePin.pkX25519 && l.pkEd25519 === spacePin.pkEd25519);
    if (older) {
      await this.setSpacePin(userId, { identityVersion: id.identityVersion, ...keys, verified: false });
      return out("unverified");
    }
    this.host.alert("space_identity_substituted", userId);
    const at = spacePin.changedDetectedAt ?? new Date(this.host.now()).toISOString();
    await this.setSpacePin(userId, { ...spacePin, changedDetectedAt: at });
    return out("changed", at);
  }

  /**
   * A chain that the pinned codes identity did not certify, certified by the codes identity the service now lists
   * for them: their codes keys moved (a recovery), which asks to compare again, as the codes side asks.
   */
  private async codesIdentityMoved(userId: string, spaceId: string, chain: readonly SpaceChainEntry[], pinnedEd25519: string, codes?: Body | null): Promise<boolean> {
    if (typeof codes?.pkX25519 !== "string" || typeof codes.pkEd25519 !== "string" || codes.pkEd25519 === pinnedEd25519) return false;
    const seen: PublicIdentity = {
      userId,
      identityVersion: typeof codes.identityVersion === "number" ? codes.identityVersion : 1,
      x25519PublicKey: base64urlDecode(codes.pkX25519),
      ed25519PublicKey: base64urlDecode(codes.pkEd25519),
    };
    try {
      verifySpaceIdentityChain(seen.ed25519PublicKey, userId, spaceId, chain.map(chainLink));
    } catch {
      return false;
    }
    await this.codesPins()?.observe(seen, "vault_member");
    return true;
  }

  async orgSpaceIdentity(orgId: string, userId: string): Promise<{ space: { spaceId: string; identityChain: SpaceChainEntry[] } | null; codes: Body | null }> {
    const a = await this.api.request<{ space?: unknown; codes?: unknown }>("GET", `/v1/orgs/${enc(orgId)}/members/${enc(userId)}/space-identity`);
    const s = a?.space as Body | null | undefined;
    const space = s && typeof s.spaceId === "string" && Array.isArray(s.identityChain) ? { spaceId: s.spaceId, identityChain: s.identityChain as SpaceChainEntry[] } : null;
    return { space, codes: typeof a?.codes === "object" && a.codes !== null ? (a.codes as Body) : null };
  }

  /** This user's own space identity, the other side of every safety number of this space. */
  ownPublic(): PublicIdentity {
    const { secrets, place } = this.held();
    return { userId: place.userId, identityVersion: place.identityVersion, x25519PublicKey: secrets.identity.x25519PublicKey, ed25519PublicKey: secrets.identity.ed25519PublicKey };
  }

  async memberSpaceIdentity(orgId: string, userId: string) {
    const { space, codes } = await this.orgSpaceIdentity(orgId, userId);
    const codesPin = await this.codesPins()?.get(userId);
    if (!space) return { pending: true, identity: null, state: "unknown" as const, codesVerified: codesPin?.verified === true, safetyNumber: null };
    const c = await this.checkSpaceIdentity(userId, space.spaceId, space.identityChain, orgId, codes);
    const pub: PublicIdentity = { userId, identityVersion: c.identityVersion, x25519PublicKey: c.x25519, ed25519PublicKey: c.ed25519 };
    return {
      pending: false,
      identity: { identityVersion: c.identityVersion, pkX25519: c.pkX25519, pkEd25519: c.pkEd25519 },
      state: c.state,
      codesVerified: c.codesVerified,
      safetyNumber: safetyNumber(this.ownPublic(), pub),
      ...(c.changedDetectedAt ? { changedDetectedAt: c.changedDetectedAt } : {}),
    };
  }

  /** The numbers matched: the member's space identity, as compared, is verified on this device. */
  async verifyMemberSpace(orgId: string, userId: string, compared: { pkX25519: string; pkEd25519: string }): Promise<void> {
    const { space, codes } = await this.orgSpaceIdentity(orgId, userId);
    if (!space) throw err("SPACE_REQUIRED", "Esta persona todavía no activa Contraseñas: pídele que la active y vuelve a compartir");
    const c = await this.checkSpaceIdentity(userId, space.spaceId, space.identityChain, orgId, codes);
    if (c.pkX25519 !== compared.pkX25519 || c.pkEd25519 !== compared.pkEd25519) throw err("KEY_CHANGED", "The identity changed while comparing; compare the new number");
    await this.setSpacePin(userId, { identityVersion: c.identityVersion, pkX25519: c.pkX25519, pkEd25519: c.pkEd25519, verified: true });
  }

  /** A member's space identity from the vault's member list, for their key boxes and signatures. */
  async verifiedMemberSpaceIdentity(vaultId: string, userId: string): Promise<CheckedSpaceIdentity & { verified: boolean }> {
    const { place } = this.held();
    if (userId === place.userId) {
      const own = this.ownPublic();
      return { userId, identityVersion: own.identityVersion, pkX25519: base64urlEncode(own.x25519PublicKey), pkEd25519: base64urlEncode(own.ed25519PublicKey), x25519: own.x25519PublicKey, ed25519: own.ed25519PublicKey, codesVerified: true, state: "verified", changedDetectedAt: null, verified: true };
    }
    const m = (await this.listMembers(vaultId)).find((x) => x.userId === userId);
    if (!m || m.pending || !m.spaceId) throw err("VAULT_NOT_FOUND", "Activa Contraseñas para recibir este vault");
    const v = this.content.vault(vaultId);
    const c = await this.checkSpaceIdentity(userId, m.spaceId, m.identityChain, typeof v?.orgId === "string" ? v.orgId : null);
    if (c.state === "changed") throw err("KEY_CHANGED", "La identidad de Contraseñas de este miembro cambió; compara el número de seguridad otra vez");
    return { ...c, verified: c.codesVerified || c.state === "verified" };
  }

  // ---- manifests ----

  private manifestAlerted = new Set<string>();

  private manifestResult(vaultId: string, status: "unverified" | "invalid", code: string): ManifestCheck {
    const key = `${vaultId}:${status}:${code}`;
    if (!this.manifestAlerted.has(key)) {
      this.manifestAlerted.add(key);
      this.host.alert(status === "invalid" ? "manifest_invalid" : "manifest_unverified", `${vaultId}: ${code}`);
    }
    return { status, parsed: null, code };
  }

  /** A member's space identity as the vault lists it, else as the organisation shows it, checked; null when none can be. */
  private async signingIdentity(v: SpaceVaultEntry, userId: string, listed: ListedMember[] | null): Promise<{ checked: CheckedSpaceIdentity; chain: SpaceChainEntry[] } | "changed" | null> {
    let spaceId: string | null = null;
    let chain: SpaceChainEntry[] = [];
    const orgId = typeof v.orgId === "string" ? v.orgId : null;
    const l = listed?.find((x) => x.userId === userId);
    if (l?.spaceId) [spaceId, chain] = [l.spaceId, l.identityChain];
    else if (orgId) {
      try {
        const o = await this.orgSpaceIdentity(orgId, userId);
        if (o.space) [spaceId, chain] = [o.space.spaceId, o.space.identityChain];
      } catch (e) {
        if (!isApiError(e, "NOT_FOUND") && !isApiError(e, "ROLE")) throw e;
      }
    }
    if (!spaceId) return null;
    let checked: CheckedSpaceIdentity;
    try {
      checked = await this.checkSpaceIdentity(userId, spaceId, chain, orgId);
    } catch (e) {
      if (e instanceof SdkError && e.code === "IDENTITY_NOT_PINNED") return null;
      throw e;
    }
    return checked.state === "changed" ? "changed" : { checked, chain };
  }

  /** The keys the manifest's signer may have signed with, or none when the signer cannot be checked. */
  private async signerKeys(v: SpaceVaultEntry, m: MembershipManifest, listed: ListedMember[] | null): Promise<Uint8Array[] | "changed"> {
    const { secrets, place } = this.held();
    const named = m.members.find((x) => x.userId === m.signedBy)?.identityVersion;
    if (m.signedBy === place.userId) {
      const link = place.identityChain.find((l) => l.identityVersion === named);
      return [secrets.identity.ed25519PublicKey, ...(link ? [base64urlDecode(link.pkEd25519)] : [])];
    }
    if (v.type === "personal") return [];
    const found = await this.signingIdentity(v, m.signedBy, listed);
    if (found === null || found === "changed") return found ?? [];
    const link = found.chain.find((x) => x.identityVersion === named && x.identityVersion !== found.checked.identityVersion);
    return [found.checked.ed25519, ...(link ? [base64urlDecode(link.pkEd25519)] : [])];
  }

  /**
   * The keys other members sign records with: every link of their checked space identity chain, verified when both
   * their codes pin and their space identity are; a changed identity gives none. `local` reads this device's pins only.
   */
  async memberSignerKeys(vaultId: string, userIds: readonly string[], local: boolean): Promise<Map<string, readonly VersionedSignerKey[]>> {
    const v = this.content.vault(vaultId);
    if (!v || v.type === "personal") return new Map();
    const codesVerified = async (userId: string) => (await this.codesPins()?.get(userId))?.verified === true;
    if (local) {
      const pins = await this.spacePins();
      return gatherSignerKeys(userIds, async (id) => {
        const p = pins[id];
        if (!p || p.changedDetectedAt) return [];
        return [{ ed25519: base64urlDecode(p.pkEd25519), identityVersion: p.identityVersion, verified: p.verified && (await codesVerified(id)) }];
      });
    }
    let listed: ListedMember[] | null = null;
    try {
      listed = await this.listMembers(vaultId);
    } catch {
      /* the organisation still shows them */
    }
    return gatherSignerKeys(userIds, async (id) => {
      const found = await this.signingIdentity(v, id, listed);
      if (found === null || found === "changed") return [];
      const verified = found.checked.codesVerified && found.checked.state === "verified";
      return found.chain.map((l) => ({ ed25519: base64urlDecode(l.pkEd25519), identityVersion: l.identityVersion, verified }));
    });
  }

  /** Checks a shared vault's manifest against this device's anchor for it: a successor, or a newer one after a gap. */
  async checkManifest(v: SpaceVaultEntry, anchorText?: string): Promise<ManifestCheck> {
    const { place } = this.held();
    const vaultId = v.vaultId;
    if (typeof v.manifest !== "string" || typeof v.manifestSig !== "string") return this.manifestResult(vaultId, "unverified", "MANIFEST_MISSING");
    let text: string;
    let sig: Uint8Array;
    try {
      text = utf8Decode(base64urlDecode(v.manifest));
      sig = base64urlDecode(v.manifestSig);
    } catch {
      return this.manifestResult(vaultId, "invalid", "MANIFEST_INVALID");
    }
    const anchor = anchorText === undefined ? null : utf8Decode(base64urlDecode(anchorText));
    if (anchor !== null && anchor === text) return { status: "valid", parsed: parseMembershipManifest(text) };
    if (sig.length !== 64) return this.manifestResult(vaultId, "unverified", "MANIFEST_UNSIGNED");
    let m: MembershipManifest;
    try {
      m = parseMembershipManifest(text);
    } catch {
      return this.manifestResult(vaultId, "invalid", "MANIFEST_INVALID");
    }
    if (m.vaultId !== vaultId) return this.manifestResult(vaultId, "invalid", "MANIFEST_VAULT_MISMATCH");
    if (m.vaultKind !== "passwords") {
      this.host.alert("vault_kind_mismatch", vaultId);
      return this.manifestResult(vaultId, "invalid", "VAULT_KIND_MISMATCH");
    }
    const listed = v.type === "personal" ? null : await this.listMembers(vaultId);
    const keys = await this.signerKeys(v, m, listed);
    if (keys === "changed") return this.manifestResult(vaultId, "invalid", "SIGNER_IDENTITY_CHANGED");
    if (keys.length === 0) return this.manifestResult(vaultId, "unverified", "UNKNOWN_SIGNER");
    let verified: MembershipManifest | null = null;
    let failure = "SIGNATURE_INVALID";
    for (const key of keys) {
      const input = { manifest: text, manifestSig: sig, signerEd25519PublicKey: key };
      try {
        if (anchor !== null) {
          const previous = { manifest: anchor, parsed: parseMembershipManifest(anchor) };
          if (m.prevManifestHash === manifestHash(anchor)) verified = verifyManifestChain({ ...input, previous });
          else {
            // Versions were skipped: a newer manifest is taken, and the gap is told.
            verified = verifyManifestAtLeast({ ...input, atLeast: { keyEpoch: previous.parsed.keyEpoch, vaultKind: previous.parsed.vaultKind, seq: previous.parsed.seq } });
            if (!(verified.seq > previous.parsed.seq)) throw new SdkError("MANIFEST_REPLAYED", "manifest seq is not newer than the accepted one");
            this.host.alert("manifest_gap", vaultId);
          }
        } else verified = m.prevManifestHash === null ? verifyManifestChain(input) : verifyManifestAtLeast(input);
        break;
      } catch (e) {
        failure = (e as { code?: string }).code ?? "MANIFEST_INVALID";
        if (failure !== "SIGNATURE_INVALID") break;
      }
    }
    if (!verified) return this.manifestResult(vaultId, "invalid", failure);
    if (v.type !== "personal" && !verified.members.some((x) => x.userId === place.userId)) return this.manifestResult(vaultId, "invalid", "SELF_NOT_IN_MANIFEST");
    // Those this very manifest took out stay listed until the service deletes them, an instant later.
    let leaving: MembershipManifest["members"] = [];
    try {
      leaving = anchor === null ? [] : parseMembershipManifest(anchor).members;
    } catch {
      leaving = [];
    }
    this.alertUnsigned(vaultId, listed ?? [], [...verified.members, ...leaving]);
    return { status: "valid", parsed: verified };
  }

  // ---- members ----

  async listMembers(vaultId: string): Promise<ListedMember[]> {
    return listedMembers(await this.host.gated("GET", `/v1/vaults/${enc(vaultId)}/members`));
  }

  async vaultMembers(vaultId: string) {
    return (await this.listMembers(vaultId)).map((m) => ({ userId: m.userId, role: m.role, keyEpoch: m.keyEpoch, identityVersion: m.identityVersion, noSpace: m.pending }));
  }

  /** The membership check's outcome for a vault, as last made. */
  manifestStatus(vaultId: string): { status: "verified" | "unverified" | "invalid"; code?: string } | null {
    const m = this.content.manifestOf(vaultId);
    if (!m) return null;
    return { status: m.status === "valid" ? "verified" : m.status, ...(m.code ? { code: m.code } : {}) };
  }

  vaultPolicy(vaultId: string): { requireVerifiedMembers: boolean } {
    const m = this.content.manifestOf(vaultId);
    if (m?.status === "invalid") throw err("VAULT_BLOCKED", "This vault is blocked on this device", { code: m.code ?? "MANIFEST_INVALID" });
    return m?.status === "valid" && m.parsed ? { ...m.parsed.policy } : { requireVerifiedMembers: true };
  }

  async setVaultPolicy(vaultId: string, policy: { requireVerifiedMembers: unknown }): Promise<{ requireVerifiedMembers: boolean }> {
    const v = this.adminVault(vaultId);
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const next = { requireVerifiedMembers: policy.requireVerifiedMembers === true };
    const base = this.manifestBase(vaultId);
    if (base.parsed.policy.requireVerifiedMembers === next.requireVerifiedMembers) return next;
    await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/manifest`, this.nextManifest(vaultId, { members: base.parsed.members, policy: next }));
    await this.content.syncAll();
    this.changed(vaultId);
    return next;
  }

  async changeMemberRole(vaultId: string, userId: string, role: Role): Promise<{ folders: FolderChangeSummary }> {
    this.adminVault(vaultId);
    const base = this.manifestBase(vaultId);
    const m = base.parsed.members.find((x) => x.userId === userId);
    if (!m) throw err("VAULT_NOT_FOUND", "Not a member of this vault");
    if (m.role === "owner" || role === "owner") throw err("ROLE", "The owner role cannot be changed");
    const members = base.parsed.members.map((x) => (x.userId === userId ? { ...x, role } : x));
    await this.host.gated("PATCH", `/v1/vaults/${enc(vaultId)}/members/${enc(userId)}`, { role, ...this.nextManifest(vaultId, { members }) });
    await this.content.syncAll();
    this.changed(vaultId);
    return { folders: isAdmin(m.role) && !isAdmin(role) ? await this.reconciledFolders(vaultId, userId, false) : summarizeFolderChanges([]) };
  }

  /**
   * Signs the service's member list for a vault whose manifest does not verify here. Never for a vault this
   * device verified before: a manifest gone from it is the service's doing, and is told instead.
   */
  async migrateLegacyManifest(vaultId: string): Promise<"migrated" | "skipped"> {
    if ((await this.signLegacyManifest(vaultId)) === "skipped") return "skipped";
    await this.content.syncAll();
    this.changed(vaultId);
    return "migrated";
  }

  /** The signing of `migrateLegacyManifest`, without the sync after it (a sync runs it for the vaults it finds unverified). */
  async signLegacyManifest(vaultId: string): Promise<"migrated" | "skipped"> {
    const { place } = this.held();
    const v = this.content.vault(vaultId);
    const m = this.content.manifestOf(vaultId);
    if (!v || m?.status !== "unverified" || v.type === "personal" || !isAdmin(v.role) || v.state === "rotating") return "skipped";
    const anchors = (await this.host.store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
    if (anchors[vaultId] !== undefined) {
      this.host.alert("manifest_unverified", `${vaultId}: ANCHORED`);
      return "skipped";
    }
    let oldText: string | null = null;
    let old: MembershipManifest | null = null;
    if (typeof v.manifest === "string") {
      try {
        oldText = utf8Decode(base64urlDecode(v.manifest));
        old = parseMembershipManifest(oldText);
      } catch {
        old = null;
      }
    }
    const listed = await this.listMembers(vaultId);
    if (old) {
      const unnamed = listed.filter((l) => !old!.members.some((x) => x.userId === l.userId)).map((l) => l.userId);
      for (const id of unnamed) this.host.alert("unsigned_member", `${vaultId}/${id}`);
      if (unnamed.length) throw err("UNSIGNED_MEMBERS", "The server lists members the vault never signed", { userIds: unnamed });
    }
    const { secrets } = this.held();
    const signed = signMembershipManifest(secrets.identity, {
      vaultId,
      keyEpoch: epochOf(v),
      members: listed.map((l) => ({
        userId: l.userId,
        role: l.role,
        identityVersion: l.userId === place.userId ? place.identityVersion : (l.identityVersion ?? old?.members.find((x) => x.userId === l.userId)?.identityVersion ?? 1),
      })),
      prevManifestHash: oldText === null ? null : manifestHash(oldText),
      signedBy: place.userId,
      vaultKind: "passwords",
      policy: { requireVerifiedMembers: true },
      seq: old ? old.seq + 1 : 1,
    });
    const manifest = base64urlEncode(utf8Encode(signed.manifest));
    await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/manifest`, { manifest, manifestSig: base64urlEncode(signed.manifestSig) });
    // This device signed it: a service that hides it later is told, not signed for again.
    const after = (await this.host.store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
    await this.host.store.setKv(CONTENT_KV.manifestAnchors, { ...after, [vaultId]: manifest });
    return "migrated";
  }

  /** The 60 digits two members compare, over their space identities. */
  async spaceSafetyNumber(vaultId: string, userId: string): Promise<string> {
    const m = await this.verifiedMemberSpaceIdentity(vaultId, userId);
    return safetyNumber(this.ownPublic(), { userId, identityVersion: m.identityVersion, x25519PublicKey: m.x25519, ed25519PublicKey: m.ed25519 });
  }

  /** A family or team vault this user administers. */
  adminVault(vaultId: string): SpaceVaultEntry & { orgId: string } {
    const v = this.content.vault(vaultId);
    if (!v || (v.type !== "family" && v.type !== "team")) throw err("VAULT_NOT_FOUND", "Not a shared passwords vault");
    if (!isAdmin(v.role)) throw err("ROLE", "Only vault admins manage members");
    return v as SpaceVaultEntry & { orgId: string };
  }

  private manifestBase(vaultId: string): { text: string; parsed: MembershipManifest } {
    const v = this.content.vault(vaultId);
    const m = this.content.manifestOf(vaultId);
    if (m?.status === "invalid") throw err("VAULT_BLOCKED", "This vault is blocked on this device", { code: "MANIFEST_INVALID" });
    if (m?.status !== "valid" || !m.parsed || typeof v?.manifest !== "string") throw err("MANIFEST_UNVERIFIED", "An admin must re-sign this vault membership first");
    return { text: utf8Decode(base64urlDecode(v.manifest)), parsed: m.parsed };
  }

  /** The next manifest on the base: same vault, this signer, the base's policy unless changed, the next seq. */
  nextManifest(vaultId: string, change: { members: MembershipManifest["members"]; keyEpoch?: number; policy?: { requireVerifiedMembers: boolean } }): Body {
    const { secrets, place } = this.held();
    const base = this.manifestBase(vaultId);
    const signed = signMembershipManifest(secrets.identity, {
      vaultId,
      keyEpoch: change.keyEpoch ?? epochOf(this.content.vault(vaultId)!),
      members: change.members,
      prevManifestHash: manifestHash(base.text),
      signedBy: place.userId,
      vaultKind: "passwords",
      policy: change.policy ?? base.parsed.policy,
      seq: base.parsed.seq + 1,
    });
    return { manifest: base64urlEncode(utf8Encode(signed.manifest)), manifestSig: base64urlEncode(signed.manifestSig) };
  }

  /** The vault key boxed for a member's space identity and signed by this user's. */
  private boxFor(vaultId: string, keyEpoch: number, key: Uint8Array, member: { userId: string; x25519: Uint8Array }): string {
    const { secrets, place } = this.held();
    const box = boxVaultKey(secrets.identity, { userId: member.userId, x25519PublicKey: member.x25519 }, key, { senderUserId: place.userId, vaultId, keyEpoch });
    return base64urlEncode(concatBytes(box.wrappedVaultKey, box.signature));
  }

  async createSharedVault(options: {
    type: "family" | "team";
    orgId: string;
    nameBlobItem: string;
    requireVerifiedMembers?: boolean;
    newFoldersPrivate?: boolean;
    /** Makes the vault a folder vault shown under this parent (and folder), naming its inherited admins. */
    folderOf?: { parentVaultId: string; parentFolderId: string | null; inheritedAdmins?: readonly string[] };
  }): Promise<string> {
    const { secrets, place } = this.held();
    const vaultId = randomId();
    const key = newRandomKey();
    const signed = signMembershipManifest(secrets.identity, {
      vaultId,
      keyEpoch: 1,
      members: [{ userId: place.userId, role: "owner", identityVersion: place.identityVersion }],
      prevManifestHash: null,
      signedBy: place.userId,
      vaultKind: "passwords",
      policy: { requireVerifiedMembers: options.requireVerifiedMembers !== false },
      seq: 1,
    });
    const folderOf = options.folderOf;
    const newFoldersPrivate = !folderOf && options.newFoldersPrivate !== false;
    const name = folderOf ? folderVaultMeta(options.nameBlobItem, folderOf.parentVaultId, folderOf.parentFolderId, folderOf.inheritedAdmins) : vaultMeta(options.nameBlobItem, { newFoldersPrivate });
    const body: Body = {
      vaultId,
      type: options.type,
      orgId: options.orgId,
      vaultKind: "passwords",
      nameBlob: sealVaultName(key, vaultId, 1, name),
      wrappedVaultKey: base64urlEncode(wrapSpaceVaultKey(secrets.root, key, { userId: place.userId, spaceId: place.spaceId, vaultId, keyEpoch: 1 })),
      manifest: base64urlEncode(utf8Encode(signed.manifest)),
      manifestSig: base64urlEncode(signed.manifestSig),
      ...(folderOf ? { privateFolderOf: folderOf.parentVaultId } : newFoldersPrivate ? { newFoldersPrivate: true } : {}),
    };
    try {
      const sealer = this.host.auditLabels();
      if (options.type === "team" && options.nameBlobItem !== "" && sealer) {
        const auditLabel = await sealer.seal(options.orgId, vaultId, vaultId, options.nameBlobItem);
        if (auditLabel !== undefined) body.auditLabel = auditLabel;
      }
      await this.host.gated("POST", "/v1/vaults", body);
    } finally {
      memzero(key);
    }
    await this.content.syncAll();
    this.changed(vaultId);
    if (options.type === "team" && !folderOf) await this.completeOwnerAccess(options.orgId, [vaultId]).catch(() => undefined);
    return vaultId;
  }

  /** Every other active owner of a team becomes an admin of each team vault this user administers. */
  async completeOwnerAccess(orgId: string, vaultIds?: readonly string[]): Promise<OwnerAccess> {
    const { place } = this.held();
    const out: OwnerAccess = { granted: [], pending: [], needsVerification: [], failed: [] };
    const org = await this.host.gated<{ kind?: unknown; members?: { userId: string; orgRole?: string; status?: string }[] }>("GET", `/v1/orgs/${enc(orgId)}`);
    if (org?.kind !== "team") return out;
    const owners = (org.members ?? []).filter((m) => m.orgRole === "owner" && m.status === "active" && m.userId !== place.userId).map((m) => m.userId);
    for (const v of this.content.listVaultEntries()) {
      if (v.type !== "team" || v.orgId !== orgId || (vaultIds && !vaultIds.includes(v.vaultId))) continue;
      if (!isAdmin(v.role) || v.state === "rotating") continue;
      const m = this.content.manifestOf(v.vaultId);
      if (m?.status !== "valid" || !m.parsed) continue;
      for (const userId of owners) {
        if (m.parsed.members.some((x) => x.userId === userId && isAdmin(x.role))) continue;
        const place = { vaultId: v.vaultId, userId };
        try {
          await this.shareVault(v.vaultId, userId, "admin", { requireVerified: true });
          out.granted.push(place);
        } catch (e) {
          const code = typeof (e as { code?: unknown }).code === "string" ? (e as { code: string }).code : "FAILED";
          if (code === "SPACE_REQUIRED") out.pending.push(place);
          else if (["IDENTITY_NOT_VERIFIED", "IDENTITY_NOT_PINNED", "KEY_CHANGED"].includes(code)) out.needsVerification.push({ ...place, code });
          else out.failed.push({ ...place, code });
        }
      }
    }
    return out;
  }

  async shareVault(vaultId: string, userId: string, role: Role, options: { requireVerified?: boolean } = {}): Promise<{ status: "granted" }> {
    const v = this.adminVault(vaultId);
    const { place } = this.held();
    if (userId === place.userId) throw err("INVALID_INPUT", "You are already a member");
    const { space, codes } = await this.orgSpaceIdentity(v.orgId, userId);
    if (!space) throw err("SPACE_REQUIRED", "Esta persona todavía no activa Contraseñas: pídele que la active y vuelve a compartir");
    const member = await this.checkSpaceIdentity(userId, space.spaceId, space.identityChain, v.orgId, codes);
    if (member.state === "changed") throw err("KEY_CHANGED", "La identidad de Contraseñas de este miembro cambió; compara el número de seguridad otra vez");
    const base = this.manifestBase(vaultId);
    if ((options.requireVerified || base.parsed.policy.requireVerifiedMembers) && member.state !== "verified" && !member.codesVerified) {
      throw err("IDENTITY_NOT_VERIFIED", "Compara el número de seguridad · Contraseñas antes de compartir");
    }
    const epoch = epochOf(v);
    const key = this.content.key(vaultId, epoch);
    if (!key) throw err("LOCKED", "Vault key not loaded");
    const members = [...base.parsed.members.filter((m) => m.userId !== userId), { userId, role, identityVersion: member.identityVersion }];
    const pub: PublicIdentity = { userId, identityVersion: member.identityVersion, x25519PublicKey: member.x25519, ed25519PublicKey: member.ed25519 };
    await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/members/${enc(userId)}`, {
      role,
      wrappedVaultKey: this.boxFor(vaultId, epoch, key, { userId, x25519: member.x25519 }),
      wrappedBy: place.userId,
      ...this.nextManifest(vaultId, { members }),
      verifiedFingerprint: base64urlEncode(identityFingerprint(pub)),
    });
    // A service that answers the grant as done without applying it is caught by reading the list back.
    const listed = (await this.listMembers(vaultId)).find((m) => m.userId === userId);
    if (listed?.role !== role) {
      this.host.alert("grant_ignored", `${vaultId}/${userId}`);
      throw err("GRANT_IGNORED", "The server did not apply the grant");
    }
    await this.content.syncAll();
    this.changed(vaultId);
    return { status: "granted" };
  }

  // ---- pending shares ----

  async pendingMembers(vaultId: string): Promise<{ userId: string; role: string; hasSpace: boolean }[]> {
    this.adminVault(vaultId);
    const a = await this.host.gated<{ pending?: unknown }>("GET", `/v1/vaults/${enc(vaultId)}/pending-members`);
    if (!Array.isArray(a?.pending)) throw err("NETWORK", "Malformed answer from the service");
    return (a.pending as Body[]).filter((p) => typeof p?.userId === "string").map((p) => ({ userId: p.userId as string, role: typeof p.role === "string" ? p.role : "viewer", hasSpace: p.hasSpace === true }));
  }

  /** Grants every waiting member who has a space now, with their number compared. */
  async completePendingShares(vaultId: string): Promise<{ userId: string; status: "granted" | "pending" | "failed"; code?: string }[]> {
    const out: { userId: string; status: "granted" | "pending" | "failed"; code?: string }[] = [];
    for (const p of await this.pendingMembers(vaultId)) {
      if (!p.hasSpace) {
        out.push({ userId: p.userId, status: "pending" });
        continue;
      }
      try {
        await this.shareVault(vaultId, p.userId, (["admin", "manager", "viewer"].includes(p.role) ? p.role : "viewer") as Role, { requireVerified: true });
        out.push({ userId: p.userId, status: "granted" });
      } catch (e) {
        const code = e instanceof SdkError || isApiError(e) ? (e as { code: string }).code : "FAILED";
        out.push(code === "SPACE_REQUIRED" ? { userId: p.userId, status: "pending" } : { userId: p.userId, status: "failed", code });
      }
    }
    return out;
  }

  async cancelPendingShare(vaultId: string, userId: string): Promise<void> {
    await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}/pending-members/${enc(userId)}`);
    this.changed(vaultId);
  }

  async myPendingShares(): Promise<Body[]> {
    const a = await this.api.request<{ shares?: unknown }>("GET", "/v1/password-shares/pending");
    return Array.isArray(a?.shares) ? (a.shares as Body[]) : [];
  }

  // ---- removal, rotation and exposure ----

  /** The folders below a vault after a member left it or lost its admin role; a failure changes none. */
  private async reconciledFolders(vaultId: string, userId: string, left: boolean): Promise<FolderChangeSummary> {
    try {
      return (await this.reconcileFoldersFor?.({ parentVaultId: vaultId, userIds: [userId], ...(left ? { parentWithout: [userId] } : {}) })) ?? summarizeFolderChanges([]);
    } catch {
      return summarizeFolderChanges([]);
    }
  }

  async removeMember(vaultId: string, userId: string): Promise<{ keyEpoch: number; exposed: ExposureRecord | null; folders: FolderChangeSummary }> {
    const v = this.adminVault(vaultId);
    const m = this.content.manifestOf(vaultId);
    if (m?.status === "invalid") throw err("VAULT_BLOCKED", "This vault is blocked on this device", { code: "MANIFEST_INVALID" });
    const members = m?.status === "valid" && m.parsed ? m.parsed.members : await this.listMembers(vaultId);
    const member = members.find((x) => x.userId === userId);
    if (!member) {
      await this.cancelPendingShare(vaultId, userId);
      return { keyEpoch: epochOf(v), exposed: null, folders: summarizeFolderChanges([]) };
    }
    if (member.role === "owner") throw err("ROLE", "The vault owner cannot be removed");
    const exposed = await this.recordExposed(vaultId, userId);
    await this.excludeMember(vaultId, userId);
    try {
      await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}/members/${enc(userId)}`);
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND")) throw e;
    } finally {
      this.settleExclusion(vaultId, userId);
    }
    const { keyEpoch } = await this.rotateSharedVault(vaultId, { exclude: [userId] });
    return { keyEpoch, exposed, folders: await this.reconciledFolders(vaultId, userId, true) };
  }

  /**
   * Takes a member out of the vault's signed membership before the service is asked to delete them: every
   * device, and every later rotation, reads the exclusion from the chain, whatever the service lists afterwards.
   * Gives the entry taken out; none when the manifest no longer names them.
   */
  async excludeMember(vaultId: string, userId: string): Promise<ManifestMember | null> {
    let v = this.adminVault(vaultId);
    if (this.content.manifestOf(vaultId)?.status === "unverified" && (await this.migrateLegacyManifest(vaultId)) === "migrated") await this.content.syncAll();
    // A rotation under way chose its members before: it finishes first, and the exclusion follows it.
    if (v.state === "rotating") {
      await this.rotate(v, [], { resumeOnly: true });
      v = this.adminVault(vaultId);
    }
    const base = this.manifestBase(vaultId);
    const entry = base.parsed.members.find((x) => x.userId === userId);
    if (!entry) return null;
    if (entry.role === "owner") throw err("ROLE", "The vault owner cannot be removed");
    this.excluding.add(`${vaultId}/${userId}`);
    try {
      await this.putMembers(vaultId, base.parsed.members.filter((x) => x.userId !== userId), `${vaultId}/${userId}`);
    } catch (e) {
      this.settleExclusion(vaultId, userId);
      throw e;
    }
    return entry;
  }

  /** The removal an exclusion prepared was asked of the service: from now on a listing that still names them is its doing. */
  settleExclusion(vaultId: string, userId: string): void {
    this.excluding.delete(`${vaultId}/${userId}`);
  }

  /** Puts back a member an exclusion took out, when the removal it prepared did not happen. */
  async restoreMember(vaultId: string, entry: ManifestMember): Promise<void> {
    this.settleExclusion(vaultId, entry.userId);
    const base = this.manifestBase(vaultId);
    if (base.parsed.members.some((x) => x.userId === entry.userId)) return;
    await this.putMembers(vaultId, [...base.parsed.members, entry], `${vaultId}/${entry.userId}`);
  }

  /** The next manifest with these members at the same epoch; read back, since a removal's safety rests on it. */
  private async putMembers(vaultId: string, members: MembershipManifest["members"], detail: string): Promise<void> {
    const next = this.nextManifest(vaultId, { members });
    await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/manifest`, next);
    await this.content.syncAll();
    if (this.content.vault(vaultId)?.manifest !== next.manifest || this.content.manifestOf(vaultId)?.status !== "valid") {
      this.host.alert("removal_ignored", detail);
      throw err("REMOVAL_IGNORED", "The server did not keep the membership change");
    }
    this.changed(vaultId);
  }

  /** A new vault key for the members kept; every record is sealed again under it before the commit. */
  async rotateSharedVault(vaultId: string, options: { exclude?: readonly string[]; exposedTo?: string } = {}): Promise<{ keyEpoch: number }> {
    const exclude = [...(options.exclude ?? [])];
    if (options.exposedTo) await this.recordExposed(vaultId, options.exposedTo);
    else {
      // Whom the service says was revoked gets no key, even where its list or an old manifest still names them.
      const revoked = await this.recordRevoked(vaultId);
      if (revoked) exclude.push(revoked);
    }
    await this.content.syncAll();
    if ((await this.migrateLegacyManifest(vaultId)) === "migrated") await this.content.syncAll();
    return this.rotate(this.adminVault(vaultId), exclude);
  }

  /**
   * A new key for the personal vault, as a root migration needs it. Given the epoch the migration began at, a vault
   * already past it and not rotating was rotated by an earlier run and is left alone.
   */
  async rotatePersonalVault(epochAtStart?: number): Promise<void> {
    await this.content.syncAll();
    const v = this.content.vault(this.held().place.personalVaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "No personal passwords vault");
    if (epochAtStart !== undefined && v.state !== "rotating" && epochOf(v) > epochAtStart) return;
    await this.rotate(v, []);
  }

  /** A vault the service asks to rotate after someone left: what that person could read is recorded first. Gives who left. */
  private async recordRevoked(vaultId: string): Promise<string | null> {
    const v = this.content.vault(vaultId);
    if (v?.rotationRequired !== true || typeof v.orgId !== "string") return null;
    try {
      const a = await this.host.gated<{ rotations?: unknown }>("GET", `/v1/orgs/${enc(v.orgId)}/rotations/pending`);
      const listed = Array.isArray(a?.rotations) ? (a.rotations as Body[]).find((r) => r?.vaultId === vaultId) : undefined;
      if (typeof listed?.revokedUserId !== "string") return null;
      await this.recordExposed(vaultId, listed.revokedUserId);
      return listed.revokedUserId;
    } catch {
      /* the rotation goes on without the record */
      return null;
    }
  }

  private async rotate(v: SpaceVaultEntry, excluded: readonly string[], options: { resumeOnly?: boolean } = {}): Promise<{ keyEpoch: number }> {
    const vaultId = v.vaultId;
    const { secrets, place } = this.held();
    const base = this.manifestBase(vaultId);
    // A rotation under way goes on with its epoch and key: records already sealed under that key stay readable.
    const resumed = await this.resumable(v);
    if (resumed?.expired) return this.restart(v, resumed);
    if (resumed) return this.finishRotation(vaultId, resumed.keyEpoch, resumed.rotationId);
    if (options.resumeOnly) return { keyEpoch: epochOf(v) };
    if (epochOf(v) >= 0xffffffff) throw new CryptoError("INVALID_INPUT", "keyEpoch overflow");
    const listed = v.type === "personal" ? [] : await this.listMembers(vaultId);
    // Someone the service lists on its own word gets nothing, and is told.
    this.alertUnsigned(vaultId, listed, base.parsed.members);
    const exclude = new Set(excluded);
    const kept = base.parsed.members.filter((m) => !exclude.has(m.userId) && (m.userId === place.userId || listed.some((l) => l.userId === m.userId && !l.pending && l.spaceId)));
    const checked = await this.checkKept(v, kept, listed, base.parsed.policy);

    const next = epochOf(v) + 1;
    const key = newRandomKey();
    const memberKeys = this.memberKeys(vaultId, next, key, kept, checked);
    const members = kept.map((m) => ({ ...m, identityVersion: m.userId === place.userId ? place.identityVersion : (listed.find((l) => l.userId === m.userId)?.identityVersion ?? m.identityVersion) }));
    let rotationId: string;
    try {
      const a = await this.host.gated<{ rotationId?: unknown }>("POST", `/v1/vaults/${enc(vaultId)}/rotations`, { newKeyEpoch: next, ...this.nextManifest(vaultId, { members, keyEpoch: next }), memberKeys });
      if (typeof a?.rotationId !== "string") throw err("NETWORK", "Malformed answer from the service");
      rotationId = a.rotationId;
    } catch (e) {
      memzero(key);
      throw e;
    }
    // Writes from here on seal under the new key.
    this.content.setKey(vaultId, next, key);
    v.state = "rotating";
    v.pendingKey = { keyEpoch: next, wrappedVaultKey: memberKeys.find((k) => k.userId === place.userId)!.wrappedVaultKey, wrappedBy: place.userId };
    return this.finishRotation(vaultId, next, rotationId);
  }

  private alertUnsigned(vaultId: string, listed: readonly { userId: string }[], signed: MembershipManifest["members"]): void {
    for (const l of listed) {
      // Still listed between this device's exclusion and the removal it prepares: not the service's doing.
      if (!signed.some((x) => x.userId === l.userId) && !this.excluding.has(`${vaultId}/${l.userId}`)) this.host.alert("unsigned_member", `${vaultId}/${l.userId}`);
    }
  }

  /** Every kept member's identity, checked before any key leaves the device. */
  private async checkKept(v: SpaceVaultEntry, kept: MembershipManifest["members"], listed: ListedMember[], policy: { requireVerifiedMembers: boolean }): Promise<Map<string, CheckedSpaceIdentity>> {
    const { place } = this.held();
    const checked = new Map<string, CheckedSpaceIdentity>();
    const changed: string[] = [];
    const unverified: string[] = [];
    for (const m of kept) {
      if (m.userId === place.userId) continue;
      const l = listed.find((x) => x.userId === m.userId)!;
      const c = await this.checkSpaceIdentity(m.userId, l.spaceId!, l.identityChain, v.orgId ?? null);
      checked.set(m.userId, c);
      if (c.state === "changed") changed.push(m.userId);
      else if (c.state !== "verified" && !c.codesVerified) unverified.push(m.userId);
    }
    if (changed.length) throw err("KEY_CHANGED", "La identidad de Contraseñas de un miembro cambió; compárala antes de rotar", { userIds: changed });
    if (policy.requireVerifiedMembers && unverified.length) throw memberNotVerified(unverified);
    return checked;
  }

  /** The new key for each kept member: sealed under the root for this user, boxed for the others. */
  private memberKeys(vaultId: string, keyEpoch: number, key: Uint8Array, kept: MembershipManifest["members"], checked: ReadonlyMap<string, CheckedSpaceIdentity>) {
    const { place } = this.held();
    return kept.map((m) =>
      m.userId === place.userId
        ? { userId: m.userId, wrappedVaultKey: this.ownWrap(vaultId, keyEpoch, key), wrappedBy: place.userId }
        : { userId: m.userId, wrappedVaultKey: this.boxFor(vaultId, keyEpoch, key, { userId: m.userId, x25519: checked.get(m.userId)!.x25519 }), wrappedBy: place.userId },
    );
  }

  private ownWrap(vaultId: string, keyEpoch: number, key: Uint8Array): string {
    const { secrets, place } = this.held();
    return base64urlEncode(wrapSpaceVaultKey(secrets.root, key, { userId: place.userId, spaceId: place.spaceId, vaultId, keyEpoch }));
  }

  /** The rotation under way that this device holds the new key of; a rotating vault without that key cannot go on here. */
  private async resumable(v: SpaceVaultEntry): Promise<Resumable | null> {
    const pending = v.state === "rotating" ? v.pendingKey : null;
    if (!pending) return null;
    let current: { rotationId?: unknown; newKeyEpoch?: unknown; expired?: unknown; memberUserIds?: unknown; manifest?: unknown; manifestSig?: unknown } | undefined;
    try {
      current = await this.host.gated("GET", `/v1/vaults/${enc(v.vaultId)}/rotations/current`);
    } catch (e) {
      if (isApiError(e, "NO_ROTATION")) return null;
      throw e;
    }
    if (typeof current?.rotationId !== "string" || current.newKeyEpoch !== pending.keyEpoch) return null;
    if (!this.content.key(v.vaultId, pending.keyEpoch)) throw err("VAULT_NOT_FOUND", "This device has no key for the pending epoch");
    return {
      keyEpoch: pending.keyEpoch,
      rotationId: current.rotationId,
      expired: current.expired === true,
      memberUserIds: Array.isArray(current.memberUserIds) ? current.memberUserIds.filter((x): x is string => typeof x === "string") : [],
      manifest: current.manifest,
      manifestSig: current.manifestSig,
    };
  }

  /**
   * An expired rotation starts again with the same epoch and key, boxed only to members its own signed manifest
   * names (this device's verified one may predate the removal that started it), whatever the service now lists.
   */
  private async restart(v: SpaceVaultEntry, r: Resumable): Promise<{ keyEpoch: number }> {
    const vaultId = v.vaultId;
    const { secrets, place } = this.held();
    const key = this.content.key(vaultId, r.keyEpoch)!;
    if (v.type === "personal") {
      // Nobody else holds the personal vault: its next manifest names this user alone.
      const self = [{ userId: place.userId, role: "owner" as const, identityVersion: place.identityVersion }];
      const a = await this.host.gated<{ rotationId?: unknown }>("POST", `/v1/vaults/${enc(vaultId)}/rotations`, {
        newKeyEpoch: r.keyEpoch,
        ...this.nextManifest(vaultId, { members: self, keyEpoch: r.keyEpoch }),
        memberKeys: [{ userId: place.userId, wrappedVaultKey: this.ownWrap(vaultId, r.keyEpoch, key), wrappedBy: place.userId }],
      });
      if (typeof a?.rotationId !== "string") throw err("NETWORK", "Malformed answer from the service");
      return this.finishRotation(vaultId, r.keyEpoch, a.rotationId);
    }
    const anchors = (await this.host.store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {};
    if (typeof r.manifest !== "string" || typeof r.manifestSig !== "string") {
      this.host.alert("manifest_invalid", `${vaultId}: rotation MANIFEST_UNVERIFIED`);
      throw err("MANIFEST_UNVERIFIED", "The rotation under way has no signed member list");
    }
    const checked = await this.checkManifest({ ...v, manifest: r.manifest, manifestSig: r.manifestSig }, anchors[vaultId]);
    if (checked.status !== "valid" || !checked.parsed || checked.parsed.keyEpoch !== r.keyEpoch) {
      this.host.alert("manifest_invalid", `${vaultId}: rotation ${checked.code ?? "MANIFEST_INVALID"}`);
      throw err(checked.code ?? "MANIFEST_INVALID", "The rotation's member list does not verify");
    }
    const bound = checked.parsed;
    const listed = await this.listMembers(vaultId);
    const kept = bound.members.filter((m) => m.userId === place.userId || (r.memberUserIds.includes(m.userId) && listed.some((l) => l.userId === m.userId && !l.pending && l.spaceId)));
    const memberKeys = this.memberKeys(vaultId, r.keyEpoch, key, kept, await this.checkKept(v, kept, listed, bound.policy));
    // Naming exactly these members, the rotation's manifest is sent again as signed; otherwise the next one follows it.
    const manifest =
      kept.length === bound.members.length
        ? { manifest: r.manifest, manifestSig: r.manifestSig }
        : this.signAfter(utf8Decode(base64urlDecode(r.manifest)), bound, kept.map((m) => (m.userId === place.userId ? { ...m, identityVersion: place.identityVersion } : m)));
    const a = await this.host.gated<{ rotationId?: unknown }>("POST", `/v1/vaults/${enc(vaultId)}/rotations`, { newKeyEpoch: r.keyEpoch, ...manifest, memberKeys });
    if (typeof a?.rotationId !== "string") throw err("NETWORK", "Malformed answer from the service");
    return this.finishRotation(vaultId, r.keyEpoch, a.rotationId);
  }

  /** The manifest that follows a given one (a rotation's), signed by this user. */
  private signAfter(prevText: string, prev: MembershipManifest, members: MembershipManifest["members"]): Body {
    const { secrets, place } = this.held();
    const signed = signMembershipManifest(secrets.identity, {
      vaultId: prev.vaultId,
      keyEpoch: prev.keyEpoch,
      members,
      prevManifestHash: manifestHash(prevText),
      signedBy: place.userId,
      vaultKind: "passwords",
      policy: prev.policy,
      seq: prev.seq + 1,
    });
    return { manifest: base64urlEncode(utf8Encode(signed.manifest)), manifestSig: base64urlEncode(signed.manifestSig) };
  }

  /** Seals every record of the vault again under the new key, then commits. */
  private async finishRotation(vaultId: string, next: number, rotationId: string): Promise<{ keyEpoch: number }> {
    // Each re-sealed record carries the signature of the version it replaces, so its author stays known.
    const cached = new Map((await this.content.cachedRecords(vaultId)).map((c) => [c.itemId, c] as const));
    const shared = this.content.vault(vaultId)?.type !== "personal";
    const prev = (itemId: string, version: number, valid: boolean): ItemSignature | undefined => {
      const c = cached.get(itemId);
      return c?.sig && c.version === version && (shared || valid) ? carriedSignature(c.sig, c) : undefined;
    };
    for (const e of this.content.logins(vaultId)) {
      if (e.keyEpoch !== next) await this.content.putRecord(vaultId, e.itemId, e.version, false, { kind: "login", record: e.login }, { online: true, reason: "rotate", prev: prev(e.itemId, e.version, e.signature.state === "valid") });
    }
    for (const [folderId, f] of this.content.folders(vaultId)) {
      if (f.keyEpoch !== next) await this.content.putRecord(vaultId, folderId, f.version, false, { kind: "folder", record: f.record }, { online: true, reason: "rotate", prev: prev(folderId, f.version, false) });
    }
    await this.host.gated("POST", `/v1/vaults/${enc(vaultId)}/rotations/${enc(rotationId)}/commit`, {});
    await this.content.dropCache(vaultId);
    this.blocks.delete(vaultId);
    await this.content.syncAll();
    this.changed(vaultId);
    return { keyEpoch: next };
  }

  private readonly blocks = new Map<string, { vaultId: string; code: string; userIds: string[] }>();
  /** Members this device took out of a signed membership whose removal the service has not been asked for yet. */
  private readonly excluding = new Set<string>();

  /** Rotates every administered shared vault that asks for it: resumed, after a removal, or due. */
  async completePendingRotations(options: { orgId?: string; dueVaultIds?: readonly string[]; retryBlocked?: boolean } = {}) {
    const rotated: { vaultId: string; keyEpoch: number; reason: "resume" | "removal" | "periodic" }[] = [];
    const blocked: { vaultId: string; code: string; userIds: string[] }[] = [];
    const { place } = this.held();
    for (const v of this.content.listVaultEntries()) {
      if (v.vaultId === place.personalVaultId || v.type === "personal" || !isAdmin(v.role)) continue;
      if (options.orgId !== undefined && v.orgId !== options.orgId) continue;
      if (this.content.manifestOf(v.vaultId)?.status === "invalid") continue;
      const reason = v.state === "rotating" ? "resume" : v.rotationRequired === true ? "removal" : options.dueVaultIds?.includes(v.vaultId) ? "periodic" : null;
      if (!reason) continue;
      const known = this.blocks.get(v.vaultId);
      if (known && !options.retryBlocked) {
        blocked.push(known);
        continue;
      }
      try {
        rotated.push({ vaultId: v.vaultId, ...(await this.rotateSharedVault(v.vaultId)), reason });
        this.blocks.delete(v.vaultId);
      } catch (e) {
        const code = (e as { code?: unknown }).code;
        const details = (e as { details?: { userIds?: unknown } }).details;
        const block = { vaultId: v.vaultId, code: typeof code === "string" ? code : "FAILED", userIds: Array.isArray(details?.userIds) ? (details.userIds as string[]) : [] };
        this.blocks.set(v.vaultId, block);
        blocked.push(block);
      }
    }
    return { rotated, blocked };
  }

  private async exposures(): Promise<ExposureRecord[]> {
    return (await this.host.store.getKv<ExposureRecord[]>(CONTENT_KV.exposed)) ?? [];
  }

  /** What a removed member could read: the vault's logins at the time of removal. */
  async recordExposed(vaultId: string, userId: string): Promise<ExposureRecord> {
    const record: ExposureRecord = { vaultId, userId, removedAt: this.host.now(), itemIds: this.content.logins(vaultId).map((e) => e.itemId) };
    const rest = (await this.exposures()).filter((r) => !(r.vaultId === vaultId && r.userId === userId));
    await this.host.store.setKv(CONTENT_KV.exposed, [...rest, record]);
    return record;
  }

  async dismissExposed(vaultId: string, userId: string): Promise<void> {
    await this.host.store.setKv(CONTENT_KV.exposed, (await this.exposures()).filter((r) => !(r.vaultId === vaultId && r.userId === userId)));
  }

  async exposedPasswords(vaultId?: string) {
    const records = (await this.exposures()).filter((r) => vaultId === undefined || r.vaultId === vaultId);
    return records.map((r) => ({
      vaultId: r.vaultId,
      userId: r.userId,
      removedAt: new Date(r.removedAt).toISOString(),
      logins: r.itemIds.map((itemId) => {
        const e = this.content.login(r.vaultId, itemId);
        if (!e) return { itemId, title: "", username: "", url: null, changed: false, deleted: true };
        const rec = this.logins.record(e);
        const changedAt = rec.passwordChangedAt ? Date.parse(rec.passwordChangedAt) : NaN;
        const urls = rec.urls.map((u) => u.url).filter((u) => u !== "");
        return { itemId, title: rec.title, username: rec.username, url: urls[0] ?? null, changed: Number.isFinite(changedAt) && changedAt > r.removedAt, deleted: false };
      }),
    }));
  }

  // ---- share links ----

  shareLinkAvailability(vaultId: string): "available" | "hidden" {
    if (!this.host.secrets()) throw err("LOCKED", "Contraseñas is locked");
    const v = this.content.vault(vaultId);
    const ok = v?.type === "team" && this.content.manifestOf(vaultId)?.status !== "invalid" && v.role !== "viewer";
    return ok ? "available" : "hidden";
  }

  async createShareLink(ref: { vaultId: string; itemId: string }, options: ShareLinkOptions = {}): Promise<{ url: string; share: Body }> {
    const maxViews = options.maxViews ?? null;
    const expiresIn = options.expiresIn ?? null;
    if (maxViews === null && expiresIn === null) throw err("SHARE_LIMIT_REQUIRED", "Set a max number of opens, an expiry, or both");
    if (maxViews !== null && (!Number.isInteger(maxViews) || maxViews < 1 || maxViews > 100)) throw err("INVALID_INPUT", "maxViews must be 1–100");
    if (expiresIn !== null && !EXPIRIES.includes(expiresIn)) throw err("INVALID_INPUT", "Unknown expiry");
    const v = this.content.vault(ref.vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Not a passwords vault");
    if (v.type !== "team") throw err("SHARE_TEAM_ONLY", "Share links are for team vaults");
    const e = this.content.login(ref.vaultId, ref.itemId);
    if (!e) throw err("ITEM_NOT_FOUND", "Login not found");
    const rec = this.logins.record(e);
    if (rec.kind === "sshKey") throw err("INVALID_INPUT", "SSH keys cannot be shared by link");
    const { shareId, linkKey } = newShareLinkKeys();
    const kdf = options.passphrase !== undefined ? newShareKdf() : undefined;
    const keys = shareLinkKeys(linkKey, kdf ? { passphrase: options.passphrase!, kdf } : undefined);
    try {
      const ciphertext = base64urlEncode(sealLoginShare(keys.encKey, shareId, sharedLogin(rec, options.includeNotes === true)));
      const body: Body = { shareId, ciphertext, authTokenHash: authTokenHash(keys.authToken), hasPassphrase: !!kdf, maxViews, expiresIn, ...(kdf ? { kdf } : {}) };
      const a = await this.host.gated<{ share?: unknown }>("POST", `/v1/vaults/${enc(ref.vaultId)}/items/${enc(ref.itemId)}/share-links`, body);
      return { url: shareLinkUrl(options.origin ?? this.linkOrigin, shareId, linkKey), share: (a?.share as Body) ?? {} };
    } finally {
      memzero(keys.encKey);
      memzero(keys.authToken);
      memzero(linkKey);
    }
  }

  async listShareLinks(ref: { vaultId: string; itemId: string }): Promise<Body[]> {
    const a = await this.host.gated<{ shares?: unknown }>("GET", `/v1/vaults/${enc(ref.vaultId)}/items/${enc(ref.itemId)}/share-links`);
    return Array.isArray(a?.shares) ? (a.shares as Body[]) : [];
  }

  async listVaultShareLinks(vaultId: string): Promise<Body[]> {
    const a = await this.host.gated<{ shares?: unknown }>("GET", `/v1/vaults/${enc(vaultId)}/share-links`);
    return Array.isArray(a?.shares) ? (a.shares as Body[]) : [];
  }

  async revokeShareLink(vaultId: string, shareId: string): Promise<void> {
    await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}/share-links/${enc(shareId)}`);
  }
}

