// Password unlock of a signed-in client (sync installed, as createClient does) whose local store
// caches 1,000, 10,000 and 50,000 codes, verified as a pull leaves them, against the bare work the
// unlock cannot avoid: one Argon2id derivation (64 MiB, 3 passes), the wrap-key HKDF, the identity
// envelope and the personal vault key envelope, in the same process. The store is fake-indexeddb
// in Node, so the ratio includes its reads; bench/web/webkit runs the same in WebKitGTK.
// Run from the repository root: node bench/web/unlock.mjs [sizes...]
// Target: within 1.5x of the bare sum at every size (ratios min-median; exit 1 when over).
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { unlockLinearity } from "./unlock_linearity.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(pathToFileURL(require.resolve("rolldown")).href);
(await import(pathToFileURL(join(web, "tools/aead_core.mjs")).href)).ensureAeadCore();

const ROUNDS = 7;
const out = mkdtempSync(join(tmpdir(), "unlock-bench-"));
try {
  const entry = join(out, "entry.ts");
  const src = (p) => JSON.stringify(join(web, "src/sdk", p));
  writeFileSync(
    entry,
    [
      `export * from ${src("crypto/index.ts")};`,
      `export { createClient } from ${src("client/client.ts")};`,
      `export { IndexedDbStore } from ${src("store/indexeddb_store.ts")};`,
      `export { KV } from ${src("store/keys.ts")};`,
    ].join("\n"),
  );
  await build({
    input: entry,
    external: [/^@noble\//, /^@scure\//, /^libsodium/, /^idb$/],
    output: { file: join(out, "sdk.mjs"), format: "esm", paths: (id) => pathToFileURL(require.resolve(id)).href },
    logLevel: "silent",
  });
  await import(pathToFileURL(require.resolve("fake-indexeddb/auto")).href);
  const { IDBFactory } = await import(pathToFileURL(require.resolve("fake-indexeddb")).href);
  const c = await import(pathToFileURL(join(out, "sdk.mjs")).href);
  await c.initCrypto();

  const password = "correct horse battery staple";
  const userId = "u-bench";
  const vaultId = "personal-bench";
  const salt = c.newKdfSalt();
  const keys = c.deriveAccountKeys(password, salt, { kdfVersion: 1 });
  const identity = c.newIdentity(1);
  const vaultKey = c.newRandomKey();
  const wrappedIdentity = c.wrapIdentity(keys.wrapKey, identity, userId);
  const wrappedVaultKey = c.wrapVaultKey(keys.wrapKey, vaultKey, { userId, vaultId, keyEpoch: 1 });
  const account = {
    userId,
    email: "bench@example.com",
    kdfVersion: 1,
    salt: c.base64urlEncode(salt),
    keysVersion: 1,
    identityVersion: 1,
    pkX25519: c.base64urlEncode(identity.x25519PublicKey),
    pkEd25519: c.base64urlEncode(identity.ed25519PublicKey),
    wrappedIdentity: c.base64urlEncode(wrappedIdentity),
    personalVaultId: vaultId,
  };

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

  function bare() {
    const t0 = performance.now();
    const master = c.deriveMasterKey(password, salt, { kdfVersion: 1 });
    const wrap = c.deriveWrapKey(master, 1);
    const id = c.unwrapIdentity(wrap, wrappedIdentity, userId, 1);
    const vk = c.unwrapVaultKey(wrap, wrappedVaultKey, { userId, vaultId, keyEpoch: 1 });
    const ms = performance.now() - t0;
    c.disposeIdentity(id);
    c.memzero(master, wrap, vk);
    return ms;
  }

  async function clientWith(codes) {
    const store = await c.IndexedDbStore.open("bench", new IDBFactory());
    await store.putAccount(account);
    await store.putVault({
      vaultId, type: "personal", role: "owner", keyEpoch: 1, state: null,
      wrappedVaultKey: c.base64urlEncode(wrappedVaultKey), wrappedBy: userId, pendingKey: null,
      manifest: null, manifestSig: null, manifestHash: null, nameBlob: null, orgId: null,
      rotationRequired: false, safeForTravel: false, cursor: null, lastSeq: 0, lastSyncAt: null, blocked: null,
    });
    const items = [];
    for (let i = 0; i < codes; i++) {
      const itemId = c.base64urlEncode(c.randomBytes(16));
      const blob = c.encryptItem(vaultKey, { vaultId, itemId, itemVersion: 1, keyEpoch: 1 }, { schema: 1, kind: "otp", issuer: `Issuer ${i}`, secret: "JBSWY3DPEHPK3PXP" });
      items.push({ vaultId, itemId, version: 1, keyEpoch: 1, blob: c.base64urlEncode(blob), deleted: false, sig: null, maxVersionSeen: 1, verified: true, previous: null, unsupported: false });
    }
    await store.putItems(items);
    const tokens = { accessToken: "a", refreshToken: "r", accessExpiresAt: Date.now() + 3_600_000, scope: "full", userId };
    const client = await c.createClient({
      baseUrl: "http://127.0.0.1:9",
      clientKind: "desktop",
      device: { name: "bench", platform: "windows" },
      adapters: { localStore: store, tokenStore: { get: () => tokens, set: () => undefined }, scheduler: { set: () => 0, clear: () => undefined } },
    });
    return { client, store };
  }

  const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
  const results = [];
  bare();
  for (const codes of sizes.length ? sizes : [1000, 10000, 50000]) {
    const { client, store } = await clientWith(codes);
    await client.session.unlockWithPassword(password);
    client.session.lock();
    // Bare work and unlock alternate, so a busy machine weighs on both alike.
    const ratios = [];
    const times = [];
    const bares = [];
    for (let r = 0; r < ROUNDS; r++) {
      const b = bare();
      const t0 = performance.now();
      await client.session.unlockWithPassword(password);
      const ms = performance.now() - t0;
      client.session.lock();
      times.push(ms);
      bares.push(b);
      ratios.push(ms / b);
    }
    const over = median(ratios) > 1.5;
    if (over) process.exitCode = 1;
    console.log(
      `unlock with ${String(codes).padStart(6)} stored codes: ${median(times).toFixed(1)} ms, bare ${median(bares).toFixed(1)} ms, ` +
        `${Math.min(...ratios).toFixed(2)}-${median(ratios).toFixed(2)}x the bare sum (${over ? "OVER" : "within"} 1.5x)`,
    );
    results.push({ codes, ms: median(times), bareMs: median(bares) });
    client.dispose();
    store.close();
  }
  console.log(unlockLinearity(results));
  c.wipeAccountKeys(keys);
} finally {
  rmSync(out, { recursive: true, force: true });
}
