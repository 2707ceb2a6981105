import { SdkError } from "../api/errors";
import { base64urlEncode } from "../crypto/base64url";
import { utf8Encode, toHex } from "../crypto/bytes";
import { sha256 } from "../crypto/hashes";
import { memzero, randomBytes, requireSodium } from "../crypto/sodium";
import { isPlainLogin } from "./login_kinds";
import type { HealthIgnore, LoginRecord } from "./login_record";
import { registrableDomain, urlParts } from "./login_urls";
import { passwordStrength } from "./strength";

export type HealthIssue = HealthIgnore["issues"][number];
export const HEALTH_ISSUES: readonly HealthIssue[] = ["weak", "reused", "exposed"];

export interface LoginRef {
  vaultId: string;
  itemId: string;
}

export interface HealthReport {
  weak: (LoginRef & { score: number })[];
  reused: { count: number; items: LoginRef[] }[];
  old: (LoginRef & { days: number })[];
  missing2fa: (LoginRef & { domain: string })[];
  ignored: (LoginRef & { issues: HealthIssue[] })[];
  counts: { total: number; weak: number; reused: number; old: number; missing2fa: number; ignored: number };
}

/** Sites that offer a second factor: code hosting, search and mail, cloud, social, payments, shops, exchanges, chat, calls, private mail. */
export const TWO_FACTOR_DOMAINS: readonly string[] = Object.freeze([
  "github.com", "gitlab.com", "bitbucket.org", "google.com", "microsoft.com", "live.com", "outlook.com", "yahoo.com", "icloud.com",
  "apple.com", "dropbox.com", "facebook.com", "instagram.com", "x.com", "twitter.com", "linkedin.com", "reddit.com", "paypal.com",
  "stripe.com", "amazon.com", "amazon.com.mx", "mercadolibre.com.mx", "mercadopago.com.mx", "ebay.com", "coinbase.com", "binance.com",
  "kraken.com", "bitso.com", "slack.com", "discord.com", "zoom.us", "proton.me", "tuta.com",
]);

const DAY_MS = 86_400_000;
const OLD_AFTER_DAYS = 365;

/** Which password a health mark was set for, without keeping the password. */
export function healthFingerprint(password: string): string {
  const bytes = utf8Encode("tavimoro/v1/health-ignore\u0000" + password);
  const digest = sha256(bytes);
  try {
    return base64urlEncode(digest.subarray(0, 16));
  } finally {
    memzero(bytes, digest);
  }
}

/** The issues a login's mark silences, when it was set for the password the login holds now. */
export function activeIgnores(record: Pick<LoginRecord, "password" | "healthIgnore">): HealthIssue[] {
  const mark = record.healthIgnore;
  if (!mark || record.password === "" || mark.pw !== healthFingerprint(record.password)) return [];
  return HEALTH_ISSUES.filter((i) => mark.issues.includes(i));
}

/** Keyed hashes that tell equal passwords apart from different ones for one unlock; nothing is kept. */
export class ReuseHasher {
  private key: Uint8Array | null = randomBytes(32);

  hash(password: string): string {
    if (!this.key) throw new SdkError("LOCKED", "ReuseHasher disposed");
    const bytes = utf8Encode(password);
    try {
      return toHex(requireSodium().crypto_generichash(32, bytes, this.key));
    } finally {
      memzero(bytes);
    }
  }

  dispose(): void {
    memzero(this.key);
    this.key = null;
  }
}

export interface HealthInput extends LoginRef {
  record: LoginRecord;
}

function twoFactorDomain(record: LoginRecord, domains: ReadonlySet<string>): string | null {
  for (const u of record.urls) {
    const host = urlParts(u.url)?.hostname;
    if (!host) continue;
    if (domains.has(host)) return host;
    const site = registrableDomain(host);
    if (site && domains.has(site)) return site;
  }
  return null;
}

/** The report over the given logins; only plain logins count. */
export function buildHealthReport(logins: readonly HealthInput[], hasher: ReuseHasher, now: number, totpDomains: readonly string[] = TWO_FACTOR_DOMAINS): HealthReport {
  const report: HealthReport = { weak: [], reused: [], old: [], missing2fa: [], ignored: [], counts: { total: 0, weak: 0, reused: 0, old: 0, missing2fa: 0, ignored: 0 } };
  const domains = new Set(totpDomains.map((d) => String(d).toLowerCase()));
  const groups = new Map<string, { count: number; items: LoginRef[] }>();
  for (const { vaultId, itemId, record } of logins) {
    if (!isPlainLogin(record)) continue;
    report.counts.total++;
    const ref = { vaultId, itemId };
    const ignored = activeIgnores(record);
    if (ignored.length > 0) report.ignored.push({ ...ref, issues: ignored });
    if (record.password !== "") {
      const { score } = passwordStrength(record.password);
      if (score < 3 && !ignored.includes("weak")) report.weak.push({ ...ref, score });
      const h = hasher.hash(record.password);
      const group = groups.get(h) ?? { count: 0, items: [] };
      group.count++;
      if (!ignored.includes("reused")) group.items.push(ref);
      groups.set(h, group);
      const since = Date.parse(record.passwordChangedAt ?? record.createdAt);
      const days = Math.floor((now - since) / DAY_MS);
      if (Number.isFinite(days) && days > OLD_AFTER_DAYS) report.old.push({ ...ref, days });
    }
    if (record.totp === null) {
      const domain = twoFactorDomain(record, domains);
      if (domain) report.missing2fa.push({ ...ref, domain });
    }
  }
  for (const g of groups.values()) if (g.count >= 2 && g.items.length > 0) report.reused.push(g);
  const c = report.counts;
  c.weak = report.weak.length;
  c.reused = report.reused.reduce((n, g) => n + g.items.length, 0);
  c.old = report.old.length;
  c.missing2fa = report.missing2fa.length;
  c.ignored = report.ignored.length;
  return report;
}

const WEIGHTS = { breached: 1, weak: 0.6, reused: 0.5, old: 0.2, missing2fa: 0.1 } as const;

/** 0 to 100: each login's issues combine as independent penalties. */
export function healthScore(report: HealthReport, options: { breached?: readonly (LoginRef & { result?: { status: string } })[] } = {}): number {
  const total = report.counts.total;
  if (!total) return 100;
  const kept = new Map<string, number>();
  const add = (ref: LoginRef, weight: number) => {
    const key = `${ref.vaultId}\u0000${ref.itemId}`;
    kept.set(key, (kept.get(key) ?? 1) * (1 - weight));
  };
  for (const b of options.breached ?? []) if (!b.result || b.result.status === "pwned") add(b, WEIGHTS.breached);
  for (const r of report.weak) add(r, WEIGHTS.weak);
  for (const g of report.reused) for (const r of g.items) add(r, WEIGHTS.reused);
  for (const r of report.old) add(r, WEIGHTS.old);
  for (const r of report.missing2fa) add(r, WEIGHTS.missing2fa);
  let penalties = 0;
  for (const k of kept.values()) penalties += 1 - k;
  return Math.min(100, Math.max(0, Math.round(100 * (1 - penalties / total))));
}

export function healthGrade(score: number): "good" | "fair" | "bad" {
  return score >= 80 ? "good" : score >= 50 ? "fair" : "bad";
}
