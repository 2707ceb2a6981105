// Verifying an organisation's audit log of 10,000 member events: the chain verdict and every
// event's signature through the client's verifiers, against the bare SHA-256 and Ed25519 checks
// over the same bytes (the least any verifier must do).
// Run from the repository root: node bench/web/audit_chain.mjs
// Target: within 1.5x of the bare checks. Run it on a quiet machine; it prints the load average.
import { loadavg } from "node:os";
import { importSdk } from "./sdk_bundle.mjs";

const EVENTS = Number(process.env.EVENTS ?? 10_000);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const TARGET = 1.5;

const c = await importSdk([
  "export * from {src/sdk/crypto/index.ts};",
  "export { computeEventHash, signEvent, signedEventMessage, GENESIS_HASH } from {src/sdk/audit/events.ts};",
  "export { chainVerdict } from {src/sdk/audit/chain.ts};",
  "export { AuditSignatureVerifier } from {src/sdk/audit/signatures.ts};",
]);
await c.initCrypto();

const orgId = "org-bench-0001";
const identity = c.newIdentity(1);
const userId = "user-bench-0001";
const events = [];
const signatures = {};
let prevHash = c.GENESIS_HASH;
const t0 = Date.parse("2026-01-01T00:00:00Z");
for (let seq = 1; seq <= EVENTS; seq++) {
  const e = {
    eventId: `ev-${seq}`,
    orgId,
    seq,
    prevHash,
    serverTs: new Date(t0 + seq * 1000).toISOString(),
    type: seq % 3 ? "item.updated" : "item.code_copied",
    source: seq % 3 ? "member" : "client",
    v: 2,
    actorUserId: userId,
    actorDeviceId: "device-bench",
    reqNonce: c.base64urlEncode(c.randomBytes(16)),
    vaultId: "vault-bench-0001",
    itemId: `item-${seq % 500}`,
    meta: { platform: "desktop" },
  };
  e.hash = c.computeEventHash(e);
  prevHash = e.hash;
  events.push(e);
  const s = c.signEvent(e, identity);
  signatures[e.eventId] = { identityVersion: s.identityVersion, sig: s.sig };
}

// The client's verifier with its own identity as the signer and a store in memory.
const kv = new Map();
const store = { getKv: async (k) => kv.get(k) ?? null, setKv: async (k, v) => void kv.set(k, v) };
const verifier = new c.AuditSignatureVerifier({
  store,
  trust: () => null,
  self: () => ({ userId, identityVersion: 1, ed25519PublicKey: identity.ed25519PublicKey }),
  now: () => t0 + (EVENTS + 60) * 1000,
});

// The bare work: the bytes each check covers, prepared beforehand, then only hashing and verifying.
const hashInputs = events.map((e) => {
  const { hash: _h, ...rest } = e;
  return c.concatBytes(c.base64urlDecode(e.prevHash), c.utf8Encode(c.canonicalJson(rest)));
});
const messages = events.map((e) => c.signedEventMessage(e));
const sigBytes = events.map((e) => c.base64urlDecode(signatures[e.eventId].sig));

const rows = [];
for (let r = 0; r < ROUNDS; r++) {
  let t = performance.now();
  const verdict = c.chainVerdict(orgId, events, null, 365, Date.now());
  const checked = await verifier.check(orgId, events, signatures, []);
  const clientMs = performance.now() - t;
  if (verdict.state !== "verified" || Object.values(checked).some((v) => v.state !== "valid")) throw new Error("the bench log does not verify");
  t = performance.now();
  let ok = 0;
  for (let i = 0; i < EVENTS; i++) {
    if (c.base64urlEncode(c.sha256(hashInputs[i])) === events[i].hash) ok++;
    if (c.ed25519Verify(identity.ed25519PublicKey, messages[i], sigBytes[i])) ok++;
  }
  const bareMs = performance.now() - t;
  if (ok !== 2 * EVENTS) throw new Error("the bare checks fail");
  rows.push({ clientMs, bareMs });
}
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const min = (xs) => Math.min(...xs);
const client = rows.map((x) => x.clientMs);
const bare = rows.map((x) => x.bareMs);
const ratio = (min(client) + median(client)) / (min(bare) + median(bare));
console.log(`load average (1/5/15 min): ${loadavg().map((x) => x.toFixed(2)).join(" / ")}`);
console.log(`chain and signatures of ${EVENTS} events: ${median(client).toFixed(1)} ms (min ${min(client).toFixed(1)}); bare hashes and Ed25519 checks: ${median(bare).toFixed(1)} ms (min ${min(bare).toFixed(1)})`);
console.log(`ratio (min-median of ${ROUNDS}): ${ratio.toFixed(2)}x  (target ${TARGET}x)`);
if (ratio > TARGET) process.exitCode = 1;
