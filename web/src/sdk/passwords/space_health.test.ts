import "fake-indexeddb/auto";
import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto } from "../crypto/sodium";
import { failure } from "../sync/fixture";
import { buildHealthReport, healthFingerprint, healthGrade, healthScore, ReuseHasher, TWO_FACTOR_DOMAINS, type HealthReport } from "./health";
import { outsideSuite } from "./outside_fixture";

const DAY = 86_400_000;
const suite = outsideSuite();
const open = (clock: { t: number }) => suite.open({ now: () => clock.t });

const ref = (e: { vaultId: string; itemId: string }) => ({ vaultId: e.vaultId, itemId: e.itemId });

describe("the health report of the space", () => {
  it("groups reuse, honours ignores for the current password only, and ages passwords by whole days", async () => {
    const clock = { t: Date.parse("2026-01-10T12:00:00Z") };
    const { space, personal } = await open(clock);
    const shared = "Tr0mbón-azul-del-norte";
    const a = await space.createLogin(personal, { title: "Banco", password: shared, urls: [{ url: "https://banco.example", match: "base-domain" }] });
    const b = await space.createLogin(personal, { title: "Correo", password: shared, mobileOnly: true });
    const weak = await space.createLogin(personal, { title: "Viejo", password: "PassWord" });
    const git = await space.createLogin(personal, { title: "Git", password: "q8#Lm2!vZr4@Tx9&Wp", urls: [{ url: "https://www.github.com/login", match: "base-domain" }] });
    await space.createLogin(personal, { title: "Tarjeta", kind: "card", password: shared });
    await space.createLogin(personal, { title: "Nota sin contraseña" });

    let report = space.healthReport();
    expect(report.counts).toEqual({ total: 5, weak: 1, reused: 2, old: 0, missing2fa: 1, ignored: 0 });
    expect(report.reused).toEqual([{ count: 2, items: [ref(a), ref(b)] }]);
    expect(report.weak).toEqual([{ ...ref(weak), score: 0 }]);
    expect(report.missing2fa).toEqual([{ ...ref(git), domain: "github.com" }]);
    // A caller's own list is used instead, and is neither cached nor served from the cache.
    expect(space.healthReport({ totpDomains: ["banco.example"] }).missing2fa).toEqual([{ ...ref(a), domain: "banco.example" }]);
    expect(space.healthReport().missing2fa).toEqual([{ ...ref(git), domain: "github.com" }]);

    // Ignoring "reused" on one login keeps the group with the other.
    const marked = await space.ignoreHealthIssues(a.vaultId, a.itemId, ["reused"]);
    expect(space.healthIgnores(a.vaultId, a.itemId)).toEqual(["reused"]);
    report = space.healthReport();
    expect(report.reused).toEqual([{ count: 2, items: [ref(b)] }]);
    expect(report.ignored).toEqual([{ ...ref(a), issues: ["reused"] }]);
    expect(report.counts.reused).toBe(1);
    // The same mark again writes nothing; more issues join it.
    expect((await space.ignoreHealthIssues(a.vaultId, a.itemId, ["reused", "nonsense" as never])).version).toBe(marked.version);
    await space.ignoreHealthIssues(a.vaultId, a.itemId, ["exposed"]);
    expect(space.healthIgnores(a.vaultId, a.itemId)).toEqual(["reused", "exposed"]);
    await space.unignoreHealthIssues(a.vaultId, a.itemId, ["exposed"]);
    expect(space.healthIgnores(a.vaultId, a.itemId)).toEqual(["reused"]);

    // A mark set for another password is not active.
    await space.ignoreHealthIssues(weak.vaultId, weak.itemId, ["weak"]);
    expect(space.healthReport().weak).toEqual([]);
    await space.updateLogin(weak.vaultId, weak.itemId, { password: "qwerty" });
    expect(space.healthReport().weak).toEqual([{ ...ref(weak), score: 0 }]);
    expect(space.getLogin(weak.vaultId, weak.itemId)!.login.healthIgnore).toBeUndefined();

    // 365 days is not old; 366 is, and the cached report does not outlive the day.
    clock.t += 365 * DAY;
    expect(space.healthReport().old).toEqual([]);
    clock.t += DAY;
    const old = space.healthReport().old;
    expect(old.map((o) => o.days)).toEqual([366, 366, 366, 366]);
    expect(old.map((o) => o.itemId).sort()).toEqual([a.itemId, b.itemId, weak.itemId, git.itemId].sort());
  }, 60_000);

  it("refuses marks where there is nothing to mark, and answers while locked with LOCKED", async () => {
    const { space, personal } = await open({ t: Date.now() });
    const note = await space.createLogin(personal, { title: "Solo nota" });
    const card = await space.createLogin(personal, { title: "Tarjeta", kind: "card", password: "1234 5678" });
    const plain = await space.createLogin(personal, { title: "Sitio", password: "abc" });
    const cases: [Promise<unknown>, string, string][] = [
      [space.ignoreHealthIssues(personal, "missing"), "ITEM_NOT_FOUND", "Login not found"],
      [space.ignoreHealthIssues(note.vaultId, note.itemId), "INVALID_INPUT", "Only logins with a password have health issues"],
      [space.ignoreHealthIssues(card.vaultId, card.itemId), "INVALID_INPUT", "Only logins with a password have health issues"],
      [space.ignoreHealthIssues(plain.vaultId, plain.itemId, []), "INVALID_INPUT", "nothing to ignore"],
    ];
    for (const [p, code, message] of cases) expect(await failure(p)).toMatchObject({ code, message });
    // Removing from a login without a mark is a no-op; removing all drops the mark.
    expect((await space.unignoreHealthIssues(plain.vaultId, plain.itemId)).version).toBe(plain.version);
    await space.ignoreHealthIssues(plain.vaultId, plain.itemId);
    expect(space.healthIgnores(plain.vaultId, plain.itemId)).toEqual(["weak", "reused", "exposed"]);
    await space.unignoreHealthIssues(plain.vaultId, plain.itemId);
    expect(space.getLogin(plain.vaultId, plain.itemId)!.login.healthIgnore).toBeUndefined();
    space.lockSpace();
    expect(() => space.healthReport()).toThrow(expect.objectContaining({ code: "LOCKED" }));
  }, 60_000);
});

describe("health score and reuse hashes", () => {
  beforeAll(initCrypto);
  const empty = (): HealthReport => ({ weak: [], reused: [], old: [], missing2fa: [], ignored: [], counts: { total: 0, weak: 0, reused: 0, old: 0, missing2fa: 0, ignored: 0 } });
  const r = (itemId: string) => ({ vaultId: "v", itemId });

  it.each([
    ["no logins", empty(), [], 100],
    ["four clean logins", { ...empty(), counts: { ...empty().counts, total: 4 } }, [], 100],
    // One of four breached and weak: 1 - (0 × 0.4) = 1, so 100 × (1 − 1/4).
    ["breached and weak", { ...empty(), weak: [{ ...r("a"), score: 0 }], counts: { ...empty().counts, total: 4 } }, [r("a")], 75],
    // Weak and reused on one login: 1 − 0.4 × 0.5 = 0.8; old on another: 0.2; over 2 → 50.
    ["combined on one", { ...empty(), weak: [{ ...r("a"), score: 1 }], reused: [{ count: 2, items: [r("a")] }], old: [{ ...r("b"), days: 400 }], counts: { ...empty().counts, total: 2 } }, [], 50],
    ["clamped", { ...empty(), missing2fa: [{ ...r("a"), domain: "x.com" }], counts: { ...empty().counts, total: 1 } }, [r("a"), r("b")], 0],
  ])("%s", (_name, report, breached, score) => {
    expect(healthScore(report as HealthReport, { breached })).toBe(score);
  });

  it("grades and ignores breach entries that are not pwned", () => {
    expect([100, 80, 79, 50, 49, 0].map(healthGrade)).toEqual(["good", "good", "fair", "fair", "bad", "bad"]);
    const report = { ...empty(), counts: { ...empty().counts, total: 1 } };
    expect(healthScore(report, { breached: [{ ...r("a"), result: { status: "clean" } }] })).toBe(100);
    expect(TWO_FACTOR_DOMAINS).toHaveLength(33);
    expect(new Set(TWO_FACTOR_DOMAINS).size).toBe(33);
  });

  it("hashes equal passwords alike within one hasher only, and refuses after disposal", () => {
    const one = new ReuseHasher();
    const two = new ReuseHasher();
    expect(one.hash("misma")).toBe(one.hash("misma"));
    expect(one.hash("misma")).toMatch(/^[0-9a-f]{64}$/);
    expect(one.hash("misma")).not.toBe(one.hash("otra"));
    expect(one.hash("misma")).not.toBe(two.hash("misma"));
    one.dispose();
    expect(() => one.hash("misma")).toThrow("ReuseHasher disposed");
  });

  it("fingerprints the password a mark was set for", () => {
    // base64url of the first 16 bytes of SHA-256("tavimoro/v1/health-ignore" NUL "abc").
    expect(healthFingerprint("abc")).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(healthFingerprint("abc")).not.toBe(healthFingerprint("abd"));
    const report = buildHealthReport(
      [{ vaultId: "v", itemId: "i", record: { password: "abc", healthIgnore: { v: 1, issues: ["weak"], pw: healthFingerprint("abc"), at: "" }, urls: [], totp: null, createdAt: new Date().toISOString(), passwordChangedAt: null } as never }],
      new ReuseHasher(),
      Date.now(),
    );
    expect(report.weak).toEqual([]);
    expect(report.ignored).toEqual([{ vaultId: "v", itemId: "i", issues: ["weak"] }]);
  });
});
