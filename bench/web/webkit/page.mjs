// The benchmark page run by host.c in WebKitGTK: envelope opens, one-time codes and password
// unlocks with real IndexedDB, each reported as one JSON line through the host's handler.
import sodium from "libsodium-wrappers-sumo";
import * as c from "../../../web/src/sdk/crypto/index.ts";
import { totpCode } from "../../../web/src/sdk/codes/otp_codes.ts";
import { createClient } from "../../../web/src/sdk/client/client.ts";
import { IndexedDbStore } from "../../../web/src/sdk/store/indexeddb_store.ts";

const say = (x) => window.webkit.messageHandlers.bench.postMessage(typeof x === "string" ? x : JSON.stringify(x));
const params = JSON.parse(document.getElementById("params").textContent);

// A native baseline run by the host between the page's rounds; resolves to its output.
async function native(line) {
  const out = await window.webkit.messageHandlers.native.postMessage(line);
  if (out == null) throw new Error(`the native run failed: ${line}`);
  return out;
}

function perOp(fn, n) {
  const t = performance.now();
  for (let i = 0; i < n; i++) fn();
  return ((performance.now() - t) * 1e6) / n; // ns
}

async function envelopes() {
  for (const size of [256, 8192 - 47, 12 * 1024]) {
    const n = size <= 256 ? 20000 : 3000;
    const key = c.newRandomKey();
    const context = ["tavimoro/item", "dmF1bHQtaWQtMTIzNDU2", "aXRlbS1pZC0xMjM0NTY3", "42", "3"];
    const opts = { purpose: c.BlobPurpose.Item, keyEpoch: 3, context };
    const blob = c.sealBlob(key, new Uint8Array(size), opts);
    const ad = new Uint8Array([...blob.subarray(0, 31), ...c.encodeContext(context)]);
    const ct = blob.subarray(31), nonce = blob.slice(7, 31);
    const lent = () => c.openBlobWith(key, blob, opts, (p) => p[0]);
    const copy = () => c.openBlob(key, blob, opts);
    const bare = () => sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ct, ad, nonce, key);
    perOp(lent, n / 10); perOp(copy, n / 10); perOp(bare, n / 10);
    const nn = size <= 256 ? 40000 : 8000;
    for (let r = 0; r < params.rounds; r++) {
      const nat = Number(await native(`crypto_native open ${nn} ${size}`)) / nn;
      say({ kind: "open", size, native: nat, lent: perOp(lent, n), copy: perOp(copy, n), bare: perOp(bare, n) });
    }
  }
}

// The account's derivation as the SDK runs it on the page, against native libsodium's and
// libsodium.js's crypto_pwhash, each round one after the other; then once more readied as the
// unlock page readies it while the password is typed.
async function argon2() {
  const salt = new Uint8Array(16).fill(7);
  const pw = new TextEncoder().encode("correct horse battery staple");
  c.derivePasswordKey("warm-up", salt, { kdfVersion: 1 });
  sodium.crypto_pwhash(32, pw, salt, 3, 67108864, sodium.crypto_pwhash_ALG_ARGON2ID13);
  for (let r = 0; r < params.rounds; r++) {
    const nat = Number(await native("crypto_native pwhash 1")) / 1e6;
    let t = performance.now();
    c.derivePasswordKey("correct horse battery staple", salt, { kdfVersion: 1 });
    const ms = performance.now() - t;
    t = performance.now();
    sodium.crypto_pwhash(32, pw, salt, 3, 67108864, sodium.crypto_pwhash_ALG_ARGON2ID13);
    const lib = performance.now() - t;
    c.preparePasswordHash(64 * 1024 * 1024);
    t = performance.now();
    c.derivePasswordKey("correct horse battery staple", salt, { kdfVersion: 1 });
    say({ kind: "argon2", native: nat, ms, lib, typed: performance.now() - t });
  }
}

async function codes() {
  const N = 10000;
  const secrets = Array.from({ length: N }, (_, i) => Uint8Array.from({ length: 20 }, (_, j) => (i * 31 + j * 7) & 255));
  const t0 = 1_700_000_000;
  let sink = 0;
  const run = () => { for (let i = 0; i < N; i++) sink ^= totpCode(secrets[i], t0 + i, { algorithm: "SHA1", digits: 6, period: 30 }).charCodeAt(0); };
  run();
  for (let r = 0; r < params.rounds; r++) {
    const nat = Number((await native(`otp_native ${N}`)).split("\n")[1]) / N;
    say({ kind: "totp", native: nat, ns: perOp(run, 1) / N, sink: sink & 1 });
  }
}

async function unlocks() {
  const password = "correct horse battery staple";
  const userId = "u-bench", vaultId = "personal-bench";
  const salt = c.newKdfSalt();
  const keys = c.deriveAccountKeys(password, salt, { kdfVersion: 1 });
  const identity = c.newIdentity(1);
  const vaultKey = c.newRandomKey();
  const wrappedIdentity = c.wrapIdentity(keys.wrapKey, identity, userId);
  const wrappedVaultKey = c.wrapVaultKey(keys.wrapKey, vaultKey, { userId, vaultId, keyEpoch: 1 });
  const account = {
    userId, email: "bench@example.com", kdfVersion: 1, salt: c.base64urlEncode(salt), keysVersion: 1, identityVersion: 1,
    pkX25519: c.base64urlEncode(identity.x25519PublicKey), pkEd25519: c.base64urlEncode(identity.ed25519PublicKey),
    wrappedIdentity: c.base64urlEncode(wrappedIdentity), personalVaultId: vaultId,
  };
  // The bare work, and the share of it after the derivation (the key opens).
  const bare = () => {
    const t = performance.now();
    const master = c.deriveMasterKey(password, salt, { kdfVersion: 1 });
    const t1 = performance.now();
    const wrap = c.deriveWrapKey(master, 1);
    const id = c.unwrapIdentity(wrap, wrappedIdentity, userId, 1);
    const vk = c.unwrapVaultKey(wrap, wrappedVaultKey, { userId, vaultId, keyEpoch: 1 });
    const end = performance.now();
    c.disposeIdentity(id);
    c.memzero(master, wrap, vk);
    return { ms: end - t, opens: end - t1 };
  };
  bare();
  for (const count of params.unlockSizes) {
    const store = await IndexedDbStore.open(`bench-${count}`);
    await store.clear();
    await store.putAccount(account);
    await store.putVault({
      vaultId, type: "personal", role: "owner", keyEpoch: 1, state: null, wrappedVaultKey: c.base64urlEncode(wrappedVaultKey), wrappedBy: userId,
      pendingKey: null, manifest: null, manifestSig: null, manifestHash: null, nameBlob: null, orgId: null, rotationRequired: false,
      safeForTravel: false, cursor: null, lastSeq: 0, lastSyncAt: null, blocked: null,
    });
    for (let at = 0; at < count; at += 1000) {
      const items = [];
      for (let i = at; i < Math.min(count, at + 1000); i++) {
        const itemId = c.base64urlEncode(c.randomBytes(16));
        const blob = c.encryptItem(vaultKey, { vaultId, itemId, itemVersion: 1, keyEpoch: 1 }, { schema: 1, kind: "otp", issuer: `Issuer ${i}`, secret: "JBSWY3DPEHPK3PXP" });
        items.push({ vaultId, itemId, version: 1, keyEpoch: 1, blob: c.base64urlEncode(blob), deleted: false, sig: null, maxVersionSeen: 1, verified: true, previous: null, unsupported: false });
      }
      await store.putItems(items);
    }
    const tokens = { accessToken: "a", refreshToken: "r", accessExpiresAt: Date.now() + 3_600_000, scope: "full", userId };
    const client = await createClient({
      baseUrl: "http://127.0.0.1:9",
      clientKind: "desktop",
      device: { name: "bench", platform: "windows" },
      adapters: { localStore: store, tokenStore: { get: () => tokens, set: () => undefined }, scheduler: { set: () => 0, clear: () => undefined } },
    });
    await client.session.unlockWithPassword(password);
    client.session.lock();
    const unlock = async () => {
      const t = performance.now();
      await client.session.unlockWithPassword(password);
      const ms = performance.now() - t;
      client.session.lock();
      return ms;
    };
    for (let r = 0; r < params.rounds; r++) {
      const nativeArgon = Number(await native("crypto_native pwhash 1")) / 1e6;
      const b = bare();
      const ms = await unlock();
      // As the unlock page has it while the password is typed: the derivation's code compiled and
      // its memory written once.
      c.preparePasswordHash(64 * 1024 * 1024);
      const typed = await unlock();
      say({ kind: "unlock", count, ms, typed, bare: b.ms, opens: b.opens, nativeArgon });
    }
    client.dispose();
    store.close();
  }
  c.wipeAccountKeys(keys);
}

(async () => {
  await c.initCrypto();
  await sodium.ready;
  say({ kind: "engine", userAgent: navigator.userAgent, libsodium: sodium.SODIUM_VERSION_STRING });
  if (params.parts.includes("argon2")) await argon2();
  if (params.parts.includes("open")) await envelopes();
  if (params.parts.includes("totp")) await codes();
  if (params.parts.includes("unlock")) await unlocks();
  say("done");
})().catch((e) => say(`fail: ${e && e.stack ? e.stack : e}`));
