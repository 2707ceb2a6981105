// Importing 10,000 codes into the personal vault of an unlocked device, as the import pages do it: the
// preview's duplicate check against the codes already there, then one `createItems` for the vault and the
// outbox sending every code to the local account service over loopback HTTP. Against the bare work of the
// same records in the same batch sizes, in the same run: seal and sign each code as the engine does, store
// the queued entries in one write, send them 25 to a call, and store each call's accepted records.
// Run from the repository root: node bench/web/codes_import.mjs [codes] [rounds]
// Target: the import within 2x of the bare work (min-median of the rounds; exit 1 when over), every code
// sent, and no stretch over 100 ms of the event loop held outside the service's own answers.
import { loadavg } from "node:os";
import { importSdk } from "./sdk_bundle.mjs";

const CODES = Number(process.argv[2] ?? 10_000);
const ROUNDS = Number(process.argv[3] ?? 3);

const c = await importSdk([
  "export { initCrypto, randomBytes } from {src/sdk/crypto/index.ts};",
  "export { newOtpItem } from {src/sdk/codes/otp_item.ts};",
  "export { encodeOtpRecord } from {src/sdk/codes/otp_record.ts};",
  "export { previewCodesImport } from {src/sdk/codes/importers/preview.ts};",
  "export { chunks, BATCH_SIZE } from {src/sdk/sync/batches.ts};",
  "export { registerAccount, device } from {src/sdk/sync/fixture.ts};",
  "export { startTestService } from {fake-service/testing.ts};",
]);
await c.initCrypto();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const s = (ms) => `${(ms / 1000).toFixed(2)} s`;

/** Distinct codes, as an importer hands them over. */
function importedItems(n, tag) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(c.newOtpItem({ issuer: `Servicio ${tag}-${i}`, account: `user${i}@example.com`, secret: c.randomBytes(20) }, Date.UTC(2026, 0, 1)));
  return out;
}

/** The longest the event loop went without running a 10 ms timer, while `run` ran. */
async function watched(run) {
  let stall = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    stall = Math.max(stall, now - last - 10);
    last = now;
  }, 10);
  const t = performance.now();
  try {
    const value = await run();
    return { ms: performance.now() - t, stall, value };
  } finally {
    clearInterval(timer);
  }
}

const service = await c.startTestService();
let over = false;
try {
  console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
  const rows = { preview: [], commit: [], bare: [], stall: [] };
  for (let round = 0; round < ROUNDS; round++) {
    // Each round has an account of its own, so the vault starts empty for both the import and the bare work.
    const acct = await c.registerAccount(service);
    const d = await c.device(service, acct, { session: { idleTimeoutMs: 0 } });
    const vaultId = acct.personal.vaultId;
    const items = importedItems(CODES, round);
    const existing = importedItems(1_000, `old${round}`);

    const p = await watched(async () => c.previewCodesImport({ source: "aegis", items, warnings: [], errors: [] }, existing, vaultId));
    if (p.value.entries.length !== CODES) throw new Error("the preview lost codes");
    rows.preview.push(p.ms);

    const inits = p.value.entries.map((e) => {
      const { schema: _s, folderId: _f, ...init } = e.item;
      return init;
    });
    let queuedMs = 0;
    const commit = await watched(async () => {
      const t0 = performance.now();
      await d.client.vaults.createItems(vaultId, inits);
      queuedMs = performance.now() - t0;
      for (let i = 0; i < 20; i++) {
        const r = await d.client.sync.flush({ force: true });
        if (r.remaining === 0) return;
      }
      throw new Error("the outbox did not empty");
    });
    const stored = (await d.store.listItems(vaultId)).length;
    if (stored !== CODES) throw new Error(`${stored} of ${CODES} codes stored after the import`);
    rows.commit.push(commit.ms);
    rows.stall.push(commit.stall);

    // The bare work on a second account's empty vault: the engine's own sealing and signing, one store
    // write of the queued entries, the same calls to the service in the same sizes, each call's records stored.
    const acct2 = await c.registerAccount(service);
    const d2 = await c.device(service, acct2, { session: { idleTimeoutMs: 0 } });
    const engine = d2.client.sync.engine;
    const vault2 = await d2.store.getVault(acct2.personal.vaultId);
    const api = d2.client.wiring.api;
    const fresh = importedItems(CODES, `bare${round}`);
    const bare = await watched(async () => {
      const writes = fresh.map((item, i) => {
        const itemId = `bare-${i}`;
        const sealed = engine.seal(vault2, itemId, 1, { ...c.encodeOtpRecord(item), updatedByDevice: "bench" });
        const w = { itemId, baseVersion: 0, version: 1, keyEpoch: sealed.keyEpoch, deleted: false, blob: sealed.blob };
        if (sealed.sig) w.sig = sealed.sig;
        return w;
      });
      await d2.store.putOutboxEntries(writes.map((w, i) => ({ ...w, id: `o${i}`, vaultId: vault2.vaultId, createdAt: "", attempts: 0, nextAttemptAt: 0, lastError: null })));
      for (const batch of c.chunks(writes, c.BATCH_SIZE)) {
        const answer = await api.batchItems(vault2.vaultId, { items: batch });
        if ((answer.results ?? []).some((r) => r.status !== "ok")) throw new Error("the service refused a bare write");
        await d2.store.putItems(batch.map((w) => ({ vaultId: vault2.vaultId, itemId: w.itemId, version: 1, keyEpoch: w.keyEpoch, deleted: false, blob: w.blob, sig: w.sig ?? null })));
      }
    });
    rows.bare.push(bare.ms);
    d.client.dispose();
    d2.client.dispose();
    console.log(`round ${round + 1}: preview ${s(p.ms)}, import ${s(commit.ms)} (queued in ${s(queuedMs)}; longest stall ${Math.round(commit.stall)} ms), bare work ${s(bare.ms)}`);
  }
  const ratio = median(rows.commit) / Math.min(...rows.bare);
  console.log(
    `codes ${CODES}: preview (against 1,000 already there) ${s(median(rows.preview))}, import and send ${s(median(rows.commit))} (${Math.round(CODES / (median(rows.commit) / 1000))} codes/s), bare work ${s(Math.min(...rows.bare))}, ratio ${ratio.toFixed(2)} (target 2)`,
  );
  console.log(`longest event-loop stall during the import ${Math.round(Math.max(...rows.stall))} ms (includes the in-process service's own work)`);
  if (ratio > 2) over = true;
} finally {
  await service.close();
}
process.exit(over ? 1 : 0);
