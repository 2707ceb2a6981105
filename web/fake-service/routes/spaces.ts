import { travelOn } from "./travel";
import { randomBytes } from "node:crypto";
import type { AccountUser } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, int, json, noContent, obj, str, type RequestContext } from "../http";
import { verifyEd25519 } from "../signatures";
import type { UserRecord } from "../state";
import { authenticate, randomToken } from "../tokens";
import { grantedSpace, spacesOf, type ChainEntry, type Migration, type Mode, type Space, type Wrapper } from "../space_world";
import { newVault, notifyUser } from "../vault_world";

// The passwords space: its description, the wrappers of its root, the proofs that release them,
// the grant that authorises space calls, and the migrations that change the root.

const NONCE_TTL_MS = 60_000;
const GRANT_TTL_MS = 15 * 60_000;
/** Failed wrapper proofs in a row before the service pauses unlocks of the space. */
const THROTTLE_AFTER = 10;
const THROTTLE_SEC = 300;

// ---- the signed messages, written out here so the service does not lean on the client's encoder ----

function field(v: string | Buffer): Buffer {
  const bytes = typeof v === "string" ? Buffer.from(v, "utf8") : v;
  const len = Buffer.alloc(2);
  len.writeUInt16BE(bytes.length);
  return Buffer.concat([len, bytes]);
}

const context = (...fields: (string | Buffer)[]) => Buffer.concat(fields.map(field));
const raw = (text: string) => Buffer.from(text, "base64url");

function metaMessage(s: Pick<Space, "userId" | "spaceId" | "mode" | "spaceKeysVersion" | "spaceAuthPub" | "pkX25519" | "pkEd25519" | "identityVersion">): Buffer {
  return context(
    "tavimoro/v1/space-meta",
    s.userId,
    s.spaceId,
    s.mode,
    String(s.spaceKeysVersion),
    raw(s.spaceAuthPub),
    raw(s.pkX25519),
    raw(s.pkEd25519),
    String(s.identityVersion),
  );
}

const certMessage = (userId: string, spaceId: string, e: ChainEntry) =>
  context("tavimoro/v1/space-identity-cert", userId, spaceId, String(e.identityVersion), raw(e.pkX25519), raw(e.pkEd25519));

const manifestMessage = (text: Buffer) => Buffer.concat([Buffer.from("tavimoro/v1/membership-manifest"), Buffer.of(0), text]);

// ---- shapes ----

const WRAPPER_IDS: Record<string, RegExp> = {
  password: /^w_password(_v\d+)?$/,
  kit: /^w_kit(_v\d+)?$/,
  passkey: /^w_pk_[A-Za-z0-9_-]{16}$/,
  primary: /^primary(_v\d+)?$/,
  "kit-primary": /^kit-primary(_v\d+)?$/,
};
const PROOF_KINDS = new Set(["password", "kit", "passkey"]);
const KINDS_OF: Record<Mode, Set<string>> = { separated: new Set(["password", "kit", "passkey"]), combined: new Set(["primary", "kit-primary"]) };

function wrapperFrom(body: Record<string, unknown>, wrapperId: string, mode: Mode, spaceKeysVersion: number): Wrapper {
  const wrapperKind = str(body, "wrapperKind", 32);
  const pattern = WRAPPER_IDS[wrapperKind];
  if (!pattern || !KINDS_OF[mode].has(wrapperKind)) throw new HttpError(400, "VALIDATION_ERROR", `wrapperKind ${wrapperKind} does not belong to a ${mode} space`);
  if (!pattern.test(wrapperId)) throw new HttpError(400, "VALIDATION_ERROR", "wrapperId does not fit its kind");
  const w: Wrapper = { wrapperId, wrapperKind, spaceKeysVersion, blob: b64url(body, "blob") };
  if (PROOF_KINDS.has(wrapperKind)) w.wrapperAuthPub = b64url(body, "wrapperAuthPub", 32);
  if (wrapperKind === "passkey") w.credentialId = str(body, "credentialId", 1024);
  return w;
}

function chainEntryFrom(v: unknown): ChainEntry {
  const o = obj(v);
  const e: ChainEntry = { identityVersion: int(o, "identityVersion"), pkX25519: b64url(o, "pkX25519", 32), pkEd25519: b64url(o, "pkEd25519", 32) };
  for (const k of ["codesSig", "selfSig", "prevSig"] as const) if (o[k] !== undefined) e[k] = b64url(o, k, 64);
  return e;
}

/** What a client sees: the blob only for the kinds that open without a proof. */
function listedWrapper(w: Wrapper): Record<string, unknown> {
  const out: Record<string, unknown> = { wrapperId: w.wrapperId, wrapperKind: w.wrapperKind, spaceKeysVersion: w.spaceKeysVersion };
  if (!PROOF_KINDS.has(w.wrapperKind)) out.blob = w.blob;
  if (w.wrapperAuthPub) out.wrapperAuthPub = w.wrapperAuthPub;
  if (w.credentialId) out.credentialId = w.credentialId;
  return out;
}

function describe(s: Space): Record<string, unknown> {
  const space: Record<string, unknown> = {
    spaceId: s.spaceId,
    userId: s.userId,
    mode: s.mode,
    spaceKeysVersion: s.spaceKeysVersion,
    spaceAuthPub: s.spaceAuthPub,
    metaSig: s.metaSig,
    pkX25519: s.pkX25519,
    pkEd25519: s.pkEd25519,
    identityVersion: s.identityVersion,
    identityChain: s.identityChain,
    wrappedIdentity: s.wrappedIdentity,
    personalVaultId: s.personalVaultId,
  };
  if (s.mode === "separated") Object.assign(space, { spaceKdfVersion: s.spaceKdfVersion ?? 1, spaceSalt: s.spaceSalt });
  const m = s.migration;
  return {
    space,
    wrappers: [...s.wrappers.values()].map(listedWrapper),
    migration: m ? { migrationId: m.migrationId, kind: m.kind, startedBy: m.startedBy } : null,
  };
}

export function registerSpaceRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const spaces = spacesOf(service);

  const user = (ctx: RequestContext): UserRecord => {
    const { user } = authenticate(st, ctx.headers.authorization, service.now(), "full");
    if (user.state !== "active") throw new HttpError(403, "ACCOUNT_PENDING", "Finish creating the account first");
    return user;
  };
  const deviceOf = (ctx: RequestContext): string => {
    const id = ctx.headers["x-device-id"];
    if (typeof id !== "string" || id === "") throw new HttpError(400, "VALIDATION_ERROR", "x-device-id is required");
    return id;
  };
  const spaceOf = (ctx: RequestContext): { u: UserRecord; s: Space } => {
    const u = user(ctx);
    const s = spaces.get(u.userId);
    if (!s || s.spaceId !== ctx.params.spaceId) throw new HttpError(404, "NOT_FOUND", "No such space");
    return { u, s };
  };
  /** A space call made with a live grant of this device. */
  const granted = (ctx: RequestContext): Space => grantedSpace(service, ctx, spaceOf(ctx).u.userId);
  const newNonce = (s: Space, purpose: string): string => {
    const nonce = randomBytes(32).toString("base64url");
    s.nonces.set(nonce, { purpose, expiresAt: service.now() + NONCE_TTL_MS });
    return nonce;
  };
  /** Each nonce answers one proof, for the purpose it was issued for. */
  const takeNonce = (s: Space, nonce: string, purpose: string): boolean => {
    const n = s.nonces.get(nonce);
    s.nonces.delete(nonce);
    return !!n && n.purpose === purpose && n.expiresAt > service.now();
  };
  const remember = (s: Space) => {
    s.history.push({ described: describe(s), wrappers: new Map(s.wrappers) });
    if (s.history.length > 8) s.history.shift();
  };

  r.add("POST", "/v1/spaces", (ctx) => {
    const u = user(ctx);
    if (spaces.has(u.userId)) throw new HttpError(409, "SPACE_EXISTS", "The space exists");
    const body = obj(ctx.body);
    const mode = str(body, "mode", 16);
    if (mode !== "separated" && mode !== "combined") throw new HttpError(400, "VALIDATION_ERROR", "mode must be separated or combined");
    const codesKey = (u.bootstrap as { pkEd25519?: unknown } | null)?.pkEd25519;
    if (typeof codesKey !== "string") throw new HttpError(409, "ACCOUNT_PENDING", "The account has no keys");
    const s: Space = {
      spaceId: str(body, "spaceId", 64),
      userId: u.userId,
      mode,
      spaceKeysVersion: 1,
      spaceAuthPub: b64url(body, "spaceAuthPub", 32),
      metaSig: b64url(body, "metaSig", 64),
      pkX25519: b64url(body, "pkX25519", 32),
      pkEd25519: b64url(body, "pkEd25519", 32),
      identityVersion: int(body, "identityVersion"),
      identityChain: Array.isArray(body.identityChain) ? body.identityChain.map(chainEntryFrom) : [],
      wrappedIdentity: b64url(body, "wrappedIdentity"),
      personalVaultId: str(obj(body.personalVault), "vaultId", 64),
      wrappers: new Map(),
      migration: null,
      nonces: new Map(),
      grants: new Map(),
      failedProofs: 0,
      throttledUntil: 0,
      replay: null,
      history: [],
    };
    if (mode === "separated") {
      if (int(body, "spaceKdfVersion") !== 1) throw new HttpError(400, "VALIDATION_ERROR", "spaceKdfVersion must be 1");
      s.spaceKdfVersion = 1;
      s.spaceSalt = b64url(body, "spaceSalt", 16);
    } else if (body.spaceSalt !== undefined) throw new HttpError(400, "VALIDATION_ERROR", "A combined space has no salt");
    if (s.identityVersion !== 1) throw new HttpError(400, "VALIDATION_ERROR", "identityVersion must be 1");
    if (!verifyEd25519(s.spaceAuthPub, metaMessage(s), s.metaSig)) throw new HttpError(400, "SIGNATURE_INVALID", "metaSig does not verify");
    // The space identity must be vouched for by the account's own identity and by itself.
    const genesis = s.identityChain[0];
    if (s.identityChain.length !== 1 || !genesis || genesis.identityVersion !== 1 || genesis.pkX25519 !== s.pkX25519 || genesis.pkEd25519 !== s.pkEd25519) {
      throw new HttpError(400, "VALIDATION_ERROR", "identityChain must be the genesis link of the space identity");
    }
    const cert = certMessage(u.userId, s.spaceId, genesis);
    if (!genesis.codesSig || !genesis.selfSig || !verifyEd25519(codesKey, cert, genesis.codesSig) || !verifyEd25519(s.pkEd25519, cert, genesis.selfSig)) {
      throw new HttpError(400, "SIGNATURE_INVALID", "The space identity is not cross-certified");
    }
    const pv = obj(body.personalVault);
    const personal = newVault({
      vaultId: s.personalVaultId,
      ownerId: u.userId,
      type: "personal",
      vaultKind: "passwords",
      keyEpoch: 1,
      wrappedVaultKey: b64url(pv, "wrappedVaultKey"),
      manifest: b64url(pv, "manifest"),
      manifestSig: b64url(pv, "manifestSig", 64),
      nameBlob: null,
      orgId: null,
    });
    if (!verifyEd25519(s.pkEd25519, manifestMessage(raw(personal.manifest!)), personal.manifestSig!)) {
      throw new HttpError(400, "SIGNATURE_INVALID", "The personal vault's manifest is not signed by the space identity");
    }
    if (service.vaults.vaults.has(personal.vaultId)) throw new HttpError(409, "VAULT_EXISTS", "The vault exists");
    const listed = Array.isArray(body.wrappers) ? body.wrappers : [];
    for (const raw of listed) {
      const o = obj(raw);
      if (int(o, "spaceKeysVersion") !== 1) throw new HttpError(400, "VALIDATION_ERROR", "A new space's wrappers seal version 1");
      const w = wrapperFrom(o, str(o, "wrapperId", 64), mode, 1);
      s.wrappers.set(w.wrapperId, w);
    }
    const needed = mode === "separated" ? ["password", "kit"] : ["primary"];
    for (const kind of needed) {
      if (![...s.wrappers.values()].some((w) => w.wrapperKind === kind)) throw new HttpError(400, "VALIDATION_ERROR", `A ${mode} space needs a ${kind} wrapper`);
    }
    spaces.set(u.userId, s);
    service.vaults.vaults.set(personal.vaultId, personal);
    remember(s);
    return json(describe(s), 201);
  });

  r.add("GET", "/v1/spaces/me", (ctx) => {
    const s = spaces.get(user(ctx).userId);
    if (!s) throw new HttpError(404, "NOT_FOUND", "No passwords space");
    return json(s.replay?.described ?? describe(s));
  });

  r.add("POST", "/v1/spaces/{spaceId}/wrappers/{wrapperId}/challenge", (ctx) => {
    const { s } = spaceOf(ctx);
    const w = (s.replay?.wrappers ?? s.wrappers).get(ctx.params.wrapperId!);
    if (!w || !w.wrapperAuthPub) throw new HttpError(404, "NOT_FOUND", "No such wrapper");
    return json({ nonce: newNonce(s, `wrapper:${w.wrapperId}`) });
  });

  r.add("POST", "/v1/spaces/{spaceId}/wrappers/{wrapperId}/open", (ctx) => {
    const { s } = spaceOf(ctx);
    if (s.throttledUntil > service.now()) {
      throw new HttpError(429, "SPACE_UNLOCK_THROTTLED", "Too many unlock attempts", {}, Math.ceil((s.throttledUntil - service.now()) / 1000));
    }
    const w = (s.replay?.wrappers ?? s.wrappers).get(ctx.params.wrapperId!);
    if (!w || !w.wrapperAuthPub) throw new HttpError(404, "NOT_FOUND", "No such wrapper");
    const body = obj(ctx.body);
    const nonce = b64url(body, "nonce");
    const signature = b64url(body, "signature");
    const message = context("tavimoro/v1/space-wrapper-proof", s.userId, s.spaceId, w.wrapperId, raw(nonce));
    if (!takeNonce(s, nonce, `wrapper:${w.wrapperId}`) || !verifyEd25519(w.wrapperAuthPub, message, signature)) {
      if (++s.failedProofs >= THROTTLE_AFTER) {
        s.failedProofs = 0;
        s.throttledUntil = service.now() + THROTTLE_SEC * 1000;
      }
      throw new HttpError(403, "PROOF_REQUIRED", "The wrapper proof does not verify");
    }
    s.failedProofs = 0;
    return json({ blob: w.blob, spaceKeysVersion: w.spaceKeysVersion });
  });

  r.add("POST", "/v1/spaces/{spaceId}/grant/challenge", (ctx) => json({ nonce: newNonce(spaceOf(ctx).s, "grant") }));

  r.add("POST", "/v1/spaces/{spaceId}/grant", (ctx) => {
    const { s } = spaceOf(ctx);
    const deviceId = deviceOf(ctx);
    const body = obj(ctx.body);
    const nonce = b64url(body, "nonce");
    const signature = b64url(body, "signature");
    const message = context("tavimoro/v1/space-grant", s.userId, s.spaceId, deviceId, raw(nonce));
    if (!takeNonce(s, nonce, "grant") || !verifyEd25519(s.spaceAuthPub, message, signature)) {
      throw new HttpError(403, "PROOF_REQUIRED", "The grant request does not verify");
    }
    const grant = randomToken();
    s.grants.set(grant, { deviceId, expiresAt: service.now() + GRANT_TTL_MS });
    return json({ grant, expiresIn: GRANT_TTL_MS / 1000 });
  });

  r.add("PUT", "/v1/spaces/{spaceId}/wrappers/{wrapperId}", (ctx) => {
    const s = granted(ctx);
    const body = obj(ctx.body);
    if (int(body, "spaceKeysVersion") !== s.spaceKeysVersion) {
      throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The wrapper must seal the current root", { spaceKeysVersion: s.spaceKeysVersion });
    }
    const w = wrapperFrom(body, ctx.params.wrapperId!, s.mode, s.spaceKeysVersion);
    s.wrappers.set(w.wrapperId, w);
    remember(s);
    return noContent();
  });

  /** The caller's passwords vaults, each with their role and key material; in travel mode the safe ones only. */
  const spaceVaults = (userId: string) => [...service.vaults.vaults.values()].filter((v) => v.vaultKind === "passwords" && v.members.has(userId));

  r.add("GET", "/v1/spaces/{spaceId}/vaults", (ctx) => {
    const s = granted(ctx);
    const travelMode = travelOn(service, user(ctx) as AccountUser);
    const vaults = spaceVaults(s.userId)
      .filter((v) => (!travelMode || v.safeForTravel) && v.listingLie !== "hide")
      .map((v) => {
        const self = v.members.get(s.userId)!;
        const pending = v.rotation?.memberKeys.get(s.userId);
        let wrappedVaultKey = self.wrappedVaultKey;
        if (v.listingLie === "tampered_key") {
          // Still a well-formed envelope, but one that no longer opens.
          const bytes = Buffer.from(wrappedVaultKey, "base64url");
          bytes[bytes.length - 1]! ^= 0x01;
          wrappedVaultKey = bytes.toString("base64url");
        }
        const strip = v.listingLie === "strip_manifest";
        return {
          vaultId: v.vaultId,
          type: v.type,
          role: self.role,
          keyEpoch: v.keyEpoch,
          state: v.rotation ? "rotating" : null,
          pendingKey: v.rotation && pending ? { keyEpoch: v.rotation.newKeyEpoch, wrappedVaultKey: pending.wrappedVaultKey, wrappedBy: pending.wrappedBy } : null,
          ownKey: v.listingLie === "tampered_key" ? null : (v.ownKeys.get(s.userId) ?? null),
          wrappedVaultKey,
          wrappedBy: self.wrappedBy,
          manifest: strip ? null : v.manifest,
          manifestSig: strip ? null : v.manifestSig,
          nameBlob: v.nameBlob,
          orgId: v.orgId,
          loginCount: [...v.items.values()].filter((i) => !i.deleted).length,
          safeForTravel: v.safeForTravel,
          rotationRequired: v.rotationRequired === true,
        };
      });
    return json({ vaults, travelMode });
  });

  r.add("PUT", "/v1/spaces/{spaceId}/vault-keys/{vaultId}", (ctx) => {
    const s = granted(ctx);
    const body = obj(ctx.body);
    const v = service.vaults.vaults.get(ctx.params.vaultId!);
    if (!v || v.vaultKind !== "passwords" || !v.members.has(s.userId)) throw new HttpError(404, "VAULT_NOT_FOUND", "No such vault");
    if (int(body, "spaceKeysVersion") !== s.spaceKeysVersion) throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The key must be sealed under the current root");
    v.ownKeys.set(s.userId, { keyEpoch: int(body, "keyEpoch"), blob: b64url(body, "blob") });
    return noContent();
  });

  r.add("POST", "/v1/spaces/{spaceId}/reset", (ctx) => {
    const { u, s } = spaceOf(ctx);
    if (obj(ctx.body).confirm !== "RESTABLECER") throw new HttpError(400, "VALIDATION_ERROR", "confirm must be RESTABLECER");
    spaces.delete(u.userId);
    // A reset empties the space: its vaults go where the user was their only member.
    for (const v of spaceVaults(u.userId)) {
      if (v.members.size === 1) service.vaults.vaults.delete(v.vaultId);
      else v.members.delete(u.userId);
    }
    notifyUser(service.vaults, u.userId, { type: "space.reset", spaceId: s.spaceId });
    return noContent();
  });

  // ---- migrations: staged wrappers, keys and identity, installed together by the commit ----

  const migrationOf = (ctx: RequestContext): { s: Space; m: Migration } => {
    const s = granted(ctx);
    const m = s.migration;
    if (!m || m.migrationId !== ctx.params.migrationId) throw new HttpError(404, "NOT_FOUND", "No such migration");
    return { s, m };
  };

  r.add("POST", "/v1/spaces/{spaceId}/migrations", (ctx) => {
    const s = granted(ctx);
    const kind = str(obj(ctx.body), "kind", 16);
    if (kind !== "split" && kind !== "merge" && kind !== "rotate") throw new HttpError(400, "VALIDATION_ERROR", "kind must be split, merge or rotate");
    if ((kind === "split" && s.mode !== "combined") || (kind === "merge" && s.mode !== "separated")) {
      throw new HttpError(409, "VALIDATION_ERROR", `A ${s.mode} space cannot ${kind}`);
    }
    if (s.migration) throw new HttpError(409, "MIGRATION_IN_PROGRESS", "A migration is in progress", { migrationId: s.migration.migrationId });
    s.migration = {
      migrationId: randomBytes(16).toString("base64url"),
      kind,
      startedBy: deviceOf(ctx),
      targetKeysVersion: s.spaceKeysVersion + 1,
      wrappers: new Map(),
      vaultKeys: new Map(),
      identity: null,
    };
    return json({ migrationId: s.migration.migrationId, targetKeysVersion: s.migration.targetKeysVersion }, 201);
  });

  const targetMode = (s: Space, m: Migration): Mode => (m.kind === "split" ? "separated" : m.kind === "merge" ? "combined" : s.mode);

  r.add("PUT", "/v1/spaces/{spaceId}/migrations/{migrationId}/wrappers/{wrapperId}", (ctx) => {
    const { s, m } = migrationOf(ctx);
    const w = wrapperFrom(obj(ctx.body), ctx.params.wrapperId!, targetMode(s, m), m.targetKeysVersion);
    if (!w.wrapperId.endsWith(`_v${m.targetKeysVersion}`)) throw new HttpError(400, "VALIDATION_ERROR", "A migration's wrapper ids carry the target version");
    m.wrappers.set(w.wrapperId, w);
    return noContent();
  });

  r.add("POST", "/v1/spaces/{spaceId}/migrations/{migrationId}/vault-keys", (ctx) => {
    const { m } = migrationOf(ctx);
    const keys = obj(ctx.body).keys;
    if (!Array.isArray(keys) || keys.length === 0 || keys.length > 25) throw new HttpError(400, "VALIDATION_ERROR", "keys must hold 1 to 25 entries");
    for (const k of keys) {
      const o = obj(k);
      m.vaultKeys.set(str(o, "vaultId", 64), { keyEpoch: int(o, "keyEpoch"), blob: b64url(o, "blob") });
    }
    return noContent();
  });

  r.add("PUT", "/v1/spaces/{spaceId}/migrations/{migrationId}/identity", (ctx) => {
    const { s, m } = migrationOf(ctx);
    const body = obj(ctx.body);
    let rotation: ChainEntry | null = null;
    if (body.rotation !== undefined && body.rotation !== null) {
      rotation = chainEntryFrom(body.rotation);
      const prev = s.identityChain[s.identityChain.length - 1]!;
      const message = context(
        "tavimoro/v1/space-identity-rotation",
        s.userId,
        s.spaceId,
        String(prev.identityVersion),
        String(rotation.identityVersion),
        raw(rotation.pkX25519),
        raw(rotation.pkEd25519),
      );
      if (rotation.identityVersion <= prev.identityVersion || !rotation.prevSig || !verifyEd25519(prev.pkEd25519, message, rotation.prevSig)) {
        throw new HttpError(400, "SIGNATURE_INVALID", "The rotation is not signed by the previous space identity");
      }
    }
    m.identity = { wrappedIdentity: b64url(body, "wrappedIdentity"), rotation };
    return noContent();
  });

  r.add("POST", "/v1/spaces/{spaceId}/migrations/{migrationId}/commit", (ctx) => {
    const { s, m } = migrationOf(ctx);
    const body = obj(ctx.body);
    const mode = targetMode(s, m);
    const rotation = m.identity?.rotation ?? null;
    const next = {
      userId: s.userId,
      spaceId: s.spaceId,
      mode,
      spaceKeysVersion: m.targetKeysVersion,
      spaceAuthPub: b64url(body, "spaceAuthPub", 32),
      pkX25519: rotation?.pkX25519 ?? s.pkX25519,
      pkEd25519: rotation?.pkEd25519 ?? s.pkEd25519,
      identityVersion: rotation?.identityVersion ?? s.identityVersion,
    };
    const metaSig = b64url(body, "metaSig", 64);
    if (!verifyEd25519(next.spaceAuthPub, metaMessage(next), metaSig)) throw new HttpError(400, "SIGNATURE_INVALID", "metaSig does not verify");
    const kinds = new Set([...m.wrappers.values()].map((w) => w.wrapperKind));
    if (!kinds.has(mode === "separated" ? "password" : "primary")) throw new HttpError(409, "MIGRATION_INCOMPLETE", "The new root has no wrapper to open it");
    if (m.kind !== "merge" && !m.identity) throw new HttpError(409, "MIGRATION_INCOMPLETE", "The identity was not sealed under the new root");
    if (mode === "separated") {
      s.spaceSalt = m.kind === "merge" ? s.spaceSalt : b64url(body, "spaceSalt", 16);
      s.spaceKdfVersion = 1;
    } else {
      delete s.spaceSalt;
      delete s.spaceKdfVersion;
    }
    Object.assign(s, { mode, spaceKeysVersion: next.spaceKeysVersion, spaceAuthPub: next.spaceAuthPub, metaSig, pkX25519: next.pkX25519, pkEd25519: next.pkEd25519, identityVersion: next.identityVersion });
    if (m.identity) s.wrappedIdentity = m.identity.wrappedIdentity;
    if (rotation) s.identityChain.push(rotation);
    // The vault keys sealed under the new root replace each vault's copies under the old one.
    for (const [vaultId, key] of m.vaultKeys) {
      const v = service.vaults.vaults.get(vaultId);
      if (!v || v.vaultKind !== "passwords" || !v.members.has(s.userId)) continue;
      if (vaultId === s.personalVaultId) Object.assign(v.members.get(s.userId)!, { wrappedVaultKey: key.blob });
      v.ownKeys.set(s.userId, key);
    }
    s.wrappers = m.wrappers;
    s.migration = null;
    // Grants were signed with the old root's auth key: every device asks again.
    s.grants.clear();
    remember(s);
    notifyUser(service.vaults, s.userId, { type: "space.modeChanged", spaceId: s.spaceId, mode, spaceKeysVersion: s.spaceKeysVersion });
    return json({ spaceKeysVersion: s.spaceKeysVersion, mode });
  });

  r.add("POST", "/v1/spaces/{spaceId}/migrations/{migrationId}/cancel", (ctx) => {
    const { s } = migrationOf(ctx);
    s.migration = null;
    return noContent();
  });

  // ---- control: a service that lies about the space ----

  r.add("POST", "/__control/spaces/{userId}/replay", (ctx) => {
    const s = spaces.get(ctx.params.userId!);
    if (!s) throw new HttpError(404, "NOT_FOUND", "No such space");
    const back = typeof obj(ctx.body ?? {}).back === "number" ? (obj(ctx.body).back as number) : 1;
    s.replay = back > 0 ? (s.history[s.history.length - 1 - back] ?? null) : null;
    if (back > 0 && !s.replay) throw new HttpError(409, "NO_HISTORY", "No earlier description");
    return noContent();
  });
}
