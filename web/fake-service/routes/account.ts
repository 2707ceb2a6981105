import { accountView, activeUser, authHash, kitRecoveryMembers, replaceAccountKeys, signedIn, twoFactorOn, type AccountUser, type PasskeyRecord } from "../account_model";
import { randomBytes } from "node:crypto";

import type { ServiceCore } from "../core";
import { HttpError, b64url, int, json, noContent, obj, str, type RequestContext } from "../http";
import type { AccountAnswer, DeviceLinkGrant, KitRecoveryData, KitSavedAnswer } from "../../src/sdk/api/schema";
import { p256Key } from "../signatures";
import type { KitRecord, SessionRecord } from "../state";
import { authenticate, randomIdText } from "../tokens";

// The account: first keys, password and kit changes, kit recovery, device links, deletion.

const GRANT_TTL_MS = 10 * 60 * 1000;

function kitFields(o: Record<string, unknown>): Pick<KitRecord, "kitAuthPublicKey" | "kitWrappedVaultKey" | "kitWrappedIdentity"> {
  return {
    kitAuthPublicKey: b64url(o, "kitAuthPublicKey", 32),
    kitWrappedVaultKey: b64url(o, "kitWrappedVaultKey"),
    kitWrappedIdentity: b64url(o, "kitWrappedIdentity"),
  };
}

export function registerAccountRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const full = (ctx: RequestContext) => signedIn(service, ctx);
  const active = (ctx: RequestContext) => activeUser(service, ctx);

  r.add("GET", "/v1/account", (ctx) => json<AccountAnswer>(accountView(active(ctx).user)));

  r.add("POST", "/v1/account/bootstrap", (ctx) => {
    const { user } = full(ctx);
    if (user.state === "active") throw new HttpError(409, "ALREADY_BOOTSTRAPPED", "The account already has keys");
    const body = obj(ctx.body);
    const salt = b64url(body, "salt", 16);
    const kdfVersion = int(body, "kdfVersion");
    const kit = kitFields(obj(body.recoveryKit));
    b64url(body, "pkX25519", 32);
    b64url(body, "pkEd25519", 32);
    b64url(body, "wrappedIdentity");
    obj(body.personalVault);
    user.salt = salt;
    user.kdfVersion = kdfVersion;
    user.kit = { kitVersion: 1, ...kit, createdAt: service.now(), savedAt: null };
    user.bootstrap = body;
    user.state = "active";
    return json({ userId: user.userId, keysVersion: user.keysVersion });
  });

  r.add("PUT", "/v1/account/recovery-kit", (ctx) => {
    const { user } = active(ctx);
    const body = obj(ctx.body);
    const kitVersion = int(body, "kitVersion");
    const current = user.kit?.kitVersion ?? 0;
    if (kitVersion !== current + 1) {
      throw new HttpError(409, "KIT_VERSION_CONFLICT", "Recovery kit version conflict", { kitVersion: current });
    }
    user.kit = { kitVersion, ...kitFields(body), createdAt: service.now(), savedAt: null };
    return json({ kitVersion });
  });

  r.add("POST", "/v1/account/kit/saved", (ctx) => {
    const { user } = active(ctx);
    const kitVersion = int(obj(ctx.body), "kitVersion");
    if (!user.kit || user.kit.kitVersion !== kitVersion) {
      throw new HttpError(409, "KIT_VERSION_CONFLICT", "Recovery kit version conflict", { kitVersion: user.kit?.kitVersion ?? null });
    }
    user.kit.savedAt ??= service.now();
    return json<KitSavedAnswer>({ kitVersion, kitSavedAt: new Date(user.kit.savedAt).toISOString() });
  });

  r.add("DELETE", "/v1/account/recovery-kit", (ctx) => {
    active(ctx).user.kit = null;
    return noContent();
  });

  r.add("GET", "/v1/account/recovery/kit", (ctx) => {
    const { user } = authenticate(st, ctx.headers.authorization, service.now(), "recovery");
    if (!user.kit) throw new HttpError(404, "NOT_FOUND", "No recovery kit");
    return json<KitRecoveryData>({
      userId: user.userId,
      kdfVersion: user.kdfVersion,
      kitVersion: user.kit.kitVersion,
      kitAuthPublicKey: user.kit.kitAuthPublicKey,
      kitWrappedVaultKey: user.kit.kitWrappedVaultKey,
      kitWrappedIdentity: user.kit.kitWrappedIdentity,
      ...kitRecoveryMembers(user),
    });
  });

  r.add("POST", "/v1/account/device-links", (ctx) => {
    const { user } = active(ctx);
    const extPub = b64url(obj(ctx.body), "extPub");
    if (!p256Key(extPub)) throw new HttpError(400, "VALIDATION_ERROR", "extPub must be a P-256 public key");
    // 32 random bytes: the desktop's bridge hands an extension no other grant.
    const grantId = randomBytes(32).toString("base64url");
    st.grants.set(grantId, { grantId, userId: user.userId, extPub, expiresAt: service.now() + GRANT_TTL_MS, revoked: false });
    return json<DeviceLinkGrant>({ grantId, expiresIn: GRANT_TTL_MS / 1000 }, 201);
  });

  r.add("DELETE", "/v1/account/device-links/{grantId}", (ctx) => {
    const { user } = active(ctx);
    const grant = st.grants.get(ctx.params.grantId!);
    if (!grant || grant.userId !== user.userId) throw new HttpError(404, "NOT_FOUND", "No such grant");
    grant.revoked = true;
    return noContent();
  });

  const replaceKeys = (user: AccountUser, body: Record<string, unknown>, keepSid: string | null) => replaceAccountKeys(service, user, body, keepSid);

  r.add("POST", "/v1/account/password", (ctx) => {
    const { session, user } = active(ctx);
    const body = obj(ctx.body);
    if (int(body, "keysVersion") !== user.keysVersion) {
      throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The account keys changed meanwhile", { keysVersion: user.keysVersion });
    }
    if (int(body, "kdfVersion") !== user.kdfVersion) throw new HttpError(400, "VALIDATION_ERROR", "kdfVersion cannot change here");
    replaceKeys(user, body, session.sid);
    // A passkey holds the old wrap key: it can no longer open the vault.
    const passkeysRemoved = Object.keys(user.passkeys ?? {}).length;
    user.passkeys = {};
    return json({ keysVersion: user.keysVersion, passkeysRemoved });
  });

  /** A new key derivation (the Secret Key on or off): new keys as for a password change. */
  r.add("POST", "/v1/account/kdf", (ctx) => {
    const { session, user } = active(ctx);
    const body = obj(ctx.body);
    if (int(body, "keysVersion") !== user.keysVersion) {
      throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The account keys changed meanwhile", { keysVersion: user.keysVersion });
    }
    const secretKey = body.secretKey === undefined ? null : int(obj(body.secretKey), "version");
    // Version 2 mixes in a Secret Key, version 1 does not: the body must say which key it is.
    const kdfVersion = int(body, "kdfVersion");
    if (kdfVersion !== 1 && kdfVersion !== 2) throw new HttpError(400, "VALIDATION_ERROR", "kdfVersion must be 1 or 2");
    if ((kdfVersion === 2) !== (secretKey !== null)) throw new HttpError(400, "VALIDATION_ERROR", "secretKey goes with kdfVersion 2 and only with it");
    replaceKeys(user, body, session.sid);
    user.secretKeyVersion = secretKey;
    user.passkeys = {};
    return json({ keysVersion: user.keysVersion });
  });

  // ---- passkeys that open the vault (their wrapped wrap key) ----

  const passkeyView = (p: PasskeyRecord) => ({ ...p, createdAt: new Date(p.createdAt).toISOString() });
  const passkeyOf = (user: AccountUser, id: string) => {
    const p = user.passkeys?.[id];
    if (!p) throw new HttpError(404, "PASSKEY_NOT_FOUND", "No such passkey");
    return p;
  };

  r.add("GET", "/v1/account/passkeys", (ctx) => json({ passkeys: Object.values(active(ctx).user.passkeys ?? {}).map(passkeyView) }));

  r.add("GET", "/v1/account/passkeys/{credentialId}", (ctx) => json(passkeyView(passkeyOf(active(ctx).user, ctx.params.credentialId!))));

  r.add("PUT", "/v1/account/passkeys/{credentialId}", (ctx) => {
    const { user } = active(ctx);
    const body = obj(ctx.body);
    if (int(body, "keysVersion") !== user.keysVersion) {
      throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The account keys changed meanwhile", { keysVersion: user.keysVersion });
    }
    const credentialId = ctx.params.credentialId!;
    const record: PasskeyRecord = {
      credentialId,
      name: str(body, "name", 64),
      wrappedWrapKey: b64url(body, "wrappedWrapKey"),
      keysVersion: user.keysVersion,
      twoFactorPublicKey: b64url(body, "twoFactorPublicKey", 32),
      presence: false,
      createdAt: user.passkeys?.[credentialId]?.createdAt ?? service.now(),
    };
    (user.passkeys ??= {})[credentialId] = record;
    return json(passkeyView(record));
  });

  r.add("PATCH", "/v1/account/passkeys/{credentialId}", (ctx) => {
    const p = passkeyOf(active(ctx).user, ctx.params.credentialId!);
    p.name = str(obj(ctx.body), "name", 64);
    return json(passkeyView(p));
  });

  r.add("DELETE", "/v1/account/passkeys/{credentialId}", (ctx) => {
    const { user } = active(ctx);
    passkeyOf(user, ctx.params.credentialId!);
    delete user.passkeys![ctx.params.credentialId!];
    return noContent();
  });

  r.add("POST", "/v1/account/recovery/kit/complete", (ctx) => {
    const { user } = authenticate(st, ctx.headers.authorization, service.now(), "recovery") as { session: SessionRecord; user: AccountUser };
    if (!user.kit) throw new HttpError(404, "NOT_FOUND", "No recovery kit");
    const body = obj(ctx.body);
    const kit = obj(body.recoveryKit);
    const fields = {
      kitAuthPublicKey: b64url(kit, "kitAuthPublicKey", 32),
      kitWrappedVaultKey: b64url(kit, "kitWrappedVaultKey"),
      kitWrappedIdentity: b64url(kit, "kitWrappedIdentity"),
    };
    if (body.secretKey !== undefined) user.secretKeyVersion = int(obj(body.secretKey), "version");
    // The recovery session ends with the rest: the kit it proved is no longer the account's kit.
    replaceKeys(user, body, null);
    user.kit = { kitVersion: user.kit.kitVersion + 1, ...fields, createdAt: service.now(), savedAt: null };
    return json({ keysVersion: user.keysVersion, kitVersion: user.kit.kitVersion });
  });

  r.add("DELETE", "/v1/account", (ctx) => {
    const { user } = active(ctx);
    if (obj(ctx.body ?? {}).confirm !== "DELETE") throw new HttpError(400, "VALIDATION_ERROR", "confirm must be DELETE");
    // The only owner of an organisation others still belong to cannot leave it without an owner.
    for (const org of service.orgs.orgs.values()) {
      const active = [...org.members.values()].filter((m) => m.status === "active");
      const owners = active.filter((m) => m.orgRole === "owner");
      if (owners.length === 1 && owners[0]!.userId === user.userId && active.length > 1) {
        throw new HttpError(409, "ORG_OWNER_REQUIRED", "Transfer the organization before deleting the account", { orgId: org.orgId });
      }
    }
    // A shared vault whose only admin leaves would have nobody left to let people in or change its key.
    const adminRoles = new Set(["owner", "admin"]);
    const orphaned = [...service.vaults.vaults.values()].filter((v) => {
      const mine = v.members.get(user.userId);
      if (!mine || !adminRoles.has(mine.role)) return false;
      const others = [...v.members.values()].filter((m) => m.userId !== user.userId);
      return others.length > 0 && !others.some((m) => adminRoles.has(m.role));
    });
    if (orphaned.length) {
      throw new HttpError(409, "LAST_VAULT_ADMIN", "Give another member the admin role first", { vaultIds: orphaned.map((v) => v.vaultId) });
    }
    for (const org of service.orgs.orgs.values()) org.members.delete(user.userId);
    for (const s of st.sessions.values()) if (s.userId === user.userId) s.revoked = true;
    for (const [id, g] of st.grants) if (g.userId === user.userId) st.grants.delete(id);
    st.users.delete(user.userId);
    return noContent();
  });

  r.add("GET", "/v1/account/personal-data", (ctx) => {
    const user = active(ctx).user;
    return json({ account: accountView(user), twoFactor: { totpEnabled: twoFactorOn(user) } });
  });
}
