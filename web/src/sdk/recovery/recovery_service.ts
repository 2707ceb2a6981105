import type { AccountService } from "../account/account_service";
import type { ApiClient } from "../api/api_client";
import { SdkError } from "../api/errors";
import type { ClientWiring } from "../client/wiring";
import type { EventEmitter } from "../client/events";
import { base64urlDecode, base64urlEncode, memzero, type Identity, type PublicIdentity } from "../crypto";
import type { TrustService } from "../trust/trust_service";
import { newRecoveryEphemeral, newRecoveryRequestId, openRecoveryShare, sealRecoveryApproval, setupRecovery, signRecoveryAction } from "./social";
import type { AccountKeys, RecoveryMode } from "../crypto";
import { completeCodesRecovery, type CompletedRecovery } from "./complete_recovery";

// The client of the service's contacts and recovery endpoints, decorated with this device's trust pins.

type Json = Record<string, any>;

export interface Contact extends Json {
  contactId: string;
  email: string;
  status: string;
  serverStatus?: string;
  trust?: string;
  needsReverify?: boolean;
}

export interface GuardedShare extends Json {
  userId: string;
  setupId: string;
  index: number;
  k: number;
  n: number;
  shareBlob: string;
  sig: string;
  ownerTrust?: string;
}

export interface IncomingRecoveryRequest extends Json {
  requestId: string;
  userId: string;
  setupId: string;
  index: number;
  pkEphemeral: string;
}

export interface PendingRecovery {
  email: string;
  userId: string;
  requestId: string;
  pkEphemeral: string;
  skEphemeral: string;
  token: string;
  mode: string;
  k: number;
  n: number;
  waitHours: number;
  createdAt: string;
  waitUntil: string;
  expiresAt: string;
}

const enc = encodeURIComponent;

/** A public identity from a listing's members; null when it lacks keys. */
export function listedIdentity(x: Json, userId: string = x.contactId ?? x.userId): PublicIdentity | null {
  if (typeof x.pkX25519 !== "string" || typeof x.pkEd25519 !== "string" || typeof x.identityVersion !== "number") return null;
  try {
    return { userId, identityVersion: x.identityVersion, x25519PublicKey: base64urlDecode(x.pkX25519), ed25519PublicKey: base64urlDecode(x.pkEd25519) };
  } catch {
    return null;
  }
}

/** What a setup needs from the unlocked session; throws LOCKED when the personal vault key is not loaded. */
export type SetupKeys = () => Promise<{ userId: string; identity: Identity; wrapKey: Uint8Array; vaultKey: Uint8Array; vaultKeyEpoch: number }>;

/** The account's key derivation (the account service's, which tests may replace). */
export type RecoveryDeriver = (password: string, salt: Uint8Array, kdfVersion: number, secretKey?: Uint8Array) => Promise<AccountKeys>;

const DEFAULT_WAIT_HOURS = 72;

export class RecoveryService {
  private anchored = false;

  constructor(
    private readonly api: ApiClient,
    private readonly trust: () => TrustService | undefined,
    private readonly self: () => { userId: string; identity: Identity } | null = () => null,
    private readonly setupKeys: SetupKeys | null = null,
    private readonly derive: RecoveryDeriver | null = null,
    /** The account service, whose pending key change keeps what a completion made. */
    private readonly account: () => AccountService | null = () => null,
  ) {}

  /** Sets social recovery up for the codes: shares only to contacts verified on this device. */
  async configureRecovery(input: { mode: RecoveryMode; k: number; waitHours: number; contacts: readonly Contact[]; now?: Date }): Promise<Json> {
    if (!this.setupKeys) throw new SdkError("LOCKED", "Personal vault key not loaded");
    const identities = await this.verifiedIdentities(input.contacts);
    const keys = await this.setupKeys();
    const config = setupRecovery({
      identity: keys.identity,
      userId: keys.userId,
      mode: input.mode,
      k: input.k,
      waitHours: input.waitHours,
      verifiedContacts: identities,
      createdAt: (input.now ?? new Date()).toISOString(),
      bundleOf: { scope: "codes", wrapKey: keys.wrapKey, vaultKey: keys.vaultKey, vaultKeyEpoch: keys.vaultKeyEpoch },
    });
    const answer = await this.putConfig(config);
    // A combined space opens with the codes keys, so the same contacts recover it; failing that leaves the codes setup.
    await this.coverSpace?.().catch(() => false);
    return answer;
  }

  /** The contacts' public identities, each verified on this device: shares go to no one else. */
  async verifiedIdentities(contacts: readonly Contact[]): Promise<PublicIdentity[]> {
    const identities: PublicIdentity[] = [];
    for (const c of contacts) {
      const id = listedIdentity(c);
      if (!id) throw new SdkError("INVALID_INPUT", "Contact has no identity yet");
      await this.trust()?.requireVerified(id, "contact");
      identities.push(id);
    }
    return identities;
  }

  /** After the account keys changed: the same contacts, mode, k and wait, under the new keys. */
  async reconfigure(): Promise<"none" | "done" | "failed"> {
    const config = await this.getConfig();
    if (!config || config.state === "none" || !Array.isArray(config.contacts)) return "none";
    const listing = await this.listContacts();
    const ordered = [...(config.contacts as { contactId: string; index: number }[])].sort((a, b) => a.index - b.index);
    const contacts = ordered.map((c) => listing.contacts.find((x) => x.contactId === c.contactId));
    if (contacts.some((c) => !c || !listedIdentity(c))) return "failed";
    await this.configureRecovery({ mode: config.mode, k: config.k, waitHours: typeof config.waitHours === "number" ? config.waitHours : DEFAULT_WAIT_HOURS, contacts: contacts as Contact[] });
    return "done";
  }

  private request<T = Json>(method: string, path: string, body?: unknown, auth?: "none" | { bearer: string }, query?: Record<string, string>): Promise<T> {
    return this.api.request<T>(method, path, { ...(body === undefined ? {} : { body }), ...(auth ? { auth } : {}), ...(query ? { query } : {}) }) as Promise<T>;
  }

  // ---- contacts ----

  invitationTemplate = () => this.request("GET", "/v1/contacts/invitation-template");
  inviteContact = (email: string, message?: string) => this.request("POST", "/v1/contacts/invitations", message === undefined ? { email } : { email, message });
  cancelContactInvitation = (id: string) => this.request("DELETE", `/v1/contacts/invitations/${enc(id)}`);
  createContactInviteLink = () => this.request<{ url: string }>("POST", "/v1/contacts/invitations/link");
  getContactInvitation = (id: string, t?: string) => this.request("GET", `/v1/contacts/invitations/${enc(id)}`, undefined, undefined, t === undefined ? undefined : { t });
  acceptContactInvitation = (id: string, t?: string) => this.request("POST", `/v1/contacts/invitations/${enc(id)}/accept`, t === undefined ? {} : { t });
  declineContactInvitation = (id: string, t?: string) => this.request("POST", `/v1/contacts/invitations/${enc(id)}/decline`, t === undefined ? {} : { t });
  verifyContact = (contactId: string, body: { identityVersion: number; method: string }) => this.request("PUT", `/v1/contacts/${enc(contactId)}/verification`, body);
  removeContact = (contactId: string) => this.request("DELETE", `/v1/contacts/${enc(contactId)}`);

  async listContacts(): Promise<Json & { contacts: Contact[] }> {
    const listing = await this.request<Json>("GET", "/v1/contacts");
    const contacts: Contact[] = Array.isArray(listing.contacts) ? listing.contacts : [];
    const trust = this.trust();
    const self = this.self();
    if (!trust) return { ...listing, contacts };
    // A new device of the user learns from the user's own signed manifest which contacts were verified.
    if (!this.anchored && self) {
      this.anchored = true;
      const candidates = contacts.filter((c) => c.status === "verified").map((c) => listedIdentity(c)).filter((c) => c !== null);
      if (candidates.length) {
        try {
          const config = await this.getConfig();
          if (typeof config.manifest === "string" && typeof config.manifestSig === "string") {
            await trust.anchorFromManifest(self.identity.ed25519PublicKey, self.userId, config.manifest, base64urlDecode(config.manifestSig), candidates);
          }
        } catch {
          /* the listing stands without it */
        }
      }
    }
    const out: Contact[] = [];
    for (const c of contacts) {
      const id = listedIdentity(c);
      if (!id) {
        out.push(c);
        continue;
      }
      const decorated: Contact = { ...c, serverStatus: c.status };
      try {
        const state = await trust.state(id);
        decorated.trust = state;
        if (state === "changed") {
          await trust.observe(id, "contact", "contact_key_changed");
          decorated.status = "key_changed";
        } else if (state === "verified") {
          decorated.status = c.status === "verified" || c.status === "key_changed" ? c.status : "unverified";
        } else if (c.status === "verified") {
          decorated.status = "unverified";
          decorated.needsReverify = true;
        }
      } catch {
        /* trust failures never fail the listing */
      }
      out.push(decorated);
    }
    return { ...listing, contacts: out };
  }

  async verifyContactIdentity(contact: Contact, method: string): Promise<Json> {
    const id = listedIdentity(contact);
    if (!id) throw new SdkError("INVALID_INPUT", "Contact has no identity yet");
    const trust = this.trust();
    if (trust) await trust.verify(id, { method: method as never, context: "contact" });
    return this.verifyContact(contact.contactId, { identityVersion: id.identityVersion, method });
  }

  // ---- configuration and guarding ----

  getConfig = () => this.request<Json>("GET", "/v1/recovery/config");
  putConfig = (config: unknown) => this.request("PUT", "/v1/recovery/config", config);
  patchConfig = (changes: unknown) => this.request("PATCH", "/v1/recovery/config", changes);
  deleteConfig = () => this.request("DELETE", "/v1/recovery/config");
  getSpaceConfig = () => this.request("GET", "/v1/recovery/passwords/config");
  putSpaceBundle = (body: { setupId: string; spaceId: string; blob: string; spaceKeysVersion: number; spaceIdentityVersion: number }) => this.request("PUT", "/v1/recovery/config/space-bundle", body);
  /** Seals a combined passwords space for the contacts just set up; set by the client's assembly. */
  coverSpace: (() => Promise<unknown>) | null = null;

  async listGuarding(): Promise<{ shares: GuardedShare[] }> {
    const answer = await this.request<Json>("GET", "/v1/recovery/guarding");
    const shares: GuardedShare[] = Array.isArray(answer.shares) ? answer.shares : [];
    const trust = this.trust();
    for (const s of shares) {
      const owner = listedIdentity(s, s.userId);
      if (!trust || !owner) continue;
      try {
        s.ownerTrust = await trust.observe(owner, "guardian", "contact_key_changed");
      } catch {
        /* as for contacts */
      }
    }
    return { ...answer, shares };
  }

  findGuardedShare(shares: readonly GuardedShare[], request: IncomingRecoveryRequest): GuardedShare | null {
    return shares.find((s) => s.userId === request.userId && s.setupId === request.setupId) ?? null;
  }

  // ---- requests ----

  listIncomingRequests = () => this.request<{ requests: IncomingRecoveryRequest[] }>("GET", "/v1/recovery/requests/incoming");
  approve = (requestId: string, approval: unknown) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/approvals`, approval);
  reportCodeAttempt = (requestId: string, body: unknown) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/code-attempts`, body);
  decline = (requestId: string, body: { userId: string; reason: string; sig: string }) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/decline`, body);
  report = (requestId: string, body: { userId: string; kind: string }) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/report`, body);
  listOutgoingRequests = () => this.request("GET", "/v1/recovery/requests/outgoing");
  cancelRequest = (requestId: string, sig: string) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/cancel`, { sig });
  cancelWithToken = (cancelToken: string) => this.request("POST", "/v1/recovery/cancel", { cancelToken }, "none");

  // ---- the requester's session ----

  startSession = (email: string) => this.request("POST", "/v1/recovery/sessions", { email }, "none");
  verifySession = (email: string, otp: string) => this.request<Json>("POST", "/v1/recovery/sessions/verify", { email, otp }, "none");
  createRequest = (token: string, body: { requestId: string; pkEphemeral: string; deviceName: string }) => this.request<Json>("POST", "/v1/recovery/requests", body, { bearer: token });
  getRequest = (token: string, requestId: string) => this.request<Json>("GET", `/v1/recovery/requests/${enc(requestId)}`, undefined, { bearer: token });
  withdrawRequest = (token: string, requestId: string) => this.request("POST", `/v1/recovery/requests/${enc(requestId)}/withdraw`, undefined, { bearer: token });
  getApprovals = (token: string, requestId: string) => this.request<Json>("GET", `/v1/recovery/requests/${enc(requestId)}/approvals`, undefined, { bearer: token });
  challenge = (token: string, requestId: string) => this.request<{ challenge: string }>("POST", `/v1/recovery/requests/${enc(requestId)}/challenge`, undefined, { bearer: token });
  complete = (token: string, requestId: string, body: unknown) => this.request<Json>("POST", `/v1/recovery/requests/${enc(requestId)}/complete`, body, { bearer: token });
  getSpaceApprovals = this.getApprovals;
  completeSpace = this.complete;

  /** A contact's approval: the share re-boxed to the request's ephemeral key, after the words matched. */
  async approveRecoveryRequest(contact: { identity: Identity; userId: string }, request: IncomingRecoveryRequest, share: GuardedShare): Promise<Json> {
    if (share.setupId !== request.setupId || share.index !== request.index || share.userId !== request.userId) {
      throw new SdkError("INVALID_INPUT", "Share does not match the request");
    }
    const owner = listedIdentity(share, share.userId);
    if (!owner) throw new SdkError("INVALID_INPUT", "Owner has no identity");
    await this.trust()?.requireNotChanged(owner, "guardian", "contact_key_changed");
    const payload = openRecoveryShare({
      identity: contact.identity,
      contactId: contact.userId,
      verifiedUser: owner,
      context: { setupId: base64urlDecode(share.setupId), index: share.index, k: share.k, n: share.n },
      shareBlob: base64urlDecode(share.shareBlob),
      sig: base64urlDecode(share.sig),
    });
    try {
      const requestId = base64urlDecode(request.requestId);
      const sealed = sealRecoveryApproval({ identity: contact.identity, contactId: contact.userId, requestId, pkEphemeral: base64urlDecode(request.pkEphemeral), payload });
      return await this.approve(request.requestId, {
        userId: share.userId,
        setupId: share.setupId,
        index: share.index,
        approvalBlob: base64urlEncode(sealed.approvalBlob),
        sig: base64urlEncode(sealed.sig),
      });
    } finally {
      payload.share = "";
    }
  }

  /** Opens a request from a verified session; the record keeps the ephemeral secret for the completion. */
  async createRecoveryRequest(session: Json & { email: string; userId: string; token: string }, deviceName: string, now = new Date()): Promise<PendingRecovery> {
    const ephemeral = newRecoveryEphemeral();
    const requestId = base64urlEncode(newRecoveryRequestId());
    try {
      const pkEphemeral = base64urlEncode(ephemeral.publicKey);
      const created = await this.createRequest(session.token, { requestId, pkEphemeral, deviceName });
      return {
        email: session.email,
        userId: session.userId,
        requestId,
        pkEphemeral,
        skEphemeral: base64urlEncode(ephemeral.secretKey),
        token: created.token,
        mode: session.mode,
        k: created.k,
        n: created.n,
        waitHours: session.waitHours,
        createdAt: now.toISOString(),
        waitUntil: created.waitUntil,
        expiresAt: created.expiresAt,
      };
    } finally {
      memzero(ephemeral.secretKey);
    }
  }

  /**
   * Ends an approved request with a new master password: new account keys and identity, the personal
   * vault's key and a successor manifest, and (unless `newKit` is false) a new kit.
   */
  async completeRecovery(pending: PendingRecovery, newPassword: string, options: { newKit?: boolean } = {}): Promise<CompletedRecovery> {
    const derive = this.derive;
    if (!derive) throw new SdkError("NOT_AVAILABLE", "Key derivation is not available");
    const account = this.account();
    // Sent before from this device: found done, it gives back what it made instead of asking a closed request.
    const earlier = account ? await account.earlierRecovery(pending.email, "social_recovery", pending.requestId) : null;
    if (earlier && account) {
      const made = await account.recoveryMade(earlier);
      return { rejected: [], recoveryKitCode: made.recoveryKitCode, kitVersion: null, secretKeyText: made.secretKeyText, secretKeyVersion: earlier.secretKeyVersion, foundDone: true };
    }
    const kept = account?.pendingKeys;
    return completeCodesRecovery(
      {
        getApprovals: this.getApprovals,
        challenge: this.challenge,
        complete: this.complete,
        defaultKdfVersion: async () => (await this.api.getAuthConfig()).kdfVersion,
        derive,
        ...(kept
          ? {
              keep: (made, secrets) =>
                kept.keep({ flow: "social_recovery", email: pending.email, requestId: pending.requestId, ...made, at: Date.now() }, secrets),
              refused: () => account!.changeRefused(pending.email),
            }
          : {}),
      },
      pending,
      newPassword,
      options,
    );
  }

  /** This device sent the request's completion and keeps what it made: the request reads as completed, and the page finishes it. */
  async completionKept(pending: PendingRecovery): Promise<boolean> {
    const change = await this.account()?.pendingKeys.of(pending.email);
    return !!change && change.flow === "social_recovery" && change.requestId === pending.requestId;
  }

  /** The user's own signature over an action on a request. */
  signRecoveryAction(action: "cancel" | "decline", requestId: string): string {
    const self = this.self();
    if (!self) throw new SdkError("LOCKED", "Unlock first");
    return signRecoveryAction(self.identity, action, base64urlDecode(requestId));
  }
}

/** The latest incoming requests, refreshed on realtime events and after each unlock. */
export class RecoveryInbox {
  private last: IncomingRecoveryRequest[] = [];
  private running: Promise<void> | null = null;

  constructor(
    private readonly source: () => RecoveryService | undefined,
    private readonly events: EventEmitter,
    private readonly mayRead: () => boolean,
  ) {}

  handleServerEvent(event: { type?: unknown; requestId?: unknown }): boolean {
    if (event.type !== "recovery.incoming" && event.type !== "recovery.updated") return false;
    void this.refresh(typeof event.requestId === "string" ? event.requestId : null, event.type === "recovery.incoming");
    return true;
  }

  async refresh(requestId: string | null = null, incoming = false): Promise<void> {
    const service = this.source();
    if (!service || !this.mayRead()) return;
    // One request at a time: a refresh asked for meanwhile runs after the one in flight.
    while (this.running) await this.running.catch(() => undefined);
    const run = (async () => {
      let requests: IncomingRecoveryRequest[];
      try {
        requests = (await service.listIncomingRequests()).requests ?? [];
      } catch {
        return;
      }
      this.last = requests;
      this.events.emit("recoveryRequestsChanged", { requestId, incoming, requests });
    })();
    this.running = run;
    try {
      await run;
    } finally {
      if (this.running === run) this.running = null;
    }
  }

  latest(): IncomingRecoveryRequest[] {
    return this.last;
  }

  clear(): void {
    this.last = [];
  }
}

export function installRecovery(w: ClientWiring): { recovery: RecoveryService; inbox: RecoveryInbox } {
  const self = () => {
    if (!w.session.isUnlocked()) return null;
    return { userId: w.session.requireUser().userId, identity: w.session.core.getIdentity() };
  };
  const setupKeys: SetupKeys = async () => {
    const me = self();
    const local = await w.store.getAccount();
    const personal = local ? await w.store.getVault(local.personalVaultId) : null;
    const vaultKeyEpoch = personal?.keyEpoch ?? 1;
    const vaultKey = me && local && personal ? w.session.core.getVaultKey(local.personalVaultId, vaultKeyEpoch) : null;
    if (!me || !vaultKey) throw new SdkError("LOCKED", "Personal vault key not loaded");
    return { ...me, wrapKey: w.session.core.getWrapKey(), vaultKey, vaultKeyEpoch };
  };
  const derive: RecoveryDeriver = (password, salt, kdfVersion, secretKey) => w.slots.get<AccountService>("account").deriveKeys(password, salt, kdfVersion, secretKey);
  const recovery = new RecoveryService(w.api, () => w.slots.peek<TrustService>("trust") ?? undefined, self, setupKeys, derive, () => w.slots.peek<AccountService>("account"));
  const inbox = new RecoveryInbox(() => recovery, w.events, () => w.session.getSnapshot().status !== "signed_out");
  recovery.coverSpace = () => w.slots.peek<{ coverWithCodesContacts?(): Promise<boolean> }>("passwords")?.coverWithCodesContacts?.() ?? Promise.resolve(false);
  w.slots.fill("recovery", recovery);
  w.slots.fill("configureRecovery", (input: Parameters<RecoveryService["configureRecovery"]>[0]) => recovery.configureRecovery(input));
  w.slots.fill("signRecoveryAction", (action: "cancel" | "decline", requestId: string) => recovery.signRecoveryAction(action, requestId));
  w.slots.fill("recoveryInbox", inbox);
  return { recovery, inbox };
}
