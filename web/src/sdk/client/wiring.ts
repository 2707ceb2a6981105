// The client's options and what the services built by the assembly take from it. Kept apart
// from the assembly, which imports those services, so imports run one way.
import type { ApiClient, FetchFn, TokenStore } from "../api/api_client";
import type { ClientKind } from "../api/schema";
import type { AuthTransport, TransportResolver } from "../api/transport";
import type { BiometricAdapter, SecretKeyStore } from "../session/adapters";
import type { Scheduler } from "../session/core";
import type { Session, SessionOptions } from "../session/session";
import type { LocalStore } from "../store/local_store";
import type { AlertRecord } from "../store/records";
import type { AlertInput, VaultDirectory } from "../store/vault_directory";
import type { ClipboardAdapter } from "./clipboard_guard";
import type { EventEmitter } from "./events";
import type { FingerprintMemo } from "./fingerprint_memo";
import type { ConfigVerifier } from "../platform/config_verifier";
import type { PlatformConfigService } from "../platform/platform_config";
import type { Slots } from "./slots";
import type { OutsideServices } from "../passwords/outside_services";

export interface ClientAdapters {
  localStore: LocalStore;
  tokenStore: TokenStore;
  scheduler?: Scheduler;
  now?: () => number;
  idle?: (task: () => void) => void;
  fetch?: FetchFn;
  webSocket?: (url: string) => unknown;
  secretKeys?: SecretKeyStore;
  biometric?: BiometricAdapter;
  configVerifier?: ConfigVerifier;
  webauthn?: unknown;
  devicePresence?: unknown;
  clipboard?: ClipboardAdapter;
  authTransport?: AuthTransport;
  passwords?: { biometric?: unknown; passkey?: unknown; pwnedFetch?: FetchFn; fastmailFetch?: FetchFn; attachmentTransport?: unknown };
}

export interface ClientOptions {
  baseUrl: string;
  wsUrl?: string;
  clientKind: ClientKind;
  device: { name: string; platform: string; pushToken?: string };
  session?: SessionOptions;
  sync?: { pollIntervalMs?: number; realtime?: boolean; maxItemsPerVault?: number };
  folders?: { enabled?: boolean; maxDepth?: number; perVault?: number };
  /** The breach range API and the masked-e-mail provider of the deployment; the production services by default. */
  services?: Partial<OutsideServices>;
  /** The identity provider's endpoint of the deployment; without it, the regional endpoint the service names. */
  cognitoEndpoint?: string;
  adapters: ClientAdapters;
}

export type SignedOutReason = "device_revoked" | "logout" | "account_deleted" | "session_expired" | "session_revoked" | (string & {});
export type WipeReason = "other_account" | "logout" | "account_deleted";

/** What the services built later take from the assembly. */
export interface ClientWiring {
  options: ClientOptions;
  store: LocalStore;
  api: ApiClient;
  transports: TransportResolver;
  session: Session;
  directory: VaultDirectory;
  events: EventEmitter;
  fingerprints: FingerprintMemo;
  /** The platform configuration; services read its switches and limits on each use. */
  platform: PlatformConfigService;
  scheduler: Scheduler;
  now: () => number;
  idle: (task: () => void) => void;
  /** The socket factory of realtime events, or null where the environment has none. */
  webSocket: ((url: string) => unknown) | null;
  slots: Slots;
  deviceId(): string | null;
  ensureDeviceId(): Promise<string>;
  /** Reconciles the trust pins; gives the vaults whose keys it dropped. */
  reconcileTrust(): Promise<string[]>;
  /** The sync work begun after the last unlock, which the unlock itself does not wait for. */
  afterUnlock(): Promise<void>;
  raiseAlert(alert: AlertInput): Promise<AlertRecord>;
  wipeLocal(reason: WipeReason): Promise<void>;
  /** This device was removed from the account: tokens and local data go, and it signs out. */
  deviceRevoked(): Promise<void>;
  /** The service refused a write because travel mode changed under it. */
  handleTravelStale(error: unknown): Promise<never>;
}
