import { createHash } from "node:crypto";
import type { ServiceCore } from "./core";
import { HttpError, b64url, int, obj, type RequestContext } from "./http";
import type { AccountAnswer } from "../src/sdk/api/schema";
import type { SessionRecord, SigninRequest, UserRecord } from "./state";
import { authenticate, sameText, sha256hex } from "./tokens";

// What the account routes keep on a user and read back in every answer about the account.

export interface TwoFactorRecord {
  secret: string | null;
  pendingSecret: string | null;
  /** hex hashes of unused recovery codes */
  recoveryHashes: string[];
  devices: { hash: string; expiresAt: number }[];
  lastStep: number;
  failures: number;
  lockedUntil: number;
}

/** Kept on the user record, so that --persist keeps them too. */
/** One of the account's devices, as it registered itself. */
export interface DeviceRecord {
  deviceId: string;
  name: string;
  nickname: string | null;
  platform: string;
  pushToken: string | null;
  createdAt: number;
  lastSeenAt: number;
  revokedAt: number | null;
  /** The device presence key it registered: an RSA key as base64url SPKI DER. */
  presenceKey?: { alg: string; kind: string; publicKey: string; createdAt: number } | null;
}

/** A passkey that opens the vault: the wrap key wrapped under its PRF key. */
export interface PasskeyRecord {
  credentialId: string;
  name: string;
  wrappedWrapKey: string;
  keysVersion: number;
  twoFactorPublicKey: string;
  presence: boolean;
  createdAt: number;
}

export type AccountUser = UserRecord & {
  passkeys?: Record<string, PasskeyRecord>;
  travelMode?: boolean;
  /** The account's devices by id; a revoked one stays, so its sessions keep answering DEVICE_REVOKED. */
  registry?: Record<string, DeviceRecord>;
  twoFactor?: TwoFactorRecord;
  secretKeyVersion?: number | null;
  signinWithDevice?: boolean;
};

export type GatedSession = SessionRecord & { twoFactorVerified?: boolean; twoFactorChallenge?: string };

export function twoFactorOf(user: AccountUser): TwoFactorRecord {
  user.twoFactor ??= { secret: null, pendingSecret: null, recoveryHashes: [], devices: [], lastStep: -1, failures: 0, lockedUntil: 0 };
  return user.twoFactor;
}

export const twoFactorOn = (user: AccountUser): boolean => !!user.twoFactor?.secret;

/** The stored form of an auth key: a salted hash, never the key. */
export function authHash(core: ServiceCore, authKey: string): string {
  return createHash("sha256").update(Buffer.concat([core.state.secret, Buffer.from(`\0auth\0${authKey}`)])).digest("hex");
}

/** The caller's full session and user, or the 401 the client acts on. */
export function signedIn(core: ServiceCore, ctx: RequestContext): { session: GatedSession; user: AccountUser } {
  return authenticate(core.state, ctx.headers.authorization, core.now(), "full") as { session: GatedSession; user: AccountUser };
}

/** As `signedIn`, for an account that has its first keys. */
export function activeUser(core: ServiceCore, ctx: RequestContext): { session: GatedSession; user: AccountUser } {
  const out = signedIn(core, ctx);
  if (out.user.state !== "active") throw new HttpError(403, "ACCOUNT_PENDING", "Finish creating the account first");
  return out;
}


/** Members of GET /v1/account beyond the sign-in core: the keys the client stores locally. */
export function accountKeyMembers(user: UserRecord): Record<string, unknown> {
  const u = user as AccountUser;
  const boot = user.bootstrap && typeof user.bootstrap === "object" ? (user.bootstrap as Record<string, unknown>) : null;
  const pv = boot?.personalVault && typeof boot.personalVault === "object" ? (boot.personalVault as Record<string, unknown>) : null;
  return {
    identityVersion: typeof boot?.identityVersion === "number" ? boot.identityVersion : 1,
    pkX25519: boot?.pkX25519 ?? null,
    pkEd25519: boot?.pkEd25519 ?? null,
    wrappedIdentity: boot?.wrappedIdentity ?? null,
    personalVaultId: pv?.vaultId ?? null,
    secretKeyVersion: u.secretKeyVersion ?? (boot?.secretKey ? 1 : null),
    kitCreatedAt: user.kit ? new Date(user.kit.createdAt).toISOString() : null,
    twoFactorEnabled: twoFactorOn(u),
  };
}

/** What kit recovery needs to open the kit-wrapped keys and to pick the next Secret Key version. */
export function kitRecoveryMembers(user: UserRecord): Record<string, unknown> {
  const m = accountKeyMembers(user);
  return { personalVaultId: m.personalVaultId, identityVersion: m.identityVersion, secretKeyVersion: m.secretKeyVersion, email: user.email };
}

/** GET /v1/account. */
export function accountView(user: UserRecord): AccountAnswer {
  return {
    userId: user.userId,
    email: user.email,
    state: user.state,
    kdfVersion: user.kdfVersion,
    salt: user.salt,
    keysVersion: user.keysVersion,
    kitVersion: user.kit?.kitVersion ?? null,
    kitSavedAt: user.kit?.savedAt ? new Date(user.kit.savedAt).toISOString() : null,
    createdAt: new Date(user.createdAt).toISOString(),
    ...accountKeyMembers(user),
  };
}

/**
 * Spends the one-use token of an approved device sign-in for the account of `email`; the local
 * redeem call and the identity provider's approval step both end here.
 */
export function redeemSignin(core: ServiceCore, requestId: string, token: string, email: string): { req: SigninRequest; user: UserRecord } | null {
  const req = core.state.signins.get(requestId);
  const user = req ? core.state.users.get(req.userId) : undefined;
  if (!req || !user || req.state !== "approved" || !req.tokenHash || req.expiresAt <= core.now()) return null;
  if (!sameText(req.tokenHash, sha256hex(token)) || email !== user.email) return null;
  req.state = "redeemed";
  return { req, user };
}

/** True when the account revoked this device: its sessions, refreshes included, answer DEVICE_REVOKED. */
export function deviceRevoked(user: UserRecord, deviceId: string | null | undefined): boolean {
  return !!deviceId && !!(user as AccountUser).registry?.[deviceId]?.revokedAt;
}

export const deviceRevokedError = () => new HttpError(401, "DEVICE_REVOKED", "This device was removed from the account");

/** A presence token is good once, for the purpose and request it was made for. */
export function spendPresenceToken(core: ServiceCore, userId: string, purpose: string, requestId: string, token: unknown): void {
  const key = typeof token === "string" ? sha256hex(token) : "";
  const held = core.state.presenceTokens.get(key);
  core.state.presenceTokens.delete(key);
  if (!held || held.userId !== userId || held.purpose !== purpose || held.requestId !== requestId || held.expiresAt <= core.now()) {
    throw new HttpError(403, "PRESENCE_INVALID", "The presence proof was not accepted");
  }
}

/** New keys for the account (password change, new key derivation, recoveries); every session but `keepSid` ends. */
export function replaceAccountKeys(core: ServiceCore, user: AccountUser, body: Record<string, unknown>, keepSid: string | null, authKeyName = "newAuthKey"): void {
  const newAuthKey = b64url(body, authKeyName, 32);
  const salt = b64url(body, "salt", 16);
  const kdfVersion = int(body, "kdfVersion");
  const wrappedVaultKey = b64url(body, "wrappedVaultKey");
  const wrappedIdentity = b64url(body, "wrappedIdentity");
  user.authHash = authHash(core, newAuthKey);
  user.salt = salt;
  user.kdfVersion = kdfVersion;
  user.keysVersion += 1;
  const boot = obj(user.bootstrap ?? {});
  boot.wrappedIdentity = wrappedIdentity;
  const personal: Record<string, unknown> = { ...obj(boot.personalVault ?? {}), wrappedVaultKey };
  boot.personalVault = personal;
  user.bootstrap = boot;
  // The vault service keeps its own copy of the owner's wrapped key.
  const listed = typeof personal.vaultId === "string" ? core.vaults.vaults.get(personal.vaultId)?.members.get(user.userId) : undefined;
  if (listed) listed.wrappedVaultKey = wrappedVaultKey;
  for (const s of core.state.sessions.values()) if (s.userId === user.userId && s.sid !== keepSid) s.revoked = true;
}
