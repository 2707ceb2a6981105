import { createHmac, randomBytes } from "node:crypto";
import { activeUser, signedIn, twoFactorOf, twoFactorOn, type AccountUser, type GatedSession, type TwoFactorRecord } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, json, obj, str } from "../http";
import { verifyP256 } from "../signatures";
import { readAccessToken, sameText, sha256hex } from "../tokens";

// The authenticator, recovery codes and the second-factor gate in front of every other call.

const TOTP_STEP_SEC = 30;
const DEVICE_TOKEN_DAYS = 30;
const TWO_FACTOR_LOCK_AFTER = 5;
const TWO_FACTOR_LOCK_MS = 5 * 60 * 1000;
const RECOVERY_CODES = 10;
const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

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
    // Ten symbols, written five, "-", five, as the sign-in page reads them.
    const t = base32Encode(randomBytes(7));
    codes.push(`${t.slice(0, 5)}-${t.slice(5, 10)}`);
  }
  tf.recoveryHashes = codes.map((c) => sha256hex(normaliseRecovery(c)));
  return codes;
}

export function registerTwoFactorRoutes(service: ServiceCore): void {
  const r = service.router;
  const st = service.state;
  const full = (ctx: Parameters<typeof signedIn>[1]) => signedIn(service, ctx);
  const active = (ctx: Parameters<typeof signedIn>[1]) => activeUser(service, ctx);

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
    if (!counts) throw new HttpError(401, "TWO_FACTOR_INVALID", "Two-factor proof rejected");
    const attemptsLeft = Math.max(0, TWO_FACTOR_LOCK_AFTER - ++tf.failures);
    if (attemptsLeft === 0) {
      tf.failures = 0;
      tf.lockedUntil = service.now() + TWO_FACTOR_LOCK_MS;
    }
    throw new HttpError(401, "TWO_FACTOR_INVALID", "Two-factor proof rejected", { attemptsLeft });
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
}
