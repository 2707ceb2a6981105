// A full pull of 10,000 new codes by an unlocked device that has synced its empty vault (list
// pages from the local account service over loopback HTTP, check, decrypt, store in
// fake-indexeddb), against the bare work it needs in the same process: opening the same 10,000
// envelopes and writing the 10,000 rows to a fresh store of the same kind in one call.
// Run from the repository root: node bench/web/sync_pull.mjs
// Target: within 2x of the bare work, with memory that does not grow with the number of pages.
import { pathToFileURL } from "node:url";
import { importSdk, require } from "./sdk_bundle.mjs";

const CODES = 10_000;
const ROUNDS = 3;
let over = false;
{
  const c = await importSdk([
    "export * from {src/sdk/crypto/index.ts};",
    "export { decodeRecord, encryptRecord } from {src/sdk/codes/record_codec.ts};",
    "export { newOtpItem } from {src/sdk/codes/otp_item.ts};",
    "export { encodeOtpRecord } from {src/sdk/codes/otp_record.ts};",
    "export { registerAccount, device } from {src/sdk/sync/fixture.ts};",
    "export { IndexedDbStore } from {src/sdk/store/indexeddb_store.ts};",
    "export { startTestService } from {fake-service/testing.ts};",
  ]);
  await c.initCrypto();
  const { IDBFactory } = await import(pathToFileURL(require.resolve("fake-indexeddb")).href);

  const service = await c.startTestService();
  try {
    const acct = await c.registerAccount(service);
    const vaultId = acct.personal.vaultId;
    const key = acct.personalKey;

    // Each round's device is unlocked, with its first sync done, before the codes exist: the
    // unlock's own sync would otherwise be the pull, and the timed one would find nothing new.
    const devices = [];
    for (let r = 0; r <= ROUNDS; r++) devices.push(await c.device(service, acct));
    // Seeded straight through the batch endpoint: the outbox is not what is measured here.
    const seeder = await c.device(service, acct);
    const secret = new Uint8Array(20).map((_, i) => i + 1);
    const blobs = [];
    for (let i = 0; i < CODES; i += 25) {
      const writes = [];
      for (let j = i; j < Math.min(CODES, i + 25); j++) {
        const itemId = `code-${j}`;
        const item = c.newOtpItem({ issuer: `Issuer ${j}`, account: `user${j}@example.com`, secret }, Date.UTC(2026, 0, 1));
        const blob = c.encryptRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, { ...c.encodeOtpRecord(item), updatedByDevice: "bench" });
        blobs.push({ itemId, blob });
        writes.push({ itemId, baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob });
      }
      await seeder.client.wiring.api.batchItems(vaultId, { items: writes });
    }

    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    let stores = 0;
    const bare = async () => {
      const store = await c.IndexedDbStore.open(`bare-${stores++}`, new IDBFactory());
      const t0 = performance.now();
      const rows = [];
      for (const { itemId, blob } of blobs) {
        c.decodeRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, blob);
        rows.push({ vaultId, itemId, version: 1, keyEpoch: 1, blob, deleted: false, sig: null, maxVersionSeen: 1, verified: true, previous: null, unsupported: false });
      }
      await store.putItems(rows);
      const ms = performance.now() - t0;
      store.close();
      return ms;
    };

    const rows = [];
    let memory = [];
    // The last round only watches memory: its forced collections would distort the timing.
    for (let r = 0; r <= ROUNDS; r++) {
      const watch = r === ROUNDS;
      const d = devices[r];
      const engine = d.sync.engine;
      if ((await engine.liveCount(vaultId)) !== 0) throw new Error("the device holds codes before its pull");
      // Heap after each page, once the page is applied and stored.
      const heap = [];
      const realPut = d.store.putVault.bind(d.store);
      d.store.putVault = async (v) => {
        await realPut(v);
        if (!watch) return;
        if (globalThis.gc) globalThis.gc();
        heap.push(process.memoryUsage().heapUsed);
      };
      // Where the pull's time goes: the service round trips and the local writes.
      const spent = { list: 0, store: 0 };
      const timed = (obj, name, bucket) => {
        const real = obj[name].bind(obj);
        obj[name] = async (...args) => {
          const t = performance.now();
          try {
            return await real(...args);
          } finally {
            spent[bucket] += performance.now() - t;
          }
        };
      };
      timed(d.client.wiring.api, "listItems", "list");
      timed(d.store, "putItems", "store");
      const bareMs = await bare();
      const t0 = performance.now();
      await engine.pullVault(vaultId);
      const pullMs = performance.now() - t0;
      const live = await engine.liveCount(vaultId);
      if (live !== CODES) throw new Error(`pulled ${live} of ${CODES}`);
      if (watch) memory = heap;
      else rows.push({ pullMs, bareMs, ratio: pullMs / bareMs, spent });
      d.client.dispose();
      d.store.close();
    }
    const m = median(rows.map((x) => x.ratio));
    const best = rows.find((x) => x.ratio === m);
    const mb = (b) => (b / 1_048_576).toFixed(1);
    const pages = memory.length - 1;
    console.log(`full pull of ${CODES} codes: ${median(rows.map((x) => x.pullMs)).toFixed(0)} ms; bare opens and store write: ${median(rows.map((x) => x.bareMs)).toFixed(0)} ms`);
    over = m > 2;
    console.log(`ratio (min-median of ${ROUNDS}): ${Math.min(...rows.map((x) => x.ratio)).toFixed(2)}-${m.toFixed(2)}x (${over ? "OVER" : "within"} 2x)`);
    console.log(`of the median pull: listing pages ${best.spent.list.toFixed(0)} ms, storing ${best.spent.store.toFixed(0)} ms, the rest checking and decrypting`);
    console.log(`heap after page 1 / middle / last of ${pages}: ${mb(memory[0])} / ${mb(memory[Math.floor(pages / 2)])} / ${mb(memory[pages - 1])} MiB${globalThis.gc ? "" : " (run with --expose-gc for settled numbers)"}`);
    console.log("the stored items themselves live in fake-indexeddb's memory, so the heap grows by their size; what a page adds beyond that is released");
  } finally {
    await service.close();
  }
}
// The devices' session timers would keep the process alive.
process.exit(over ? 1 : 0);
