/**
 * Request and answer bodies of the account service's sign-in and account core. The SDK and
 * the local account service (web/fake-service) both build on these types, so a field renamed
 * here breaks both at compile time.
 */

export type ClientKind = "desktop" | "web" | (string & {});
export type TokenScope = "full" | "recovery";
export type AccountState = "active" | "pending";

/** Every error answer: `{"error":{"code":"INVALID_CREDENTIALS","message":"Invalid email or password"}}`;
 * further members (`retryAfter`, `orgId`, `userIds`, …) sit beside `error`. */
export interface ErrorBody {
  error: { code: string; message: string };
  [extra: string]: unknown;
}

/** GET /v1/auth/config
 * `{"mode":"local","kdfVersion":1}` or
 * `{"mode":"cognito","region":"eu-west-1","userPoolId":"eu-west-1_Ab12","clientIds":{"web":"…","desktop":"…","recovery":"…"},"passkeySignIn":false,"kdfVersion":1}` */
export interface AuthConfig {
  mode: "local" | "cognito";
  region?: string;
  userPoolId?: string;
  clientIds?: Record<string, string>;
  passkeySignIn?: boolean;
  kdfVersion: number;
}

/** POST /v1/auth/prelogin `{"email":"ana@example.com"}` → `{"kdfVersion":1,"salt":"q83vEjRWeJq83vEjRWeJqw"}` */
export interface PreloginRequest {
  email: string;
}
export interface PreloginAnswer {
  kdfVersion: number;
  /** base64url of 16 bytes; an unknown address gets a stable decoy of the same form. */
  salt: string;
}

/** POST /v1/auth/register `{"email":"ana@example.com","authKey":"<base64url of 32 bytes>"}` → `{}` */
export interface RegisterRequest {
  email: string;
  authKey: string;
}

/** POST /v1/auth/verify-email `{"email":"ana@example.com","code":"482913"}` → `{}` */
export interface VerifyEmailRequest {
  email: string;
  code: string;
}

/** POST /v1/auth/resend-code and /v1/auth/recovery/start, /v1/auth/device-link/start,
 * /v1/auth/signup-notice: `{"email":"ana@example.com"}` */
export interface EmailRequest {
  email: string;
}

/** POST /v1/auth/login `{"email":"ana@example.com","authKey":"…","deviceId":"…","clientType":"desktop"}` */
export interface LoginRequest {
  email: string;
  authKey: string;
  deviceId: string;
  clientType: ClientKind;
}

/** The answer of every sign-in and refresh:
 * `{"accessToken":"eyJ…","refreshToken":"rt_…","tokenType":"Bearer","expiresIn":900,"scope":"full","userId":"u_…","accountState":"active"}` */
export interface TokenAnswer {
  accessToken: string;
  refreshToken?: string | null;
  tokenType: "Bearer";
  expiresIn: number;
  scope: TokenScope;
  userId: string;
  accountState?: AccountState;
}

/** POST /v1/auth/refresh and /v1/auth/logout `{"refreshToken":"rt_…"}` */
export interface RefreshRequest {
  refreshToken: string;
}

/** POST /v1/auth/recovery/verify-email `{"email":"…","code":"…","deviceId":"…"}`
 * → `{"challengeId":"…","userId":"…","nonce":"<base64url>","expiresIn":180}` */
export interface RecoveryVerifyEmailRequest {
  email: string;
  code: string;
  deviceId: string;
}
export interface KitChallenge {
  challengeId: string;
  userId: string;
  nonce: string;
  expiresIn: number;
}

/** POST /v1/auth/recovery/respond `{"challengeId":"…","signature":"<base64url Ed25519>"}` → token answer, scope "recovery" */
export interface RecoveryRespondRequest {
  challengeId: string;
  signature: string;
}

/** POST /v1/auth/device-link/start `{"email":"…"}` → `{"challengeId":"…","nonce":"…"}` */
export interface DeviceLinkChallenge {
  challengeId: string;
  nonce: string;
}

/** POST /v1/auth/device-link/respond
 * `{"challengeId":"…","grantId":"…","signature":"<base64url r‖s>","deviceId":"…","clientType":"web"}` → token answer */
export interface DeviceLinkRespondRequest {
  challengeId: string;
  grantId: string;
  signature: string;
  deviceId: string;
  clientType: ClientKind;
}

/** POST /v1/auth/device-signin/{id}/redeem `{"email":"…","signinToken":"…","clientType":"web"}` → token answer */
export interface DeviceSigninRedeemRequest {
  email: string;
  signinToken: string;
  clientType: ClientKind;
}

/** POST /v1/account/device-links `{"extPub":"<base64url SPKI DER of a P-256 key>"}` → `{"grantId":"…","expiresIn":600}` */
export interface DeviceLinkGrantRequest {
  extPub: string;
}
export interface DeviceLinkGrant {
  grantId: string;
  expiresIn?: number;
}

/** Kit fields stored with the account: `{"kitAuthPublicKey":"…","kitWrappedVaultKey":"…","kitWrappedIdentity":"…"}` */
export interface RecoveryKitFields {
  kitAuthPublicKey: string;
  kitWrappedVaultKey: string;
  kitWrappedIdentity: string;
}

/** PUT /v1/account/recovery-kit `{"kitVersion":2,"kitAuthPublicKey":"…",…}` → `{"kitVersion":2}` */
export interface PutRecoveryKitRequest extends RecoveryKitFields {
  kitVersion: number;
}

/** POST /v1/account/kit/saved `{"kitVersion":1}` → `{"kitVersion":1,"kitSavedAt":"2026-01-02T03:04:05.000Z"}` */
export interface KitSavedAnswer {
  kitVersion: number;
  kitSavedAt: string;
}

/** POST /v1/account/bootstrap: the first keys of a new account. */
export interface BootstrapRequest {
  salt: string;
  kdfVersion: number;
  pkX25519: string;
  pkEd25519: string;
  wrappedIdentity: string;
  personalVault: { vaultId: string; wrappedVaultKey: string; manifest: string; manifestSig: string };
  recoveryKit: RecoveryKitFields;
  device: { deviceId: string; name: string; platform: string };
  secretKey?: { version: number };
}

/** GET /v1/account (the members the sign-in path reads; the account service adds more). */
export interface AccountAnswer {
  userId: string;
  email: string;
  state: AccountState;
  kdfVersion: number;
  salt: string | null;
  keysVersion: number;
  [extra: string]: unknown;
}

/** GET /v1/account/recovery/kit (recovery bearer). */
export interface KitRecoveryData extends RecoveryKitFields {
  userId: string;
  kdfVersion: number;
  kitVersion: number;
  [extra: string]: unknown;
}

/** POST /v1/account/password `{"keysVersion":1,"newAuthKey":"…","salt":"…","kdfVersion":1,"wrappedVaultKey":"…","wrappedIdentity":"…"}` */
export interface ChangePasswordRequest {
  keysVersion: number;
  newAuthKey: string;
  salt: string;
  kdfVersion: number;
  wrappedVaultKey: string;
  wrappedIdentity: string;
}
export interface ChangePasswordAnswer {
  keysVersion: number;
  passkeysRemoved: number;
}
export interface SwitchKdfRequest extends ChangePasswordRequest {
  secretKey?: { version: number };
}

/** PUT /v1/account/passkeys/{credentialId} */
export interface PutPasskeyRequest {
  name: string;
  wrappedWrapKey: string;
  keysVersion: number;
  twoFactorPublicKey: string;
  attestationObject?: string;
}

/** GET /v1/vaults/{vaultId}/items?since=…&limit=… → `{"items":[…],"nextCursor":"…","hasMore":false}` */
export interface ListItemsQuery {
  since?: string | null;
  limit?: number;
}
export interface ItemsPage<T = unknown> {
  items: T[];
  nextCursor: string | null;
  hasMore: boolean;
}

/** POST /v1/devices `{"deviceId":"…","name":"…","platform":"windows"}` → `{"created":true}` */
export interface RegisterDeviceRequest {
  deviceId: string;
  name: string;
  platform: string;
  pushToken?: string;
}

/** POST /v1/ws-ticket → `{"ticket":"…"}` */
export interface WsTicketAnswer {
  ticket: string;
  [extra: string]: unknown;
}

// ---- devices, approvals and device setup ----

/** One device of GET /v1/devices `{"devices":[…]}`; PATCH /v1/devices/{id} answers one too. */
export interface DeviceAnswer {
  deviceId: string;
  name: string;
  nickname: string | null;
  platform: string;
  deviceType: string;
  deviceLabel: string;
  createdAt: string;
  lastSeenAt: string;
  current?: boolean;
}

/** A device named in an unlock request: the requester, or one that was notified. */
export interface RequestDevice {
  deviceId: string;
  name?: string;
  deviceType: string;
  deviceLabel: string;
  platform: string;
}

/** POST /v1/devices/unlock-requests `{"requestId":"…","epk":"…","scope":"codes"}` → `{"requestId":"…","approvers":[…],"expiresAt":"…"}` */
export interface UnlockRequestBody {
  requestId: string;
  epk: string;
  scope: "codes";
}
export interface UnlockRequestCreated {
  requestId: string;
  approvers: RequestDevice[];
  expiresAt: string;
}

/** GET /v1/devices/unlock-requests → `{"requests":[…]}`: the pending requests of the account's other devices. */
export interface ListedUnlockRequest {
  requestId: string;
  device: RequestDevice;
  epk: string;
  createdAt: string;
  expiresAt: string;
}

/** GET /v1/devices/unlock-requests/{id}, polled by the requester. */
export interface UnlockRequestState {
  state: "pending" | "approved" | "denied" | "cancelled" | "expired";
  sealed?: string;
  expiresAt: string;
}

/** POST /v1/devices/unlock-requests/{id}/approve */
export interface UnlockApproval {
  sealed: string;
  presenceToken?: string;
}

/** GET /v1/devices/signin-requests */
export interface ListedSigninRequest {
  requestId: string;
  declared: { name: string; deviceType: string };
  requesterDeviceId: string;
  epk: string;
  differentNetwork: boolean;
  createdAt: string;
  expiresAt: string;
}
export interface SigninRequestList {
  requests: ListedSigninRequest[];
  travelMode: boolean;
  twoFactorEnabled: boolean;
  enabled: boolean;
}

/** POST /v1/devices/signin-requests/{id}/approve */
export interface SigninApproval {
  box: string;
  scope: "codes" | "codes+passwords";
  choiceProof: string;
  presenceToken?: string;
}

/** PUT /v1/devices/me/presence-key `{"alg":"RS256","kind":"windows-hello","publicKey":"<base64url SPKI DER>"}` */
export interface PresenceKeyBody {
  alg: "RS256";
  kind: string;
  publicKey: string;
}
/** GET /v1/devices/me/presence-key */
export interface PresenceKeyStatus {
  registered: boolean;
  alg?: string;
  kind?: string;
}

/** POST /v1/passkeys/presence/options `{"purpose":"approve-unlock","requestId":"…"}` */
export interface PresenceOptions {
  challenge: string;
  rpId: string;
  allowCredentials: { type: "public-key"; id: string }[];
  userVerification: string;
  timeout: number;
  /** Present when this device registered a presence key. */
  deviceKey?: { alg: string; kind: string };
}
/** POST /v1/passkeys/presence/verify → `{"presenceToken":"…"}` */
export interface PresenceVerifyRequest {
  purpose: string;
  requestId: string;
  credential?: unknown;
  deviceSignature?: { challenge: string; signature: string };
}

/** POST /v1/device-setup (auth none) `{"epk":"…","platform":"desktop"}` → `{"setupId":"…","pollToken":"…","expiresAt":"…"}` */
export interface SetupStartRequest {
  epk: string;
  platform: string;
}
export interface SetupStarted {
  setupId: string;
  pollToken: string;
  expiresAt: string;
}
/** GET /v1/device-setup/{id}, read by the approving device. */
export interface SetupView {
  setupId: string;
  epk: string;
  platform: string;
  createdAt: string;
  expiresAt: string;
}
/** POST /v1/device-setup/{id}/result `{"pollToken":"…"}` (auth none). */
export interface SetupResult {
  state: "pending" | "approved";
  sealed?: string;
}

/** An event's label, boxed by the member who acted to each owner and admin of the team. */
export interface AuditLabel {
  v: 1;
  k: "item" | "vault" | "folder";
  from: string;
  fromV: number;
  to: Record<string, { v: number; ct: string }>;
}

export type AuditLabelKind = AuditLabel["k"];
