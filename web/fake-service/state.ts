import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";

export interface KitRecord {
  kitVersion: number;
  kitAuthPublicKey: string;
  kitWrappedVaultKey: string;
  kitWrappedIdentity: string;
  createdAt: number;
  savedAt: number | null;
}

export interface CognitoDevice {
  deviceKey: string;
  deviceGroupKey: string;
  /** hex of the SRP salt and verifier; null while the device awaits ConfirmDevice */
  salt: string | null;
  verifier: string | null;
  name: string | null;
}

export interface UserRecord {
  userId: string;
  email: string;
  verified: boolean;
  state: "pending" | "active";
  /** hex SHA-256 of pepper ‖ auth key; the auth key itself is never kept */
  authHash: string | null;
  /** The identity provider's verifier of the auth key (hex). */
  srpSalt: string | null;
  srpVerifier: string | null;
  salt: string | null;
  kdfVersion: number;
  keysVersion: number;
  bootstrap: unknown;
  kit: KitRecord | null;
  devices: CognitoDevice[];
  createdAt: number;
}

export interface SessionRecord {
  sid: string;
  userId: string;
  scope: "full" | "recovery";
  /** hex SHA-256 of the current refresh token, null for sessions that cannot renew */
  refreshHash: string | null;
  /** hashes of refresh tokens already exchanged: showing one again ends the session */
  usedRefreshHashes: string[];
  accessJti: string;
  accessExpiresAt: number;
  refreshExpiresAt: number;
  revoked: boolean;
  deviceId: string | null;
  clientType: string | null;
  provider: "local" | "cognito";
}

export interface GrantRecord {
  grantId: string;
  userId: string;
  extPub: string;
  expiresAt: number;
  revoked: boolean;
}

/** A new device's request to be signed in by one of the account's devices. */
export interface SigninRequest {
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
  createdAt: number;
  choiceProof: string | null;
}

/** A locked device asking the account's other devices to unlock it. */
export interface UnlockRequest {
  requestId: string;
  userId: string;
  deviceId: string;
  epk: string;
  scope: string;
  createdAt: number;
  expiresAt: number;
  state: "pending" | "approved" | "denied" | "cancelled";
  sealed: string | null;
}

/** A new device waiting for a signed-in one to hand it the Secret Key. */
export interface SetupRequest {
  setupId: string;
  epk: string;
  platform: string;
  pollHash: string;
  createdAt: number;
  expiresAt: number;
  sealed: string | null;
  approvedBy: string | null;
}

/** A challenge handed out for a presence proof, and the token it turns into. */
export interface PresenceChallenge {
  challenge: string;
  userId: string;
  deviceId: string | null;
  purpose: string;
  requestId: string;
  expiresAt: number;
  used: boolean;
}

export interface PresenceToken {
  userId: string;
  purpose: string;
  requestId: string;
  expiresAt: number;
}

export interface MailRecord {
  to: string;
  kind: "verify" | "recovery" | "signup-notice" | "recovery-session" | "recovery-cancel";
  code: string | null;
  at: number;
}

export interface CodeRecord {
  email: string;
  kind: "verify" | "recovery" | "recovery-session";
  code: string;
  expiresAt: number;
  attempts: number;
}

export interface LockRecord {
  failures: number;
  lockedUntil: number;
}

/** What survives a restart with --persist. */
export interface PersistedState {
  secret: string;
  users: UserRecord[];
  sessions: SessionRecord[];
  grants: GrantRecord[];
}

export class ServiceState {
  secret: Buffer;
  users = new Map<string, UserRecord>(); // by userId
  sessions = new Map<string, SessionRecord>(); // by sid
  grants = new Map<string, GrantRecord>();
  codes = new Map<string, CodeRecord>(); // by kind + ":" + email
  locks = new Map<string, LockRecord>(); // by e-mail
  mail: MailRecord[] = [];
  hits = new Map<string, number>(); // "POST /v1/auth/refresh" → count
  signins = new Map<string, SigninRequest>(); // by request id
  unlocks = new Map<string, UnlockRequest>(); // by request id
  setups = new Map<string, SetupRequest>(); // by setup id
  presenceChallenges = new Map<string, PresenceChallenge>(); // by challenge
  presenceTokens = new Map<string, PresenceToken>(); // by SHA-256 hex of the token
  /** Accounts whose new device sign-ins are refused until then, after a "that was not me". */
  signinBlockedUntil = new Map<string, number>(); // by user id

  constructor(private readonly persistFile?: string) {
    this.secret = randomBytes(32);
    if (persistFile && existsSync(persistFile)) this.load(JSON.parse(readFileSync(persistFile, "utf8")) as PersistedState);
  }

  userByEmail(email: string): UserRecord | undefined {
    for (const u of this.users.values()) if (u.email === email) return u;
    return undefined;
  }

  private load(p: PersistedState): void {
    this.secret = Buffer.from(p.secret, "hex");
    for (const u of p.users) this.users.set(u.userId, u);
    for (const s of p.sessions) this.sessions.set(s.sid, s);
    for (const g of p.grants) this.grants.set(g.grantId, g);
  }

  /** Written to a temporary file and renamed, so a crash never leaves half a file. */
  save(): void {
    if (!this.persistFile) return;
    const p: PersistedState = {
      secret: this.secret.toString("hex"),
      users: [...this.users.values()],
      sessions: [...this.sessions.values()],
      grants: [...this.grants.values()],
    };
    const tmp = `${this.persistFile}.tmp`;
    writeFileSync(tmp, JSON.stringify(p), { mode: 0o600 });
    renameSync(tmp, this.persistFile);
  }
}
