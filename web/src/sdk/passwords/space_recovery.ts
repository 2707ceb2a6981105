import { SdkError, isPlainObject } from "../api/errors";
import {
  base64urlDecode,
  base64urlEncode,
  disposeIdentity,
  memzero,
  openSpaceRecoveryBundle,
  sealSpaceRecoveryBundle,
  verifyRecoveryManifest,
  type Identity,
  type PublicIdentity,
  type RecoveryManifest,
  type RecoveryMode,
} from "../crypto";
import { approvalInputs, bytesOf } from "../recovery/complete_recovery";
import type { Contact, PendingRecovery } from "../recovery/recovery_service";
import {
  combineRecoveryApprovals,
  newRecoveryEphemeral,
  newRecoveryRequestId,
  recoveryAuthKeys,
  recoveryProof,
  recoveryWrapKey,
  setupRecovery,
  unwrapRecoveryKey,
  wrapRecoveryKey,
} from "../recovery/social";
import type { SpaceSecrets, SpaceUnlockMethod } from "./space_lock";
import type { SpaceDescription } from "./space_meta";
import type { NewKit } from "./space_migration";

// Trusted contacts for a separated passwords space: its own setup (the root and space identity in the
// bundle, the recovery key kept under the root), a request from a signed-in device, and the completion
// that opens the space again from k approvals.

type Json = Record<string, any>;

/** The calls of the client's recovery service the space makes. */
export interface SpaceRecoveryAccess {
  getConfig(): Promise<unknown>;
  getSpaceConfig(): Promise<unknown>;
  putSpaceBundle(body: { setupId: string; spaceId: string; blob: string; spaceKeysVersion: number; spaceIdentityVersion: number }): Promise<unknown>;
  listContacts(): Promise<{ contacts: Contact[] }>;
  verifiedIdentities(contacts: readonly Contact[]): Promise<PublicIdentity[]>;
  getRequest(token: string, requestId: string): Promise<Json>;
  getSpaceApprovals(token: string, requestId: string): Promise<Json>;
  challenge(token: string, requestId: string): Promise<{ challenge: string }>;
  completeSpace(token: string, requestId: string, body: unknown): Promise<Json>;
}

/** A pending contacts recovery of the space, kept by the page until it completes. */
export type SpaceRecoveryState = PendingRecovery & { scope: "passwords" };

export interface SpaceRecoveryHost {
  recovery(): SpaceRecoveryAccess | null;
  codes: { isUnlocked(): boolean; identity(): Identity; user(): { userId: string | null; email?: string | null } };
  meta(): SpaceDescription | null;
  requireMe(): Promise<SpaceDescription>;
  refresh(): Promise<boolean>;
  secrets(): SpaceSecrets | null;
  rootVersion(): number | null;
  now(): number;
  /** A plain authenticated call. */
  request(method: string, path: string, body?: unknown): Promise<unknown>;
  gated<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined>;
  adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void>;
  alert(kind: string, detail?: string): void;
  checkNewPassword(password: unknown, codesPassword: unknown): void;
  rotateRoot(input: { newPassword: string; codesPassword: string }): Promise<NewKit>;
  replacePasswordAndKit(newPassword: string): Promise<NewKit>;
}

const invalid = (message: string) => new SdkError("INVALID_INPUT", message);
const b64 = base64urlEncode;
const COMBINED_START = "In combined mode the Códigos recovery covers Contraseñas";

export class SpaceRecovery {
  constructor(private readonly host: SpaceRecoveryHost) {}

  private api(): SpaceRecoveryAccess {
    const r = this.host.recovery();
    if (!r) throw invalid("Recovery API not available");
    return r;
  }

  private held(): { secrets: SpaceSecrets; me: SpaceDescription } {
    const secrets = this.host.secrets();
    const me = this.host.meta();
    if (!secrets || !me) throw new SdkError("LOCKED", "Contraseñas está bloqueado");
    return { secrets, me };
  }

  spaceRecoveryConfig(): Promise<unknown> {
    return this.api().getSpaceConfig();
  }

  /** The codes setup's contacts with keys and verified, in their order: a starting point, with its warning. */
  async codesRecoveryContacts(): Promise<{ contacts: { userId: string; identityVersion: number; x25519PublicKey: string; ed25519PublicKey: string }[]; k: number | null; waitHours: number | null; collusionWarning: true }> {
    const api = this.api();
    const config = (await api.getConfig()) as Json;
    const configured: Json[] = Array.isArray(config?.contacts) ? [...config.contacts].sort((a, b) => a.index - b.index) : [];
    const listing = configured.length ? (await api.listContacts()).contacts : [];
    const contacts = configured
      .map((c) => listing.find((x) => x.contactId === c.contactId))
      .filter((c): c is Contact => !!c && c.status === "verified" && typeof c.pkX25519 === "string" && typeof c.pkEd25519 === "string" && typeof c.identityVersion === "number")
      .map((c) => ({ userId: c.contactId, identityVersion: c.identityVersion as number, x25519PublicKey: c.pkX25519 as string, ed25519PublicKey: c.pkEd25519 as string }));
    return { contacts, k: typeof config?.k === "number" ? config.k : null, waitHours: typeof config?.waitHours === "number" ? config.waitHours : null, collusionWarning: true };
  }

  async configureSpaceRecovery(input: { contacts: readonly Contact[]; mode: RecoveryMode; k: number; waitHours: number; now?: Date }): Promise<{ setupId: string; sameContactsAsCodes: boolean }> {
    const { secrets, me } = this.held();
    if (me.space.mode !== "separated") throw invalid("En modo combinado tus contactos de Códigos cubren Contraseñas");
    if (!this.host.codes.isUnlocked()) throw new SdkError("LOCKED", "Desbloquea Códigos");
    const api = this.api();
    const verified = await api.verifiedIdentities(input.contacts);
    const { userId, spaceId } = me.space;
    const config = setupRecovery({
      identity: this.host.codes.identity(),
      userId,
      mode: input.mode,
      k: input.k,
      waitHours: input.waitHours,
      verifiedContacts: verified,
      createdAt: (input.now ?? new Date(this.host.now())).toISOString(),
      bundleOf: { scope: "passwords", spaceId, root: secrets.root, spaceIdentity: secrets.identity },
    });
    await this.host.gated("PUT", "/v1/recovery/passwords/config", {
      ...config,
      spaceId,
      spaceKeysVersion: this.host.rootVersion() ?? me.space.spaceKeysVersion,
      spaceIdentityVersion: secrets.identity.identityVersion,
    });
    const codes = (await api.getConfig().catch(() => null)) as Json | null;
    const codesIds = new Set<string>(Array.isArray(codes?.contacts) ? codes.contacts.map((c: Json) => c.contactId) : []);
    return { setupId: config.setupId, sameContactsAsCodes: verified.some((c) => codesIds.has(c.userId)) };
  }

  async removeSpaceRecovery(): Promise<void> {
    this.held();
    await this.host.gated("DELETE", "/v1/recovery/passwords/config");
  }

  /** Opened from a signed-in device that lost the second master password. */
  async startSpaceRecovery(deviceName: string): Promise<SpaceRecoveryState> {
    await this.host.refresh();
    const me = await this.host.requireMe();
    if (me.space.mode !== "separated") throw invalid(COMBINED_START);
    const user = this.host.codes.user();
    const ephemeral = newRecoveryEphemeral();
    const requestId = b64(newRecoveryRequestId());
    try {
      const pkEphemeral = b64(ephemeral.publicKey);
      const answer = await this.host.request("POST", "/v1/recovery/passwords/requests", { requestId, pkEphemeral, deviceName });
      if (!isPlainObject(answer) || typeof answer.recoverySessionToken !== "string") throw new SdkError("NETWORK", "Malformed answer from the service");
      const a = answer as Json;
      const config = (await this.api().getSpaceConfig().catch(() => null)) as Json | null;
      return {
        scope: "passwords",
        email: user.email ?? "",
        userId: me.space.userId,
        requestId,
        pkEphemeral,
        skEphemeral: b64(ephemeral.secretKey),
        token: a.recoverySessionToken,
        mode: typeof config?.mode === "string" ? config.mode : "circle",
        k: a.k,
        n: a.n,
        waitHours: typeof config?.waitHours === "number" ? config.waitHours : 0,
        createdAt: new Date(this.host.now()).toISOString(),
        waitUntil: a.waitUntil,
        expiresAt: a.expiresAt,
      };
    } finally {
      memzero(ephemeral.secretKey);
    }
  }

  spaceRecoveryProgress(state: SpaceRecoveryState): Promise<Json> {
    return this.api().getRequest(state.token, state.requestId);
  }

  async completeSpaceRecovery(state: SpaceRecoveryState, input: { newPassword: string; codesPassword: string; suspectTheft?: boolean }): Promise<NewKit & { rejected: { contactId: string; index: number; reason: string }[] }> {
    await this.host.refresh();
    const me = await this.host.requireMe();
    if (me.space.mode !== "separated") throw invalid(COMBINED_START);
    this.host.checkNewPassword(input.newPassword, input.codesPassword);
    const { userId, spaceId } = me.space;
    if (state.userId !== userId || this.host.codes.user().userId !== userId) throw new SdkError("LOCKED", "Sign in first");
    const api = this.api();
    const ephemeral = { publicKey: base64urlDecode(state.pkEphemeral), secretKey: base64urlDecode(state.skEphemeral) };
    let recoveryKey: Uint8Array | null = null;
    let bundleKey: Uint8Array | null = null;
    let authSecret: Uint8Array | null = null;
    let rejected: { contactId: string; index: number; reason: string }[];
    try {
      const data = await api.getSpaceApprovals(state.token, state.requestId);
      if (data?.scope !== "passwords" || data.userId !== userId || data.spaceId !== spaceId) {
        this.host.alert("space_recovery_invalid", "scope");
        throw invalid("Unexpected recovery data");
      }
      // The codes identity signed the setup; the service cannot stand in another.
      let manifest: RecoveryManifest;
      try {
        manifest = verifyRecoveryManifest(this.host.codes.identity().ed25519PublicKey, data.manifest, bytesOf(data.manifestSig) ?? new Uint8Array(0));
      } catch (e) {
        this.host.alert("space_recovery_invalid", "manifest");
        throw e;
      }
      if (manifest.scope !== "passwords" || manifest.spaceId !== spaceId || manifest.userId !== userId || manifest.setupId !== data.setupId || manifest.recoveryAuthPub !== data.recoveryAuthPub) {
        this.host.alert("space_recovery_invalid", "manifest");
        throw invalid("Manifest does not match");
      }
      const combined = combineRecoveryApprovals({ manifest, ephemeral, requestId: base64urlDecode(state.requestId), approvals: approvalInputs(data.approvals) });
      recoveryKey = combined.recoveryKey;
      rejected = combined.rejected;
      bundleKey = recoveryWrapKey(recoveryKey);
      let root: Uint8Array;
      try {
        const opened = openSpaceRecoveryBundle(bundleKey, bytesOf(data.bundle) ?? new Uint8Array(0), { userId, spaceId, setupId: base64urlDecode(manifest.setupId), identityVersion: data.spaceIdentityVersion });
        disposeIdentity(opened.identity);
        root = opened.spaceRootKey;
      } catch (e) {
        this.host.alert("space_recovery_invalid", "bundle");
        throw e;
      }
      await this.host.refresh();
      const current = this.host.meta()!;
      await this.host.adoptRoot(root, current.space.spaceKeysVersion, "kit");
      // The new password and kit first, while the request is open: an answer lost on the way is made
      // again by a retry from the approvals. Closing the request comes last and costs nothing if lost.
      const kit = input.suspectTheft === true ? await this.host.rotateRoot({ newPassword: input.newPassword, codesPassword: input.codesPassword }) : await this.host.replacePasswordAndKit(input.newPassword);

      const auth = recoveryAuthKeys(recoveryKey);
      authSecret = auth.secretKey;
      await this.closeRequest(api, state, authSecret).catch(() => undefined);
      return { ...kit, rejected };
    } finally {
      memzero(ephemeral.secretKey, recoveryKey ?? undefined, bundleKey ?? undefined, authSecret ?? undefined);
    }
  }

  /** The proof that ends the request; the space is open again whether or not its answer comes. */
  private async closeRequest(api: SpaceRecoveryAccess, state: SpaceRecoveryState, authSecret: Uint8Array): Promise<void> {
    const { challenge } = await api.challenge(state.token, state.requestId);
    const challengeBytes = bytesOf(challenge, 32);
    if (!challengeBytes) throw new SdkError("NETWORK", "Malformed answer from the service");
    await api.completeSpace(state.token, state.requestId, { proofSig: b64(recoveryProof(authSecret, base64urlDecode(state.requestId), challengeBytes)) });
  }

  /** The recovery key of this space's setup, as the given root opens it; null when there is none or it does not open. */
  async spaceRecoveryKeyUnder(root: Uint8Array): Promise<{ recoveryKey: Uint8Array; setupId: string } | null> {
    try {
      const me = this.host.meta();
      const config = (await this.api().getSpaceConfig()) as Json;
      if (!me || config?.state === "none" || config?.spaceId !== me.space.spaceId || typeof config.setupId !== "string") return null;
      const recoveryKey = unwrapRecoveryKey(root, base64urlDecode(config.wrappedRecoveryKey), me.space.userId, base64urlDecode(config.setupId), me.space.spaceId);
      return { recoveryKey, setupId: config.setupId };
    } catch {
      return null;
    }
  }

  /** The same setup and shares, its bundle and the owner's copy of the key moved to the current root. */
  async resealSpaceRecovery(input: { setupId: string; recoveryKey: Uint8Array }): Promise<void> {
    const { secrets, me } = this.held();
    const { userId, spaceId } = me.space;
    const setupId = base64urlDecode(input.setupId);
    const bundleKey = recoveryWrapKey(input.recoveryKey);
    try {
      await this.host.gated("PATCH", "/v1/recovery/passwords/config", {
        setupId: input.setupId,
        bundle: b64(sealSpaceRecoveryBundle(bundleKey, secrets.root, secrets.identity, { userId, spaceId, setupId })),
        wrappedRecoveryKey: b64(wrapRecoveryKey(secrets.root, input.recoveryKey, userId, setupId, spaceId)),
        spaceKeysVersion: this.host.rootVersion() ?? me.space.spaceKeysVersion,
        spaceIdentityVersion: secrets.identity.identityVersion,
      });
    } finally {
      memzero(bundleKey);
    }
  }
}
