import { SdkError } from "../api/errors";
import type { EventEmitter } from "../client/events";
import { isPlainLogin } from "./login_kinds";
import { activeIgnores, buildHealthReport, healthFingerprint, HEALTH_ISSUES, ReuseHasher, type HealthIssue, type HealthReport } from "./health";
import type { LoginEntry } from "./space_content";
import type { SpaceLogins } from "./space_logins";

const DAY_MS = 86_400_000;

/** The health report of the space and the marks that silence an issue for a login's current password. */
export class SpaceHealth {
  private hasher: ReuseHasher | null = null;
  private cached: { day: number; report: HealthReport } | null = null;

  constructor(
    private readonly logins: SpaceLogins,
    events: EventEmitter,
    private readonly now: () => number,
  ) {
    events.on("logins.changed", () => (this.cached = null));
    events.on("space.locked", () => {
      this.cached = null;
      this.hasher?.dispose();
      this.hasher = null;
    });
  }

  report(options: { totpDomains?: readonly string[] } = {}): HealthReport {
    const entries = this.logins.listLogins({ mobile: true });
    const day = Math.floor(this.now() / DAY_MS);
    const own = options.totpDomains !== undefined;
    if (!own && this.cached && this.cached.day === day) return structuredClone(this.cached.report);
    this.hasher ??= new ReuseHasher();
    const inputs = entries.map((e) => ({ vaultId: e.vaultId, itemId: e.itemId, record: this.logins.record(e) }));
    const report = buildHealthReport(inputs, this.hasher, this.now(), options.totpDomains);
    if (!own) this.cached = { day, report };
    return structuredClone(report);
  }

  ignores(vaultId: string, itemId: string): HealthIssue[] {
    const e = this.logins.getLogin(vaultId, itemId);
    return e ? activeIgnores(this.logins.record(e)) : [];
  }

  async ignore(vaultId: string, itemId: string, issues: readonly HealthIssue[] = HEALTH_ISSUES): Promise<LoginEntry> {
    const e = this.logins.getLogin(vaultId, itemId);
    if (!e) throw new SdkError("ITEM_NOT_FOUND", "Login not found");
    const record = this.logins.record(e);
    if (!isPlainLogin(record) || record.password === "") throw new SdkError("INVALID_INPUT", "Only logins with a password have health issues");
    const active = activeIgnores(record);
    const wanted = HEALTH_ISSUES.filter((i) => active.includes(i) || issues.includes(i));
    if (wanted.length === 0) throw new SdkError("INVALID_INPUT", "nothing to ignore");
    const pw = healthFingerprint(record.password);
    const mark = record.healthIgnore;
    if (mark && mark.pw === pw && mark.issues.length === wanted.length && wanted.every((i, n) => mark.issues[n] === i)) return e;
    return this.logins.setHealthIgnore(vaultId, itemId, { v: 1, issues: wanted, pw, at: new Date(this.now()).toISOString() });
  }

  async unignore(vaultId: string, itemId: string, issues?: readonly HealthIssue[]): Promise<LoginEntry> {
    const e = this.logins.getLogin(vaultId, itemId);
    if (!e) throw new SdkError("ITEM_NOT_FOUND", "Login not found");
    const mark = this.logins.record(e).healthIgnore;
    if (!mark) return e;
    const left = issues === undefined ? [] : mark.issues.filter((i) => !issues.includes(i));
    if (left.length === mark.issues.length) return e;
    return this.logins.setHealthIgnore(vaultId, itemId, left.length ? { ...mark, issues: left } : null);
  }
}
