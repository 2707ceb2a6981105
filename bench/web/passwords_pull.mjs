// A full pull of 10,000 logins of the passwords space by an unlocked device (list pages from the
// local account service over loopback HTTP, check, cache in fake-indexeddb, decrypt, classify each
// signature), against the bare work it needs in the same process: opening the 10,000 envelopes and
// writing the records and their highest versions to the store once; and against the same with each
// record's signature checked as well, which every pull of the space does.
// Run from the repository root: node --expose-gc bench/web/passwords_pull.mjs
// Target: within 1.3x of the bare work with the signatures checked (a pull cannot skip them); the
// ratio to the opens and writes alone is printed beside it. Run it on a quiet machine; it prints
// the load average.
import { loadavg } from "node:os";
import { pathToFileURL } from "node:url";
import { importSdk, require } from "./sdk_bundle.mjs";

const LOGINS = Number(process.env.LOGINS ?? 10_000);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
let over = false;
const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
{
  const c = await importSdk([
    "export * from {src/sdk/crypto/index.ts};",
    "export { openRecord, sealRecord } from {src/sdk/passwords/records.ts};",
    "export { IndexedDbStore } from {src/sdk/store/indexeddb_store.ts};",
    "export { registerAccount, device, PASSWORD } from {src/sdk/sync/fixture.ts};",
    "export { startTestService } from {fake-service/testing.ts};",
  ]);
  const { IDBFactory } = await import(pathToFileURL(require.resolve("fake-indexeddb")).href);
  await c.initCrypto();

  const service = await c.startTestService();
  const config = { "flags.passwords.enabled": true };
  const open = async (setup) => {
    const d = await c.device(service, acct, { config, session: { idleTimeoutMs: 0 } });
    const space = d.client.passwords;
    if (setup) await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: c.PASSWORD });
    else await space.unlockWithPassword(SPACE_PASSWORD);
    await space.whenSynced();
    return { d, space };
  };
  const acct = await c.registerAccount(service);
  try {
    const seeder = await open(true);
    const vaultId = seeder.space.personalVaultId();
    // The readers unlock while the vault is empty: what they pull afterwards is all of it.
    const readers = [];
    for (let r = 0; r <= ROUNDS; r++) readers.push(await open(false));

    const key = seeder.space.vaultKey(vaultId, 1);
    const at = "2026-01-01T00:00:00.000Z";
    const blobs = [];
    for (let i = 0; i < LOGINS; i += 25) {
      const writes = [];
      for (let j = i; j < Math.min(LOGINS, i + 25); j++) {
        const itemId = `login-${j}`;
        const record = { schema: 1, type: "login", title: `Cuenta ${j}`, username: `user${j}@example.com`, password: `contraseña-${j}`, urls: [{ url: `https://site${j}.example.com`, match: "base-domain" }], notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: null, folderId: null, tags: [], favorite: false, mobileOnly: false, reprompt: false, icon: null, androidApps: [], createdAt: at, updatedAt: at, deviceId: "bench" };
        const blob = c.sealRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, { kind: "login", record }, 8192);
        const sig = seeder.space.signRecord({ vaultId, itemId, version: 1, keyEpoch: 1, blob });
        blobs.push({ itemId, blob, sig });
        writes.push({ itemId, baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob, sig });
      }
      await seeder.space.gated("POST", `/v1/vaults/${vaultId}/items:batch`, { writes });
    }

    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    let stores = 0;
    // The signer's public key, as the readers hold it.
    const ed25519 = seeder.space.lock.secrets.identity.ed25519PublicKey.slice();
    const bare = async (verify) => {
      const store = await c.IndexedDbStore.open(`bare-${stores++}`, new IDBFactory());
      const t0 = performance.now();
      const cached = [];
      const maxSeen = {};
      for (const { itemId, blob, sig } of blobs) {
        c.openRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, blob);
        if (verify && !c.verifyItemAttestation(ed25519, { space: "passwords", vaultId, itemId, version: 1, keyEpoch: 1, blob }, sig)) throw new Error("bad signature");
        cached.push({ itemId, version: 1, keyEpoch: 1, deleted: false, blob, seq: 0 });
        maxSeen[itemId] = 1;
      }
      await store.setKv(`space.items.${vaultId}`, cached);
      await store.setKv(`space.maxSeen.${vaultId}`, maxSeen);
      const ms = performance.now() - t0;
      store.close();
      return ms;
    };

    const rows = [];
    let memory = [];
    // The last round only watches memory: its forced collections would distort the timing.
    for (let r = 0; r <= ROUNDS; r++) {
      const watch = r === ROUNDS;
      const { d, space } = readers[r];
      const heap = [];
      const spent = { list: 0 };
      const gated = space.gated.bind(space);
      space.gated = async (method, path, body) => {
        const t = performance.now();
        try {
          return await gated(method, path, body);
        } finally {
          if (path.includes("/items")) {
            spent.list += performance.now() - t;
            if (watch) {
              if (globalThis.gc) globalThis.gc();
              heap.push(process.memoryUsage().heapUsed);
            }
          }
        }
      };
      const bareMs = await bare(false);
      const verifiedMs = await bare(true);
      const t0 = performance.now();
      await space.pull(vaultId);
      const pullMs = performance.now() - t0;
      const n = space.content.logins(vaultId).length;
      if (n !== LOGINS) throw new Error(`pulled ${n} of ${LOGINS}`);
      if (space.content.logins(vaultId).some((l) => l.signature.state !== "valid")) throw new Error("a signature did not verify");
      if (watch) memory = heap;
      else rows.push({ pullMs, bareMs, verifiedMs, ratio: pullMs / bareMs, ratioVerified: pullMs / verifiedMs, spent });
      d.client.dispose();
    }
    const m = median(rows.map((x) => x.ratio));
    const best = rows.find((x) => x.ratio === m);
    const mb = (b) => (b / 1_048_576).toFixed(1);
    const pages = memory.length;
    console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
    console.log(`full pull of ${LOGINS} logins: ${median(rows.map((x) => x.pullMs)).toFixed(0)} ms; bare opens and store writes: ${median(rows.map((x) => x.bareMs)).toFixed(0)} ms`);
    const mv = median(rows.map((x) => x.ratioVerified));
    over = mv > 1.3;
    console.log(`ratio to the opens and writes alone (median of ${ROUNDS}): ${m.toFixed(2)}x`);
    console.log(`with each signature checked in the bare work too (${median(rows.map((x) => x.verifiedMs)).toFixed(0)} ms): ${Math.min(...rows.map((x) => x.ratioVerified)).toFixed(2)}-${mv.toFixed(2)}x (${over ? "OVER" : "within"} 1.3x)`);
    console.log(`of the median pull: listing pages ${best.spent.list.toFixed(0)} ms; the rest checking, caching, decrypting and verifying signatures`);
    console.log(`heap after page 1 / middle / last of ${pages}: ${mb(memory[0])} / ${mb(memory[Math.floor(pages / 2)])} / ${mb(memory[pages - 1])} MiB; peak RSS ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB${globalThis.gc ? "" : " (run with --expose-gc for settled numbers)"}`);
  } finally {
    await service.close();
  }
}
// The devices' session timers would keep the process alive.
process.exit(over ? 1 : 0);
