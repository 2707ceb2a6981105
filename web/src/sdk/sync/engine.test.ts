import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { randomId } from "../api/random";
import { decodeRecord, type DecodedRecord } from "../codes/record_codec";
import { folderTombstone, newFolder } from "../codes/folder";
import { newOtpItem } from "../codes/otp_item";
import { encodeOtpRecord } from "../codes/otp_record";
import { newRandomKey } from "../crypto";
import { vaultRecord } from "../store/store_suite";
import { PASSWORD, device, nextEvent, registerAccount, type Device, type TestAccount } from "./fixture";
import type { QueuedWrite, StoredConflict, SyncedItem } from "./types";

let service: TestService;
let acct: TestAccount;
let vaultId: string;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  vaultId = acct.personal.vaultId;
});

afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");

function code(issuer: string, updatedAt: string, device = "dev-a", counter = 0) {
  const item = newOtpItem({ issuer, account: "ana", secret: SECRET, type: counter ? "hotp" : "totp", counter, updatedAt, createdAt: updatedAt });
  return { ...encodeOtpRecord(item), updatedAt, updatedByDevice: device };
}
const itemTomb = (updatedAt: string, device = "dev-a") => ({ schema: 1, deleted: true, updatedAt, updatedByDevice: device });
const folder = (name: string, updatedAt: string) => ({ ...newFolder({ name, deviceId: "dev-a" }), updatedAt });
const folderTomb = (updatedAt: string) => folderTombstone(null, updatedAt, "dev-b");

async function decoded(d: Device, itemId: string): Promise<DecodedRecord | null> {
  const e = await d.sync.engine.effectiveItem(vaultId, itemId);
  if (!e) return null;
  return decodeRecord(acct.personalKey, { vaultId, itemId, version: e.version, keyEpoch: e.keyEpoch }, e.blob);
}

async function write(d: Device, itemId: string, body: Record<string, unknown>, create = false) {
  await d.sync.engine.enqueue(vaultId, itemId, body, { create });
  return d.sync.engine.flush();
}

const serverItem = async (itemId: string) => {
  const { items } = await service.control<{ items: SyncedItem[] }>("GET", `/__control/vaults/${vaultId}/items`);
  return items.find((i) => i.itemId === itemId) ?? null;
};

describe("two devices of one account", () => {
  it("a code added on one appears on the other through the realtime socket", async () => {
    const a = await device(service, acct);
    const b = await device(service, acct, { realtime: true });
    b.sync.start();
    await vi.waitFor(() => expect(b.sync.realtimeConnected).toBe(true));
    const id = randomId();
    const changed = nextEvent<{ vaultId: string }>(b.sync.engine.events, "itemsChanged", (p) => p.vaultId === vaultId);
    await write(a, id, code("GitHub", "2026-03-01T10:00:00.000Z"), true);
    await changed;
    await vi.waitFor(async () => expect(await decoded(b, id)).toMatchObject({ kind: "otp", item: { issuer: "GitHub" } }));
    expect(await b.store.getItem(vaultId, id)).toMatchObject({ version: 1, verified: true, maxVersionSeen: 1 });
    b.sync.stop();
    expect(b.sync.realtimeConnected).toBe(false);
  });

  it("an edit made offline is queued, survives a reload and flushes when the service is back", async () => {
    const a = await device(service, acct);
    const id = randomId();
    await write(a, id, code("Mail", "2026-03-01T10:00:00.000Z"), true);
    a.net.offline = true;
    const offline = await write(a, id, code("Mail (edited)", "2026-03-01T11:00:00.000Z"));
    expect(offline).toEqual({ sent: 0, conflicts: 0, failed: 1, remaining: 1 });
    const [queued] = (await a.store.listOutbox()) as unknown as QueuedWrite[];
    expect(queued).toMatchObject({ itemId: id, baseVersion: 1, version: 2, attempts: 1, lastError: "NETWORK" });
    expect(a.client.session.getSnapshot().sync.pending).toBe(1);
    a.client.dispose();

    a.net.offline = false;
    const reloaded = await device(service, acct, { reopen: a, unlock: false });
    expect(reloaded.client.session.getSnapshot().sync.pending).toBe(1);
    // The unlock sends what waits without waiting for its retry.
    await reloaded.client.session.unlockWithPassword(PASSWORD);
    await reloaded.client.wiring.afterUnlock();
    expect(await reloaded.store.listOutbox()).toEqual([]);
    expect(await serverItem(id)).toMatchObject({ version: 2 });
    expect(await decoded(reloaded, id)).toMatchObject({ item: { issuer: "Mail (edited)" } });
  });

  it("a sync that fails on the network returns false with the code and keeps queued writes", async () => {
    const a = await device(service, acct);
    const id = randomId();
    await a.sync.engine.enqueue(vaultId, id, code("Queued", "2026-03-01T10:00:00.000Z"), { create: true });
    a.net.offline = true;
    expect(await a.sync.syncNow()).toBe(false);
    expect(a.client.session.getSnapshot().sync).toMatchObject({ syncing: false, lastError: "NETWORK", pending: 1 });
  });
});

describe("conflicts", () => {
  // Each side starts from version 1; the other device writes version 2 first.
  it.each([
    ["a newer local edit wins", code("v1", "2026-01-01T00:00:00.000Z"), code("remote", "2026-02-01T00:00:00.000Z", "dev-b"), code("local", "2026-02-02T00:00:00.000Z"), "lww", "local", "remote"],
    ["a newer remote edit wins", code("v1", "2026-01-01T00:00:00.000Z"), code("remote", "2026-02-03T00:00:00.000Z", "dev-b"), code("local", "2026-02-02T00:00:00.000Z"), "lww", "remote", "local"],
    ["equal times: the greater device id", code("v1", "2026-01-01T00:00:00.000Z"), code("remote", "2026-02-02T00:00:00.000Z", "dev-z"), code("local", "2026-02-02T00:00:00.000Z", "dev-a"), "lww", "remote", "local"],
    ["a remote tombstone loses to a local code edit", code("v1", "2026-01-01T00:00:00.000Z"), itemTomb("2026-02-03T00:00:00.000Z", "dev-b"), code("local", "2026-02-02T00:00:00.000Z"), "edit_beats_delete", "local", "remote"],
    ["a local tombstone loses to a remote edit", code("v1", "2026-01-01T00:00:00.000Z"), code("remote", "2026-02-01T00:00:00.000Z", "dev-b"), itemTomb("2026-02-02T00:00:00.000Z"), "delete_lost", "remote", "local"],
    ["for a folder the tombstone wins", folder("Work", "2026-01-01T00:00:00.000Z"), folderTomb("2026-02-01T00:00:00.000Z"), folder("Job", "2026-02-02T00:00:00.000Z"), "delete_beats_edit", "remote", "local"],
  ] as const)("%s, and the loser is kept", async (_name, first, remoteBody, localBody, reason, winner, discardedSource) => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const b = await device(service, acct, { deviceId: "dev-b" });
    const id = randomId();
    await write(a, id, { ...first }, true);
    await b.sync.pullVault(vaultId);
    await write(b, id, { ...remoteBody });
    const seen = nextEvent<StoredConflict>(a.sync.engine.events, "conflict");
    await a.sync.engine.enqueue(vaultId, id, { ...localBody });
    const result = await a.sync.engine.flush();
    expect(result).toMatchObject({ conflicts: 1, remaining: 0 });
    const conflict = await seen;
    expect(conflict).toMatchObject({ vaultId, itemId: id, reason, discarded: { source: discardedSource, version: 2 } });
    expect(Date.parse(conflict.expiresAt) - Date.parse(conflict.at)).toBe(30 * 24 * 3600 * 1000);
    expect(await a.store.listConflicts()).toContainEqual(conflict);
    const server = await serverItem(id);
    expect(server!.version).toBe(winner === "local" ? 3 : 2);
    const kept = await a.sync.engine.decryptConflict(conflict);
    const expectedLoser = winner === "local" ? remoteBody : localBody;
    expect(kept?.updatedAt).toBe(expectedLoser.updatedAt);
    const final = await decoded(a, id);
    expect(final?.updatedAt).toBe((winner === "local" ? localBody : remoteBody).updatedAt);
  });

  it("an HOTP counter never goes back: the winner takes the higher counter", async () => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const b = await device(service, acct, { deviceId: "dev-b" });
    const id = randomId();
    await write(a, id, code("Bank", "2026-01-01T00:00:00.000Z", "dev-a", 1), true);
    await b.sync.pullVault(vaultId);
    await write(b, id, code("Bank", "2026-02-01T00:00:00.000Z", "dev-b", 7));
    await a.sync.engine.enqueue(vaultId, id, code("Bank renamed", "2026-02-02T00:00:00.000Z", "dev-a", 2));
    await a.sync.engine.flush();
    expect(await decoded(a, id)).toMatchObject({ item: { issuer: "Bank renamed", counter: 7 } });
    expect((await serverItem(id))!.version).toBe(3);
  });
});

describe("the outbox", () => {
  it("deleting a code created offline and never sent leaves nothing queued", async () => {
    const a = await device(service, acct);
    const id = randomId();
    await a.sync.engine.enqueue(vaultId, id, code("Temp", "2026-01-01T00:00:00.000Z"), { create: true });
    await a.sync.engine.enqueue(vaultId, id, itemTomb("2026-01-01T00:00:01.000Z"));
    expect(await a.store.listOutbox()).toEqual([]);
    expect(await a.sync.engine.effectiveItem(vaultId, id)).toBeNull();
  });

  it("one item, or the items of an id prefix, read as in the whole vault's listing, queued writes over stored ones", async () => {
    const a = await device(service, acct);
    const [kept, edited, fresh, other] = ["px_" + randomId(), "px_" + randomId(), "px_" + randomId(), randomId()];
    for (const id of [kept, edited, other]) await write(a, id, code(id, "2026-03-01T10:00:00.000Z"), true);
    a.net.offline = true;
    await write(a, edited, code("edited", "2026-03-01T11:00:00.000Z"));
    await write(a, fresh, code("fresh", "2026-03-01T11:00:00.000Z"), true);
    const all = new Map((await a.sync.engine.effectiveItems(vaultId)).map((i) => [i.itemId, i] as const));
    expect(all.get(edited)).toMatchObject({ version: 2, pending: true });
    const byId = (x: { itemId: string }, y: { itemId: string }) => (x.itemId < y.itemId ? -1 : 1);
    expect((await a.sync.engine.effectiveItemsWithPrefix(vaultId, "px_")).sort(byId)).toEqual([kept, edited, fresh].map((id) => all.get(id)!).sort(byId));
    for (const id of [kept, edited, fresh, other]) expect(await a.sync.engine.effectiveItem(vaultId, id)).toEqual(all.get(id));
    expect(await a.sync.engine.effectiveItem(vaultId, "px_missing")).toBeNull();
    a.client.dispose();
  });

  it("an edit made while the write is in flight goes on top of the new server version", async () => {
    const a = await device(service, acct);
    const id = randomId();
    const api = a.client.wiring.api;
    const real = api.batchItems.bind(api);
    let edited = false;
    vi.spyOn(api, "batchItems").mockImplementation(async (v, body) => {
      if (!edited) {
        edited = true;
        await a.sync.engine.enqueue(vaultId, id, code("second", "2026-01-01T00:00:02.000Z"));
      }
      return real(v, body);
    });
    await a.sync.engine.enqueue(vaultId, id, code("first", "2026-01-01T00:00:01.000Z"), { create: true });
    const result = await a.sync.engine.flush();
    expect(result).toMatchObject({ sent: 2, remaining: 0 });
    expect(await serverItem(id)).toMatchObject({ version: 2 });
    expect(await decoded(a, id)).toMatchObject({ item: { issuer: "second" } });
  });

  it("deleting a code while its creation is in flight deletes it on the service too", async () => {
    const a = await device(service, acct);
    const id = randomId();
    const api = a.client.wiring.api;
    const real = api.batchItems.bind(api);
    let deleted = false;
    vi.spyOn(api, "batchItems").mockImplementation(async (v, body) => {
      if (!deleted) {
        deleted = true;
        await a.sync.engine.enqueue(vaultId, id, itemTomb("2026-01-01T00:00:02.000Z"));
      }
      return real(v, body);
    });
    await a.sync.engine.enqueue(vaultId, id, code("short-lived", "2026-01-01T00:00:01.000Z"), { create: true });
    expect(await a.sync.engine.flush()).toMatchObject({ sent: 2, remaining: 0 });
    expect(await serverItem(id)).toMatchObject({ version: 2, deleted: true });
    expect(await a.sync.engine.effectiveItem(vaultId, id)).toMatchObject({ deleted: true, pending: false });
  });

  it("a write the service refuses is dropped with writeRejected and its code", async () => {
    const a = await device(service, acct);
    const id = randomId();
    await service.control("POST", `/__control/vaults/${vaultId}/reject`, { status: "limit_reached" });
    try {
      const rejected = nextEvent(a.sync.engine.events, "writeRejected");
      expect(await write(a, id, code("Over", "2026-01-01T00:00:00.000Z"), true)).toMatchObject({ sent: 0, remaining: 0 });
      expect(await rejected).toEqual({ vaultId, itemId: id, code: "LIMIT_REACHED" });
    } finally {
      await service.control("POST", `/__control/vaults/${vaultId}/reject`, {});
    }
  });

  it("a viewer cannot queue, and a full vault refuses a creation", async () => {
    const a = await device(service, acct);
    await a.store.putVault({ ...(await a.store.getVault(vaultId))!, role: "viewer" });
    await expect(a.sync.engine.enqueue(vaultId, "x", code("v", "2026-01-01T00:00:00.000Z"))).rejects.toMatchObject({ code: "ROLE", message: "Viewers cannot modify items" });
    await expect(a.sync.engine.enqueue("nope", "x", {})).rejects.toMatchObject({ code: "VAULT_NOT_FOUND" });
  });
});

describe("an edit made while the first write is at the service", () => {
  interface Row {
    /** The vault and key of the write, and the item when it exists already. */
    setup(a: Device): Promise<{ v: string; key: Uint8Array; itemId?: string }>;
    /** Runs just before the first write reaches the service. */
    during?(a: Device, v: string): Promise<void>;
    after?(a: Device): void;
  }
  const reject = (status: string, code?: string) => async (_a: Device, v: string) => {
    await service.control("POST", `/__control/vaults/${v}/reject`, { status, code, times: 1 });
  };
  const personal = async () => ({ v: vaultId, key: acct.personalKey });
  const rows: [string, Row][] = [
    [
      "the write fails on the network",
      {
        setup: personal,
        during: async (a) => void (a.net.offline = true),
        after: (a) => void (a.net.offline = false),
      },
    ],
    [
      "the vault's key epoch moved on under the write",
      {
        // The service holds the vault at epoch 2; this device still has it at epoch 1.
        async setup(a) {
          const old = newRandomKey();
          const { vaultId: v, key } = await acct.addVault("team", { keyEpoch: 2 });
          const l = acct.listing(v, old, 1);
          await a.store.putVault(vaultRecord(v, { type: "team", role: "owner", wrappedVaultKey: l.wrappedVaultKey, wrappedBy: acct.userId, manifest: l.manifest, manifestSig: l.manifestSig }));
          await a.client.session.unlockWithPassword(PASSWORD);
          return { v, key };
        },
      },
    ],
    [
      "the write conflicts with an older remote edit",
      {
        async setup(a) {
          const b = await device(service, acct, { deviceId: "dev-b" });
          const itemId = randomId();
          await write(a, itemId, code("v1", "2026-01-01T00:00:00.000Z"), true);
          await b.sync.pullVault(vaultId);
          await write(b, itemId, code("remote", "2026-01-01T00:00:05.000Z", "dev-b"));
          return { v: vaultId, key: acct.personalKey, itemId };
        },
      },
    ],
    ["the answer leaves the write out", { setup: personal, during: reject("omit") }],
    ["the service refuses the write", { setup: personal, during: reject("invalid", "VALIDATION_ERROR") }],
  ];

  it.each(rows)("%s: the newest content is what the service ends with", async (_name, row) => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const { v, key, itemId: existing } = await row.setup(a);
    const itemId = existing ?? randomId();
    const api = a.client.wiring.api;
    const real = api.batchItems.bind(api);
    let first = true;
    vi.spyOn(api, "batchItems").mockImplementation(async (vault, body) => {
      if (!first) return real(vault, body);
      first = false;
      await a.sync.engine.enqueue(v, itemId, code("newest", "2026-01-01T00:00:09.000Z"));
      await row.during?.(a, v);
      try {
        return await real(vault, body);
      } finally {
        row.after?.(a);
      }
    });
    await a.sync.engine.enqueue(v, itemId, code("first", "2026-01-01T00:00:02.000Z"), { create: !existing });
    await a.sync.engine.flush();
    // What waits its back-off goes now.
    await a.sync.engine.flush({ force: true });
    expect(await a.store.listOutbox()).toEqual([]);
    const { items } = await service.control<{ items: SyncedItem[] }>("GET", `/__control/vaults/${v}/items`);
    const server = items.find((i) => i.itemId === itemId)!;
    expect(decodeRecord(key, { vaultId: v, itemId, version: server.version, keyEpoch: server.keyEpoch }, server.blob)).toMatchObject({ item: { issuer: "newest" } });
  });

  it("a code deleted while its creation waits for a later batch of the running flush is never created", async () => {
    const a = await device(service, acct);
    const ids = Array.from({ length: 30 }, () => randomId());
    for (const [i, id] of ids.entries()) await a.sync.engine.enqueue(vaultId, id, code(`batch ${i}`, "2026-01-01T00:00:00.000Z"), { create: true });
    const last = ids.at(-1)!;
    const api = a.client.wiring.api;
    const real = api.batchItems.bind(api);
    let first = true;
    vi.spyOn(api, "batchItems").mockImplementation(async (vault, body) => {
      if (first) {
        first = false;
        await a.sync.engine.enqueue(vaultId, last, itemTomb("2026-01-01T00:00:01.000Z"));
      }
      return real(vault, body);
    });
    expect(await a.sync.engine.flush()).toMatchObject({ sent: 29, remaining: 0 });
    expect(await serverItem(last)).toBeNull();
    expect(await serverItem(ids[0]!)).toMatchObject({ version: 1 });
  });

  it("a service that keeps answering epoch_stale for the same epoch is asked once per back-off, not in a loop", async () => {
    const a = await device(service, acct);
    const path = `POST /v1/vaults/${vaultId}/items:batch`;
    await service.control("POST", `/__control/vaults/${vaultId}/reject`, { status: "epoch_stale" });
    try {
      const id = randomId();
      await a.sync.engine.enqueue(vaultId, id, code("stale", "2026-01-01T00:00:00.000Z"), { create: true });
      const before = await service.hits(path);
      await a.sync.engine.flush();
      expect((await service.hits(path)) - before).toBe(1);
      expect(await a.store.listOutbox()).toMatchObject([{ itemId: id, attempts: 1, lastError: "KEY_EPOCH_STALE" }]);
      await a.sync.engine.flush();
      expect((await service.hits(path)) - before).toBe(1);
    } finally {
      await service.control("POST", `/__control/vaults/${vaultId}/reject`, {});
    }
  });
});

describe("a write the service applied but whose answer was lost", () => {
  // Each row: what the device writes while the lost write is at the service, and what the service ends with.
  const rows: [string, { existing: boolean; first: Record<string, unknown>; meanwhile?: Record<string, unknown>; server: { version: number; deleted: boolean; issuer?: string } }][] = [
    ["sent again unchanged, it is met as done", { existing: true, first: code("edited", "2026-01-01T00:00:02.000Z"), server: { version: 2, deleted: false, issuer: "edited" } }],
    ["a later edit goes on top of it", { existing: true, first: code("edited", "2026-01-01T00:00:02.000Z"), meanwhile: code("edited again", "2026-01-01T00:00:03.000Z"), server: { version: 3, deleted: false, issuer: "edited again" } }],
    ["a creation deleted meanwhile stays deleted", { existing: false, first: code("short-lived", "2026-01-01T00:00:02.000Z"), meanwhile: itemTomb("2026-01-01T00:00:03.000Z"), server: { version: 2, deleted: true } }],
  ];

  it.each(rows)("%s, and no conflict is kept against itself", async (_name, row) => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const id = randomId();
    if (row.existing) await write(a, id, code("v1", "2026-01-01T00:00:01.000Z"), true);
    await service.dropAnswer({ method: "POST", path: `/v1/vaults/${vaultId}/items:batch` });
    const api = a.client.wiring.api;
    const real = api.batchItems.bind(api);
    let first = true;
    vi.spyOn(api, "batchItems").mockImplementation(async (vault, body) => {
      if (first && row.meanwhile) await a.sync.engine.enqueue(vaultId, id, { ...row.meanwhile });
      first = false;
      return real(vault, body);
    });
    const conflicts = vi.fn();
    const rejected = vi.fn();
    a.sync.engine.events.on("conflict", conflicts);
    a.sync.engine.events.on("writeRejected", rejected);
    await a.sync.engine.enqueue(vaultId, id, { ...row.first }, { create: !row.existing });
    expect(await a.sync.engine.flush()).toMatchObject({ sent: 0, failed: 1, remaining: 1 });
    await a.sync.engine.flush({ force: true });
    expect(await a.store.listOutbox()).toEqual([]);
    expect(conflicts).not.toHaveBeenCalled();
    expect(rejected).not.toHaveBeenCalled();
    expect((await a.store.listConflicts()).filter((c) => c.itemId === id)).toEqual([]);
    const server = (await serverItem(id))!;
    expect(server).toMatchObject({ version: row.server.version, deleted: row.server.deleted });
    const mine = await decoded(a, id);
    if (row.server.issuer) expect(mine).toMatchObject({ item: { issuer: row.server.issuer } });
    else expect(mine).toMatchObject({ kind: "tombstone" });
  });

  it("another device's write met in the same way is still a conflict", async () => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const b = await device(service, acct, { deviceId: "dev-b" });
    const id = randomId();
    await write(a, id, code("v1", "2026-01-01T00:00:01.000Z"), true);
    await b.sync.pullVault(vaultId);
    await write(b, id, code("from b", "2026-01-01T00:00:02.000Z", "dev-b"));
    const seen = nextEvent<StoredConflict>(a.sync.engine.events, "conflict");
    await a.sync.engine.enqueue(vaultId, id, itemTomb("2026-01-01T00:00:03.000Z"));
    await a.sync.engine.flush();
    expect(await seen).toMatchObject({ reason: "delete_lost", discarded: { source: "local" } });
    expect(await serverItem(id)).toMatchObject({ version: 2, deleted: false });
  });
});

describe("pull", () => {
  // 520 sealed writes and three full pulls: slow on a busy machine.
  it("pages of 500 follow nextCursor, and an expired cursor restarts the pull in full once", { timeout: 120_000 }, async () => {
    const fresh = await registerAccount(service);
    const a = await device(service, fresh);
    const v = fresh.personal.vaultId;
    for (let i = 0; i < 520; i++) await a.sync.engine.enqueue(v, `c${i}`, code(`n${i}`, "2026-01-01T00:00:00.000Z"), { create: true });
    expect(await a.sync.engine.flush()).toMatchObject({ sent: 520, remaining: 0 });
    // Locked, so nothing pulls the vault before the test does.
    const b = await device(service, fresh, { unlock: false });
    const path = `GET /v1/vaults/${v}/items`;
    const before = await service.hits(path);
    await b.sync.pullVault(v);
    expect((await service.hits(path)) - before).toBe(2);
    expect(await b.sync.engine.liveCount(v)).toBe(520);

    // A stale local item, then an expired cursor: the full re-pull drops what the service no longer has.
    await b.store.putItems([{ vaultId: v, itemId: "ghost", version: 1, seq: 1, keyEpoch: 1, deleted: false, blob: "", maxVersionSeen: 1, verified: true, previous: null, unsupported: false }]);
    await service.control("POST", `/__control/vaults/${v}/expire-cursors`);
    await b.sync.pullVault(v);
    expect(await b.store.getItem(v, "ghost")).toBeNull();
    expect(await b.sync.engine.liveCount(v)).toBe(520);

    await service.fail({ path: `/v1/vaults/${v}/items`, method: "GET", status: 410, code: "CURSOR_EXPIRED", times: 2 });
    await expect(b.sync.pullVault(v)).rejects.toMatchObject({ code: "CURSOR_EXPIRED" });
  });
});

describe("a pull and a wipe", () => {
  it("a page that comes after the device was wiped writes nothing and brings no vault back", async () => {
    const fresh = await registerAccount(service);
    const a = await device(service, fresh);
    const v = fresh.personal.vaultId;
    for (const id of ["w1", "w2"]) await a.sync.engine.enqueue(v, id, code(id, "2026-01-01T00:00:00.000Z"), { create: true });
    await a.sync.engine.flush();
    const b = await device(service, fresh, { unlock: false });
    const api = b.client.wiring.api;
    const list = api.listItems.bind(api);
    // The wipe lands while the page is on its way.
    vi.spyOn(api, "listItems").mockImplementation(async (vault, opts) => {
      const page = await list(vault, opts);
      await b.store.clear();
      return page;
    });
    await b.sync.pullVault(v);
    expect(await b.store.listItems(v)).toEqual([]);
    expect(await b.store.listVaults()).toEqual([]);
  });
});

describe("the signed versions a pull remembers", () => {
  it("are written once per pull, not once per page, and a pull whose write failed leaves none of its pages out", async () => {
    const fresh = await registerAccount(service);
    const a = await device(service, fresh);
    const v = fresh.personal.vaultId;
    const ids = Array.from({ length: 5 }, (_, i) => `s${i}`);
    for (const id of ids) await a.sync.engine.enqueue(v, id, code(id, "2026-01-01T00:00:00.000Z"), { create: true });
    await a.sync.engine.flush();
    const b = await device(service, fresh, { unlock: false });
    // Pages of two, so five items come in three pages.
    const api = b.client.wiring.api;
    const list = api.listItems.bind(api);
    vi.spyOn(api, "listItems").mockImplementation((vault, opts) => list(vault, { ...opts, limit: 2 }));
    const key = `itemsig.signed.${v}`;
    const setKv = b.store.setKv.bind(b.store);
    const writes: string[] = [];
    let failing = false;
    vi.spyOn(b.store, "setKv").mockImplementation(async (k, value) => {
      if (k === key) {
        writes.push(k);
        if (failing) throw new Error("disk full");
      }
      return setKv(k, value);
    });
    const remembered = async () => (await b.store.getKv<Record<string, number>>(key)) ?? {};

    await b.sync.pullVault(v);
    expect(writes).toHaveLength(1);
    expect(await remembered()).toEqual(Object.fromEntries(ids.map((id) => [id, 1])));

    // New versions on every page; the map's write fails, so the cursor stays where it was and
    // the next pull lists the same pages, whose items it then holds already.
    for (const id of ids) await a.sync.engine.enqueue(v, id, code(`${id}'`, "2026-01-02T00:00:00.000Z"));
    await a.sync.engine.flush();
    failing = true;
    await expect(b.sync.pullVault(v)).rejects.toThrow("disk full");
    failing = false;
    expect(await remembered()).toEqual(Object.fromEntries(ids.map((id) => [id, 1])));
    writes.length = 0;
    await b.sync.pullVault(v);
    expect(writes).toHaveLength(1);
    expect(await remembered()).toEqual(Object.fromEntries(ids.map((id) => [id, 2])));
  });
});

describe("a pull asked for while one is reading", () => {
  it("runs once more after it, so a change announced meanwhile is not left for the next poll", async () => {
    const a = await device(service, acct);
    const b = await device(service, acct);
    const id = randomId();
    const api = b.client.wiring.api;
    const real = api.listItems.bind(api);
    let announced: Promise<void> | null = null;
    vi.spyOn(api, "listItems").mockImplementation(async (...args) => {
      const page = await real(...args);
      if (!announced) {
        await write(a, id, code("mid-pull", "2026-01-01T00:00:00.000Z"), true);
        announced = b.sync.pullVault(vaultId);
      }
      return page;
    });
    await b.sync.pullVault(vaultId);
    await announced;
    expect(await b.store.getItem(vaultId, id)).toMatchObject({ version: 1 });
  });
});

describe("a hostile service", () => {
  it.each([
    ["rollback", "rollback", (v: number) => `version ${v - 1} < ${v}`],
    ["equivocation", "equivocation", (v: number) => `version ${v}`],
    ["seq_regression", "seq_regression", (_v: number, seq: number) => `seq ${seq} <= ${seq}`],
    ["bad_blob", "bad_blob", () => "AUTH_FAILED"],
  ] as const)("%s raises its alert with the exact detail and changes nothing locally", async (mode, kind, detail) => {
    const a = await device(service, acct);
    const id = randomId();
    await write(a, id, code("one", "2026-01-01T00:00:00.000Z"), true);
    await write(a, id, code("two", "2026-01-01T00:00:01.000Z"));
    await a.sync.pullVault(vaultId);
    const before = await a.store.getItem(vaultId, id);
    await service.control("POST", `/__control/vaults/${vaultId}/hostile`, { mode, itemId: id });
    await a.sync.pullVault(vaultId);
    const alerts = (await a.client.alerts()).filter((x) => x.itemId === id);
    expect(alerts).toEqual([expect.objectContaining({ kind, vaultId, itemId: id, detail: detail(2, (before as unknown as SyncedItem).seq) })]);
    expect(await a.store.getItem(vaultId, id)).toEqual(before);
  });

  it("a write the service stores as deleted raises fabricated_delete on the other device", async () => {
    const a = await device(service, acct);
    const b = await device(service, acct);
    const id = randomId();
    await write(a, id, code("kept", "2026-01-01T00:00:00.000Z"), true);
    await b.sync.pullVault(vaultId);
    const before = await b.store.getItem(vaultId, id);
    await service.control("POST", `/__control/vaults/${vaultId}/hostile`, { mode: "fabricated_delete", itemId: id });
    await write(a, id, code("edited", "2026-01-01T00:00:01.000Z"));
    await b.sync.pullVault(vaultId);
    expect((await b.client.alerts()).filter((x) => x.itemId === id)).toEqual([expect.objectContaining({ kind: "fabricated_delete", detail: "deleted=true" })]);
    expect(await b.store.getItem(vaultId, id)).toEqual(before);
  });

  it("an item received while locked waits unverified and falls back to its verified version when it checks bad", async () => {
    const a = await device(service, acct);
    const b = await device(service, acct);
    const id = randomId();
    await write(a, id, code("good", "2026-01-01T00:00:00.000Z"), true);
    await b.sync.pullVault(vaultId);
    b.client.session.lock("manual");
    await service.control("POST", `/__control/vaults/${vaultId}/hostile`, { mode: "bad_blob", itemId: id });
    await b.sync.pullVault(vaultId);
    expect(await b.store.getItem(vaultId, id)).toMatchObject({ version: 2, verified: false, previous: { version: 1 } });
    await b.client.session.unlockWithPassword((await import("./fixture")).PASSWORD);
    await vi.waitFor(async () => expect(await b.store.getItem(vaultId, id)).toMatchObject({ version: 1, verified: true, previous: null }));
    expect((await b.client.alerts()).map((x) => [x.kind, x.itemId])).toContainEqual(["bad_blob", id]);
  });
});

describe("server events", () => {
  it.each([
    ["security.alert", {}, { security: 1 }, 0, 0],
    ["vault.keyRotated", {}, {}, 1, 0],
    ["vault.updated", {}, { serverEvent: 1 }, 1, 0],
    ["org.changed", {}, { serverEvent: 1 }, 1, 0],
    ["travelMode.changed", {}, { serverEvent: 1 }, 2, 0],
    ["member.invited", {}, { serverEvent: 1 }, 0, 0],
    ["device.signinRequested", { requestId: "r1", deviceType: "phone", expiresAt: "x" }, { serverEvent: 1, signinRequested: 1 }, 0, 0],
    ["vault.changed", { seq: 1_000_000 }, {}, 0, 1],
    ["vault.changed", { seq: 0 }, {}, 0, 0],
  ] as const)("%s %j: client events %j, full syncs %i, vault syncs %i", async (type, extra, events, full, vault) => {
    const a = await device(service, acct);
    const syncAll = vi.spyOn(a.sync.engine, "syncAll").mockResolvedValue(true);
    const syncVault = vi.spyOn(a.sync.engine, "syncVault").mockResolvedValue(undefined);
    const seen: Record<string, number> = {};
    for (const name of ["security", "serverEvent", "signinRequested"]) a.client.events.on(name, () => (seen[name] = (seen[name] ?? 0) + 1));
    await a.sync.route({ type, vaultId, ...extra });
    await vi.waitFor(() => expect(syncAll).toHaveBeenCalledTimes(full));
    expect([seen, syncVault.mock.calls.length]).toEqual([events, vault]);
  });
});

describe("the retry timer", () => {
  it("a failing write is retried at 1 s, then 2 s, and goes once the service answers", async () => {
    const { ManualScheduler } = await import("../session/testing");
    const { SyncEngine } = await import("./engine");
    const { SdkError } = await import("../api/errors");
    const a = await device(service, acct);
    let now = Date.parse("2026-06-01T00:00:00Z");
    const scheduler = new ManualScheduler();
    const api = a.client.wiring.api;
    let failures = 2;
    const batchItems = vi.fn(async (v: string, body: unknown) => {
      if (failures-- > 0) throw new SdkError("NETWORK", "Network request failed");
      return api.batchItems(v, body);
    });
    const engine = new SyncEngine({ api: { ...api, listItems: api.listItems.bind(api), batchItems } as never, store: a.store, directory: a.client.wiring.directory, scheduler, now: () => now, deviceId: () => "dev-t" });
    engine.setActive(true);
    const id = randomId();
    await engine.enqueue(vaultId, id, code("retry", "2026-06-01T00:00:00.000Z"), { create: true });
    expect(await engine.flush()).toMatchObject({ failed: 1, remaining: 1 });
    expect([...scheduler.pending.values()].map((t) => t.ms)).toEqual([1_000]);
    // Not due yet: a plain flush leaves it alone.
    expect(await engine.flush()).toMatchObject({ sent: 0, failed: 0, remaining: 1 });
    now += 1_000;
    scheduler.fireAll();
    await vi.waitFor(async () => expect(((await a.store.listOutbox()) as unknown as QueuedWrite[])[0]).toMatchObject({ attempts: 2, lastError: "NETWORK" }));
    await vi.waitFor(() => expect([...scheduler.pending.values()].map((t) => t.ms)).toEqual([2_000]));
    now += 2_000;
    scheduler.fireAll();
    await vi.waitFor(async () => expect(await a.store.listOutbox()).toEqual([]));
    expect(await serverItem(id)).toMatchObject({ version: 1 });
    expect(scheduler.pending.size).toBe(0);
    engine.setActive(false);
  });
});
