// Importing a 20,000-row Chromium-style password CSV into the passwords space of an unlocked device: parsing
// the text, converting the rows, the preview's duplicate check, and the commit in batches against the local
// account service over loopback HTTP. Prints the time of each stage, the progress reports seen and the longest
// stretch the event loop was held during the commit. The local service answers in the same process, so that
// stretch includes its own work on each batch; in the app the service is elsewhere.
// The bare work, in the same run on a second account's empty vault: the same rows made into login records,
// sealed and signed as the space does it, sent 25 to a call with three calls at once in groups of 75, and each
// group's records stored in one write of their own.
// Run from the repository root: node bench/web/password_import.mjs [rows]
// Target: every row lands, with progress reported for each; the commit within 2x of the bare work (exit 1 when over).
import { loadavg } from "node:os";
import { importSdk } from "./sdk_bundle.mjs";

const ROWS = Number(process.argv[2] ?? 20_000);
const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";

const c = await importSdk([
  "export { initCrypto } from {src/sdk/crypto/index.ts};",
  "export { parseCsv } from {src/sdk/transfer/csv.ts};",
  "export { IMPORT_BATCH } from {src/sdk/transfer/space_transfer.ts};",
  "export { newLoginRecord, loginPlaintext, fitLoginSize } from {src/sdk/passwords/login_record.ts};",
  "export { cutBatches, inFlight, BATCHES_IN_FLIGHT } from {src/sdk/sync/batches.ts};",
  "export { readPasswordCsv } from {src/sdk/transfer/password_csv.ts};",
  "export { registerAccount, device, PASSWORD } from {src/sdk/sync/fixture.ts};",
  "export { startTestService } from {fake-service/testing.ts};",
]);
await c.initCrypto();

let csv = "name,url,username,password,note\r\n";
for (let i = 0; i < ROWS; i++) {
  const note = i % 10 === 0 ? `"nota ${i}\r\nsegunda línea"` : "";
  csv += `Cuenta ${i},https://site${i}.example.com/login,user${i}@example.com," contraseña-${i}",${note}\r\n`;
}

const service = await c.startTestService();
let failed = false;
try {
  const acct = await c.registerAccount(service);
  const d = await c.device(service, acct, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
  const space = d.client.passwords;
  await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: c.PASSWORD });
  await space.whenSynced();
  const vaultId = space.personalVaultId();

  let t = performance.now();
  const cells = c.parseCsv(csv);
  const parseMs = performance.now() - t;
  t = performance.now();
  const read = c.readPasswordCsv(csv);
  const readMs = performance.now() - t;
  t = performance.now();
  const preview = space.previewImport(csv, { vaultId });
  const previewMs = performance.now() - t;
  if (cells.length !== ROWS + 1 || read.rows.length !== ROWS || preview.rows.length !== ROWS) throw new Error("rows lost while reading");

  let stall = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    stall = Math.max(stall, now - last - 10);
    last = now;
  }, 10);
  let reports = 0;
  t = performance.now();
  const result = await space.commitImport(preview.rows, { vaultId, onProgress: () => reports++ });
  const commitMs = performance.now() - t;
  clearInterval(timer);
  d.client.dispose();

  // The bare work on a fresh vault of a second account.
  const acct2 = await c.registerAccount(service);
  const d2 = await c.device(service, acct2, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
  const space2 = d2.client.passwords;
  await space2.setupSeparated({ password: SPACE_PASSWORD, codesPassword: c.PASSWORD });
  await space2.whenSynced();
  const content = space2.content;
  const vault2 = content.vault(space2.personalVaultId());
  const at = new Date().toISOString();
  const rows2 = space2.previewImport(csv, { vaultId: vault2.vaultId }).rows;
  t = performance.now();
  let landed = 0;
  for (let i = 0; i < rows2.length; i += c.IMPORT_BATCH) {
    const group = rows2.slice(i, i + c.IMPORT_BATCH).map((r) => {
      const itemId = content.newId();
      const record = c.fitLoginSize(c.newLoginRecord({ title: r.title, username: r.username, password: r.password, urls: r.urls, notes: r.notes, folderId: null, tags: [], favorite: false, reprompt: false }, "bench", at), space2.blobMax());
      return { itemId, ...content.sealWrite(vault2, itemId, 0, false, { kind: "login", record: c.loginPlaintext(record) }) };
    });
    const stored = [];
    await c.inFlight(c.cutBatches(group), c.BATCHES_IN_FLIGHT, async (batch) => {
      const answer = await content.host.gated("POST", `/v1/vaults/${vault2.vaultId}/items:batch`, { writes: batch });
      for (const r of answer.results) if (r.status === "ok") landed++;
      stored.push(...batch.map((w) => ({ itemId: w.itemId, version: 1, keyEpoch: w.keyEpoch, deleted: false, blob: w.blob, seq: 0, sig: w.sig })));
    });
    await content.host.store.setKv(`bench.bare.${i}`, stored);
  }
  const bareMs = performance.now() - t;
  d2.client.dispose();
  if (landed !== ROWS) throw new Error(`${landed} of ${ROWS} bare writes landed`);

  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  console.log(`rows ${ROWS}: parse ${s(parseMs)}, parse + convert ${s(readMs)} (convert ${s(readMs - parseMs)}), preview with duplicates ${s(previewMs)}, commit ${s(commitMs)} (${Math.round(ROWS / (commitMs / 1000))} rows/s)`);
  console.log(`bare work ${s(bareMs)}, commit / bare ${(commitMs / bareMs).toFixed(2)} (target 2)`);
  console.log(`progress reports ${reports}, longest event-loop stall during the commit ${Math.round(stall)} ms`);
  if (commitMs > 2 * bareMs) failed = true;
  if (result.created !== ROWS || result.failed.length > 0 || reports !== ROWS + 1) {
    console.log(`created ${result.created}, failed ${result.failed.length}`);
    failed = true;
  }
} finally {
  await service.close();
}
process.exit(failed ? 1 : 0);
