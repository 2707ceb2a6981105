// The store behaviours, written once and run both under Vitest (fake-indexeddb) and in a real
// browser (e2e/), so a quirk of the fake cannot hide a fault of the real thing.
import type { LocalStore } from "./local_store";
import type { AlertRecord, OutboxEntry, StoredItem, VaultRecord } from "./records";

export interface StoreCase {
  name: string;
  run(open: () => Promise<LocalStore>): Promise<void>;
}

function check(condition: unknown, message: string): asserts condition {
  if (!condition) throw new Error(message);
}

function same(actual: unknown, expected: unknown, message: string): void {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: got ${a}, expected ${e}`);
}

export function vaultRecord(vaultId: string, over: Partial<VaultRecord> = {}): VaultRecord {
  return {
    vaultId,
    type: "shared",
    role: "manager",
    keyEpoch: 1,
    state: null,
    wrappedVaultKey: "wk",
    wrappedBy: "u1",
    pendingKey: null,
    manifest: null,
    manifestSig: null,
    manifestHash: null,
    nameBlob: null,
    orgId: null,
    rotationRequired: false,
    safeForTravel: false,
    cursor: null,
    lastSeq: 0,
    lastSyncAt: null,
    blocked: null,
    ...over,
  };
}

const item = (vaultId: string, itemId: string, version = 1): StoredItem => ({ vaultId, itemId, version, blob: "b" });
const outbox = (id: string, vaultId: string, createdAt: string): OutboxEntry => ({ id, vaultId, createdAt, op: "put" });
const alert = (id: string): AlertRecord => ({ id, at: "2026-01-01T00:00:00.000Z", kind: "k", vaultId: null, itemId: null, detail: null });

async function withStore(open: () => Promise<LocalStore>, body: (s: LocalStore) => Promise<void>): Promise<void> {
  const s = await open();
  try {
    await body(s);
  } finally {
    s.close();
  }
}

export const STORE_CASES: StoreCase[] = [
  {
    name: "lists the items awaiting a check, and only those, as they are written, replaced and removed",
    run: (open) =>
      withStore(open, async (s) => {
        const ids = async (vaultId: string) => (await s.listItemsAwaitingCheck(vaultId)).map((i) => i.itemId).sort();
        const checked = (vaultId: string, itemId: string, over: Record<string, unknown> = {}) => ({ ...item(vaultId, itemId), verified: true, unsupported: false, ...over });
        await s.putItems([
          checked("v1", "ok"),
          checked("v1", "new", { verified: false }),
          checked("v1", "unreadable", { unsupported: true }),
          item("v1", "bare"),
          checked("v2", "other", { verified: false }),
        ]);
        same(await ids("v1"), ["bare", "new", "unreadable"], "awaiting in v1");
        same(await ids("v2"), ["other"], "awaiting in v2");
        // The listing gives the items as written, without anything of the store's own.
        same(await s.listItemsAwaitingCheck("v2"), [checked("v2", "other", { verified: false })], "items as written");
        same(await s.getItem("v1", "new"), checked("v1", "new", { verified: false }), "read by key");
        same((await s.listItems("v1")).map((i) => Object.keys(i).length), [4, 6, 6, 6], "no extra member in the full listing");
        // Checked now, or newly unverified.
        await s.putItems([checked("v1", "new"), checked("v1", "ok", { verified: false })]);
        same(await ids("v1"), ["bare", "ok", "unreadable"], "after a replacement");
        await s.deleteItem("v1", "ok");
        await s.deleteVault("v2");
        same([await ids("v1"), await ids("v2")], [["bare", "unreadable"], []], "after removals");
        await s.clear();
        same(await ids("v1"), [], "after clearing");
      }),
  },
  {
    name: "lists the items of an id prefix, and only those of that vault",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putItems([item("v1", "ti_b"), item("v1", "ti_a", 2), item("v1", "tix"), item("v1", "du_a"), item("v1", "t"), item("v2", "ti_c"), item("v0", "ti_d")]);
        const ids = async (vaultId: string, prefix: string) => (await s.listItemsWithPrefix(vaultId, prefix)).map((i) => i.itemId);
        same(await ids("v1", "ti_"), ["ti_a", "ti_b"], "the prefix in v1, in id order");
        same(await ids("v1", "du_"), ["du_a"], "another prefix");
        same(await ids("v2", "ti_"), ["ti_c"], "another vault");
        same(await ids("v3", "ti_"), [], "a vault without items");
        same(await s.listItemsWithPrefix("v1", "ti_a"), [item("v1", "ti_a", 2)], "the items as written");
      }),
  },
  {
    name: "items read ahead are listed as read again: once, and not once an item was written after",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putItems([item("v1", "a"), item("v1", "b"), item("v2", "c")]);
        const ids = async (vaultId: string) => (await s.listItems(vaultId)).map((i) => i.itemId).sort();
        s.readItemsAhead(["v1", "v2"]);
        same(await ids("v1"), ["a", "b"], "taken as read");
        await s.putItems([item("v1", "d")]);
        same(await ids("v1"), ["a", "b", "d"], "read again after a write");
        s.readItemsAhead(["v1", "v2"]);
        await s.putItems([item("v2", "e", 2)]);
        await s.deleteItem("v1", "a");
        same([await ids("v1"), await ids("v2")], [["b", "d"], ["c", "e"]], "a write after reading ahead");
        same(await s.listItems("v2"), [item("v2", "c"), item("v2", "e", 2)], "the items as written");
        s.readItemsAhead(["v1"]);
        await s.clear();
        same(await ids("v1"), [], "after clearing");
      }),
  },
  {
    name: "a vault updated in place: changed, left as it is, or not brought back once gone",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putVault(vaultRecord("v1", { cursor: "c1" }));
        same(await s.updateVault("v1", (v) => ({ ...v, cursor: "c2" })), vaultRecord("v1", { cursor: "c2" }), "the record written");
        same(await s.updateVault("v1", () => null), null, "no change");
        same(await s.getVault("v1"), vaultRecord("v1", { cursor: "c2" }), "the change kept");
        await s.clear();
        same(await s.updateVault("v1", (v) => ({ ...v, cursor: "c3" })), null, "gone");
        same(await s.listVaults(), [], "not brought back");
      }),
  },
  {
    name: "a vault's items are written only while the vault is held",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putVault(vaultRecord("v1"));
        same(await s.putVaultItems("v1", [item("v1", "a"), item("v1", "b")]), true, "written");
        same((await s.listItems("v1")).map((i) => i.itemId), ["a", "b"], "the items");
        let refused = false;
        await s.putVaultItems("v1", [item("v1", "c"), item("v2", "d")]).catch(() => (refused = true));
        check(refused, "an item of another vault is refused");
        await s.clear();
        same(await s.putVaultItems("v1", [item("v1", "e")]), false, "refused once the vault is gone");
        same([await s.listItems("v1"), await s.listVaults()], [[], []], "nothing brought back");
      }),
  },
  {
    name: "a missing record of any kind reads as null",
    run: (open) =>
      withStore(open, async (s) => {
        same(
          [await s.getAccount(), await s.getVault("v"), await s.getItem("v", "i"), await s.getIdentity("u"), await s.getKv("k")],
          [null, null, null, null, null],
          "missing reads",
        );
        same([await s.listVaults(), await s.listItems("v"), await s.listOutbox(), await s.listConflicts(), await s.listAlerts()], [[], [], [], [], []], "empty lists");
      }),
  },
  {
    name: "records written are read back, and a kv value keeps its structure",
    run: (open) =>
      withStore(open, async (s) => {
        const account = {
          userId: "u1",
          email: "ana@example.com",
          kdfVersion: 1,
          salt: "s",
          keysVersion: 1,
          identityVersion: 1,
          pkX25519: "x",
          pkEd25519: "e",
          wrappedIdentity: "w",
          personalVaultId: "p",
        };
        await s.putAccount(account);
        same(await s.getAccount(), account, "account");
        await s.putVault(vaultRecord("v1"));
        await s.putVault(vaultRecord("v1", { keyEpoch: 2 }));
        same((await s.getVault("v1"))?.keyEpoch, 2, "a vault is replaced by its id");
        const pin = {
          userId: "u2",
          identityVersion: 3,
          pkX25519: "x",
          pkEd25519: "e",
          verified: true,
          verifiedAt: "2026-01-02T00:00:00.000Z",
          method: "qr" as const,
          contexts: ["contact" as const, "vault_member" as const],
          pinnedAt: 1767225600000,
          changedDetectedAt: "2026-01-01T12:00:00.000Z",
        };
        await s.putIdentity(pin);
        same(await s.getIdentity("u2"), pin, "identity");
        await s.setKv("session.lockCounters", { failedPasswordAttempts: 2, lastPasswordUnlockAt: null });
        same(await s.getKv("session.lockCounters"), { failedPasswordAttempts: 2, lastPasswordUnlockAt: null }, "kv object");
        await s.setKv("bytes", new Uint8Array([1, 2, 3]));
        const bytes = await s.getKv<Uint8Array>("bytes");
        check(bytes instanceof Uint8Array && bytes.length === 3 && bytes[2] === 3, "kv keeps a byte array");
        await s.deleteKv("bytes");
        same(await s.getKv("bytes"), null, "kv deleted");
      }),
  },
  {
    name: "a pin stored in the earlier form (ISO pinning time, no verification details) reads in today's form",
    run: (open) =>
      withStore(open, async (s) => {
        const earlier = (userId: string, verified: boolean) => ({ userId, identityVersion: 2, pkX25519: "x-" + userId, pkEd25519: "e-" + userId, verified, pinnedAt: "2026-01-01T10:20:30.456Z" });
        await s.putIdentity(earlier("u-seen", false) as never);
        await s.putIdentity(earlier("u-checked", true) as never);
        // Compared as JSON, so each expected pin lists its members in the store's order.
        const today = (userId: string, verified: boolean) => ({
          userId,
          identityVersion: 2,
          pkX25519: "x-" + userId,
          pkEd25519: "e-" + userId,
          verified,
          verifiedAt: null,
          method: verified ? "numeric" : "tofu",
          contexts: [],
          pinnedAt: Date.parse("2026-01-01T10:20:30.456Z"),
        });
        same(await s.getIdentity("u-seen"), today("u-seen", false), "unverified");
        same(await s.getIdentity("u-checked"), today("u-checked", true), "verified");
      }),
  },
  {
    name: "items are listed per vault, read and written as one batch, a batch with one bad row not at all",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putItems([item("a", "1"), item("a", "2"), item("b", "1"), item("a", "1", 5)]);
        const a = await s.listItems("a");
        same(a.map((i) => [i.itemId, i.version]).sort(), [["1", 5], ["2", 1]], "vault a's items, the later write winning");
        same((await s.listItems("b")).length, 1, "vault b");
        same((await s.getItem("b", "1"))?.vaultId, "b", "same item id in another vault is its own record");
        same(await s.getItems("a", ["2", "none", "1", "2"]), [item("a", "2"), null, item("a", "1", 5), item("a", "2")], "a batch read, in the order asked");
        same(await s.getItems("a", []), [], "an empty batch read");
        await s.deleteItem("a", "1");
        same((await s.listItems("a")).map((i) => i.itemId), ["2"], "after delete");
        await s.putItems([]);
        let refused = false;
        await s.putItems([item("c", "1"), { vaultId: "c" } as StoredItem]).catch(() => (refused = true));
        check(refused, "a row without an item id is refused");
        same(await s.listItems("c"), [], "nothing of the refused batch");
      }),
  },
  {
    name: "a write of many rows lands whole or not at all, and a reader meanwhile sees none or all of it",
    run: (open) =>
      withStore(open, async (s) => {
        const many = Array.from({ length: 700 }, (_, i) => item("big", `i${i}`));
        const write = s.putItems(many);
        const seen = await s.listItems("big");
        await write;
        check(seen.length === 0 || seen.length === 700, `a reader saw ${seen.length} of 700 rows`);
        same((await s.listItems("big")).length, 700, "every row");
        let refused = false;
        await s.putItems([...Array.from({ length: 650 }, (_, i) => item("bad", `i${i}`)), { vaultId: "bad" } as StoredItem]).catch(() => (refused = true));
        check(refused, "a late row without an item id is refused");
        same(await s.listItems("bad"), [], "nothing of the refused rows, however many came before");
        const entries = Array.from({ length: 600 }, (_, i) => outbox(`o${i}`, "v", `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}.000Z`));
        await s.putOutboxEntries(entries);
        same((await s.listOutbox()).length, 600, "every outbox entry");
        refused = false;
        await s.putOutboxEntries([...entries.map((e) => ({ ...e, id: `n${e.id}` })), { vaultId: "v" } as OutboxEntry]).catch(() => (refused = true));
        check(refused, "an entry without an id is refused");
        same((await s.listOutbox()).length, 600, "nothing of the refused entries");
      }),
  },
  {
    name: "the outbox lists oldest first whatever the order of writes",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putOutbox(outbox("zz", "v", "2026-01-01T00:00:03.000Z"));
        await s.putOutbox(outbox("aa", "v", "2026-01-01T00:00:05.000Z"));
        await s.putOutbox(outbox("mm", "w", "2026-01-01T00:00:01.000Z"));
        same((await s.listOutbox()).map((e) => e.id), ["mm", "zz", "aa"], "order");
        await s.deleteOutbox("zz");
        same((await s.listOutbox()).map((e) => e.id), ["mm", "aa"], "after delete");
        await s.putOutboxEntries([outbox("cc", "w", "2026-01-01T00:00:04.000Z"), outbox("bb", "v", "2026-01-01T00:00:02.000Z")]);
        same((await s.listOutbox()).map((e) => e.id), ["mm", "bb", "cc", "aa"], "several in one go");
        same((await s.getOutboxEntries(["cc", "nope", "mm"])).map((e) => e?.id ?? null), ["cc", null, "mm"], "several read by id, in the order asked");
        await s.deleteOutboxEntries(["bb", "nope", "aa"]);
        same((await s.listOutbox()).map((e) => e.id), ["mm", "cc"], "several deleted in one go");
      }),
  },
  {
    name: "deleting a vault takes its items and outbox entries and nothing else",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putVault(vaultRecord("gone"));
        await s.putVault(vaultRecord("kept"));
        await s.putItems([item("gone", "1"), item("gone", "2"), item("kept", "1")]);
        await s.putOutbox(outbox("o1", "gone", "1"));
        await s.putOutbox(outbox("o2", "kept", "2"));
        await s.putConflict({ id: "c1", vaultId: "gone" });
        await s.deleteVault("gone");
        same(await s.getVault("gone"), null, "vault");
        same(await s.listItems("gone"), [], "items");
        same((await s.listOutbox()).map((e) => e.id), ["o2"], "outbox");
        same((await s.listItems("kept")).length, 1, "other vault's items");
        check(await s.getVault("kept"), "other vault");
        same((await s.listConflicts()).length, 1, "conflicts are the directory's to purge");
      }),
  },
  {
    name: "a reader never sees a vault half deleted",
    run: (open) =>
      withStore(open, async (s) => {
        const items: StoredItem[] = [];
        for (let i = 0; i < 200; i++) items.push(item("v", `i${i}`));
        await s.putVault(vaultRecord("v"));
        await s.putItems(items);
        await s.putOutbox(outbox("o", "v", "1"));
        // Readers queued while the delete runs see it whole or not at all.
        const seen: string[] = [];
        const read = async () => {
          const [vault, listed, queued] = await Promise.all([s.getVault("v"), s.listItems("v"), s.listOutbox()]);
          seen.push(`${vault ? 1 : 0}${listed.length}/${queued.length}`);
        };
        const readers = [read()];
        const deleting = s.deleteVault("v");
        for (let i = 0; i < 20; i++) readers.push(read());
        await Promise.all([deleting, ...readers]);
        for (const state of seen) check(state === "1200/1" || state === "00/0", `partial state ${state}`);
      }),
  },
  {
    name: "clear empties every store",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putAccount({ userId: "u" } as never);
        await s.putVault(vaultRecord("v"));
        await s.putItems([item("v", "1")]);
        await s.putOutbox(outbox("o", "v", "1"));
        await s.putConflict({ id: "c" });
        await s.putAlert(alert("a"));
        await s.putIdentity({ userId: "u2", identityVersion: 1, pkX25519: "", pkEd25519: "", verified: false, verifiedAt: null, method: "tofu", contexts: [], pinnedAt: 0 });
        await s.setKv("deviceId", "d");
        await s.clear();
        same(
          [
            await s.getAccount(),
            await s.listVaults(),
            await s.listItems("v"),
            await s.listOutbox(),
            await s.listConflicts(),
            await s.listAlerts(),
            await s.getIdentity("u2"),
            await s.getKv("deviceId"),
          ],
          [null, [], [], [], [], [], null, null],
          "everything gone",
        );
      }),
  },
  {
    name: "clear can keep kv keys, in the same transaction: no reader ever sees them gone",
    run: (open) =>
      withStore(open, async (s) => {
        await s.putAccount({ userId: "u" } as never);
        await s.setKv("deviceId", "d");
        await s.setKv("other", 1);
        const seen: unknown[] = [];
        const readers = [s.getKv("deviceId").then((v) => seen.push(v))];
        const clearing = s.clear(["deviceId"]);
        for (let i = 0; i < 20; i++) readers.push(s.getKv("deviceId").then((v) => seen.push(v)));
        await Promise.all([clearing, ...readers]);
        same([...new Set(seen)], ["d"], "the kept key was always there");
        same([await s.getAccount(), await s.getKv("other"), await s.getKv("deviceId")], [null, null, "d"], "the rest is gone");
      }),
  },
  {
    name: "data survives closing and opening the database again",
    run: async (open) => {
      await withStore(open, async (s) => {
        await s.putAlert(alert("kept"));
        await s.deleteAlert("nothing");
      });
      await withStore(open, async (s) => {
        same((await s.listAlerts()).map((a) => a.id), ["kept"], "after reopen");
        await s.deleteAlert("kept");
        same(await s.listAlerts(), [], "deleted");
      });
    },
  },
];
