// A pull of 1,000, 10,000 and 50,000 new codes by an unlocked device that has synced its empty
// vault (the codes space's engine as createClient installs it: pages from the local account
// service over loopback HTTP, checked, decrypted, stored in fake-indexeddb), against the bare work
// any pull must do in the same process: list the same pages from the service, open every
// envelope, and store each page's rows in one write to a fresh store of the same kind.
// Run from the repository root: node bench/web/sync_pull.mjs [sizes...]
// PROFILE=dir writes a CPU profile of the timed pulls of each size there.
// Target: within 2x of the bare work at every size (ratios min-median; exit 1 when over), with
// memory that does not grow with the number of pages.
import { mkdirSync, writeFileSync } from "node:fs";
import { Session } from "node:inspector/promises";
import { loadavg } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { importSdk, require } from "./sdk_bundle.mjs";

// Fewer rounds where one takes seconds; more where the noise of a loaded machine weighs more.
const roundsFor = (codes) => (codes >= 50_000 ? 3 : 5);
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const SIZES = sizes.length ? sizes : [1_000, 10_000, 50_000];
const PROFILE = process.env.PROFILE ?? "";

const c = await importSdk([
  "export * from {src/sdk/crypto/index.ts};",
  "export { decodeRecord, encryptRecord } from {src/sdk/codes/record_codec.ts};",
  "export { newOtpItem } from {src/sdk/codes/otp_item.ts};",
  "export { encodeOtpRecord } from {src/sdk/codes/otp_record.ts};",
  "export { registerAccount, device } from {src/sdk/sync/fixture.ts};",
  "export { PAGE_SIZE } from {src/sdk/sync/types.ts};",
  "export { IndexedDbStore } from {src/sdk/store/indexeddb_store.ts};",
  "export { startTestService } from {fake-service/testing.ts};",
]);
await c.initCrypto();
const { IDBFactory } = await import(pathToFileURL(require.resolve("fake-indexeddb")).href);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (b) => (b / 1_048_576).toFixed(1);
const profiler = PROFILE ? new Session() : null;
if (profiler) {
  profiler.connect();
  await profiler.post("Profiler.enable");
  mkdirSync(PROFILE, { recursive: true });
}

const service = await c.startTestService();
const results = [];
let over = false;
try {
  console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
  for (const codes of SIZES) {
    const acct = await c.registerAccount(service);
    const vaultId = acct.personal.vaultId;
    const key = acct.personalKey;
    // Each round's device is unlocked, with its first sync done, before the codes exist: the
    // unlock's own sync would otherwise be the pull, and the timed one would find nothing new.
    // Only the largest size watches memory, in one more round: forced collections distort timing.
    const watchMemory = codes === Math.max(...SIZES);
    const ROUNDS = roundsFor(codes);
    const devices = [];
    for (let r = 0; r < ROUNDS + (watchMemory ? 1 : 0); r++) devices.push(await c.device(service, acct));
    // Seeded straight through the batch endpoint: the outbox is not what is measured here.
    const seeder = await c.device(service, acct);
    const secret = new Uint8Array(20).map((_, i) => i + 1);
    for (let i = 0; i < codes; i += 25) {
      const writes = [];
      for (let j = i; j < Math.min(codes, i + 25); j++) {
        const itemId = `code-${j}`;
        const item = c.newOtpItem({ issuer: `Issuer ${j}`, account: `user${j}@example.com`, secret }, Date.UTC(2026, 0, 1));
        const blob = c.encryptRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, { ...c.encodeOtpRecord(item), updatedByDevice: "bench" });
        writes.push({ itemId, baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob });
      }
      await seeder.client.wiring.api.batchItems(vaultId, { items: writes });
    }
    const api = seeder.client.wiring.api;

    let stores = 0;
    const bare = async () => {
      const store = await c.IndexedDbStore.open(`bare-${codes}-${stores++}`, new IDBFactory());
      const t0 = performance.now();
      let since = null;
      let n = 0;
      for (;;) {
        const page = await api.listItems(vaultId, { since, limit: c.PAGE_SIZE });
        const rows = [];
        for (const i of page.items) {
          c.decodeRecord(key, { vaultId, itemId: i.itemId, version: i.version, keyEpoch: i.keyEpoch }, i.blob);
          rows.push({ vaultId, itemId: i.itemId, version: i.version, seq: i.seq, keyEpoch: i.keyEpoch, deleted: i.deleted, blob: i.blob, maxVersionSeen: i.version, verified: true, previous: null, unsupported: false });
        }
        await store.putItems(rows);
        n += rows.length;
        since = page.nextCursor ?? since;
        if (!page.hasMore) break;
      }
      const ms = performance.now() - t0;
      if (n !== codes) throw new Error(`the bare work listed ${n} of ${codes}`);
      store.close();
      return ms;
    };

    // Once untimed, so neither side meets the service's pages cold.
    await bare();
    const rows = [];
    let memory = [];
    for (let r = 0; r < devices.length; r++) {
      const watch = r === ROUNDS;
      const d = devices[r];
      devices[r] = null;
      const engine = d.sync.engine;
      if ((await engine.liveCount(vaultId)) !== 0) throw new Error("the device holds codes before its pull");
      // Heap after each page, once the page is applied and stored (one item write per page).
      const heap = [];
      const realPut = d.store.putVaultItems.bind(d.store);
      d.store.putVaultItems = async (vaultId, items) => {
        const stored = await realPut(vaultId, items);
        if (!watch) return stored;
        if (globalThis.gc) globalThis.gc();
        heap.push(process.memoryUsage().heapUsed);
        return stored;
      };
      // Where the pull's time goes: the service round trips and the local item writes.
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
      timed(d.store, "putVaultItems", "store");
      // Bare work and pull alternate, so a busy machine weighs on both alike.
      const bareMs = watch ? 0 : await bare();
      if (profiler && !watch) await profiler.post("Profiler.start");
      const t0 = performance.now();
      await engine.pullVault(vaultId);
      const pullMs = performance.now() - t0;
      if (profiler && !watch) {
        const { profile } = await profiler.post("Profiler.stop");
        writeFileSync(join(PROFILE, `pull-${codes}-${r}.cpuprofile`), JSON.stringify(profile));
      }
      const live = await engine.liveCount(vaultId);
      if (live !== codes) throw new Error(`pulled ${live} of ${codes}`);
      if (watch) memory = heap;
      else rows.push({ pullMs, bareMs, ratio: pullMs / bareMs, spent });
      d.client.dispose();
      d.store.close();
    }
    seeder.client.dispose();
    seeder.store.close();

    const m = median(rows.map((x) => x.ratio));
    const best = rows.find((x) => x.ratio === m);
    const pullMs = median(rows.map((x) => x.pullMs));
    const bareMs = median(rows.map((x) => x.bareMs));
    const sizeOver = m > 2;
    if (sizeOver) over = true;
    results.push({ codes, pullMs, bareMs });
    console.log(
      `pull of ${String(codes).padStart(6)} codes: ${pullMs.toFixed(0)} ms, bare ${bareMs.toFixed(0)} ms, ` +
        `${Math.min(...rows.map((x) => x.ratio)).toFixed(2)}-${m.toFixed(2)}x the bare work (${sizeOver ? "OVER" : "within"} 2x); ` +
        `of the median pull: listing ${best.spent.list.toFixed(0)} ms, storing items ${best.spent.store.toFixed(0)} ms`,
    );
    if (watchMemory) {
      const pages = memory.length;
      console.log(
        `  heap after page 1 / middle / last of ${pages}: ${mb(memory[0])} / ${mb(memory[Math.floor(pages / 2)])} / ${mb(memory[pages - 1])} MiB` +
          `${globalThis.gc ? "" : " (run with --expose-gc for settled numbers)"}; the stored items live in fake-indexeddb's memory, so the heap grows by their size`,
      );
    }
  }
  const perItem = (ms, n) => (ms * 1000) / n;
  const first = results[0];
  const last = results[results.length - 1];
  console.log(
    `linearity, time per item: ${results.map((x) => `${x.codes}: pull ${perItem(x.pullMs, x.codes).toFixed(1)} µs, bare ${perItem(x.bareMs, x.codes).toFixed(1)} µs`).join("; ")}`,
  );
  if (results.length > 1) {
    console.log(
      `  per item, ${last.codes} against ${first.codes}: pull ${(perItem(last.pullMs, last.codes) / perItem(first.pullMs, first.codes)).toFixed(2)}x, ` +
        `bare ${(perItem(last.bareMs, last.codes) / perItem(first.bareMs, first.codes)).toFixed(2)}x (1.00 is linear)`,
    );
  }
} finally {
  profiler?.disconnect();
  await service.close();
}
process.exitCode = over ? 1 : 0;
