import { createHash, createHmac, randomBytes, randomUUID, timingSafeEqual } from "node:crypto";
import { HttpError } from "./http";
import type { ServiceState, SessionRecord, UserRecord } from "./state";

export const ACCESS_TTL_SEC = 900;
export const RECOVERY_TTL_SEC = 600;
const REFRESH_TTL_MS = 30 * 24 * 3600 * 1000;

export const sha256hex = (s: string | Buffer): string => createHash("sha256").update(s).digest("hex");
export const randomToken = (n = 32): string => randomBytes(n).toString("base64url");
export const randomIdText = (): string => randomBytes(16).toString("base64url");

export function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export interface AccessClaims {
  sub: string;
  sid: string;
  jti: string;
  scope: "full" | "recovery";
  iat: number;
  exp: number;
  token_use: "access";
  client_id?: string;
  username?: string;
}

/** JWT-shaped (HS256 under the service secret) so clients can read `sub` as from the identity provider. */
export function signAccessToken(state: ServiceState, claims: AccessClaims): string {
  const head = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT", kid: "local" })).toString("base64url");
  const body = Buffer.from(JSON.stringify(claims)).toString("base64url");
  const sig = createHmac("sha256", state.secret).update(`${head}.${body}`).digest("base64url");
  return `${head}.${body}.${sig}`;
}

export function readAccessToken(state: ServiceState, token: string): AccessClaims | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  const sig = createHmac("sha256", state.secret).update(`${parts[0]}.${parts[1]}`).digest("base64url");
  if (!sameText(sig, parts[2]!)) return null;
  try {
    return JSON.parse(Buffer.from(parts[1]!, "base64url").toString("utf8")) as AccessClaims;
  } catch {
    return null;
  }
}

export interface IssueOptions {
  scope: "full" | "recovery";
  renewable: boolean;
  deviceId?: string | null;
  clientType?: string | null;
  provider: "local" | "cognito";
  clientId?: string;
}

export interface Issued {
  session: SessionRecord;
  accessToken: string;
  refreshToken: string | null;
  expiresIn: number;
}

export function issueSession(state: ServiceState, user: UserRecord, now: number, opts: IssueOptions): Issued {
  const session: SessionRecord = {
    sid: randomUUID(),
    userId: user.userId,
    scope: opts.scope,
    refreshHash: null,
    usedRefreshHashes: [],
    accessJti: "",
    accessExpiresAt: 0,
    refreshExpiresAt: now + REFRESH_TTL_MS,
    revoked: false,
    deviceId: opts.deviceId ?? null,
    clientType: opts.clientType ?? null,
    provider: opts.provider,
  };
  state.sessions.set(session.sid, session);
  const refreshToken = opts.renewable ? newRefresh(session) : null;
  const { accessToken, expiresIn } = newAccess(state, session, user, now, opts.clientId);
  return { session, accessToken, refreshToken, expiresIn };
}

function newRefresh(session: SessionRecord): string {
  const token = `rt_${session.sid}.${randomToken()}`;
  session.refreshHash = sha256hex(token);
  return token;
}

export function newAccess(
  state: ServiceState,
  session: SessionRecord,
  user: UserRecord,
  now: number,
  clientId?: string,
): { accessToken: string; expiresIn: number } {
  const expiresIn = session.scope === "recovery" ? RECOVERY_TTL_SEC : ACCESS_TTL_SEC;
  const iat = Math.floor(now / 1000);
  const claims: AccessClaims = {
    sub: user.userId,
    sid: session.sid,
    jti: randomUUID(),
    scope: session.scope,
    iat,
    exp: iat + expiresIn,
    token_use: "access",
    username: user.userId,
  };
  if (clientId) claims.client_id = clientId;
  session.accessJti = claims.jti;
  session.accessExpiresAt = claims.exp * 1000;
  return { accessToken: signAccessToken(state, claims), expiresIn };
}

/**
 * Exchanges a refresh token. `rotate` hands out a new refresh token and remembers the old
 * one: a second use of an exchanged token means it leaked, and ends the whole session.
 */
export function exchangeRefresh(
  state: ServiceState,
  token: string,
  now: number,
  rotate: boolean,
): { session: SessionRecord; user: UserRecord; accessToken: string; expiresIn: number; refreshToken: string | null } | null {
  const m = /^rt_([0-9a-f-]{36})\./.exec(token);
  const session = m ? state.sessions.get(m[1]!) : undefined;
  if (!session || session.revoked || session.refreshExpiresAt <= now) return null;
  const hash = sha256hex(token);
  if (session.usedRefreshHashes.includes(hash)) {
    session.revoked = true;
    return null;
  }
  if (!session.refreshHash || !sameText(session.refreshHash, hash)) return null;
  const user = state.users.get(session.userId);
  if (!user) return null;
  let refreshToken: string | null = null;
  if (rotate) {
    session.usedRefreshHashes.push(hash);
    refreshToken = newRefresh(session);
  }
  const { accessToken, expiresIn } = newAccess(state, session, user, now);
  return { session, user, accessToken, expiresIn, refreshToken };
}

export function revokeByRefresh(state: ServiceState, token: string): void {
  const m = /^rt_([0-9a-f-]{36})\./.exec(token);
  const session = m ? state.sessions.get(m[1]!) : undefined;
  if (session?.refreshHash && sameText(session.refreshHash, sha256hex(token))) session.revoked = true;
}

/** The bearer's session and user, or the 401 the client's refresh logic acts on. */
export function authenticate(
  state: ServiceState,
  header: string | undefined,
  now: number,
  scope: "full" | "recovery",
): { session: SessionRecord; user: UserRecord } {
  const m = /^Bearer (.+)$/.exec(header ?? "");
  if (!m) throw new HttpError(401, "UNAUTHORIZED", "Missing bearer token");
  const claims = readAccessToken(state, m[1]!);
  const session = claims ? state.sessions.get(claims.sid) : undefined;
  const user = session ? state.users.get(session.userId) : undefined;
  if (!claims || !session || !user) throw new HttpError(401, "UNAUTHORIZED", "Invalid access token");
  if (session.revoked) throw new HttpError(401, "SESSION_REVOKED", "Session revoked");
  if (claims.exp * 1000 <= now) throw new HttpError(401, "UNAUTHORIZED", "Access token expired");
  if (claims.scope !== scope) throw new HttpError(403, "FORBIDDEN", "Token not valid for this call");
  return { session, user };
}
