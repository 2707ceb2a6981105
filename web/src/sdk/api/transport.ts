import type { ApiClient, FetchFn } from "./api_client";
import { CognitoTransport, type RememberedDevice } from "./cognito_transport";
import { LocalAuthTransport } from "./local_transport";
import { isApiError } from "./errors";
import type { AccountState, AuthConfig } from "./schema";
import type { AuthTransport } from "./auth_transport";

export type { AuthTransport, DeviceLinkSigner, PasskeyCredentialInfo } from "./auth_transport";

export interface DeviceStore {
  get(): Promise<RememberedDevice | null> | RememberedDevice | null;
  set(device: RememberedDevice | null): Promise<void> | void;
}

export interface TransportOptions {
  fetch?: FetchFn;
  now?: () => number;
  deviceName?: string;
  deviceStore: DeviceStore;
  /** Replaces the regional identity-provider endpoint (the local account service serves one). */
  cognitoEndpoint?: string;
}

/** What both transports ask of the account service beside sign-in itself. */
export function serviceHooks(api: ApiClient) {
  return {
    signupNotice: async (email: string): Promise<void> => {
      await api.request("POST", "/v1/auth/signup-notice", { auth: "none", body: { email } });
    },
    accountState: async (accessToken: string): Promise<AccountState> => {
      try {
        await api.request("GET", "/v1/account", { auth: { bearer: accessToken } });
        return "active";
      } catch (e) {
        if (isApiError(e, "ACCOUNT_PENDING")) return "pending";
        if (isApiError(e, "TWO_FACTOR_REQUIRED")) return "active";
        throw e;
      }
    },
  };
}

export function transportForConfig(api: ApiClient, config: AuthConfig, options: TransportOptions): AuthTransport {
  if (config.mode === "cognito") {
    const hooks = serviceHooks(api);
    return new CognitoTransport({
      region: config.region ?? "",
      userPoolId: config.userPoolId ?? "",
      clientIds: config.clientIds ?? {},
      passkeySignIn: config.passkeySignIn === true,
      clientKind: api.clientKind,
      fetch: options.fetch,
      now: options.now,
      deviceName: options.deviceName,
      deviceStore: options.deviceStore,
      endpoint: options.cognitoEndpoint,
      signupNotice: hooks.signupNotice,
      accountState: hooks.accountState,
    });
  }
  return new LocalAuthTransport(api);
}

/**
 * Picks the transport on first use from GET /v1/auth/config and keeps it; a failed question
 * keeps nothing, so the next use asks again.
 */
export class TransportResolver {
  private chosen: AuthTransport | null;
  private pending: Promise<AuthTransport> | null = null;

  constructor(
    private readonly api: ApiClient,
    private readonly options: TransportOptions,
    adapter?: AuthTransport,
  ) {
    this.chosen = adapter ?? null;
  }

  get(): Promise<AuthTransport> {
    if (this.chosen) return Promise.resolve(this.chosen);
    this.pending ??= this.api.getAuthConfig().then(
      (config) => {
        this.chosen = transportForConfig(this.api, config, this.options);
        this.pending = null;
        return this.chosen;
      },
      (e: unknown) => {
        this.pending = null;
        throw e;
      },
    );
    return this.pending;
  }
}
