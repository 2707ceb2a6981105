import { createHash, createHmac, randomBytes } from "node:crypto";
import { HttpError, b64url, email as emailOf, int, json, noContent, obj, str, type RequestContext } from "./http";
import type { Service } from "./service";
import { authHash } from "./auth_routes";
import { verifyP256 } from "./signatures";
import type { SessionRecord, UserRecord } from "./state";
import { vaultWorld } from "./vault_routes";
import { authenticate, issueSession, readAccessToken, sameText, sha256hex } from "./tokens";

// Two-factor, password change, kit recovery, deletion and the first vault of an account.

const TOTP_STEP_SEC = 30;
const DEVICE_TOKEN_DAYS = 30;
const TWO_FACTOR_LOCK_AFTER = 5;
const TWO_FACTOR_LOCK_MS = 5 * 60 * 1000;
const RECOVERY_CODES = 10;
const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

interface TwoFactorRecord {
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
type AccountUser = UserRecord & {
  twoFactor?: TwoFactorRecord;
  secretKeyVersion?: number | null;
  signinWithDevice?: boolean;
};

const SIGNIN_TTL_MS = 180_000;

interface SigninRequest {
  requestId: string;
  userId: string;
  epk: string;
  pollHash: string;
  deviceId: string;
  platform: string;
  name: string;
  expiresAt: number;
  state: "pending" | "approved" | "cancelled" | "denied" | "redeemed";
  box: string | null;
  scope: string | null;
  tokenHash: string | null;
}

type GatedSession = SessionRecord & { twoFactorVerified?: boolean; twoFactorChallenge?: string };

function twoFactorOf(user: AccountUser): TwoFactorRecord {
  user.twoFactor ??= { secret: null, pendingSecret: null, recoveryHashes: [], devices: [], lastStep: -1, failures: 0, lockedUntil: 0 };
  return user.twoFactor;
}

const twoFactorOn = (user: AccountUser): boolean => !!user.twoFactor?.secret;

function base32Decode(text: string): Buffer {
  let bits = 0;
  let value = 0;
  const out: number[] = [];
  for (const ch of text.replace(/=+$/, "").toUpperCase()) {
    const d = BASE32.indexOf(ch);
    if (d < 0) throw new Error("bad base32");
    value = (value << 5) | d;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

function base32Encode(bytes: Buffer): string {
  let bits = 0;
  let value = 0;
  let out = "";
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

function totpAt(secret: string, step: number): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac("sha1", base32Decode(secret)).update(counter).digest();
  const off = mac[mac.length - 1]! & 15;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000;
  return String(n).padStart(6, "0");
}

const normaliseRecovery = (code: string) => code.toUpperCase().replace(/[\s-]+/g, "");

function newRecoveryCodes(tf: TwoFactorRecord): string[] {
  const codes: string[] = [];
  for (let i = 0; i < RECOVERY_CODES; i++) {
    const t = base32Encode(randomBytes(5));
    codes.push(`${t.slice(0, 4)}-${t.slice(4, 8)}`);
  }
  tf.recoveryHashes = codes.map((c) => sha256hex(normaliseRecovery(c)));
  return codes;
}

export function registerAccountServiceRoutes(service: Service): void {
  const r = service.router;
  const st = service.state;
  const full = (ctx: RequestContext) => authenticate(st, ctx.headers.authorization, service.now(), "full");
  const active = (ctx: RequestContext): { session: GatedSession; user: AccountUser } => {
    const out = full(ctx);
    if (out.user.state !== "active") throw new HttpError(403, "ACCOUNT_PENDING", "Finish creating the account first");
    return out;
  };

  /** The session of a two-factor account must prove the second factor before anything else. */
  service.checks.push((ctx) => {
    if (!ctx.path.startsWith("/v1/") || ctx.path.startsWith("/v1/auth/") || ctx.path.startsWith("/v1/account/two-factor")) return;
    const m = /^Bearer (.+)$/.exec(ctx.headers.authorization ?? "");
    const claims = m ? readAccessToken(st, m[1]!) : null;
    if (!claims || claims.scope !== "full") return;
    const session = st.sessions.get(claims.sid) as GatedSession | undefined;
    const user = session ? (st.users.get(session.userId) as AccountUser | undefined) : undefined;
    if (!session || session.revoked || !user || !twoFactorOn(user) || session.twoFactorVerified) return;
    throw new HttpError(403, "TWO_FACTOR_REQUIRED", "Two-factor verification required");
  });

  /** A wrong code counts; after five the second factor pauses, so codes cannot be guessed. */
  const checkTwoFactorLock = (tf: TwoFactorRecord) => {
    if (tf.lockedUntil > service.now()) {
      throw new HttpError(429, "TWO_FACTOR_LOCKED", "Too many wrong codes", {}, Math.ceil((tf.lockedUntil - service.now()) / 1000));
    }
  };
  const refuse = (tf: TwoFactorRecord, counts: boolean): never => {
    if (counts && ++tf.failures >= TWO_FACTOR_LOCK_AFTER) {
      tf.failures = 0;
      tf.lockedUntil = service.now() + TWO_FACTOR_LOCK_MS;
    }
    throw new HttpError(401, "INVALID_TWO_FACTOR", "Two-factor proof rejected");
  };
  const totpMatches = (tf: TwoFactorRecord, secret: string, code: unknown): boolean => {
    if (typeof code !== "string" || !/^\d{6}$/.test(code)) return false;
    const now = Math.floor(service.now() / 1000 / TOTP_STEP_SEC);
    for (const step of [now - 1, now, now + 1]) {
      // A code already used cannot be used again.
      if (step > tf.lastStep && sameText(totpAt(secret, step), code)) {
        tf.lastStep = step;
        return true;
      }
    }
    return false;
  };
  /** An authenticator code or an unused recovery code of the enabled factor. */
  const codeMatches = (tf: TwoFactorRecord, code: unknown): boolean => {
    if (!tf.secret || typeof code !== "string") return false;
    if (totpMatches(tf, tf.secret, code.trim())) return true;
    const i = tf.recoveryHashes.indexOf(sha256hex(normaliseRecovery(code)));
    if (i < 0) return false;
    tf.recoveryHashes.splice(i, 1);
    return true;
  };
  const requireVerified = (session: GatedSession, user: AccountUser) => {
    if (twoFactorOn(user) && !session.twoFactorVerified) throw new HttpError(403, "TWO_FACTOR_REQUIRED", "Two-factor verification required");
  };

  r.add("GET", "/v1/account/two-factor", (ctx) => {
    const { session, user } = full(ctx) as { session: GatedSession; user: AccountUser };
    const required = twoFactorOn(user) && !session.twoFactorVerified;
    if (required) session.twoFactorChallenge ??= randomBytes(32).toString("base64url");
    return json({
      totpEnabled: twoFactorOn(user),
      recoveryCodesLeft: user.twoFactor?.recoveryHashes.length ?? 0,
      session: { required, challenge: required ? session.twoFactorChallenge : null },
    });
  });

  r.add("POST", "/v1/account/two-factor/verify", (ctx) => {
    const { session, user } = full(ctx) as { session: GatedSession; user: AccountUser };
    const body = obj(ctx.body);
    const method = str(body, "method", 32);
    const tf = twoFactorOf(user);
    if (!tf.secret || session.twoFactorVerified) {
      session.twoFactorVerified = true;
      return json({ verified: true });
    }
    checkTwoFactorLock(tf);
    let ok = false;
    if (method === "totp") ok = totpMatches(tf, tf.secret, body.code);
    else if (method === "recovery") {
      const i = typeof body.code === "string" ? tf.recoveryHashes.indexOf(sha256hex(normaliseRecovery(body.code))) : -1;
      if (i >= 0) tf.recoveryHashes.splice(i, 1);
      ok = i >= 0;
    } else if (method === "device") {
      const hash = typeof body.token === "string" ? sha256hex(body.token) : "";
      tf.devices = tf.devices.filter((d) => d.expiresAt > service.now());
      ok = tf.devices.some((d) => sameText(d.hash, hash));
      if (!ok) refuse(tf, false);
    } else if (method === "session") {
      const claims = typeof body.accessToken === "string" ? readAccessToken(st, body.accessToken) : null;
      const prior = claims ? (st.sessions.get(claims.sid) as GatedSession | undefined) : undefined;
      ok = !!prior && prior.sid !== session.sid && !prior.revoked && prior.userId === user.userId && prior.twoFactorVerified === true;
      if (!ok) refuse(tf, false);
    } else if (method === "link") {
      const grant = typeof body.grantId === "string" ? st.grants.get(body.grantId) : undefined;
      const challenge = session.twoFactorChallenge;
      ok =
        !!grant &&
        !!challenge &&
        !grant.revoked &&
        grant.userId === user.userId &&
        grant.expiresAt > service.now() &&
        typeof body.signature === "string" &&
        verifyP256(grant.extPub, Buffer.from(["tavimoro/v1/device-link/2fa", user.userId, grant.grantId, challenge].join("\n")), body.signature);
      if (!ok) refuse(tf, false);
    } else throw new HttpError(400, "VALIDATION_ERROR", "Unknown two-factor method");
    if (!ok) refuse(tf, true);
    tf.failures = 0;
    session.twoFactorVerified = true;
    const out: { verified: true; deviceToken?: string } = { verified: true };
    if (body.rememberDevice === true && (method === "totp" || method === "recovery")) {
      const token = randomBytes(32).toString("base64url");
      tf.devices.push({ hash: sha256hex(token), expiresAt: service.now() + DEVICE_TOKEN_DAYS * 86_400_000 });
      out.deviceToken = token;
    }
    return json(out);
  });

  r.add("POST", "/v1/account/two-factor/totp/setup", (ctx) => {
    const { session, user } = active(ctx);
    if (twoFactorOn(user)) throw new HttpError(409, "TWO_FACTOR_ENABLED", "Two-factor is already on");
    requireVerified(session, user);
    const tf = twoFactorOf(user);
    tf.pendingSecret = base32Encode(randomBytes(20));
    const label = encodeURIComponent(`Morvalen:${user.email}`);
    return json({ secret: tf.pendingSecret, otpauthUri: `otpauth://totp/${label}?secret=${tf.pendingSecret}&issuer=Morvalen` });
  });

  r.add("POST", "/v1/account/two-factor/totp/enable", (ctx) => {
    const { session, user } = active(ctx);
    const tf = twoFactorOf(user);
    if (!tf.pendingSecret) throw new HttpError(409, "TWO_FACTOR_NOT_STARTED", "Start the set-up first");
    checkTwoFactorLock(tf);
    if (!totpMatches(tf, tf.pendingSecret, str(obj(ctx.body), "code", 16))) refuse(tf, true);
    tf.secret = tf.pendingSecret;
    tf.pendingSecret = null;
    tf.failures = 0;
    // The session that turned it on has just proved the factor.
    session.twoFactorVerified = true;
    return json({ recoveryCodes: newRecoveryCodes(tf) });
  });

  r.add("POST", "/v1/account/two-factor/totp/disable", (ctx) => {
    const { session, user } = active(ctx);
    requireVerified(session, user);
    const tf = twoFactorOf(user);
    checkTwoFactorLock(tf);
    if (!codeMatches(tf, str(obj(ctx.body), "code", 64))) refuse(tf, true);
    user.twoFactor = undefined;
    return json({ totpEnabled: false });
  });

  r.add("POST", "/v1/account/two-factor/recovery-codes", (ctx) => {
    const { session, user } = active(ctx);
    requireVerified(session, user);
    const tf = twoFactorOf(user);
    checkTwoFactorLock(tf);
    if (!codeMatches(tf, str(obj(ctx.body), "code", 64))) refuse(tf, true);
    return json({ recoveryCodes: newRecoveryCodes(tf) });
  });

  r.add("GET", "/v1/account/signin-with-device", (ctx) => json({ enabled: active(ctx).user.signinWithDevice === true }));
  r.add("PUT", "/v1/account/signin-with-device", (ctx) => {
    const { user } = active(ctx);
    const enabled = obj(ctx.body).enabled;
    if (typeof enabled !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", "enabled must be a boolean");
    user.signinWithDevice = enabled;
    return json({ enabled });
  });

  /** New keys for the account; every session but the caller's ends. */
  const replaceKeys = (user: AccountUser, body: Record<string, unknown>, keepSid: string | null) => {
    const newAuthKey = b64url(body, "newAuthKey", 32);
    const salt = b64url(body, "salt", 16);
    const kdfVersion = int(body, "kdfVersion");
    const wrappedVaultKey = b64url(body, "wrappedVaultKey");
    const wrappedIdentity = b64url(body, "wrappedIdentity");
    user.authHash = authHash(service, newAuthKey);
    user.salt = salt;
    user.kdfVersion = kdfVersion;
    user.keysVersion += 1;
    const boot = obj(user.bootstrap ?? {});
    boot.wrappedIdentity = wrappedIdentity;
    const personal: Record<string, unknown> = { ...obj(boot.personalVault ?? {}), wrappedVaultKey };
    boot.personalVault = personal;
    user.bootstrap = boot;
    // The vault service keeps its own copy of the owner's wrapped key.
    const listed = typeof personal.vaultId === "string" ? vaultWorld(service).vaults.get(personal.vaultId) : undefined;
    if (listed) listed.wrappedVaultKey = wrappedVaultKey;
    for (const s of st.sessions.values()) if (s.userId === user.userId && s.sid !== keepSid) s.revoked = true;
  };

  r.add("POST", "/v1/account/password", (ctx) => {
    const { session, user } = active(ctx);
    const body = obj(ctx.body);
    if (int(body, "keysVersion") !== user.keysVersion) {
      throw new HttpError(409, "KEYS_VERSION_CONFLICT", "The account keys changed meanwhile", { keysVersion: user.keysVersion });
    }
    if (int(body, "kdfVersion") !== user.kdfVersion) throw new HttpError(400, "VALIDATION_ERROR", "kdfVersion cannot change here");
    replaceKeys(user, body, session.sid);
    return json({ keysVersion: user.keysVersion, passkeysRemoved: 0 });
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
    for (const s of st.sessions.values()) if (s.userId === user.userId) s.revoked = true;
    for (const [id, g] of st.grants) if (g.userId === user.userId) st.grants.delete(id);
    st.users.delete(user.userId);
    return noContent();
  });

  r.add("GET", "/v1/account/personal-data", (ctx) => {
    const user = active(ctx).user;
    return json({ account: service.accountView(user), twoFactor: { totpEnabled: twoFactorOn(user) } });
  });

  // ---- a new device asking a signed-in one ----

  const signins = new Map<string, SigninRequest>();
  const pollable = (ctx: RequestContext): SigninRequest => {
    const req = signins.get(ctx.params.id!);
    const secret = String(ctx.headers["x-poll-secret"] ?? "");
    const hash = createHash("sha256").update(Buffer.from(secret, "base64url")).digest("base64url");
    if (!req || req.expiresAt <= service.now() || !secret || !sameText(hash, req.pollHash)) throw new HttpError(404, "NOT_FOUND", "No such request");
    return req;
  };

  r.add("POST", "/v1/auth/device-signin", (ctx) => {
    const body = obj(ctx.body);
    const e = emailOf(body);
    const requestId = b64url(body, "requestId", 32);
    const epk = b64url(body, "epk", 32);
    const pollHash = b64url(body, "pollHash", 32);
    const deviceId = str(body, "deviceId", 256);
    const platform = str(body, "platform", 64);
    const name = str(body, "name", 64);
    const user = st.userByEmail(e) as AccountUser | undefined;
    const accountPk = accountKeyMembers(user ?? ({} as UserRecord)).pkX25519;
    if (!user || user.state !== "active" || typeof accountPk !== "string" || user.signinWithDevice === false) {
      throw new HttpError(404, "NOT_FOUND", "Sign-in with another device is not available");
    }
    if (signins.has(requestId)) throw new HttpError(409, "CONFLICT", "Request id already used");
    const expiresAt = service.now() + SIGNIN_TTL_MS;
    signins.set(requestId, { requestId, userId: user.userId, epk, pollHash, deviceId, platform, name, expiresAt, state: "pending", box: null, scope: null, tokenHash: null });
    return json({ accountPk, expiresAt: new Date(expiresAt).toISOString() }, 201);
  });

  r.add("GET", "/v1/auth/device-signin/{id}", (ctx) => {
    const req = pollable(ctx);
    if (req.state !== "approved") return json({ state: req.state });
    // The token is handed out once; redeeming it is what signs the new device in.
    const signinToken = randomBytes(32).toString("base64url");
    req.tokenHash = sha256hex(signinToken);
    return json({ state: "approved", box: req.box, scope: req.scope, userId: req.userId, signinToken });
  });

  r.add("DELETE", "/v1/auth/device-signin/{id}", (ctx) => {
    pollable(ctx).state = "cancelled";
    return noContent();
  });

  r.add("POST", "/v1/auth/device-signin/{id}/redeem", (ctx) => {
    const body = obj(ctx.body);
    const req = signins.get(ctx.params.id!);
    const token = str(body, "signinToken", 256);
    const user = req ? st.users.get(req.userId) : undefined;
    if (!req || !user || req.state !== "approved" || !req.tokenHash || req.expiresAt <= service.now() || !sameText(req.tokenHash, sha256hex(token)) || emailOf(body) !== user.email) {
      throw new HttpError(401, "INVALID_CREDENTIALS", "Sign-in rejected");
    }
    req.state = "redeemed";
    const issued = issueSession(st, user, service.now(), { scope: "full", renewable: true, deviceId: req.deviceId, clientType: str(body, "clientType", 32), provider: "local" });
    return json({ accessToken: issued.accessToken, refreshToken: issued.refreshToken, tokenType: "Bearer", expiresIn: issued.expiresIn, scope: "full", userId: user.userId, accountState: user.state });
  });

  r.add("GET", "/v1/devices/signin-requests", (ctx) => {
    const { user } = active(ctx);
    const requests = [...signins.values()]
      .filter((q) => q.userId === user.userId && q.state === "pending" && q.expiresAt > service.now())
      .map((q) => ({
        requestId: q.requestId,
        declared: { name: q.name, deviceType: q.platform },
        requesterDeviceId: q.deviceId,
        epk: q.epk,
        differentNetwork: false,
        expiresAt: new Date(q.expiresAt).toISOString(),
      }));
    return json({ requests, enabled: user.signinWithDevice !== false, twoFactorEnabled: twoFactorOn(user), travelMode: false });
  });

  r.add("POST", "/v1/devices/signin-requests/{id}/approve", (ctx) => {
    const { user } = active(ctx);
    const req = signins.get(ctx.params.id!);
    if (!req || req.userId !== user.userId || req.state !== "pending" || req.expiresAt <= service.now()) throw new HttpError(404, "NOT_FOUND", "No such request");
    const body = obj(ctx.body);
    req.box = b64url(body, "box");
    req.scope = body.scope === "codes+passwords" ? "codes+passwords" : "codes";
    req.state = "approved";
    return json({ approved: true });
  });

  r.add("POST", "/v1/devices/signin-requests/{id}/deny", (ctx) => {
    const { user } = active(ctx);
    const req = signins.get(ctx.params.id!);
    if (!req || req.userId !== user.userId || req.state !== "pending") throw new HttpError(404, "NOT_FOUND", "No such request");
    req.state = "denied";
    return noContent();
  });

  // Only where no fuller vault and device service is registered before these (the router takes the first match).
  r.add("GET", "/v1/vaults", (ctx) => {
    const { user } = active(ctx);
    const boot = obj(user.bootstrap ?? {});
    const pv = boot.personalVault ? obj(boot.personalVault) : null;
    const vaults = pv
      ? [{ vaultId: pv.vaultId, type: "personal", role: "owner", keyEpoch: 1, state: null, wrappedVaultKey: pv.wrappedVaultKey, wrappedBy: user.userId, manifest: pv.manifest, manifestSig: pv.manifestSig }]
      : [];
    return json({ vaults });
  });

  r.add("POST", "/v1/devices", (ctx) => {
    active(ctx);
    const body = obj(ctx.body);
    str(body, "deviceId", 256);
    str(body, "name", 256);
    str(body, "platform", 64);
    return json({ created: true });
  });
}

/** Members of GET /v1/account beyond the sign-in core: the keys the client stores locally. */
export function accountKeyMembers(user: UserRecord): Record<string, unknown> {
  const u = user as AccountUser;
  const boot = user.bootstrap && typeof user.bootstrap === "object" ? (user.bootstrap as Record<string, unknown>) : null;
  const pv = boot?.personalVault && typeof boot.personalVault === "object" ? (boot.personalVault as Record<string, unknown>) : null;
  return {
    identityVersion: 1,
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
