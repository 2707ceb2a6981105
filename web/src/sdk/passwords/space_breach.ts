import type { FetchFn } from "../api/api_client";
import { SdkError, isPlainObject } from "../api/errors";
import { base64urlDecode, base64urlEncode } from "../crypto/base64url";
import { BlobPurpose } from "../crypto/blob_purpose";
import { toHex, utf8Decode, utf8Encode } from "../crypto/bytes";
import type { EventEmitter } from "../client/events";
import { openBlob, sealBlob } from "../crypto/envelope";
import { hkdf, hmacSha256 } from "../crypto/hashes";
import { memzero } from "../crypto/sodium";
import type { LocalStore } from "../store/local_store";
import { BreachChecker, hashParts, type BreachProgress, type BreachResult, type HashParts } from "./breach";
import { activeIgnores } from "./health";
import { isPlainLogin } from "./login_kinds";
import type { SpaceLogins } from "./space_logins";

export const BREACH_KV = { cache: "space.breachCache", optIn: "space.breachOptIn" } as const;

const FRESH_MS = 7 * 86_400_000;

export interface BreachReportEntry {
  vaultId: string;
  itemId: string;
  result: Exclude<BreachResult, { status: "disabled" }>;
  ignored?: true;
}

export interface BreachReportOptions {
  cachedOnly?: boolean;
  force?: boolean;
  includeIgnored?: boolean;
  onProgress?: (progress: BreachProgress) => void;
  signal?: AbortSignal;
}

type CacheEntry = { s: "pwned"; n: number; at: number } | { s: "clean"; at: number };

/** What the breach check takes from the space. */
export interface BreachHost {
  store: LocalStore;
  events: EventEmitter;
  logins: SpaceLogins;
  now: () => number;
  /** The switch of the platform configuration. */
  allowed: () => boolean;
  pwnedFetch: FetchFn | null;
  pwnedBase: string;
  /** The held root and the space it opens, or null while locked. */
  held: () => { root: Uint8Array; spaceId: string } | null;
}

function readCache(plain: unknown): Map<string, CacheEntry> {
  const out = new Map<string, CacheEntry>();
  if (!isPlainObject(plain) || plain.v !== 1 || !isPlainObject(plain.e)) return out;
  for (const [fp, e] of Object.entries(plain.e)) {
    if (!/^[0-9a-f]{32}$/.test(fp) || !isPlainObject(e) || typeof e.at !== "number" || !Number.isFinite(e.at)) continue;
    if (e.s === "clean") out.set(fp, { s: "clean", at: e.at });
    else if (e.s === "pwned") out.set(fp, { s: "pwned", n: typeof e.n === "number" && Number.isSafeInteger(e.n) && e.n > 0 ? e.n : 1, at: e.at });
  }
  return out;
}

/** The breach check of the space: the opt-in, single checks and the report with its encrypted cache. */
export class SpaceBreach {
  private checker: BreachChecker | null = null;

  constructor(private readonly host: BreachHost) {
    host.events.on("space.locked", () => {
      this.checker?.clear();
      this.checker = null;
    });
  }

  async setBreachCheck(on: boolean): Promise<void> {
    if (on && !this.host.allowed()) throw new SdkError("INVALID_INPUT", "Breach check disabled");
    await this.host.store.setKv(BREACH_KV.optIn, on === true);
    if (!on) await this.host.store.deleteKv(BREACH_KV.cache);
  }

  async enabled(): Promise<boolean> {
    return this.host.allowed() && this.host.pwnedFetch !== null && (await this.host.store.getKv(BREACH_KV.optIn)) === true;
  }

  private checkerNow(): BreachChecker {
    this.checker ??= new BreachChecker({ fetch: this.host.pwnedFetch!, base: this.host.pwnedBase, now: this.host.now });
    return this.checker;
  }

  async checkBreached(password: string): Promise<BreachResult> {
    if (!(await this.enabled())) return { status: "disabled" };
    return this.checkerNow().check(password);
  }

  private async loadCache(key: Uint8Array, spaceId: string): Promise<Map<string, CacheEntry>> {
    const stored = await this.host.store.getKv<string>(BREACH_KV.cache).catch(() => null);
    if (typeof stored !== "string") return new Map();
    let plain: Uint8Array | null = null;
    try {
      plain = openBlob(key, base64urlDecode(stored), { purpose: BlobPurpose.LoginItem, context: ["tavimoro/space-breach-cache", spaceId] });
      return readCache(JSON.parse(utf8Decode(plain)));
    } catch {
      return new Map();
    } finally {
      memzero(plain);
    }
  }

  private async saveCache(key: Uint8Array, spaceId: string, entries: Map<string, CacheEntry>): Promise<void> {
    const plain = utf8Encode(JSON.stringify({ v: 1, e: Object.fromEntries(entries) }));
    try {
      const blob = sealBlob(key, plain, { purpose: BlobPurpose.LoginItem, keyEpoch: 0, context: ["tavimoro/space-breach-cache", spaceId] });
      await this.host.store.setKv(BREACH_KV.cache, base64urlEncode(blob));
    } finally {
      memzero(plain);
    }
  }

  async report(options: BreachReportOptions = {}): Promise<BreachReportEntry[]> {
    if (!(await this.enabled())) return [];
    const held = this.host.held();
    if (!held) throw new SdkError("LOCKED", "Contraseñas está bloqueado");
    const { root, spaceId } = held;
    const cacheKey = hkdf(root, "tavimoro/v1/space-breach-cache");
    const fpKey = hkdf(root, "tavimoro/v1/space-breach-fp");
    try {
      const logins: { vaultId: string; itemId: string; parts: HashParts; fp: string; ignored: boolean }[] = [];
      for (const e of this.host.logins.listLogins({ mobile: true })) {
        const record = this.host.logins.record(e);
        if (!isPlainLogin(record) || record.password === "") continue;
        const parts = hashParts(record.password);
        const hex = utf8Encode(parts.prefix + parts.suffix);
        const mac = hmacSha256(fpKey, hex);
        logins.push({ vaultId: e.vaultId, itemId: e.itemId, parts, fp: toHex(mac).slice(0, 32), ignored: activeIgnores(record).includes("exposed") });
        memzero(hex, mac);
      }
      const cache = await this.loadCache(cacheKey, spaceId);
      const fresh = (fp: string) => {
        const at = cache.get(fp)?.at;
        const now = this.host.now();
        return at !== undefined && at <= now && now - at < FRESH_MS;
      };
      if (!options.cachedOnly) {
        const todo = logins.filter((l) => options.force || !fresh(l.fp));
        if (todo.length === 0) options.onProgress?.({ done: 0, total: 0 });
        else {
          const results = await this.checkerNow().checkHashes(
            todo.map((l) => l.parts),
            { ...(options.signal ? { signal: options.signal } : {}), ...(options.onProgress ? { onProgress: options.onProgress } : {}) },
          );
          const at = this.host.now();
          todo.forEach((l, i) => {
            const r = results[i]!;
            if (r.status === "pwned") cache.set(l.fp, { s: "pwned", n: r.count, at });
            else if (r.status === "clean") cache.set(l.fp, { s: "clean", at });
            else cache.delete(l.fp);
          });
        }
        const used = new Set(logins.map((l) => l.fp));
        for (const fp of [...cache.keys()]) if (!used.has(fp) || !fresh(fp)) cache.delete(fp);
        // A lock, or another space opened meanwhile, must find nothing written under this root.
        const now = this.host.held();
        if (!now || now.root !== root) throw new SdkError("LOCKED", "Contraseñas está bloqueado");
        await this.saveCache(cacheKey, spaceId, cache);
      }
      const out: BreachReportEntry[] = [];
      for (const l of logins) {
        if (l.ignored && !options.includeIgnored) continue;
        const ref = { vaultId: l.vaultId, itemId: l.itemId, ...(l.ignored ? { ignored: true as const } : {}) };
        const e = fresh(l.fp) ? cache.get(l.fp)! : null;
        if (e) out.push({ ...ref, result: e.s === "pwned" ? { status: "pwned", count: e.n } : { status: "clean" } });
        else if (!options.cachedOnly) out.push({ ...ref, result: { status: "unknown" } });
      }
      return out;
    } finally {
      memzero(cacheKey, fpKey);
    }
  }
}
