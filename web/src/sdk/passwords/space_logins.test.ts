import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { randomId } from "../api/random";
import { formatOtpauthUri } from "../codes/otpauth_uri";
import { device, registerAccount, resetSpace, type Device, type TestAccount } from "../sync/fixture";
import { teamVault as sharedTeamVault } from "./fixtures/team_vault";
import { sealRecord } from "./records";
import type { PasswordsSpace } from "./space";
import { shownCode, type LoginRef } from "./space_logins";

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const CODES_PASSWORD = "correct horse battery staple";
// RFC 6238's SHA-1 secret.
const URI = "otpauth://totp/Ejemplo:ana%40example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Ejemplo&period=30";

let service: TestService;
let acct: TestAccount;
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
}, 60_000);
afterAll(async () => {
  await service?.close();
});
afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  await resetSpace(service, acct);
});

/** What the service answers, changed for one test: a listing that lies about a role, a batch it refuses. */
interface Lies {
  viewerOf: string | null;
  refuseTombstonesIn: string | null;
}

async function open(clock?: { t: number }, setup = true) {
  const lies: Lies = { viewerOf: null, refuseTombstonesIn: null };
  const fetchFn: FetchFn = async (input, init) => {
    const url = String(input);
    const body = typeof init?.body === "string" ? (JSON.parse(init.body) as { writes?: { deleted?: boolean }[] }) : null;
    if (lies.refuseTombstonesIn && url.includes(`/v1/vaults/${lies.refuseTombstonesIn}/items:batch`) && body?.writes?.every((w) => w.deleted)) {
      return new Response(JSON.stringify({ error: { code: "ROLE", message: "Read-only for this role" } }), { status: 403, headers: { "content-type": "application/json" } });
    }
    const res = await fetch(input, init);
    if (lies.viewerOf && (init?.method ?? "GET") === "GET" && /\/v1\/spaces\/[^/]+\/vaults(\?|$)/.test(url)) {
      const json = (await res.json()) as { vaults?: { vaultId: string; role?: string }[] };
      for (const v of json.vaults ?? []) if (v.vaultId === lies.viewerOf) v.role = "viewer";
      return new Response(JSON.stringify(json), { status: res.status, headers: res.headers });
    }
    return res;
  };
  const d = await device(service, acct, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 }, fetch: fetchFn, ...(clock ? { now: () => clock.t } : {}) });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  if (setup) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
  else await space.unlockWithPassword(SPACE_PASSWORD);
  await space.whenSynced();
  return { d, space, personal: space.personalVaultId(), lies };
}

const teamVault = (space: PasswordsSpace) => sharedTeamVault(space, acct.userId);

const code = async (p: Promise<unknown>) => (await p.then(() => null, (e: unknown) => e)) as { code?: string; message?: string } | null;
const titles = (entries: { login: Record<string, unknown> }[]) => entries.map((e) => e.login.title);
const ref = (e: { vaultId: string; itemId: string }): LoginRef => ({ vaultId: e.vaultId, itemId: e.itemId });

describe("logins on the service", () => {
  it("are written, read back by another device with unknown members kept, listed, searched and matched to pages", async () => {
    const a = await open();
    const bank = await a.space.createLogin(a.personal, { title: "Banco Azteca", username: "Ana", password: "uno", urls: [{ url: "login.banco.com.mx", match: "base-domain" }], tags: ["finanzas"] });
    expect(bank.login.urls).toEqual([{ url: "https://login.banco.com.mx", match: "base-domain" }]);
    await a.space.createLogin(a.personal, { title: "Ñandú móvil", urls: [{ url: "https://www.banco.com.mx", match: "host" }], mobileOnly: true });
    await a.space.createLogin(a.personal, { title: "Árbol", kind: "note", urls: [{ url: "https://banco.com.mx", match: "base-domain" }] });
    await a.space.createLogin(a.personal, { title: "Bloqueado", urls: [{ url: "https://banco.com.mx", match: "base-domain" }, { url: "https://pagos.banco.com.mx", match: "never" }] });
    // A login whose signature does not verify is never offered for autofill.
    const key = a.space.vaultKey(a.personal, 1)!;
    const forgedId = randomId();
    const record = { ...(await a.space.createLogin(a.personal, { title: "Plantilla", urls: [{ url: "https://banco.com.mx", match: "base-domain" }] })).login, title: "Falsa", future: { keep: true } };
    const blob = sealRecord(key, { vaultId: a.personal, itemId: forgedId, version: 1, keyEpoch: 1 }, { kind: "login", record }, 8192);
    const sig = a.space.signRecord({ vaultId: a.personal, itemId: randomId(), version: 1, keyEpoch: 1, blob: "AAAA" })!;
    await a.space.gated("PUT", `/v1/vaults/${a.personal}/items/${forgedId}`, { baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob, sig });
    await a.space.syncVault(a.personal);
    expect(a.space.getLogin(a.personal, forgedId)?.signature.state).toBe("invalid");

    const updated = await a.space.updateLogin(a.personal, bank.itemId, { password: "dos" });
    expect(updated.login.passwordHistory).toMatchObject([{ password: "uno" }]);

    const b = await open(undefined, false);
    await b.space.syncAll();
    expect(b.space.getLogin(a.personal, bank.itemId)?.login).toMatchObject({ password: "dos", passwordHistory: [{ password: "uno" }] });
    expect(b.space.getLogin(a.personal, forgedId)?.login.future).toEqual({ keep: true });
    expect(titles(b.space.listLogins())).toEqual(["Árbol", "Banco Azteca", "Bloqueado", "Falsa", "Plantilla"]);
    expect(titles(b.space.listLogins({ mobile: true }))).toContain("Ñandú móvil");
    expect(titles(b.space.search("NANDU", { mobile: true }))).toEqual(["Ñandú móvil"]);
    expect(titles(b.space.search("arbol"))).toEqual(["Árbol"]);
    expect(titles(b.space.search("FINANZAS"))).toEqual(["Banco Azteca"]);
    expect(titles(b.space.search("login.banco"))).toEqual(["Banco Azteca"]);

    const page = "https://pagos.banco.com.mx/entrar";
    expect(titles(b.space.matchesFor(page))).toEqual(["Banco Azteca", "Plantilla"]);
    expect(titles(b.space.matchesFor("https://www.banco.com.mx/", { mobile: true }))).toEqual(["Banco Azteca", "Bloqueado", "Ñandú móvil", "Plantilla"]);
    expect(b.space.matchesFor("http://pagos.banco.com.mx/")).toEqual([]);
    const grouped = b.space.groupedMatchesFor("https://www.banco.com.mx/", { mobile: true });
    expect({ primary: titles(grouped.primary), others: titles(grouped.others), baseDomain: grouped.baseDomain }).toEqual({ primary: ["Ñandú móvil", "Bloqueado", "Plantilla"], others: ["Banco Azteca"], baseDomain: "banco.com.mx" });
    expect(b.space.soleMatchFor("https://www.banco.com.mx/", { mobile: true })).toBeNull();
    expect(b.space.soleMatchFor("https://login.banco.com.mx/")?.itemId).toBe(bank.itemId);

    await b.space.deleteLogin(a.personal, bank.itemId);
    expect(b.space.getLogin(a.personal, bank.itemId)).toBeNull();
    expect(await code(b.space.updateLogin(a.personal, bank.itemId, { title: "x" }))).toMatchObject({ code: "ITEM_NOT_FOUND", message: "Login not found" });
    await a.space.syncAll();
    expect(a.space.getLogin(a.personal, bank.itemId)).toBeNull();
  });

  it("bulk targets are de-duplicated and each bad reference is reported; progress counts every target", async () => {
    const a = await open();
    const team = await teamVault(a.space);
    const x = await a.space.createLogin(a.personal, { title: "X" });
    const y = await a.space.createLogin(a.personal, { title: "Y" });
    const t = await a.space.createLogin(team, { title: "T" });
    a.lies.viewerOf = team;
    await a.space.syncAll();
    const seen: [number, number][] = [];
    const r = await a.space.deleteLogins([ref(x), ref(x), ref(y), ref(t), { vaultId: a.personal, itemId: "missing" }, { vaultId: "nowhere", itemId: "z" }], { onProgress: (d, n) => seen.push([d, n]) });
    expect(r.deleted).toEqual([ref(x), ref(y)]);
    expect(r.failed).toEqual([
      { ...ref(t), code: "ROLE" },
      { vaultId: a.personal, itemId: "missing", code: "ITEM_NOT_FOUND" },
      { vaultId: "nowhere", itemId: "z", code: "VAULT_NOT_FOUND" },
    ]);
    expect(seen.at(-1)).toEqual([5, 5]);
    expect(a.space.listLogins().map((e) => e.login.title)).toEqual(["T"]);
  });

  it("a bulk move across vaults and within one, then its undo: folders come back, a gone folder means the root, a gone login fails", async () => {
    const a = await open();
    const team = await teamVault(a.space);
    const f1 = await a.space.createFolder(team, "Uno", null);
    const f2 = await a.space.createFolder(team, "Dos", null);
    const target = await a.space.createFolder(team, "Destino", null);
    const inF1 = await a.space.createLogin(team, { title: "En uno", folderId: f1 });
    const inF2 = await a.space.createLogin(team, { title: "En dos", folderId: f2 });
    const already = await a.space.createLogin(team, { title: "Ya está", folderId: target });
    const mine = await a.space.createLogin(a.personal, { title: "Mía", password: "s3creto" });
    expect(await code(a.space.moveLogins([ref(mine)], { vaultId: a.personal, folderId: target }))).toMatchObject({ code: "INVALID_INPUT", message: "Folder not in the target vault" });

    const r = await a.space.moveLogins([ref(inF1), ref(inF2), ref(already), ref(mine)], { vaultId: team, folderId: target });
    expect(r.failed).toEqual([]);
    expect(r.moved).toHaveLength(4);
    expect(a.space.getLogin(a.personal, mine.itemId)).toBeNull();
    const copied = a.space.listLogins({ vaultId: team }).find((e) => e.login.title === "Mía")!;
    expect(copied.login).toMatchObject({ folderId: target, password: "s3creto" });
    expect(copied.itemId).not.toBe(mine.itemId);
    // The copy from the other vault is in the record too, to go back where it came from.
    expect(r.undo.moves).toEqual([
      { ...ref(inF1), folderId: f1 },
      { ...ref(inF2), folderId: f2 },
      { ...ref(copied), folderId: null, fromVaultId: a.personal },
    ]);

    await a.space.deleteFolder(team, f2);
    await a.space.deleteLogin(team, inF1.itemId);
    const again = await a.space.createLogin(team, { title: "Otra", folderId: target });
    const u = await a.space.undoMoveLogins({ moves: [...r.undo.moves, { ...ref(again), folderId: f1 }] });
    expect(u.failed).toEqual([{ ...ref(inF1), code: "ITEM_NOT_FOUND" }]);
    const back = a.space.listLogins({ vaultId: a.personal }).find((e) => e.login.title === "Mía")!;
    expect(back.login).toMatchObject({ folderId: null, password: "s3creto" });
    expect(a.space.getLogin(team, copied.itemId)).toBeNull();
    expect(u.restored).toEqual([ref(back), ref(inF2), ref(again)]);
    const b = await open(undefined, false);
    await b.space.syncAll();
    expect(b.space.getLogin(team, inF2.itemId)?.login.folderId).toBeNull();
    expect(b.space.getLogin(team, again.itemId)?.login.folderId).toBe(f1);
  });

  it("a tombstone the service refuses is reported as SOURCE_NOT_DELETED and the source stays", async () => {
    const a = await open();
    const team = await teamVault(a.space);
    const l = await a.space.createLogin(a.personal, { title: "Origen" });
    a.lies.refuseTombstonesIn = a.personal;
    const r = await a.space.moveLogins([ref(l)], { vaultId: team });
    expect(r.failed).toEqual([{ ...ref(l), code: "SOURCE_NOT_DELETED:ROLE" }]);
    expect(r.moved).toHaveLength(1);
    expect(a.space.getLogin(a.personal, l.itemId)?.login.title).toBe("Origen");
    expect(a.space.getLogin(team, r.moved[0]!.itemId)?.login.title).toBe("Origen");
  });

  it("single moves check the login and the target", async () => {
    const a = await open();
    const team = await teamVault(a.space);
    const l = await a.space.createLogin(a.personal, { title: "Una", folderId: null, password: "p" });
    expect(await code(a.space.moveLogin(a.personal, "missing", team))).toMatchObject({ code: "ITEM_NOT_FOUND", message: "Login not found" });
    expect(await code(a.space.moveLogin(a.personal, l.itemId, acct.personal.vaultId))).toMatchObject({ code: "VAULT_NOT_FOUND", message: "Target is not a passwords vault" });
    const moved = await a.space.moveLogin(a.personal, l.itemId, team);
    expect(moved.login).toMatchObject({ title: "Una", password: "p", folderId: null });
    expect(a.space.getLogin(a.personal, l.itemId)).toBeNull();
  });
});

describe("one-time codes of logins", () => {
  it("embedded codes show the next code 2 s before the period ends; linked ones need the codes session", async () => {
    const clock = { t: Date.now() };
    const a = await open(clock);
    const none = await a.space.createLogin(a.personal, { title: "Sin código" });
    const embedded = await a.space.createLogin(a.personal, { title: "Con código", totp: { mode: "embedded", uri: URI } });
    const broken = await a.space.createLogin(a.personal, { title: "Roto", totp: { mode: "embedded", uri: "otpauth://totp/x?secret=!!" } });
    expect(await a.space.totpFor(a.personal, none.itemId)).toEqual({ status: "none" });
    expect(await a.space.totpFor(a.personal, broken.itemId)).toEqual({ status: "unavailable" });

    // 59 s is 1 s before the end of the second 30 s period; RFC 6238 gives 94287082 (8 digits) at 59 s.
    const at = Math.ceil(clock.t / 30_000) * 30_000 + 28_000;
    clock.t = at;
    const s = await a.space.totpFor(a.personal, embedded.itemId);
    expect(s).toMatchObject({ status: "ok", remainingSeconds: 2, period: 30, embedded: true });
    if (s.status !== "ok") throw new Error("no code");
    expect(s.next).not.toBe(s.current);
    expect(shownCode(s)).toBe(s.next);
    clock.t = at - 2_000;
    const earlier = await a.space.totpFor(a.personal, embedded.itemId);
    expect(earlier.status === "ok" && shownCode(earlier)).toBe(s.current);

    expect(await code(a.space.moveTotpToCodes(a.personal, none.itemId, acct.personal.vaultId))).toMatchObject({ code: "INVALID_INPUT", message: "No embedded TOTP" });
    const linked = await a.space.moveTotpToCodes(a.personal, embedded.itemId, acct.personal.vaultId);
    expect(linked.login.totp).toMatchObject({ mode: "linked", vaultId: acct.personal.vaultId });
    const fromCodes = await a.space.totpFor(a.personal, embedded.itemId);
    expect(fromCodes).toMatchObject({ status: "ok", embedded: false, current: s.current });
    const item = await a.d.client.vaults.getItem(linked.login.totp as { vaultId: string; itemId: string });
    expect(formatOtpauthUri(item!.item)).toContain("secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

    a.d.client.session.lock("manual");
    expect(await a.space.totpFor(a.personal, embedded.itemId)).toEqual({ status: "codes-locked" });
  });
});
