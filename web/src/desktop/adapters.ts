// The vault client's adapters over the native stores: tokens in the sealed item, Secret
// Keys in the OS credential store, wrap keys behind the OS biometric prompt, the
// clipboard guard and the presence key.
import type { FetchFn, TokenSet, TokenStore } from "../sdk/api/api_client";
import { isUnderBase } from "../sdk/passwords/outside_services";
import type { ClipboardAdapter } from "../sdk/client/clipboard_guard";
import { memzero } from "../sdk/crypto";
import { MemorySecretKeyStore, type BiometricAdapter, type SecretKeyStore, type StoredSecretKey } from "../sdk/session/adapters";
import { createConfigVerifier, type ConfigVerifier, type PinnedConfigKey } from "../sdk/platform/config_verifier";
import * as commands from "./commands";
import { NativeError, base64ToBytes, bytesToBase64, isDesktop, isNativeError } from "./native";
import { desktopSettings } from "./settings";

export interface DesktopTokenStore extends TokenStore {
  /** Whether the tokens outlive the run; only ever switches off. */
  persistent(): Promise<boolean>;
}

function copyTokens(tokens: TokenSet): TokenSet {
  return JSON.parse(JSON.stringify(tokens)) as TokenSet;
}

export function encodeTokens(tokens: TokenSet): string {
  return bytesToBase64(new TextEncoder().encode(JSON.stringify(tokens)));
}

/** `firstAnswer`: the keychain's availability, when it was already asked. */
export function createKeychainTokenStore(firstAnswer?: Promise<boolean>): DesktopTokenStore {
  let held: TokenSet | null = null;
  let known: Promise<boolean> | null = firstAnswer ? firstAnswer.then((v) => v === true, () => false) : null;
  let abandoned = false;
  const noteError = (e: unknown) => {
    if (isNativeError(e, "keychain_unavailable")) abandoned = true;
  };
  const persistent = async (): Promise<boolean> => {
    known ??= commands.keychain.available().then(
      (v) => v === true,
      () => false,
    );
    const value = await known;
    return value && !abandoned;
  };
  return {
    persistent,
    async get() {
      if (held) return copyTokens(held);
      try {
        if (!(await persistent())) return null;
        const value = await commands.keychain.get(commands.TOKENS_ITEM);
        if (!value) return null;
        held = JSON.parse(new TextDecoder().decode(base64ToBytes(value))) as TokenSet;
        return copyTokens(held);
      } catch (e) {
        noteError(e);
        return null;
      }
    },
    async set(tokens) {
      held = tokens ? copyTokens(tokens) : null;
      try {
        if (!(await persistent())) return;
        if (tokens) await commands.keychain.set(commands.TOKENS_ITEM, encodeTokens(tokens));
        else await commands.keychain.delete(commands.TOKENS_ITEM);
      } catch (e) {
        noteError(e);
      }
    },
  };
}

export type BiometricUnavailableCode = "cancelled" | "unsupported" | "not_found";

export class BiometricUnavailableError extends Error {
  override readonly name = "BiometricUnavailableError";
  constructor(readonly code: BiometricUnavailableCode) {
    super(code);
  }
}

export function createBiometricAdapter(persistent: () => Promise<boolean> | boolean): BiometricAdapter {
  return {
    async isAvailable() {
      try {
        return (await persistent()) && (await commands.biometric.available()) === true;
      } catch {
        return false;
      }
    },
    async save(userId, wrapKey) {
      try {
        await commands.biometric.save(userId, bytesToBase64(wrapKey));
      } catch (e) {
        if (isNativeError(e, "cancelled") || isNativeError(e, "unsupported")) throw new BiometricUnavailableError(e.code as BiometricUnavailableCode);
        throw e;
      }
    },
    async load(userId) {
      let value: string | null;
      try {
        value = await commands.biometric.load(userId);
      } catch (e) {
        if (isNativeError(e, "cancelled")) return null;
        if (isNativeError(e, "not_found")) throw new BiometricUnavailableError("not_found");
        throw e;
      }
      return value === null || value === undefined ? null : base64ToBytes(value);
    },
    async clear(userId) {
      await commands.biometric.clear(userId).catch(() => undefined);
    },
  };
}

export type SpaceBiometricCode =
  | "BIOMETRIC_CANCELLED"
  | "BIOMETRIC_UNAVAILABLE"
  | "BIOMETRIC_DEVICE_LOCKED"
  | "BIOMETRIC_NOT_ENROLLED"
  | "BIOMETRIC_KEYCHAIN"
  | "BIOMETRIC_FAILED";

export class SpaceBiometricError extends Error {
  override readonly name = "SpaceBiometricError";
  constructor(
    readonly code: SpaceBiometricCode,
    readonly nativeCode?: string,
  ) {
    super(nativeCode ? `${code} (${nativeCode})` : code);
  }
}

const SPACE_CODES: Record<string, SpaceBiometricCode> = {
  cancelled: "BIOMETRIC_CANCELLED",
  unsupported: "BIOMETRIC_UNAVAILABLE",
  permission_denied: "BIOMETRIC_DEVICE_LOCKED",
  not_found: "BIOMETRIC_NOT_ENROLLED",
  keychain_unavailable: "BIOMETRIC_KEYCHAIN",
};

export function mapSpaceBiometricError(error: unknown): SpaceBiometricError {
  if (error instanceof SpaceBiometricError) return error;
  const code = error instanceof BiometricUnavailableError || error instanceof NativeError ? error.code : undefined;
  const mapped = code ? SPACE_CODES[code] : undefined;
  if (mapped) return new SpaceBiometricError(mapped);
  const name = error instanceof Error ? error.name : undefined;
  return new SpaceBiometricError("BIOMETRIC_FAILED", code ?? name ?? "unknown");
}

const SPACE_ID = /^[A-Za-z0-9_-]{1,128}$/;

export interface SpaceBiometricAdapter {
  isAvailable(): Promise<boolean>;
  save(spaceId: string, wrapKey: Uint8Array): Promise<void>;
  load(spaceId: string): Promise<Uint8Array | null>;
  clear(spaceId: string): Promise<void>;
}

export function createSpaceBiometricAdapter(user: BiometricAdapter): SpaceBiometricAdapter {
  const nativeId = (spaceId: string): string => {
    const id = `space-${spaceId}`;
    if (!SPACE_ID.test(id)) throw new SpaceBiometricError("BIOMETRIC_FAILED", "invalid_space_id");
    return id;
  };
  return {
    isAvailable: async () => (await user.isAvailable()) === true,
    async save(spaceId, wrapKey) {
      try {
        await user.save(nativeId(spaceId), wrapKey);
      } catch (e) {
        throw mapSpaceBiometricError(e);
      }
    },
    async load(spaceId) {
      try {
        return await user.load(nativeId(spaceId));
      } catch (e) {
        throw mapSpaceBiometricError(e);
      }
    },
    async clear(spaceId) {
      const id = `space-${spaceId}`;
      if (SPACE_ID.test(id)) await user.clear(id);
    },
  };
}

export function createClipboardAdapter(): ClipboardAdapter {
  let remembered = "";
  return {
    async writeText(text) {
      if (text === "") {
        remembered = "";
        await commands.clipboard.clear();
        return;
      }
      await commands.clipboard.copy(text);
      remembered = text;
    },
    async readText() {
      if (remembered === "") return "";
      return (await commands.clipboard.holds()) === true ? remembered : "";
    },
  };
}

export function packSecretKey(secretKey: Uint8Array, version: number): Uint8Array {
  const out = new Uint8Array(4 + secretKey.length);
  new DataView(out.buffer).setUint32(0, version >>> 0, false);
  out.set(secretKey, 4);
  return out;
}

export function unpackSecretKey(packed: Uint8Array): StoredSecretKey | null {
  if (packed.length <= 4) return null;
  return { version: new DataView(packed.buffer, packed.byteOffset, 4).getUint32(0, false), secretKey: packed.slice(4) };
}

export interface DesktopSecretKeyStore extends SecretKeyStore {
  readonly memoryOnly: boolean;
}

export function createSecretKeyStore(): DesktopSecretKeyStore {
  const memory = new MemorySecretKeyStore();
  let useNative = isDesktop();
  const noteError = (e: unknown) => {
    if (isNativeError(e, "keychain_unavailable")) useNative = false;
  };
  return {
    get memoryOnly() {
      return !useNative;
    },
    async get(account) {
      if (useNative) {
        try {
          const value = await commands.secretKeys.get(account);
          if (value) {
            const raw = base64ToBytes(value);
            try {
              const found = unpackSecretKey(raw);
              if (found) return found;
            } finally {
              memzero(raw);
            }
          }
        } catch (e) {
          noteError(e);
        }
      }
      return memory.get(account);
    },
    async set(account, secretKey, version) {
      if (!useNative) return memory.set(account, secretKey, version);
      const packed = packSecretKey(secretKey, version);
      try {
        await commands.secretKeys.set(account, bytesToBase64(packed));
        await memory.delete(account);
      } catch (e) {
        noteError(e);
        await memory.set(account, secretKey, version);
      } finally {
        memzero(packed);
      }
    },
    async delete(account) {
      await memory.delete(account);
      if (!useNative) return;
      try {
        await commands.secretKeys.delete(account);
      } catch (e) {
        // An unavailable store holds nothing this run can reach; any other failure is the caller's.
        if (!isNativeError(e, "keychain_unavailable")) throw e;
        noteError(e);
      }
    },
  };
}

export interface PresenceKeyAdapter {
  readonly kind: "windows-hello";
  isAvailable(): Promise<boolean>;
  ensureKey(): Promise<{ alg: "RS256"; publicKey: string }>;
  sign(message: Uint8Array, reason: string): Promise<string | null>;
  deleteKey(): Promise<void>;
}

const B64URL_WORD = /^[A-Za-z0-9_-]+$/;

export function bytesToBase64Url(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function createPresenceKeyAdapter(): PresenceKeyAdapter {
  return {
    kind: "windows-hello",
    async isAvailable() {
      if (!isDesktop()) return false;
      try {
        return (await commands.presenceKey.available()) === true;
      } catch {
        return false;
      }
    },
    async ensureKey() {
      const key = await commands.presenceKey.ensure();
      if (!key || key.alg !== "RS256" || typeof key.publicKey !== "string" || !B64URL_WORD.test(key.publicKey)) {
        throw new Error("Unexpected presence key");
      }
      return { alg: "RS256", publicKey: key.publicKey };
    },
    async sign(message, reason) {
      let signature: unknown;
      try {
        signature = await commands.presenceKey.sign(bytesToBase64Url(message), reason);
      } catch (e) {
        if (isNativeError(e, "cancelled")) return null;
        throw e;
      }
      if (signature === null) return null;
      if (typeof signature !== "string" || !B64URL_WORD.test(signature)) throw new Error("Unexpected signature");
      return signature;
    },
    async deleteKey() {
      try {
        await commands.presenceKey.remove();
      } catch (e) {
        if (isNativeError(e, "not_found") || isNativeError(e, "unsupported")) return;
        throw e;
      }
    },
  };
}

/** The configuration verifier with the one key the build pins. */
export function createDesktopConfigVerifier(
  key: PinnedConfigKey = { keyId: desktopSettings.configKeyId, spkiBase64Url: desktopSettings.configKeySpki },
): ConfigVerifier {
  return createConfigVerifier({ pinnedKeys: [{ ...key }] });
}

/** A fetch that only reaches addresses under the given base (same origin, parsed path below it). */
export function restrictedFetch(base: string, inner: FetchFn = (input, init) => fetch(input, init)): FetchFn {
  return async (input, init) => {
    if (!isUnderBase(String(input), base)) throw new Error("host not allowed");
    return inner(input, init);
  };
}
