import { sha1 } from "@noble/hashes/legacy.js";
import type { FetchFn } from "../api/api_client";
import { concatBytes, toHex, utf8Encode } from "../crypto/bytes";
import { memzero } from "../crypto/sodium";

export type BreachResult = { status: "pwned"; count: number } | { status: "clean" } | { status: "unknown" } | { status: "disabled" };

export interface HashParts {
  prefix: string;
  suffix: string;
}

export interface BreachProgress {
  done: number;
  total: number;
}

export interface CheckOptions {
  signal?: AbortSignal;
  onProgress?: (progress: BreachProgress) => void;
}

export interface BreachCheckerOptions {
  fetch: FetchFn;
  /** The range API's base address, without "/range". */
  base: string;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  ratePerSecond?: number;
  concurrency?: number;
  rangeCacheSize?: number;
  /** A range that has not answered by then counts as not fetched. */
  timeoutMs?: number;
}

type Range = Map<string, number>;

const LINE = /^([0-9A-Fa-f]{35}):(\d+)[ \t]*$/;

/** The suffixes of a range answer with their counts; padding (count 0) and anything unreadable is dropped. */
export function parseRange(text: string): Range {
  const out: Range = new Map();
  for (const line of text.split(/\r?\n/)) {
    const m = LINE.exec(line);
    if (!m) continue;
    const count = Number(m[2]);
    if (count > 0 && Number.isSafeInteger(count)) out.set(m[1]!.toUpperCase(), count);
  }
  return out;
}

/** SHA-1 of the password as upper-case hex, split where the range API splits it. */
export function hashParts(password: string): HashParts {
  const bytes = utf8Encode(password);
  const digest = sha1(bytes);
  try {
    const hex = toHex(digest).toUpperCase();
    return { prefix: hex.slice(0, 5), suffix: hex.slice(5) };
  } finally {
    memzero(bytes, digest);
  }
}

// A real range with padding is about 40 KB; anything far beyond that is not a range.
const MAX_ANSWER_BYTES = 1 << 20;

async function boundedText(res: Response, max: number): Promise<string | null> {
  if (!res.body) return res.text();
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > max) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    chunks.push(value);
  }
  return new TextDecoder().decode(concatBytes(...chunks));
}

export function abortError(): Error {
  return new DOMException("Breach check cancelled", "AbortError");
}

/** Breach lookups by k-anonymity: only the first five hex characters of a password's SHA-1 are sent. */
export class BreachChecker {
  requests = 0;
  private readonly fetchFn: FetchFn;
  private readonly base: string;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly rate: number;
  private readonly concurrency: number;
  private readonly cacheSize: number;
  private readonly timeoutMs: number;
  private readonly cache: Range[] = [];
  private readonly cacheKeys: string[] = [];
  private readonly pending = new Map<string, Promise<Range | null>>();
  private readonly waiting: (() => void)[] = [];
  private sent: number[] = [];
  private active = 0;

  constructor(o: BreachCheckerOptions) {
    if (typeof o?.fetch !== "function") throw new TypeError("BreachChecker needs a fetch");
    this.fetchFn = o.fetch;
    this.base = o.base.replace(/\/+$/, "");
    this.now = o.now ?? Date.now;
    this.sleep = o.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.rate = Math.max(1, Math.floor(o.ratePerSecond ?? 10));
    this.concurrency = Math.max(1, Math.floor(o.concurrency ?? 4));
    this.cacheSize = Math.max(0, Math.floor(o.rangeCacheSize ?? 32));
    this.timeoutMs = o.timeoutMs ?? 15_000;
  }

  clear(): void {
    this.cache.length = 0;
    this.cacheKeys.length = 0;
  }

  async check(password: string): Promise<BreachResult> {
    return (await this.checkHashes([hashParts(password)]))[0]!;
  }

  checkMany(passwords: readonly string[], options: CheckOptions = {}): Promise<BreachResult[]> {
    return this.checkHashes(passwords.map(hashParts), options);
  }

  async checkHashes(parts: readonly HashParts[], options: CheckOptions = {}): Promise<BreachResult[]> {
    const { signal, onProgress } = options;
    const prefixes = [...new Set(parts.map((p) => p.prefix.toUpperCase()))];
    const ranges = new Map<string, Range | null>();
    let done = 0;
    onProgress?.({ done: 0, total: prefixes.length });
    let next = 0;
    const worker = async () => {
      while (next < prefixes.length && !signal?.aborted) {
        const prefix = prefixes[next++]!;
        const range = await this.range(prefix, signal);
        ranges.set(prefix, range);
        if (signal?.aborted) return;
        onProgress?.({ done: ++done, total: prefixes.length });
      }
    };
    await Promise.all(Array.from({ length: Math.min(this.concurrency, prefixes.length) }, worker));
    if (signal?.aborted) throw abortError();
    return parts.map((p) => {
      const range = ranges.get(p.prefix.toUpperCase());
      if (!range) return { status: "unknown" };
      const count = range.get(p.suffix.toUpperCase());
      return count ? { status: "pwned", count } : { status: "clean" };
    });
  }

  private cached(prefix: string): Range | null {
    const at = this.cacheKeys.indexOf(prefix);
    if (at < 0) return null;
    const [range] = this.cache.splice(at, 1);
    this.cacheKeys.splice(at, 1);
    this.cache.push(range!);
    this.cacheKeys.push(prefix);
    return range!;
  }

  private remember(prefix: string, range: Range): void {
    if (this.cacheSize === 0) return;
    this.cache.push(range);
    this.cacheKeys.push(prefix);
    while (this.cache.length > this.cacheSize) {
      this.cache.shift();
      this.cacheKeys.shift();
    }
  }

  /** One prefix's range: from the cache, from a fetch already under way, or fetched within the limits. */
  range(prefix: string, signal?: AbortSignal): Promise<Range | null> {
    if (!/^[0-9A-F]{5}$/.test(prefix)) return Promise.resolve(null);
    const hit = this.cached(prefix);
    if (hit) return Promise.resolve(hit);
    const running = this.pending.get(prefix);
    if (running) return running;
    const p = this.fetchRange(prefix, signal).finally(() => this.pending.delete(prefix));
    this.pending.set(prefix, p);
    return p;
  }

  private async slot(): Promise<void> {
    if (this.active < this.concurrency) {
      this.active++;
      return;
    }
    await new Promise<void>((resolve) => this.waiting.push(resolve));
  }

  private release(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.active--;
  }

  private async fetchRange(prefix: string, signal?: AbortSignal): Promise<Range | null> {
    await this.slot();
    try {
      for (;;) {
        const t = this.now();
        this.sent = this.sent.filter((s) => t - s < 1000 && s <= t);
        if (this.sent.length < this.rate) break;
        await this.sleep(Math.max(1, 1000 - (t - this.sent[0]!)));
      }
      this.sent.push(this.now());
      if (signal?.aborted) return null;
      this.requests++;
      const range = await this.get(prefix, signal);
      if (range) this.remember(prefix, range);
      return range;
    } finally {
      this.release();
    }
  }

  private async get(prefix: string, signal?: AbortSignal): Promise<Range | null> {
    const stop = new AbortController();
    const onAbort = () => stop.abort();
    signal?.addEventListener("abort", onAbort);
    const timer = setTimeout(onAbort, this.timeoutMs);
    try {
      const res = await this.fetchFn(`${this.base}/range/${prefix}`, {
        method: "GET",
        headers: { "Add-Padding": "true" },
        credentials: "omit",
        referrerPolicy: "no-referrer",
        cache: "no-store",
        redirect: "error",
        signal: stop.signal,
      });
      if (!res.ok) return null;
      const text = await boundedText(res, MAX_ANSWER_BYTES);
      return text === null ? null : parseRange(text);
    } catch {
      return null;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    }
  }
}
