export {
  SessionCore,
  passwordBackoffMs,
  vaultKeyId,
  DEFAULT_IDLE_TIMEOUT_MS,
  DEFAULT_REAUTH_DAYS,
  type CoreChange,
  type KeyMaterial,
  type KeyOpener,
  type LockCounters,
  type LockReason,
  type OpenedKeys,
  type PasswordDeriver,
  type Scheduler,
  type SessionCoreOptions,
  type UnlockMethod,
} from "./core";
export {
  Session,
  type PreparedUnlock,
  type SessionDeps,
  type SessionOptions,
  type UnlockDirectory,
  type UnlockResult,
  type VaultKeyFailure,
} from "./session";
export { MemorySecretKeyStore, normalizeAccountEmail, type BiometricAdapter, type SecretKeyStore, type StoredSecretKey } from "./adapters";
export { initialSnapshot, mergeSnapshot, type SessionSnapshot, type SessionStatus, type SnapshotPatch, type SyncSnapshot } from "./snapshot";
