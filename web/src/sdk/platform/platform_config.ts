import type { ApiClient } from "../api/api_client";
import { SdkError } from "../api/errors";
import { canonicalJson } from "../crypto";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import type { ConfigVerifier, PlatformConfigDocument } from "./config_verifier";

export interface Limit {
  min: number;
  max: number;
  default: number;
}

/** Every numeric limit the service may set, and the bounds it can never leave. */
export const LIMITS = {
  "limits.itemsPerVault": { min: 100, max: 100_000, default: 10_000 },
  "limits.blobMaxBytes": { min: 1_024, max: 8_192, default: 8_192 },
  "limits.tombstoneRetentionDays": { min: 90, max: 730, default: 180 },
  "limits.foldersPerVault": { min: 10, max: 500, default: 200 },
  "limits.folderMaxDepth": { min: 1, max: 3, default: 3 },
  "security.recovery.defaultWaitHours": { min: 24, max: 168, default: 72 },
  "security.recovery.minWaitHours": { min: 24, max: 168, default: 24 },
  "security.recovery.maxWaitHours": { min: 24, max: 168, default: 168 },
  "security.recovery.requestExpiryDays": { min: 1, max: 30, default: 7 },
  "security.lock.autoLockMinutesDefault": { min: 1, max: 60, default: 5 },
  "security.lock.passwordRepromptDaysDefault": { min: 1, max: 30, default: 14 },
  "limits.passwordHistoryPerItem": { min: 1, max: 20, default: 10 },
  "security.lock.passwordsAutoLockMinutesDefault": { min: 1, max: 60, default: 5 },
} as const satisfies Record<string, Limit>;

export type LimitKey = keyof typeof LIMITS;

export type ConfigValues = Readonly<Record<string, unknown>>;

/** What `get` gives: values under dotted keys, every limit within its bounds. */
export interface PlatformConfig {
  configVersion: number;
  issuedAt: string | null;
  verified: boolean;
  values: ConfigValues;
  /** The value when it is a number, else the limit's default, else not-a-number. */
  number(key: string): number;
}

/** A finite number within the limit's bounds; anything else is the default. */
export function clampLimit(value: unknown, limit: Limit): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return limit.default;
  return Math.min(limit.max, Math.max(limit.min, value));
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function setOwn(out: Record<string, unknown>, key: string, value: unknown): void {
  // A key such as "__proto__" is data here, never the object's prototype.
  Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
}

/** Nested objects become dotted keys; arrays and other values stay leaves. Every limit is clamped. */
export function flattenConfigValues(values: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const walk = (node: Record<string, unknown>, prefix: string) => {
    for (const [k, v] of Object.entries(node)) {
      const key = prefix + k;
      if (isRecord(v)) walk(v, key + ".");
      else setOwn(out, key, v);
    }
  };
  if (isRecord(values)) walk(values, "");
  for (const [key, limit] of Object.entries(LIMITS)) setOwn(out, key, clampLimit(Object.hasOwn(out, key) ? out[key] : undefined, limit));
  return out;
}

export function normalizeConfig(doc: { configVersion: number; issuedAt: string | null; values: unknown } | null, verified: boolean): PlatformConfig {
  const values = Object.freeze(flattenConfigValues(doc?.values));
  return Object.freeze({
    configVersion: doc?.configVersion ?? 0,
    issuedAt: doc?.issuedAt ?? null,
    verified: doc ? verified : false,
    values,
    number(key: string): number {
      const v = Object.hasOwn(values, key) ? values[key] : undefined;
      if (typeof v === "number") return v;
      return (LIMITS as Record<string, Limit>)[key]?.default ?? Number.NaN;
    },
  });
}

/** The document's shape: a service answer that is not one is refused before it is verified or kept. */
function asDocument(raw: unknown): PlatformConfigDocument {
  if (
    !isRecord(raw) ||
    typeof raw.configVersion !== "number" ||
    !Number.isSafeInteger(raw.configVersion) ||
    raw.configVersion < 0 ||
    !(raw.issuedAt === null || typeof raw.issuedAt === "string") ||
    !isRecord(raw.values)
  ) {
    throw new SdkError("NETWORK", "Platform config answer is malformed");
  }
  return raw as unknown as PlatformConfigDocument;
}

interface CachedConfig {
  doc: PlatformConfigDocument;
  verified: boolean;
}

export interface PlatformConfigOptions {
  api: ApiClient;
  store: LocalStore;
  verifier: ConfigVerifier | null;
  /** Told the new version whenever a refresh moves it. */
  onVersionChange?: (configVersion: number) => void;
}

/** The service's signed platform configuration: verified, clamped, cached, and never moved backwards. */
export class PlatformConfigService {
  private current: PlatformConfig = normalizeConfig(null, false);
  private lastVerified: string | null = null;
  private running: Promise<PlatformConfig> | null = null;

  constructor(private readonly o: PlatformConfigOptions) {}

  get(): PlatformConfig {
    return this.current;
  }

  async loadCached(): Promise<PlatformConfig> {
    const cached = await this.o.store.getKv<CachedConfig>(KV.platformConfig);
    if (!cached) return this.current;
    let doc: PlatformConfigDocument;
    try {
      doc = asDocument(cached.doc);
    } catch {
      return this.current;
    }
    const verified = cached.verified === true;
    this.current = normalizeConfig(doc, verified);
    if (verified) this.lastVerified = canonicalText(doc);
    return this.current;
  }

  /** One run at a time; callers during a run share its result. */
  refresh(): Promise<PlatformConfig> {
    this.running ??= this.fetchAndApply().finally(() => (this.running = null));
    return this.running;
  }

  private async fetchAndApply(): Promise<PlatformConfig> {
    const doc = asDocument(await this.o.api.request("GET", "/v1/config", { auth: "none" }));
    const text = canonicalText(doc);
    let verified = false;
    if (this.o.verifier) {
      if (text === null || text !== this.lastVerified) {
        if (!(await this.o.verifier.verify(doc))) throw new SdkError("CONFIG_INVALID", "Platform config signature invalid");
        this.lastVerified = text;
      }
      verified = true;
    }
    // No downgrade: an older document changes nothing.
    if (doc.configVersion < this.current.configVersion) return this.current;
    const before = this.current.configVersion;
    this.current = normalizeConfig(doc, verified);
    await this.o.store.setKv(KV.platformConfig, { doc, verified } satisfies CachedConfig);
    if (this.current.configVersion !== before) this.o.onVersionChange?.(this.current.configVersion);
    return this.current;
  }
}

function canonicalText(doc: unknown): string | null {
  try {
    return canonicalJson(doc);
  } catch {
    return null;
  }
}
