import { ApiError, SdkError, parseErrorResponse } from "./errors";
import { randomId } from "./random";
import type {
  AccountAnswer,
  AuthConfig,
  BootstrapRequest,
  ChangePasswordAnswer,
  ChangePasswordRequest,
  ClientKind,
  DeviceLinkChallenge,
  DeviceLinkGrant,
  DeviceLinkRespondRequest,
  ItemsPage,
  KitChallenge,
  KitRecoveryData,
  KitSavedAnswer,
  ListItemsQuery,
  PreloginAnswer,
  PutPasskeyRequest,
  PutRecoveryKitRequest,
  RegisterDeviceRequest,
  SwitchKdfRequest,
  TokenAnswer,
  TokenScope,
  WsTicketAnswer,
} from "./schema";

export interface TokenSet {
  accessToken: string;
  refreshToken: string | null;
  /** Milliseconds since the epoch, by the client's clock at receipt. */
  accessExpiresAt: number;
  scope: TokenScope;
  userId: string;
}

export interface TokenStore {
  get(): TokenSet | null | Promise<TokenSet | null>;
  set(tokens: TokenSet | null): void | Promise<void>;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;
export type SignOutReason = "session_expired" | "session_revoked" | (string & {});
export type AuthMode = "full" | "none" | "recovery" | { bearer: string };
export type QueryValue = string | number | boolean | null | undefined;

export interface RequestOptions {
  auth?: AuthMode;
  body?: unknown;
  query?: Record<string, QueryValue>;
  headers?: Record<string, string>;
}

/** What the audit signer needs to countersign a request the service flagged. */
export interface AuditSignRecord {
  nonce: string;
  method: string;
  path: string;
  orgIds: string[];
  query?: Record<string, QueryValue>;
  body?: unknown;
}

export interface ApiClientOptions {
  baseUrl: string;
  clientKind: ClientKind;
  tokenStore: TokenStore;
  fetch?: FetchFn;
  now?: () => number;
  getDeviceId?: () => string | null | undefined;
}

/** Refresh this long before the access token runs out, so a request never races its expiry. */
const REFRESH_MARGIN_MS = 30_000;

export class ApiClient {
  readonly baseUrl: string;
  readonly clientKind: ClientKind;
  refresher: ((refreshToken: string) => Promise<TokenAnswer>) | null = null;
  onDeviceRevoked: (() => void) | null = null;
  onSignedOut: ((reason: SignOutReason) => void) | null = null;
  onOnlineChange: ((online: boolean) => void) | null = null;
  onAuditSign: ((record: AuditSignRecord) => unknown) | null = null;

  private readonly tokenStore: TokenStore;
  private readonly fetchFn: FetchFn;
  private readonly now: () => number;
  private readonly getDeviceId: () => string | null | undefined;
  private refreshing: Promise<TokenSet | null> | null = null;
  private recoveryToken: string | null = null;

  constructor(options: ApiClientOptions) {
    this.baseUrl = options.baseUrl.replace(/\/+$/, "");
    this.clientKind = options.clientKind;
    this.tokenStore = options.tokenStore;
    const f = options.fetch ?? (typeof globalThis.fetch === "function" ? globalThis.fetch.bind(globalThis) : undefined);
    if (!f) throw new SdkError("INVALID_INPUT", "No fetch implementation available");
    this.fetchFn = f;
    this.now = options.now ?? Date.now;
    this.getDeviceId = options.getDeviceId ?? (() => undefined);
  }

  // ---- tokens ----

  async setTokens(answer: TokenAnswer | null): Promise<void> {
    await this.tokenStore.set(answer ? this.toTokenSet(answer, null) : null);
  }

  async getTokens(): Promise<TokenSet | null> {
    return (await this.tokenStore.get()) ?? null;
  }

  setRecoveryToken(token: string | null): void {
    this.recoveryToken = token;
  }

  /** Single flight: every caller during a refresh shares its result. */
  refreshTokens(reason: SignOutReason = "session_expired"): Promise<TokenSet | null> {
    if (!this.refreshing) {
      this.refreshing = this.runRefresh(reason).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  async validAccessToken(): Promise<string> {
    let tokens = await this.getTokens();
    if (tokens?.refreshToken && tokens.accessExpiresAt - REFRESH_MARGIN_MS <= this.now()) {
      await this.refreshTokens();
      tokens = await this.getTokens();
    }
    if (!tokens) throw new SdkError("NOT_SIGNED_IN", "Not signed in");
    return tokens.accessToken;
  }

  private async runRefresh(reason: SignOutReason): Promise<TokenSet | null> {
    const current = await this.getTokens();
    if (!current?.refreshToken || !this.refresher) return null;
    let answer: TokenAnswer;
    try {
      answer = await this.refresher(current.refreshToken);
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        await this.tokenStore.set(null);
        if (e.code === "DEVICE_REVOKED") this.onDeviceRevoked?.();
        else this.onSignedOut?.(reason);
        return null;
      }
      throw e;
    }
    const next = this.toTokenSet(answer, current.refreshToken);
    await this.tokenStore.set(next);
    return next;
  }

  private toTokenSet(answer: TokenAnswer, previousRefresh: string | null): TokenSet {
    return {
      accessToken: answer.accessToken,
      refreshToken: answer.refreshToken ?? previousRefresh,
      accessExpiresAt: this.now() + answer.expiresIn * 1000,
      scope: answer.scope,
      userId: answer.userId,
    };
  }

  // ---- requests ----

  async request<T = unknown>(method: string, path: string, options: RequestOptions = {}): Promise<T | undefined> {
    const auth = options.auth ?? "full";
    let bearer: string | undefined;
    if (auth === "full") bearer = await this.validAccessToken();
    else if (auth === "recovery") {
      if (!this.recoveryToken) throw new SdkError("NOT_SIGNED_IN", "No recovery session");
      bearer = this.recoveryToken;
    } else if (typeof auth === "object") bearer = auth.bearer;

    const nonce = bearer === undefined ? undefined : newAuditNonce();
    let res = await this.send(method, path, options, bearer, nonce);

    if (res.status === 401 && auth === "full") {
      const first = await parseErrorResponse(res);
      if (first.code === "DEVICE_REVOKED") {
        await this.tokenStore.set(null);
        this.onDeviceRevoked?.();
        this.reportAudit(res, nonce, method, path, options);
        throw first;
      }
      if (first.code !== "UNAUTHORIZED" && first.code !== "SESSION_REVOKED") {
        this.reportAudit(res, nonce, method, path, options);
        throw first;
      }
      const renewed = await this.refreshTokens(first.code === "SESSION_REVOKED" ? "session_revoked" : "session_expired");
      if (!renewed) throw first;
      res = await this.send(method, path, options, renewed.accessToken, nonce);
      if (res.status === 401) {
        const second = await parseErrorResponse(res);
        await this.tokenStore.set(null);
        if (second.code === "DEVICE_REVOKED") this.onDeviceRevoked?.();
        else this.onSignedOut?.("session_revoked");
        this.reportAudit(res, nonce, method, path, options);
        throw second;
      }
    }

    this.reportAudit(res, nonce, method, path, options);
    if (!res.ok) throw await parseErrorResponse(res);
    if (res.status === 204) return undefined;
    let text: string;
    try {
      text = await res.text();
    } catch (e) {
      throw new SdkError("NETWORK", "Network request failed", { cause: e });
    }
    if (text === "") return undefined;
    try {
      return JSON.parse(text) as T;
    } catch (e) {
      // A captive portal or proxy page is a network problem to the user, not a bug.
      throw new SdkError("NETWORK", "Malformed answer from the service", { cause: e });
    }
  }

  private async send(
    method: string,
    path: string,
    options: RequestOptions,
    bearer: string | undefined,
    nonce: string | undefined,
  ): Promise<Response> {
    const headers: Record<string, string> = { ...(options.headers ?? {}) };
    const hasBody = options.body !== undefined;
    if (hasBody) headers["content-type"] = "application/json";
    if (bearer !== undefined) headers.authorization = `Bearer ${bearer}`;
    if (nonce !== undefined) headers["x-audit-nonce"] = nonce;
    const deviceId = this.getDeviceId();
    if (deviceId) headers["x-device-id"] = deviceId;
    const init: RequestInit = { method, headers };
    if (hasBody) init.body = JSON.stringify(options.body);
    let res: Response;
    try {
      res = await this.fetchFn(this.baseUrl + path + queryString(options.query), init);
    } catch (e) {
      this.onOnlineChange?.(false);
      throw new SdkError("NETWORK", "Network request failed", { cause: e });
    }
    this.onOnlineChange?.(true);
    return res;
  }

  private reportAudit(res: Response, nonce: string | undefined, method: string, path: string, options: RequestOptions): void {
    const hook = this.onAuditSign;
    if (!nonce || !hook) return;
    const header = res.headers.get("x-audit-sign");
    if (header === null) return;
    const record: AuditSignRecord = {
      nonce,
      method: method.toUpperCase(),
      path,
      orgIds: header.split(",").map((s) => s.trim()).filter((s) => s !== ""),
    };
    if (options.query !== undefined) record.query = options.query;
    if (options.body !== undefined) record.body = options.body;
    // Later in the event loop and fully isolated: signing must never hold up or fail the request.
    setTimeout(() => {
      try {
        Promise.resolve(hook(record)).catch(() => undefined);
      } catch {
        /* ignored */
      }
    }, 0);
  }

  private async answer<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
    const out = await this.request<T>(method, path, options);
    if (out === undefined) throw new SdkError("NETWORK", "Empty answer from the service");
    return out;
  }

  private async none(method: string, path: string, options: RequestOptions = {}): Promise<void> {
    await this.request(method, path, options);
  }

  // ---- sign-in (no bearer) ----

  getAuthConfig(): Promise<AuthConfig> {
    return this.answer("GET", "/v1/auth/config", { auth: "none" });
  }
  prelogin(email: string): Promise<PreloginAnswer> {
    return this.answer("POST", "/v1/auth/prelogin", { auth: "none", body: { email } });
  }
  register(email: string, authKey: string): Promise<void> {
    return this.none("POST", "/v1/auth/register", { auth: "none", body: { email, authKey } });
  }
  verifyEmail(email: string, code: string): Promise<void> {
    return this.none("POST", "/v1/auth/verify-email", { auth: "none", body: { email, code } });
  }
  resendCode(email: string): Promise<void> {
    return this.none("POST", "/v1/auth/resend-code", { auth: "none", body: { email } });
  }
  login(email: string, authKey: string, deviceId: string, clientType: ClientKind = this.clientKind): Promise<TokenAnswer> {
    return this.answer("POST", "/v1/auth/login", { auth: "none", body: { email, authKey, deviceId, clientType } });
  }
  refresh(refreshToken: string): Promise<TokenAnswer> {
    return this.answer("POST", "/v1/auth/refresh", { auth: "none", body: { refreshToken } });
  }
  logout(refreshToken: string): Promise<void> {
    return this.none("POST", "/v1/auth/logout", { auth: "none", body: { refreshToken } });
  }
  recoveryStart(email: string): Promise<void> {
    return this.none("POST", "/v1/auth/recovery/start", { auth: "none", body: { email } });
  }
  recoveryVerifyEmail(email: string, code: string, deviceId: string): Promise<KitChallenge> {
    return this.answer("POST", "/v1/auth/recovery/verify-email", { auth: "none", body: { email, code, deviceId } });
  }
  recoveryRespond(challengeId: string, signature: string): Promise<TokenAnswer> {
    return this.answer("POST", "/v1/auth/recovery/respond", { auth: "none", body: { challengeId, signature } });
  }
  deviceLinkStart(email: string): Promise<DeviceLinkChallenge> {
    return this.answer("POST", "/v1/auth/device-link/start", { auth: "none", body: { email } });
  }
  deviceLinkRespond(body: DeviceLinkRespondRequest): Promise<TokenAnswer> {
    return this.answer("POST", "/v1/auth/device-link/respond", { auth: "none", body });
  }

  // ---- account ----

  createDeviceLinkGrant(extPub: string): Promise<DeviceLinkGrant> {
    return this.answer("POST", "/v1/account/device-links", { body: { extPub } });
  }
  revokeDeviceLinkGrant(grantId: string): Promise<void> {
    return this.none("DELETE", `/v1/account/device-links/${enc(grantId)}`);
  }
  bootstrap(body: BootstrapRequest): Promise<unknown> {
    return this.request("POST", "/v1/account/bootstrap", { body });
  }
  getAccount(): Promise<AccountAnswer> {
    return this.answer("GET", "/v1/account");
  }
  changePassword(body: ChangePasswordRequest): Promise<ChangePasswordAnswer> {
    return this.answer("POST", "/v1/account/password", { body });
  }
  switchKdf(body: SwitchKdfRequest): Promise<{ keysVersion: number }> {
    return this.answer("POST", "/v1/account/kdf", { body });
  }
  listPasskeys<T = unknown>(): Promise<{ passkeys: T[] }> {
    return this.answer("GET", "/v1/account/passkeys");
  }
  getPasskey<T = unknown>(credentialId: string): Promise<T> {
    return this.answer("GET", `/v1/account/passkeys/${enc(credentialId)}`);
  }
  putPasskey(credentialId: string, body: PutPasskeyRequest): Promise<unknown> {
    return this.request("PUT", `/v1/account/passkeys/${enc(credentialId)}`, { body });
  }
  renamePasskey(credentialId: string, name: string): Promise<unknown> {
    return this.request("PATCH", `/v1/account/passkeys/${enc(credentialId)}`, { body: { name } });
  }
  deletePasskey(credentialId: string): Promise<void> {
    return this.none("DELETE", `/v1/account/passkeys/${enc(credentialId)}`);
  }
  putRecoveryKit(body: PutRecoveryKitRequest): Promise<{ kitVersion: number }> {
    return this.answer("PUT", "/v1/account/recovery-kit", { body });
  }
  markKitSaved(kitVersion: number): Promise<KitSavedAnswer> {
    return this.answer("POST", "/v1/account/kit/saved", { body: { kitVersion } });
  }
  deleteRecoveryKit(): Promise<void> {
    return this.none("DELETE", "/v1/account/recovery-kit");
  }
  getKitRecoveryData(): Promise<KitRecoveryData> {
    return this.answer("GET", "/v1/account/recovery/kit", { auth: "recovery" });
  }
  completeKitRecovery(body: unknown): Promise<unknown> {
    return this.request("POST", "/v1/account/recovery/kit/complete", { auth: "recovery", body });
  }
  getPersonalData(): Promise<unknown> {
    return this.answer("GET", "/v1/account/personal-data");
  }
  deleteAccount(): Promise<void> {
    return this.none("DELETE", "/v1/account", { body: { confirm: "DELETE" } });
  }

  // ---- vaults and items ----

  listVaults<T = unknown>(): Promise<{ vaults: T[]; travelMode?: unknown }> {
    return this.answer("GET", "/v1/vaults");
  }
  createVault(body: unknown): Promise<unknown> {
    return this.request("POST", "/v1/vaults", { body });
  }
  getVault<T = unknown>(vaultId: string): Promise<T> {
    return this.answer("GET", `/v1/vaults/${enc(vaultId)}`);
  }
  listVaultMembers<T = unknown>(vaultId: string): Promise<{ members: T[] }> {
    return this.answer("GET", `/v1/vaults/${enc(vaultId)}/members`);
  }
  startRotation(vaultId: string, body: unknown): Promise<unknown> {
    return this.request("POST", `/v1/vaults/${enc(vaultId)}/rotations`, { body });
  }
  commitRotation(vaultId: string, rotationId: string): Promise<unknown> {
    return this.request("POST", `/v1/vaults/${enc(vaultId)}/rotations/${enc(rotationId)}/commit`);
  }
  listItems<T = unknown>(vaultId: string, query: ListItemsQuery = {}): Promise<ItemsPage<T>> {
    const q: Record<string, QueryValue> = { limit: query.limit };
    if (query.since !== null && query.since !== undefined) q.since = query.since;
    return this.answer("GET", `/v1/vaults/${enc(vaultId)}/items`, { query: q });
  }
  putItem(vaultId: string, itemId: string, body: unknown): Promise<unknown> {
    return this.request("PUT", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}`, { body });
  }
  batchItems<T = unknown>(vaultId: string, body: unknown): Promise<{ results: T[] }> {
    return this.answer("POST", `/v1/vaults/${enc(vaultId)}/items:batch`, { body });
  }
  putItemSignature(vaultId: string, itemId: string, body: unknown): Promise<unknown> {
    return this.request("PUT", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}/signature`, { body });
  }

  // ---- devices, realtime, health ----

  registerDevice(body: RegisterDeviceRequest): Promise<{ created: boolean }> {
    return this.answer("POST", "/v1/devices", { body });
  }
  listDevices<T = unknown>(): Promise<{ devices: T[] }> {
    return this.answer("GET", "/v1/devices");
  }
  updateDevice<T = unknown>(deviceId: string, body: { name?: string; nickname?: string | null; pushToken?: string | null }): Promise<T> {
    return this.answer("PATCH", `/v1/devices/${enc(deviceId)}`, { body });
  }
  revokeDevice(deviceId: string): Promise<void> {
    return this.none("DELETE", `/v1/devices/${enc(deviceId)}`);
  }
  wsTicket(): Promise<WsTicketAnswer> {
    return this.answer("POST", "/v1/ws-ticket");
  }
  health(): Promise<unknown> {
    return this.answer("GET", "/health", { auth: "none" });
  }
}

const enc = encodeURIComponent;

export function queryString(query: Record<string, QueryValue> | undefined): string {
  if (!query) return "";
  const parts: string[] = [];
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined) continue;
    parts.push(`${enc(k)}=${enc(String(v))}`);
  }
  return parts.length ? `?${parts.join("&")}` : "";
}

/** 16 random bytes, 22 base64url characters. */
export function newAuditNonce(): string {
  return randomId();
}

