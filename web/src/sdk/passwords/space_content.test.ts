import "fake-indexeddb/auto";
import { watchWipes } from "../crypto/fixtures/heap_probe";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { randomId } from "../api/random";
import { newRandomKey, base64urlEncode, wrapSpaceVaultKey } from "../crypto";
import { device, nextEvent, registerAccount, resetSpace, type Device, type DeviceOptions, type TestAccount } from "../sync/fixture";
import { teamVault as sharedTeamVault } from "./fixtures/team_vault";
import { openRecord, sealRecord } from "./records";
import type { PasswordsSpace } from "./space";
import { CONTENT_KV } from "./space_content";
import type { SpaceLock } from "./space_lock";
import { OUTBOX_KV, PARKED_KV } from "./space_outbox";

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const CODES_PASSWORD = "correct horse battery staple";
const ON = { "flags.passwords.enabled": true };

let service: TestService;
let acct: TestAccount;
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
});

afterAll(async () => {
  await service?.close();
});

afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  await resetSpace(service, acct);
});

/** Requests a test holds back, slows down or fails; every other request goes as usual. */
interface Gate {
  hold: ((url: string, init?: RequestInit) => boolean) | null;
  fail: ((url: string, init?: RequestInit) => boolean) | null;
  /** Requests that take this long, and how many of them were at the service at once at most. */
  slow: ((url: string, init?: RequestInit) => number) | null;
  peak: number;
  /** Requests kept back, each until the test lets it through or fails it on the network, in any order. */
  park: ((url: string, init?: RequestInit) => boolean) | null;
  parked: { pass(): void; fail(): void }[];
  release(): void;
  sent: { method: string; url: string; body: Record<string, unknown> | null; status?: number; code?: string }[];
}

function gate(): { gate: Gate; fetch: FetchFn } {
  let waiting: (() => void)[] = [];
  let running = 0;
  const g: Gate = {
    hold: null,
    fail: null,
    slow: null,
    peak: 0,
    park: null,
    parked: [],
    sent: [],
    release() {
      const w = waiting;
      waiting = [];
      g.hold = null;
      for (const go of w) go();
    },
  };
  const fetchFn: FetchFn = async (input, init) => {
    const url = String(input);
    const record: Gate["sent"][number] = { method: init?.method ?? "GET", url, body: typeof init?.body === "string" ? JSON.parse(init.body) : null };
    g.sent.push(record);
    if (g.fail?.(url, init)) throw new TypeError("fetch failed");
    if (g.park?.(url, init)) await new Promise<void>((pass, reject) => g.parked.push({ pass, fail: () => reject(new TypeError("fetch failed")) }));
    if (g.hold?.(url, init)) await new Promise<void>((r) => waiting.push(r));
    const ms = g.slow?.(url, init) ?? 0;
    if (ms > 0) {
      g.peak = Math.max(g.peak, ++running);
      await new Promise((r) => setTimeout(r, ms));
    }
    const res = await fetch(input, init).finally(() => {
      if (ms > 0) running--;
    });
    record.status = res.status;
    if (!res.ok) record.code = ((await res.clone().json().catch(() => ({}))) as { error?: { code?: string } }).error?.code;
    return res;
  };
  return { gate: g, fetch: fetchFn };
}

interface Opened {
  d: Device;
  space: PasswordsSpace;
  gate: Gate;
  personal: string;
}

/** A device of the account with the space set up (`setup`) or opened with its password. */
async function open(options: DeviceOptions & { setup?: boolean } = {}): Promise<Opened> {
  const g = gate();
  const d = await device(service, acct, { config: ON, session: { idleTimeoutMs: 0 }, fetch: g.fetch, ...options });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  if (options.setup !== false) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: CODES_PASSWORD });
  else await space.unlockWithPassword(SPACE_PASSWORD);
  await space.whenSynced();
  return { d, space, gate: g.gate, personal: space.personalVaultId() };
}

const held = (space: PasswordsSpace) => (space as unknown as { lock: SpaceLock }).lock.secrets!;
const stamp = () => new Date().toISOString();

function login(title: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  const at = stamp();
  return { schema: 1, type: "login", title, username: "ana", password: "s3creto", urls: [{ url: "https://example.com", match: "base-domain" }], notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: null, folderId: null, tags: [], favorite: false, mobileOnly: false, reprompt: false, icon: null, androidApps: [], createdAt: at, updatedAt: at, deviceId: "test", ...extra };
}

async function writeLogin(space: PasswordsSpace, vaultId: string, record: Record<string, unknown>, itemId = randomId(), base = 0) {
  const r = await space.putRecord(vaultId, itemId, base, false, { kind: "login", record });
  space.content.holdLogin({ vaultId, itemId, version: r.version, keyEpoch: r.keyEpoch, login: record, pending: r.pending, signature: r.signature });
  return { itemId, ...r };
}

const titles = (space: PasswordsSpace, vaultId: string) => space.content.logins(vaultId).map((l) => l.login.title).sort();
const served = async (vaultId: string) => (await service.control<{ items: { itemId: string; version: number; keyEpoch: number; blob: string }[] }>("GET", `/__control/vaults/${vaultId}/items`)).items;
const code = async (p: Promise<unknown>) => (await p.then(() => null, (e: unknown) => e)) as { code?: string; message?: string } | null;

const teamVault = (o: Opened, orgId = "org-1") => sharedTeamVault(o.space, acct.userId, orgId);

describe("reading the vaults", () => {
  it("a cached unlock shows the logins before any request, and the sync after it brings what changed meanwhile", async () => {
    const a = await open();
    await writeLogin(a.space, a.personal, login("Banco"));
    await writeLogin(a.space, a.personal, login("Correo"));
    const b = await open({ setup: false });
    expect(titles(b.space, a.personal)).toEqual(["Banco", "Correo"]);
    a.space.lockSpace();
    await writeLogin(b.space, a.personal, login("Donaciones"));

    a.gate.hold = (url) => /\/v1\/spaces\/[^/]+\/vaults$/.test(url) || url.includes("/grant");
    const from = a.gate.sent.length;
    const unlocked = nextEvent(a.space.events, "space.unlocked");
    await a.space.unlockWithPassword(SPACE_PASSWORD);
    await unlocked;
    expect(a.space.isContentReady()).toBe(true);
    expect(titles(a.space, a.personal)).toEqual(["Banco", "Correo"]);
    // Nothing about the vaults or their records was answered before the logins showed.
    expect(a.gate.sent.slice(from).filter((r) => (/\/vaults$/.test(r.url) || r.url.includes("/items")) && r.status !== undefined)).toEqual([]);
    const changed = nextEvent<{ vaultId: string }>(a.space.events, "logins.changed");
    a.gate.release();
    await a.space.whenSynced();
    await changed;
    expect(titles(a.space, a.personal)).toEqual(["Banco", "Correo", "Donaciones"]);
  });

  it("a cached list whose vaults this device cannot open shows nothing: the unlock waits for the service's", async () => {
    const a = await open();
    await writeLogin(a.space, a.personal, login("Banco"));
    a.space.lockSpace();
    const list = (await a.d.store.getKv<Record<string, unknown>[]>(CONTENT_KV.vaultList))!;
    await a.d.store.setKv(
      CONTENT_KV.vaultList,
      list.map((v) => ({ ...v, wrappedVaultKey: base64urlEncode(newRandomKey()), ownKey: null })),
    );

    a.gate.hold = (url) => /\/v1\/spaces\/[^/]+\/vaults$/.test(url);
    let done = false;
    const unlocking = a.space.unlockWithPassword(SPACE_PASSWORD).then(() => (done = true));
    await vi.waitFor(() => expect(a.gate.sent.some((r) => /\/vaults$/.test(r.url) && r.status === undefined)).toBe(true));
    await new Promise((r) => setTimeout(r, 20));
    expect(done).toBe(false);
    expect(a.space.isContentReady()).toBe(false);
    a.gate.release();
    await unlocking;
    expect(a.space.isContentReady()).toBe(true);
    expect(titles(a.space, a.personal)).toEqual(["Banco"]);
  });

  it("the timing trace writes only when asked: a line per timed step and the step running now", async () => {
    const perf = globalThis as { __morvalenPerf?: unknown; __mperfActivity?: string };
    const lines: string[] = [];
    const log = vi.spyOn(console, "log").mockImplementation((...args: unknown[]) => void lines.push(args.map(String).join(" ")));
    try {
      const a = await open();
      await writeLogin(a.space, a.personal, login("Banco"));
      a.space.lockSpace();
      await a.space.unlockWithPassword(SPACE_PASSWORD);
      await a.space.whenSynced();
      expect(lines.filter((l) => l.startsWith("[mperf]"))).toEqual([]);
      expect(perf.__mperfActivity).toBeUndefined();

      const steps: string[] = [];
      let current: string | undefined;
      Object.defineProperty(globalThis, "__mperfActivity", { configurable: true, get: () => current, set: (v: string) => void steps.push((current = v)) });
      perf.__morvalenPerf = true;
      a.space.lockSpace();
      await a.space.unlockWithPassword(SPACE_PASSWORD);
      await a.space.whenSynced();
      await a.space.openFromCodes();
      const traced = lines.filter((l) => l.startsWith("[mperf]"));
      expect(traced).toHaveLength(3);
      expect(traced[0]).toMatch(/^\[mperf\] pw\.loadFromCache \d+ms cached=true$/);
      expect(traced[1]).toMatch(/^\[mperf\] pw\.backgroundSync \d+ms$/);
      expect(traced[2]).toMatch(/^\[mperf\] pw\.openFromCodes \d+ms$/);
      expect([...new Set(steps)]).toEqual(["pw.decrypt(cache)", "idle", "pw.obtainGrant", "pw.syncAll", "pw.decrypt(sync)", "pw.unparkOutbox"]);
      expect(current).toBe("idle");
    } finally {
      log.mockRestore();
      delete (globalThis as Record<string, unknown>).__mperfActivity;
      delete perf.__morvalenPerf;
    }
  });

  it.each([
    ["a lower version than one seen", "rollback", "version 1 < 2"],
    ["the same version with another blob", "equivocation", "version 2"],
    ["an acknowledged write it dropped, then another device's write of that version", "drop_write", "version 3"],
  ])("a service listing %s is refused with an alert, and nothing of it reaches the store", async (_, mode, detail) => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    await writeLogin(a.space, a.personal, login("Banco", { password: "nueva" }), l.itemId, 1);
    const alerts: { kind: string; detail?: string }[] = [];
    a.space.events.on<{ kind: string; detail?: string }>("integrity.alert", (x) => alerts.push(x));
    let kind = mode;
    if (mode === "drop_write") {
      kind = "equivocation";
      const b = await open({ setup: false });
      await service.control("POST", `/__control/vaults/${a.personal}/hostile`, { mode: "drop_write", itemId: l.itemId });
      await writeLogin(a.space, a.personal, login("Banco", { password: "perdida" }), l.itemId, 2);
      await writeLogin(b.space, a.personal, login("Banco", { password: "de B" }), l.itemId, 2);
    } else await service.control("POST", `/__control/vaults/${a.personal}/hostile`, { mode, itemId: l.itemId });
    const store = a.d.store;
    const before = await Promise.all([CONTENT_KV.items(a.personal), CONTENT_KV.maxSeen(a.personal)].map((k) => store.getKv(k)));
    const kept = a.space.content.login(a.personal, l.itemId)!;

    await a.space.syncVault(a.personal);
    expect(alerts).toContainEqual({ kind, detail: `${a.personal}/${l.itemId}: ${detail}` });
    expect(await Promise.all([CONTENT_KV.items(a.personal), CONTENT_KV.maxSeen(a.personal)].map((k) => store.getKv(k)))).toEqual(before);
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ version: kept.version, login: { password: kept.login.password } });
  });

  it("a changed key fingerprint drops the held keys; an unreadable key empties the vault until an honest listing", async () => {
    const a = await open();
    await writeLogin(a.space, a.personal, login("Banco"));
    const key = a.space.vaultKey(a.personal, 1)!;
    const alerts: { kind: string; detail?: string }[] = [];
    a.space.events.on<{ kind: string; detail?: string }>("integrity.alert", (x) => alerts.push(x));
    const wipes = watchWipes();
    try {
      await service.control("POST", `/__control/vaults/${a.personal}/listing`, { mode: "tampered_key" });
      await a.space.syncAll();
      expect(wipes.wiped(key)).toBe(true);
    } finally {
      wipes.restore();
    }
    expect(key.every((b) => b === 0)).toBe(true);
    expect(a.space.vaultKey(a.personal, 1)).toBeNull();
    expect(alerts.map((x) => x.kind)).toEqual(["vault_key_invalid"]);
    expect(alerts[0]!.detail).toMatch(new RegExp(`^${a.personal}: `));
    expect(titles(a.space, a.personal)).toEqual([]);

    await service.control("POST", `/__control/vaults/${a.personal}/listing`, { mode: null });
    await a.space.syncAll();
    expect(a.space.vaultKey(a.personal, 1)).toHaveLength(32);
    expect(titles(a.space, a.personal)).toEqual(["Banco"]);
  });
});

describe("writing", () => {
  it("an offline write is kept pending and shown at once, and goes when the service answers again", async () => {
    const a = await open();
    a.d.net.offline = true;
    const w = await writeLogin(a.space, a.personal, login("Sin red"));
    expect(w).toMatchObject({ version: 1, pending: true });
    expect(a.space.content.login(a.personal, w.itemId)).toMatchObject({ pending: true, login: { title: "Sin red" } });
    expect(await a.d.store.getKv(OUTBOX_KV)).toHaveLength(1);
    expect(await served(a.personal)).toEqual([]);

    a.d.net.offline = false;
    await a.d.client.api.request("GET", "/health", { auth: "none" });
    await vi.waitFor(async () => expect(await a.d.store.getKv(OUTBOX_KV)).toBeNull());
    expect((await served(a.personal)).map((i) => [i.itemId, i.version])).toEqual([[w.itemId, 1]]);
    await a.space.syncVault(a.personal);
    expect(a.space.content.login(a.personal, w.itemId)).toMatchObject({ pending: false, version: 1 });
  });

  it("60 audit-labelled writes go as 6 batches of 10, at most 3 at a time", async () => {
    const a = await open();
    const team = await teamVault(a);
    // A marker label: its sender names the organisation and the text it was made from.
    a.space.auditLabels = { seal: (org, _vault, _item, text) => ({ v: 1, k: "item", from: `${org}:${text}`, fromV: 1, to: {} }) };
    const batches: Record<string, unknown>[][] = [];
    a.gate.slow = (url, init) => {
      if (!url.endsWith(":batch")) return 0;
      batches.push(JSON.parse(String(init?.body)).writes);
      return 30;
    };
    const progress: number[] = [];
    const writes = Array.from({ length: 60 }, (_, i) => ({ itemId: randomId(), baseVersion: 0, deleted: false, seal: { kind: "login" as const, record: login(`Cuenta ${i}`) }, label: `Cuenta ${i}` }));
    const results = await a.space.putRecords(team, writes, (n) => progress.push(n));
    expect(results.every((r) => r.ok && !r.pending)).toBe(true);
    expect(batches.map((b) => b.length)).toEqual([10, 10, 10, 10, 10, 10]);
    expect(a.gate.peak).toBe(3);
    expect(batches.flat().map((w) => (w.auditLabel as { from: string }).from)).toEqual(writes.map((w) => `org-1:${w.label}`));
    expect(progress).toEqual([10, 20, 30, 40, 50, 60]);
    expect(await served(team)).toHaveLength(60);
  });

  it("logins written and deleted while a pull opens the vault stay as written: the pull read the store before them", async () => {
    const a = await open();
    const gone = await writeLogin(a.space, a.personal, login("Viejo"));
    const b = await open({ setup: false });
    await writeLogin(b.space, a.personal, login("Donaciones"));
    // The pass over the pulled vault waits at its read of the signed versions, once it has read the records.
    let reached!: () => void;
    const atRead = new Promise<void>((r) => (reached = r));
    let resume!: () => void;
    const resumed = new Promise<void>((r) => (resume = r));
    const getKv = a.d.store.getKv.bind(a.d.store);
    const spy = vi.spyOn(a.d.store, "getKv").mockImplementation(async (key: string) => {
      if (key === `itemsig.signed.${a.personal}` && new Error().stack?.includes("decryptInto")) {
        spy.mockImplementation(getKv as never);
        reached();
        await resumed;
      }
      return getKv(key);
    });
    const synced = a.space.syncAll();
    await atRead;
    // An import's batch: written, then held and the deleted login let go.
    const record = login("Importado");
    const itemId = randomId();
    const [r] = await a.space.content.putRecords(a.personal, [{ itemId, baseVersion: 0, deleted: false, seal: { kind: "login", record } }]);
    if (!r?.ok) throw new Error("the batch was refused");
    a.space.content.holdLogins(a.personal, [{ vaultId: a.personal, itemId, version: r.version, keyEpoch: r.keyEpoch, login: record, pending: r.pending, signature: gone.signature }], [gone.itemId]);
    resume();
    await synced;
    spy.mockRestore();
    expect(titles(a.space, a.personal)).toEqual(["Donaciones", "Importado"]);
  });

  it("a write queued while a flush is at the service is not lost, and an edit made meanwhile goes on top", async () => {
    const a = await open();
    a.d.net.offline = true;
    const first = await writeLogin(a.space, a.personal, login("Uno"));
    const second = await writeLogin(a.space, a.personal, login("Dos"));
    a.d.net.offline = false;
    a.gate.hold = (url, init) => init?.method === "PUT" && url.endsWith(first.itemId);
    const flushing = a.space.flushOutbox();
    await vi.waitFor(() => expect(a.gate.sent.some((r) => r.url.endsWith(first.itemId))).toBe(true));
    // While the first write waits at the service: a new login whose write fails, and an edit of the first.
    a.gate.fail = (url) => url.includes("/items/") && !url.endsWith(first.itemId) && !url.endsWith(second.itemId);
    const third = await writeLogin(a.space, a.personal, login("Tres"));
    a.gate.fail = null;
    const edit = a.space.putRecord(a.personal, first.itemId, 1, false, { kind: "login", record: login("Uno editado") });
    a.gate.release();
    await flushing;
    await edit;
    expect(await a.space.flushOutbox()).toBe(0);
    const items = new Map((await served(a.personal)).map((i) => [i.itemId, i]));
    expect([...items.keys()].sort()).toEqual([first.itemId, second.itemId, third.itemId].sort());
    expect(items.get(first.itemId)!.version).toBe(2);
    await a.space.syncVault(a.personal);
    expect(titles(a.space, a.personal)).toEqual(["Dos", "Tres", "Uno editado"]);
  });

  it("KEY_EPOCH_STALE re-encrypts the queued write for the new key and sends it again", async () => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    // The write of the edit cannot leave until the key has moved on.
    a.gate.fail = (url, init) => init?.method === "PUT" && url.endsWith(`/items/${l.itemId}`) && JSON.parse(String(init.body)).keyEpoch === 1;
    await writeLogin(a.space, a.personal, login("Banco", { password: "editada" }), l.itemId, 1);
    const s = held(a.space);
    const spaceId = a.space.currentSpaceId()!;
    const key2 = newRandomKey();
    const place = { userId: acct.userId, spaceId, vaultId: a.personal, keyEpoch: 2 };
    const { rotationId } = (await a.space.gated<{ rotationId: string }>("POST", `/v1/vaults/${a.personal}/rotations`, {
      newKeyEpoch: 2,
      memberKeys: [{ userId: acct.userId, wrappedVaultKey: base64urlEncode(wrapSpaceVaultKey(s.root, key2, place)), wrappedBy: acct.userId }],
    }))!;
    await a.space.syncAll();
    expect(a.space.vaultKey(a.personal, 2)).toEqual(key2);
    // The rotating device re-encrypts the record under the new key, then commits.
    const blob = sealRecord(key2, { vaultId: a.personal, itemId: l.itemId, version: 2, keyEpoch: 2 }, { kind: "login", record: login("Banco", { updatedAt: "2020-01-01T00:00:00.000Z" }) }, 8192);
    await a.space.gated("PUT", `/v1/vaults/${a.personal}/items/${l.itemId}`, { baseVersion: 1, version: 2, keyEpoch: 2, deleted: false, blob });
    await a.space.gated("POST", `/v1/vaults/${a.personal}/rotations/${rotationId}/commit`);
    a.gate.fail = null;

    expect(await a.space.flushOutbox()).toBe(0);
    const puts = a.gate.sent.filter((r) => r.method === "PUT" && r.url.endsWith(`/items/${l.itemId}`) && r.status !== undefined);
    expect(puts.map((r) => [r.body!.keyEpoch, r.code ?? r.status])).toContainEqual([1, "KEY_EPOCH_STALE"]);
    expect(puts.at(-1)).toMatchObject({ status: 200, body: { keyEpoch: 2 } });
    const stored = (await served(a.personal)).find((i) => i.itemId === l.itemId)!;
    expect(stored).toMatchObject({ version: 3, keyEpoch: 2 });
    await a.space.syncVault(a.personal);
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ version: 3, keyEpoch: 2, login: { password: "editada" } });
  });

  it("two clients editing the same login converge on the later edit, whichever reaches the service last", async () => {
    const a = await open();
    const b = await open({ setup: false });
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    await b.space.syncVault(a.personal);
    const rejected: { code: string }[] = [];
    a.space.events.on<{ code: string }>("writeRejected", (x) => rejected.push(x));

    // Online at once: the second write, based on the old version, is refused to its caller; nothing is overwritten.
    await writeLogin(a.space, a.personal, login("Banco", { password: "de A", updatedAt: stamp() }), l.itemId, 1);
    expect(await code(b.space.putRecord(a.personal, l.itemId, 1, false, { kind: "login", record: login("Banco", { password: "de B" }) }))).toMatchObject({ code: "VERSION_CONFLICT" });
    expect((await served(a.personal))[0]!.version).toBe(2);

    // A newer edit made offline wins over an older one that reached the service first.
    a.d.net.offline = true;
    const older = stamp();
    await new Promise((r) => setTimeout(r, 5));
    await writeLogin(a.space, a.personal, login("Banco", { password: "de A, sin red", updatedAt: stamp() }), l.itemId, 2);
    await b.space.syncVault(a.personal);
    await writeLogin(b.space, a.personal, login("Banco", { password: "de B, antes", updatedAt: older }), l.itemId, 2);
    a.d.net.offline = false;
    await a.space.syncAll();
    await b.space.syncVault(a.personal);
    for (const s of [a.space, b.space]) expect(s.content.login(a.personal, l.itemId)).toMatchObject({ version: 4, login: { password: "de A, sin red" } });

    // An older edit made offline loses to a newer one already there: its writer is told, and both show the winner.
    a.d.net.offline = true;
    await writeLogin(a.space, a.personal, login("Banco", { password: "de A, vieja", updatedAt: stamp() }), l.itemId, 4);
    await new Promise((r) => setTimeout(r, 5));
    await writeLogin(b.space, a.personal, login("Banco", { password: "de B, nueva", updatedAt: stamp() }), l.itemId, 4);
    a.d.net.offline = false;
    await a.space.syncAll();
    expect(rejected).toEqual([{ vaultId: a.personal, itemId: l.itemId, code: "VERSION_CONFLICT" }]);
    for (const s of [a.space, b.space]) {
      await s.syncVault(a.personal);
      expect(s.content.login(a.personal, l.itemId)).toMatchObject({ version: 5, pending: false, login: { password: "de B, nueva" } });
    }
    expect(await a.d.store.getKv(OUTBOX_KV)).toBeNull();
  });

  it("parked writes come back after the unlock; one that no longer opens is rejected", async () => {
    const a = await open();
    a.d.net.offline = true;
    const kept = await writeLogin(a.space, a.personal, login("Guardada"));
    const broken = await writeLogin(a.space, a.personal, login("Dañada"));
    await a.space.parkOutbox();
    a.d.net.offline = false;
    expect(await a.d.store.getKv(OUTBOX_KV)).toBeNull();
    const parked = (await a.d.store.getKv<{ itemId: string; sealed: string }[]>(PARKED_KV))!;
    expect(parked.map((p) => p.itemId).sort()).toEqual([kept.itemId, broken.itemId].sort());
    expect(JSON.stringify(parked)).not.toContain("Guardada");
    await a.d.store.setKv(PARKED_KV, parked.map((p) => (p.itemId === broken.itemId ? { ...p, sealed: p.sealed.slice(0, -4) + "AAAA" } : p)));
    const rejected = nextEvent<{ itemId: string; code: string }>(a.space.events, "writeRejected");
    a.space.lockSpace("mode-changed");
    await a.space.unlockWithPassword(SPACE_PASSWORD);
    await a.space.whenSynced();
    expect(await rejected).toMatchObject({ itemId: broken.itemId, code: "KEY_EPOCH_STALE" });
    expect(await a.d.store.getKv(PARKED_KV)).toBeNull();
    expect((await served(a.personal)).map((i) => i.itemId)).toEqual([kept.itemId]);
    expect(titles(a.space, a.personal)).toEqual(["Guardada"]);
  });
});

describe("overlapping writes, lost answers and key changes", () => {
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  const putOf = (itemId: string) => (url: string, init?: { method?: string }) => init?.method === "PUT" && url.endsWith(`/items/${itemId}`);
  const rejections = (o: Opened) => {
    const seen: { itemId: string; code: string }[] = [];
    o.space.events.on<{ itemId: string; code: string }>("writeRejected", (x) => seen.push(x));
    return seen;
  };
  const servedTitle = async (o: Opened, itemId: string) => {
    const i = (await served(o.personal)).find((x) => x.itemId === itemId)!;
    const rec = openRecord(o.space.vaultKey(o.personal, i.keyEpoch)!, { vaultId: o.personal, itemId, version: i.version, keyEpoch: i.keyEpoch }, i.blob)?.record;
    return { version: i.version, title: rec?.title };
  };

  it("two saves of one login that fail offline in reverse order leave the later edit queued, shown and sent", async () => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    a.gate.park = putOf(l.itemId);
    const older = a.space.updateLogin(a.personal, l.itemId, { title: "Banco (antes)" });
    await vi.waitFor(() => expect(a.gate.parked).toHaveLength(1));
    await sleep(5);
    const newer = a.space.updateLogin(a.personal, l.itemId, { title: "Banco (después)" });
    await vi.waitFor(() => expect(a.gate.parked).toHaveLength(2));
    a.gate.park = null;
    a.gate.parked[1]!.fail();
    expect(await newer).toMatchObject({ pending: true, login: { title: "Banco (después)" } });
    a.gate.parked[0]!.fail();
    expect(await older).toMatchObject({ pending: true });
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ pending: true, login: { title: "Banco (después)" } });
    expect(await a.space.flushOutbox()).toBe(0);
    expect(await servedTitle(a, l.itemId)).toEqual({ version: 2, title: "Banco (después)" });
    await a.space.syncVault(a.personal);
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ pending: false, login: { title: "Banco (después)" } });
  });

  it("a write the service applied but whose answer was lost is met again as done, not refused", async () => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    const rejected = rejections(a);
    await service.dropAnswer({ method: "PUT", path: `/v1/vaults/${a.personal}/items/${l.itemId}` });
    expect(await a.space.updateLogin(a.personal, l.itemId, { title: "Banco editado" })).toMatchObject({ pending: true });
    expect(await a.space.flushOutbox()).toBe(0);
    expect(rejected).toEqual([]);
    expect(await servedTitle(a, l.itemId)).toEqual({ version: 2, title: "Banco editado" });
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ version: 2, pending: false, login: { title: "Banco editado" } });
  });

  it("a queued write the service refuses while an edit replaced it gives way to the edit, which is sent", async () => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    const rejected = rejections(a);
    a.d.net.offline = true;
    await a.space.updateLogin(a.personal, l.itemId, { title: "Primera" });
    a.d.net.offline = false;
    a.gate.hold = putOf(l.itemId);
    const flushing = a.space.flushOutbox();
    await vi.waitFor(() => expect(a.gate.sent.filter((r) => putOf(l.itemId)(r.url, r))).toHaveLength(1));
    await service.control("POST", "/__control/failures", { path: `/v1/vaults/${a.personal}/items/${l.itemId}`, method: "PUT", status: 500, code: "INTERNAL", times: 1 });
    const queued = async () => (await a.d.store.getKv<{ body: { blob: string } }[]>(OUTBOX_KV))![0]!.body.blob;
    const first = await queued();
    const edit = a.space.updateLogin(a.personal, l.itemId, { title: "Segunda" });
    await vi.waitFor(async () => expect(await queued()).not.toBe(first));
    a.gate.release();
    await flushing;
    await edit;
    expect(rejected).toEqual([]);
    expect(await servedTitle(a, l.itemId)).toEqual({ version: 2, title: "Segunda" });
  });

  it("an edit parked across a key change loses to a later edit another device made meanwhile, and its writer is told", async () => {
    const a = await open();
    const b = await open({ setup: false });
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    await b.space.syncVault(a.personal);
    const rejected = rejections(a);
    a.d.net.offline = true;
    await a.space.updateLogin(a.personal, l.itemId, { title: "De A, sin red" });
    await a.space.parkOutbox();
    a.d.net.offline = false;
    await sleep(5);
    await b.space.updateLogin(a.personal, l.itemId, { title: "De B, después" });
    a.space.lockSpace("mode-changed");
    await a.space.unlockWithPassword(SPACE_PASSWORD);
    await a.space.whenSynced();
    expect(rejected).toEqual([{ vaultId: a.personal, itemId: l.itemId, code: "VERSION_CONFLICT" }]);
    expect(await a.d.store.getKv(PARKED_KV)).toBeNull();
    expect(await servedTitle(a, l.itemId)).toEqual({ version: 2, title: "De B, después" });
    expect(a.space.content.login(a.personal, l.itemId)).toMatchObject({ version: 2, login: { title: "De B, después" } });
  });
});

describe("a reset the service claims", () => {
  afterEach(async () => {
    await service.control("DELETE", "/__control/failures");
  });
  const spaceMeFails = (times: number) => service.control("POST", "/__control/failures", { path: "/v1/spaces/me", method: "GET", status: 404, code: "NOT_FOUND", times });
  const watch = (o: Opened) => {
    const seen: { event: string; code?: string }[] = [];
    for (const event of ["space.reset", "space.locked", "writeRejected"]) o.space.events.on<{ code?: string }>(event, (p) => seen.push({ event, ...(p?.code ? { code: p.code } : {}) }));
    return seen;
  };

  it.each([
    ["a reset event while the space still exists", async (o: Opened) => o.space.handleServerEvent({ type: "space.reset" })],
    [
      "one NOT_FOUND of the space while it is open",
      async (o: Opened) => {
        await spaceMeFails(1);
        expect(await o.space.refresh()).toBe(true);
      },
    ],
  ] as const)("%s changes nothing", async (_name, claim) => {
    const a = await open();
    const kept = await writeLogin(a.space, a.personal, login("Banco"));
    a.d.net.offline = true;
    const queued = await writeLogin(a.space, a.personal, login("Sin red"));
    a.d.net.offline = false;
    const seen = watch(a);
    await claim(a);
    expect(seen.filter((s) => s.event !== "space.locked")).toEqual([]);
    expect(a.space.unlocked).toBe(true);
    expect(a.space.status()).toMatchObject({ configured: true });
    expect((await a.d.store.getKv<{ itemId: string }[]>(OUTBOX_KV))?.map((e) => e.itemId) ?? [queued.itemId]).toEqual([queued.itemId]);
    expect(a.space.content.login(a.personal, kept.itemId)).toMatchObject({ login: { title: "Banco" } });
  });

  it("a reset confirmed by a lying service drops the queued writes with a word, and keeps the floors that refuse a replay", async () => {
    const a = await open();
    const l = await writeLogin(a.space, a.personal, login("Banco"));
    await writeLogin(a.space, a.personal, login("Banco", { password: "nueva" }), l.itemId, 1);
    a.d.net.offline = true;
    const queued = await writeLogin(a.space, a.personal, login("Sin red"));
    a.d.net.offline = false;
    const seen = watch(a);
    await spaceMeFails(2);
    await a.space.handleServerEvent({ type: "space.reset" });
    expect(seen).toEqual([{ event: "space.locked" }, { event: "writeRejected", code: "SPACE_RESET" }, { event: "space.reset" }]);
    expect(a.space.status()).toMatchObject({ configured: false, locked: true });
    expect(await a.d.store.getKv(OUTBOX_KV)).toBeNull();
    expect(queued.itemId).not.toBe(l.itemId);

    // The space was there all along, and the service now lists the login's older version.
    await service.control("POST", `/__control/vaults/${a.personal}/hostile`, { mode: "rollback", itemId: l.itemId });
    const alerts: { kind: string; detail?: string }[] = [];
    a.space.events.on<{ kind: string; detail?: string }>("integrity.alert", (x) => alerts.push(x));
    expect(await a.space.refresh()).toBe(true);
    await a.space.unlockWithPassword(SPACE_PASSWORD);
    expect(alerts).toContainEqual({ kind: "rollback", detail: `${a.personal}/${l.itemId}: version 1 < 2` });
    expect(a.space.content.login(a.personal, l.itemId)).toBeNull();
  });

  it("a vault the service leaves out of one listing and then lists again with an older record is refused as a rollback", async () => {
    const a = await open();
    const team = await teamVault(a);
    const l = await writeLogin(a.space, team, login("Nómina"));
    await writeLogin(a.space, team, login("Nómina", { password: "nueva" }), l.itemId, 1);
    const alerts: { kind: string; detail?: string }[] = [];
    a.space.events.on<{ kind: string; detail?: string }>("integrity.alert", (x) => alerts.push(x));

    await service.control("POST", `/__control/vaults/${team}/listing`, { mode: "hide" });
    await a.space.syncAll();
    expect(titles(a.space, team)).toEqual([]);
    // Listed again, with the login's previous version.
    await service.control("POST", `/__control/vaults/${team}/listing`, { mode: null });
    await service.control("POST", `/__control/vaults/${team}/hostile`, { mode: "rollback", itemId: l.itemId });
    await a.space.syncAll();
    expect(alerts).toContainEqual({ kind: "rollback", detail: `${team}/${l.itemId}: version 1 < 2` });
    expect(a.space.content.login(team, l.itemId)).toBeNull();
  });
});

describe("folders and vaults", () => {
  it("a folder cannot move under itself; deleting one moves its logins and subfolders up, or to the root when its parent is gone", async () => {
    const a = await open();
    const v = a.personal;
    const top = await a.space.createFolder(v, "  Trabajo  ", null);
    const mid = await a.space.createFolder(v, "Proyectos", top);
    const leaf = await a.space.createFolder(v, "x".repeat(80), mid);
    expect(a.space.listFolders(v).find((f) => f.folderId === leaf)!.name).toHaveLength(64);
    expect(a.space.listFolders(v).find((f) => f.folderId === top)!.name).toBe("Trabajo");
    for (const [folder, parent, message] of [
      [top, leaf, "A folder cannot be moved inside itself"],
      [top, top, "A folder cannot be moved inside itself"],
      [mid, "nope", "Parent folder not in this vault"],
    ] as const) {
      expect(await code(a.space.moveFolder(v, folder, parent))).toMatchObject({ code: "INVALID_INPUT", message });
    }
    expect(await code(a.space.renameFolder(v, mid, "   "))).toMatchObject({ code: "INVALID_INPUT", message: "Folder name required" });

    const inMid = await writeLogin(a.space, v, login("En proyectos", { folderId: mid }));
    expect(await a.space.deleteFolder(v, mid)).toEqual({ logins: 1, subfolders: 1, targetParentId: top });
    expect(a.space.content.login(v, inMid.itemId)!.login.folderId).toBe(top);
    expect(a.space.listFolders(v).map((f) => [f.folderId, f.parentId]).sort()).toEqual([[leaf, top], [top, null]].sort());

    // Another device removed `top` without moving what it held.
    const gone = a.space.content.folders(v).get(top)!;
    await a.space.putRecord(v, top, gone.version, true, { kind: "folder", record: { schema: 1, type: "folder", deleted: true, parentId: null, updatedAt: stamp(), deviceId: "other" } });
    await a.space.syncVault(v);
    const inLeaf = await writeLogin(a.space, v, login("En la hoja", { folderId: leaf }));
    expect(await a.space.deleteFolder(v, leaf)).toEqual({ logins: 1, subfolders: 0, targetParentId: null });
    expect(a.space.content.login(v, inLeaf.itemId)!.login.folderId).toBeNull();
    const b = await open({ setup: false });
    expect(b.space.listFolders(v)).toEqual([]);
    expect(b.space.content.login(v, inMid.itemId)!.login.folderId).toBe(top);
  });

  it("deleting a vault needs its typed name, or ELIMINAR for one without a name; the personal vault is never deleted", async () => {
    const a = await open();
    const unnamed = await teamVault(a);
    const named = await teamVault(a);
    await a.space.renameVault(named, "  Trabajo ");
    expect(a.space.listVaults().find((s) => s.vaultId === named)).toMatchObject({ name: "Trabajo", canManage: true, type: "team", memberCount: 1, manifestStatus: "valid" });
    const mismatch = { code: "CONFIRMATION_MISMATCH", message: "Type the vault name to confirm" };
    expect(await code(a.space.deleteVault(unnamed, { confirmation: "Trabajo" }))).toMatchObject(mismatch);
    expect(await code(a.space.deleteVault(named, { confirmation: "ELIMINAR" }))).toMatchObject(mismatch);
    expect(await code(a.space.deleteVault(named, { confirmation: "" }))).toMatchObject(mismatch);
    expect(await code(a.space.deleteVault(a.personal, { confirmation: "ELIMINAR" }))).toMatchObject({ code: "PERSONAL_VAULT" });
    expect(await a.space.deleteVault(unnamed, { confirmation: " eliminar" })).toEqual({ moved: 0 });
    expect(await a.space.deleteVault(named, { confirmation: "TRABAJO" })).toEqual({ moved: 0 });
    expect(a.space.listVaults().map((s) => s.vaultId)).toEqual([a.personal]);
    expect(await a.d.store.getKv(CONTENT_KV.knownVaults)).toEqual([a.personal]);
  });
});

describe("crash safety", () => {
  it("a client dropped between queueing a write and flushing it sends the write after the restart, once", async () => {
    const a = await open();
    a.d.net.offline = true;
    const w = await writeLogin(a.space, a.personal, login("Antes del cierre"));
    a.d.client.dispose();
    devices.splice(devices.indexOf(a.d), 1);
    a.d.net.offline = false;

    const g = gate();
    const again = await device(service, acct, { reopen: a.d, config: ON, session: { idleTimeoutMs: 0 }, fetch: g.fetch });
    devices.push(again);
    const space = again.client.passwords as PasswordsSpace;
    await space.unlockWithPassword(SPACE_PASSWORD);
    expect(space.content.login(a.personal, w.itemId)).toMatchObject({ pending: true, login: { title: "Antes del cierre" } });
    await space.whenSynced();
    await space.syncAll();
    expect(g.gate.sent.filter((r) => r.method === "PUT" && r.url.endsWith(`/items/${w.itemId}`))).toHaveLength(1);
    expect((await served(a.personal)).map((i) => [i.itemId, i.version])).toEqual([[w.itemId, 1]]);
    expect(space.content.login(a.personal, w.itemId)).toMatchObject({ pending: false, version: 1 });
  });
});

describe("answers the space refuses", () => {
  it("an unreachable service or a malformed page fails the sync, keeps the view and the cache, and raises no alert", async () => {
    const a = await open();
    await writeLogin(a.space, a.personal, login("Banco"));
    const alerts: unknown[] = [];
    a.space.events.on("integrity.alert", (x) => alerts.push(x));
    const before = await a.d.store.getKv(CONTENT_KV.items(a.personal));
    a.d.net.offline = true;
    expect(await code(a.space.syncAll())).toMatchObject({ code: "NETWORK" });
    a.d.net.offline = false;
    for (const raw of ['{"items":"none","hasMore":false}', '{"items":[{"itemId":"x","version":0,"deleted":false,"blob":"AAAA"}],"hasMore":false}', "<html>portal</html>"]) {
      await service.control("POST", "/__control/failures", { path: `/v1/vaults/${a.personal}/items`, method: "GET", status: 200, raw, contentType: "application/json" });
      expect(await code(a.space.syncAll())).toMatchObject({ code: "NETWORK" });
    }
    expect(alerts).toEqual([]);
    expect(await a.d.store.getKv(CONTENT_KV.items(a.personal))).toEqual(before);
    expect(titles(a.space, a.personal)).toEqual(["Banco"]);
  });
});

describe("signatures", () => {
  it("own writes verify; an unsigned record is legacy until the owner signs it; a signature that does not verify is invalid and reported", async () => {
    const a = await open();
    const signed = await writeLogin(a.space, a.personal, login("Firmada"));
    const key = a.space.vaultKey(a.personal, 1)!;
    const put = (itemId: string, title: string, sig?: unknown) => {
      const blob = sealRecord(key, { vaultId: a.personal, itemId, version: 1, keyEpoch: 1 }, { kind: "login", record: login(title) }, 8192);
      return a.space.gated("PUT", `/v1/vaults/${a.personal}/items/${itemId}`, { baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob, ...(sig ? { sig } : {}) });
    };
    const legacy = randomId();
    await put(legacy, "Antigua");
    const forged = randomId();
    const other = a.space.signRecord({ vaultId: a.personal, itemId: forged, version: 1, keyEpoch: 1, blob: "AAAA" })!;
    await put(forged, "Falsa", other);
    const alerts: { kind: string; detail?: string }[] = [];
    a.space.events.on<{ kind: string; detail?: string }>("integrity.alert", (x) => alerts.push(x));
    await a.space.syncVault(a.personal);
    const state = (id: string) => a.space.content.login(a.personal, id)?.signature.state;
    expect([state(signed.itemId), state(legacy), state(forged)]).toEqual(["valid", "legacy", "invalid"]);
    expect(alerts).toEqual([{ kind: "item_signature_invalid", detail: `${a.personal}/${forged}: SIGNATURE_INVALID v1` }]);

    expect(await a.space.signAllLogins(a.personal)).toEqual({ signed: 1, skipped: 0, failed: 0 });
    expect(state(legacy)).toBe("valid");
    expect(a.space.content.login(a.personal, legacy)!.signature).toMatchObject({ reason: "resign", self: false, attestedBy: acct.userId });
    expect(await a.space.signAllLogins(a.personal)).toEqual({ signed: 0, skipped: 0, failed: 0 });
  });
});

describe("the service's news and travel", () => {
  it("a change written on another device arrives through the realtime socket", async () => {
    const a = await open({ realtime: true });
    const b = await open({ setup: false });
    a.d.sync.start();
    await vi.waitFor(() => expect(a.d.sync.realtimeConnected).toBe(true));
    const seen = nextEvent<{ vaultId: string }>(a.space.events, "logins.changed", (e) => e.vaultId === a.personal);
    await writeLogin(b.space, a.personal, login("Desde B"));
    await seen;
    await vi.waitFor(() => expect(titles(a.space, a.personal)).toEqual(["Desde B"]));
    a.d.sync.stop();
  });

  it("travel mode keeps what is safe for travel: queued writes of other vaults block it, and a locked purge forgets the rest once", async () => {
    const a = await open();
    const team = await teamVault(a);
    await writeLogin(a.space, team, login("Equipo"));
    await writeLogin(a.space, a.personal, login("Personal"));
    await a.space.setVaultSafeForTravel(a.personal, true);
    expect(a.space.listVaults().map((v) => [v.vaultId, v.safeForTravel])).toEqual([
      [a.personal, true],
      [team, false],
    ]);
    a.d.net.offline = true;
    await writeLogin(a.space, team, login("Pendiente"));
    await writeLogin(a.space, a.personal, login("También pendiente"));
    expect(await a.space.travelBlockingVaults()).toEqual([team]);
    expect((await a.space.localVaultIds()).sort()).toEqual([a.personal, team].sort());
    a.d.net.offline = false;
    await a.space.flushOutbox();
    expect(await a.space.travelBlockingVaults()).toEqual([]);

    a.space.lockSpace();
    await a.space.applyTravelMode("2026-03-01T00:00:00.000Z");
    expect(await a.d.store.getKv(CONTENT_KV.items(team))).toBeNull();
    expect(await a.d.store.getKv(CONTENT_KV.items(a.personal))).not.toBeNull();
    expect(await a.d.store.getKv(CONTENT_KV.travelPurgedSince)).toBe("2026-03-01T00:00:00.000Z");
    expect(await a.space.localVaultIds()).toEqual([a.personal]);
    await a.space.afterTravelDisabled();
    expect(await a.d.store.getKv(CONTENT_KV.travelPurgedSince)).toBeNull();
    expect(await a.d.store.getKv(CONTENT_KV.cursor(a.personal))).toBeNull();
  });
});
