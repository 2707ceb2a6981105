// Importing 10,000 codes into the personal vault of an unlocked device, as the import pages do it: the
// preview's duplicate check against the codes already there, then one `createItems` for the vault and the
// outbox sending every code to the local account service over loopback HTTP. Against the bare work of the
// same records in the same batch sizes, in the same run: seal and sign each code as the engine does, store
// the queued entries in one write, send them 25 to a call, store each call's accepted records and clear its
// entries from the outbox.
// The rounds alternate which of the two runs first, so a machine that others load unevenly weighs on both
// alike, and each round's ratio is its import over its own bare work.
// Run from the repository root: node bench/web/codes_import.mjs [codes] [rounds]
// Target: the import within 2x of the bare work (the median of the rounds' ratios; exit 1 when over), and
// every code sent. The longest stall printed includes the in-process service's own answers; the page's own
// figure is bench/web/import_page.mjs's, in Chromium.
import { loadavg } from "node:os";
import { importSdk } from "./sdk_bundle.mjs";

const CODES = Number(process.argv[2] ?? 10_000);
const ROUNDS = Number(process.argv[3] ?? 5);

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

/** The longest the event loop went without running a 10 ms timer, while `run` ran, and the process's CPU time. */
async function watched(run) {
  const cpu0 = process.cpuUsage();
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
    const cpu = process.cpuUsage(cpu0);
    return { ms: performance.now() - t, cpuMs: (cpu.user + cpu.system) / 1000, stall, value };
  } finally {
    clearInterval(timer);
  }
}

const service = await c.startTestService();

/** The import as the pages do it, on a fresh account: the preview, then `createItems` and the outbox sent. */
async function importRun(round) {
  const acct = await c.registerAccount(service);
  const d = await c.device(service, acct, { session: { idleTimeoutMs: 0 } });
  try {
    const vaultId = acct.personal.vaultId;
    const items = importedItems(CODES, round);
    const existing = importedItems(1_000, `old${round}`);
    const p = await watched(async () => c.previewCodesImport({ source: "aegis", items, warnings: [], errors: [] }, existing, vaultId));
    if (p.value.entries.length !== CODES) throw new Error("the preview lost codes");
    const inits = p.value.entries.map((e) => {
      const { schema: _s, folderId: _f, ...init } = e.item;
      return init;
    });
    let queued = 0;
    const commit = await watched(async () => {
      const t0 = performance.now();
      await d.client.vaults.createItems(vaultId, inits);
      queued = performance.now() - t0;
      for (let i = 0; i < 20; i++) {
        const r = await d.client.sync.flush({ force: true });
        if (r.remaining === 0) return;
      }
      throw new Error("the outbox did not empty");
    });
    const stored = (await d.store.listItems(vaultId)).length;
    if (stored !== CODES) throw new Error(`${stored} of ${CODES} codes stored after the import`);
    return { preview: p.ms, commit: commit.ms, commitCpu: commit.cpuMs, stall: commit.stall, queued };
  } finally {
    d.client.dispose();
  }
}

/**
 * The bare work on a fresh account's empty vault: the engine's own sealing and signing, one store write of
 * the queued entries, the same calls to the service in the same sizes, each call's records stored and its
 * entries taken off the outbox (an outbox that keeps what it sent is not the same work).
 */
async function bareRun(round) {
  const acct = await c.registerAccount(service);
  const d = await c.device(service, acct, { session: { idleTimeoutMs: 0 } });
  try {
    const engine = d.client.sync.engine;
    const vault = await d.store.getVault(acct.personal.vaultId);
    const api = d.client.wiring.api;
    const fresh = importedItems(CODES, `bare${round}`);
    const bare = await watched(async () => {
      const writes = fresh.map((item, i) => {
        const itemId = `bare-${i}`;
        const sealed = engine.seal(vault, itemId, 1, { ...c.encodeOtpRecord(item), updatedByDevice: "bench" });
        const w = { itemId, baseVersion: 0, version: 1, keyEpoch: sealed.keyEpoch, deleted: false, blob: sealed.blob };
        if (sealed.sig) w.sig = sealed.sig;
        return w;
      });
      const ids = new Map(writes.map((w, i) => [w.itemId, `o${i}`]));
      await d.store.putOutboxEntries(writes.map((w) => ({ ...w, id: ids.get(w.itemId), vaultId: vault.vaultId, createdAt: "", attempts: 0, nextAttemptAt: 0, lastError: null })));
      for (const batch of c.chunks(writes, c.BATCH_SIZE)) {
        const answer = await api.batchItems(vault.vaultId, { items: batch });
        if ((answer.results ?? []).some((r) => r.status !== "ok")) throw new Error("the service refused a bare write");
        await d.store.putItems(batch.map((w) => ({ vaultId: vault.vaultId, itemId: w.itemId, version: 1, keyEpoch: w.keyEpoch, deleted: false, blob: w.blob, sig: w.sig ?? null })));
        await d.store.deleteOutboxEntries(batch.map((w) => ids.get(w.itemId)));
      }
    });
    return { bare: bare.ms, bareCpu: bare.cpuMs };
  } finally {
    d.client.dispose();
  }
}

let over = false;
try {
  console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
  const rows = { preview: [], commit: [], bare: [], stall: [], ratio: [], cpuRatio: [] };
  for (let round = 0; round < ROUNDS; round++) {
    const bareFirst = round % 2 === 1;
    const runs = bareFirst ? [() => bareRun(round), () => importRun(round)] : [() => importRun(round), () => bareRun(round)];
    const done = {};
    for (const run of runs) Object.assign(done, await run());
    rows.preview.push(done.preview);
    rows.commit.push(done.commit);
    rows.stall.push(done.stall);
    rows.bare.push(done.bare);
    rows.ratio.push(done.commit / done.bare);
    rows.cpuRatio.push(done.commitCpu / done.bareCpu);
    console.log(
      `round ${round + 1} (${bareFirst ? "bare work first" : "import first"}): preview ${s(done.preview)}, import ${s(done.commit)} (queued in ${s(done.queued)}; longest stall ${Math.round(done.stall)} ms), bare work ${s(done.bare)}, ratio ${(done.commit / done.bare).toFixed(2)} (CPU time ${s(done.commitCpu)} against ${s(done.bareCpu)}: ${(done.commitCpu / done.bareCpu).toFixed(2)})`,
    );
  }
  const ratio = median(rows.ratio);
  console.log(
    `codes ${CODES}: preview (against 1,000 already there) ${s(median(rows.preview))}, import and send ${s(median(rows.commit))} (${Math.round(CODES / (median(rows.commit) / 1000))} codes/s), bare work ${s(median(rows.bare))}, ratio ${ratio.toFixed(2)} (median of the ${ROUNDS} rounds: ${rows.ratio.map((r) => r.toFixed(2)).join(", ")}; target 2)`,
  );
  console.log(`CPU time of the process, import over bare work: ${median(rows.cpuRatio).toFixed(2)} (median; the service answers in the same process for both)`);
  console.log(`longest event-loop stall during the import ${Math.round(Math.max(...rows.stall))} ms (includes the in-process service's own work)`);
  if (ratio > 2) over = true;
} finally {
  await service.close();
}
process.exit(over ? 1 : 0);
