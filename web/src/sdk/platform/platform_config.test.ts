import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, sign } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { p256 } from "@noble/curves/nist.js";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { isSdkError } from "../api/errors";
import { createClient, type Client } from "../client/client";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import { MemoryTokens, device, failure, registerAccount } from "../sync/fixture";
import { configSignedMessage, createConfigVerifier, type ConfigVerifier, type PinnedConfigKey } from "./config_verifier";
import { normalizeConfig } from "./platform_config";

describe("the limits", () => {
  // Each row: key, [given, clamped] pairs (below the floor, above the ceiling, inside, a text, missing).
  it.each([
    ["limits.itemsPerVault", [[50, 100], [1e6, 100_000], [5_000, 5_000], ["500", 10_000], [undefined, 10_000]]],
    ["limits.blobMaxBytes", [[512, 1_024], [9_000, 8_192], [4_096, 4_096], [undefined, 8_192]]],
    ["limits.tombstoneRetentionDays", [[30, 90], [1_000, 730], [365, 365], [undefined, 180]]],
    ["limits.foldersPerVault", [[1, 10], [501, 500], [50, 50], [undefined, 200]]],
    ["limits.folderMaxDepth", [[0, 1], [4, 3], [2, 2], [undefined, 3]]],
    ["security.recovery.defaultWaitHours", [[1, 24], [169, 168], [48, 48], [undefined, 72]]],
    ["security.recovery.minWaitHours", [[0, 24], [500, 168], [undefined, 24]]],
    ["security.recovery.maxWaitHours", [[0, 24], [500, 168], [undefined, 168]]],
    ["security.recovery.requestExpiryDays", [[0, 1], [31, 30], [undefined, 7]]],
    ["security.lock.autoLockMinutesDefault", [[0, 1], [61, 60], [undefined, 5]]],
    ["security.lock.passwordRepromptDaysDefault", [[0, 1], [31, 30], [undefined, 14]]],
    ["limits.passwordHistoryPerItem", [[0, 1], [21, 20], [undefined, 10]]],
    ["security.lock.passwordsAutoLockMinutesDefault", [[-5, 1], [Infinity, 5], [Number.NaN, 5], [null, 5], [true, 5], [61, 60], [undefined, 5]]],
  ] as [string, [unknown, number][]][])("%s", (key, rows) => {
    for (const [given, want] of rows) {
      const [head, ...rest] = key.split(".");
      // The same value given nested and given under its dotted key.
      const nested = given === undefined ? {} : { [head!]: rest.reduceRight<unknown>((inner, k) => ({ [k]: inner }), given) };
      const dotted = given === undefined ? {} : { [key]: given };
      for (const values of [nested, dotted]) {
        const c = normalizeConfig({ configVersion: 1, issuedAt: null, values }, true);
        expect([given, c.values[key], c.number(key)]).toEqual([given, want, want]);
      }
    }
  });

  it("flattens nested values to dotted keys, keeps arrays and texts as leaves, and reads numbers", () => {
    const values = JSON.parse('{"flags":{"folders":{"enabled":true}},"donations":{"hosts":["a","b"]},"security":{"invitations":{"orgTtlDays":9}},"__proto__":{"polluted":1},"note":"x"}');
    const c = normalizeConfig({ configVersion: 3, issuedAt: "2026-01-01T00:00:00.000Z", values }, true);
    expect(c.values).toMatchObject({ "flags.folders.enabled": true, "donations.hosts": ["a", "b"], "security.invitations.orgTtlDays": 9, "__proto__.polluted": 1, note: "x" });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect([c.number("security.invitations.orgTtlDays"), c.number("note"), c.number("limits.itemsPerVault")]).toEqual([9, Number.NaN, 10_000]);
    expect(normalizeConfig(null, true)).toMatchObject({ configVersion: 0, issuedAt: null, verified: false });
  });
});

// ---- the verifier ----

interface TestKey {
  pinned: PinnedConfigKey;
  sign(message: Uint8Array): string;
}

function testKey(keyId = "k1"): TestKey {
  const { privateKey, publicKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  return {
    pinned: { keyId, spkiBase64Url: publicKey.export({ type: "spki", format: "der" }).toString("base64url") },
    sign: (message) => sign("sha256", message, { key: privateKey, dsaEncoding: "ieee-p1363" }).toString("base64url"),
  };
}

function signedDoc(key: TestKey, values: Record<string, unknown> = { limits: { itemsPerVault: 500 } }, configVersion = 1) {
  const doc = { configVersion, issuedAt: "2026-03-01T10:00:00.000Z", values };
  return { ...doc, keyId: key.pinned.keyId, signature: key.sign(configSignedMessage(doc)) };
}

/** DER ECDSA-Sig-Value { r INTEGER, s INTEGER } to the 64-byte r‖s form. */
function derToP1363(der: Buffer): Buffer {
  const ints: Buffer[] = [];
  let at = der[1]! & 0x80 ? 2 + (der[1]! & 0x7f) : 2;
  while (at < der.length) {
    const len = der[at + 1]!;
    let int = der.subarray(at + 2, at + 2 + len);
    while (int.length > 32 && int[0] === 0) int = int.subarray(1);
    ints.push(Buffer.concat([Buffer.alloc(32 - int.length), int]));
    at += 2 + len;
  }
  return Buffer.concat(ints);
}

describe("the configuration verifier", () => {
  it("accepts a document signed by the openssl command line, and refuses it once a value changed", async () => {
    const dir = mkdtempSync(join(tmpdir(), "config-sign-"));
    try {
      const keyFile = join(dir, "key.pem");
      execFileSync("openssl", ["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", keyFile]);
      const spki = execFileSync("openssl", ["pkey", "-in", keyFile, "-pubout", "-outform", "DER"]);
      const doc = { configVersion: 7, issuedAt: "2026-03-01T10:00:00.000Z", values: { limits: { itemsPerVault: 2000 }, flags: { folders: { enabled: true } } } };
      writeFileSync(join(dir, "message"), configSignedMessage(doc));
      execFileSync("openssl", ["dgst", "-sha256", "-sign", keyFile, "-out", join(dir, "sig.der"), join(dir, "message")]);
      const signature = derToP1363(readFileSync(join(dir, "sig.der"))).toString("base64url");

      const verifier = createConfigVerifier({ pinnedKeys: [{ keyId: "ops-1", spkiBase64Url: spki.toString("base64url") }] });
      expect(await verifier.verify({ ...doc, keyId: "ops-1", signature })).toBe(true);
      const changed = { ...doc, values: { ...doc.values, limits: { itemsPerVault: 2001 } } };
      expect(await verifier.verify({ ...changed, keyId: "ops-1", signature })).toBe(false);
      expect(await verifier.verify({ ...doc, configVersion: 8, keyId: "ops-1", signature })).toBe(false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("refuses signatures of the wrong length, unknown key ids and documents that are not documents", async () => {
    const key = testKey();
    const other = testKey("k2");
    const verifier = createConfigVerifier({ pinnedKeys: [key.pinned, other.pinned] });
    const doc = signedDoc(key);
    const raw = Buffer.from(doc.signature, "base64url");
    expect(await verifier.verify(doc)).toBe(true);
    const refused = [
      { ...doc, signature: raw.subarray(0, 63).toString("base64url") },
      { ...doc, signature: Buffer.concat([raw, Buffer.from([0])]).toString("base64url") },
      { ...doc, signature: raw.toString("base64") },
      { ...doc, signature: 7 },
      { ...doc, keyId: "k3" },
      { ...doc, keyId: "k2" },
      { ...doc, keyId: undefined },
      { ...doc, values: { bad: new Date(0) } },
      null,
      "doc",
    ];
    for (const d of refused) expect(await verifier.verify(d)).toBe(false);
  });

  it("pins only uncompressed P-256 keys, in either base64 alphabet", () => {
    const good = testKey().pinned.spkiBase64Url;
    const standard = Buffer.from(good, "base64url").toString("base64");
    expect(() => createConfigVerifier({ pinnedKeys: [{ keyId: "std", spkiBase64Url: standard }] })).not.toThrow();
    const p384 = generateKeyPairSync("ec", { namedCurve: "secp384r1" }).publicKey.export({ type: "spki", format: "der" }).toString("base64url");
    const ed = generateKeyPairSync("ed25519").publicKey.export({ type: "spki", format: "der" }).toString("base64url");
    const bytes = Buffer.from(good, "base64url");
    const compressedMark = Buffer.from(bytes);
    compressedMark[26] = 2;
    for (const spki of [p384, ed, compressedMark.toString("base64url"), bytes.subarray(0, 90).toString("base64url"), "not base64!", ""]) {
      expect(() => createConfigVerifier({ pinnedKeys: [{ keyId: "x", spkiBase64Url: spki }] })).toThrow(
        expect.objectContaining({ code: "CONFIG_INVALID", message: "Pinned config key is not a P-256 SPKI" }),
      );
    }
  });

  it("verifies through a given p256Verify without SubtleCrypto, a throwing one counting as refused", async () => {
    const key = testKey();
    const doc = signedDoc(key);
    const noble = createConfigVerifier({ pinnedKeys: [key.pinned], subtle: null, p256Verify: (sig, msg, point) => p256.verify(sig, msg, point, { lowS: false }) });
    expect(await noble.verify(doc)).toBe(true);
    expect(await noble.verify({ ...doc, configVersion: 2 })).toBe(false);
    const throwing = createConfigVerifier({ pinnedKeys: [key.pinned], subtle: null, p256Verify: () => { throw new Error("boom"); } });
    expect(await throwing.verify(doc)).toBe(false);
    expect(() => createConfigVerifier({ pinnedKeys: [key.pinned], subtle: null })).toThrow("createConfigVerifier: no SubtleCrypto; pass p256Verify");
  });
});

// ---- the service, in the client, against the local service ----

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});

let dbs = 0;
interface ConfigClient {
  client: Client;
  store: IndexedDbStore;
  idleTasks: (() => void)[];
  versions: unknown[];
  verifications: ReturnType<typeof vi.fn>;
}

async function configClient(options: { store?: IndexedDbStore; verifier?: ConfigVerifier | null } = {}): Promise<ConfigClient> {
  const store = options.store ?? (await IndexedDbStore.open(`platform-${dbs++}`, new IDBFactory()));
  const pinned = createConfigVerifier({ pinnedKeys: [svc.configKey] });
  const verifications = vi.fn((doc: unknown) => pinned.verify(doc));
  const idleTasks: (() => void)[] = [];
  const client = await createClient({
    baseUrl: svc.url,
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "desktop" },
    sync: { realtime: false },
    adapters: {
      localStore: store,
      tokenStore: new MemoryTokens(),
      idle: (task) => void idleTasks.push(task),
      ...(options.verifier === null ? {} : { configVerifier: options.verifier ?? { verify: verifications } }),
    },
  });
  const versions: unknown[] = [];
  client.events.on("configChanged", (v) => void versions.push(v));
  return { client, store, idleTasks, versions, verifications };
}

describe("the platform configuration of the client", () => {
  it("starts built in, takes the signed document when idle, caches it, and a restart starts from the cache", async () => {
    await svc.setConfig({ limits: { itemsPerVault: 50, foldersPerVault: 1_000 }, flags: { folders: { enabled: true } } }, 10);
    const a = await configClient();
    expect(a.client.platform.get()).toMatchObject({ configVersion: 0, issuedAt: null, verified: false });
    expect(a.client.platform.get().number("limits.itemsPerVault")).toBe(10_000);
    expect(a.idleTasks).toHaveLength(1);
    a.idleTasks[0]!();
    await vi.waitFor(() => expect(a.versions).toEqual([10]));
    const c = a.client.platform.get();
    expect([c.configVersion, c.verified, c.number("limits.itemsPerVault"), c.values["limits.foldersPerVault"], c.values["flags.folders.enabled"]]).toEqual([10, true, 100, 500, true]);
    expect(await a.store.getKv(KV.platformConfig)).toEqual({ doc: svc.service.config.current(), verified: true });

    // A restart reads the cache before any answer, and does not verify the same document again.
    const b = await configClient({ store: a.store });
    expect([b.client.platform.get().configVersion, b.client.platform.get().verified, b.client.platform.get().number("limits.itemsPerVault")]).toEqual([10, true, 100]);
    await b.client.platform.refresh();
    expect(b.verifications).not.toHaveBeenCalled();
    expect(b.versions).toEqual([]);
  });

  it("verifies a document once, shares one run among callers, and never goes back to a lower version", async () => {
    await svc.setConfig({ limits: { itemsPerVault: 700 } }, 20);
    const c = await configClient();
    const before = await svc.hits("GET /v1/config");
    await Promise.all([c.client.platform.refresh(), c.client.platform.refresh(), c.client.platform.refresh()]);
    await c.client.platform.refresh();
    expect(await svc.hits("GET /v1/config")).toBe(before + 2);
    expect(c.verifications).toHaveBeenCalledTimes(1);
    expect(c.versions).toEqual([20]);

    await svc.setConfig({ limits: { itemsPerVault: 900 } }, 19);
    await c.client.platform.refresh();
    expect([c.client.platform.get().configVersion, c.client.platform.get().number("limits.itemsPerVault")]).toEqual([20, 700]);
    expect((await c.store.getKv<{ doc: { configVersion: number } }>(KV.platformConfig))!.doc.configVersion).toBe(20);
    expect(c.versions).toEqual([20]);
  });

  it.each([
    ["a changed value", "tampered"],
    ["an unknown key id", "unknown_key"],
    ["a 63-byte signature", "short_signature"],
  ])("a document with %s changes nothing and fails as an invalid signature", async (_, lie) => {
    await svc.setConfig({ limits: { itemsPerVault: 300, foldersPerVault: 40 }, flags: { folders: { enabled: true } } }, 30);
    const c = await configClient();
    await c.client.platform.refresh();
    const good = c.client.platform.get();
    const cached = await c.store.getKv(KV.platformConfig);
    await svc.control("POST", "/__control/config", { values: { limits: { itemsPerVault: 5_000, foldersPerVault: 90 } }, lie });
    try {
      const e = await failure(c.client.platform.refresh());
      expect([isSdkError(e as Error), e.code, e.message]).toEqual([true, "CONFIG_INVALID", "Platform config signature invalid"]);
      expect(c.client.platform.get()).toBe(good);
      expect(good.number("limits.itemsPerVault")).toBe(300);
      expect(await c.store.getKv(KV.platformConfig)).toEqual(cached);
      // The client's own refresh swallows the failure; nothing moved.
      c.idleTasks[0]!();
      await c.client.wiring.platform.refresh().catch(() => undefined);
      expect(c.versions).toEqual([30]);
    } finally {
      await svc.control("POST", "/__control/config", { lie: null });
    }
    await c.client.platform.refresh();
    expect([c.client.platform.get().configVersion, c.client.platform.get().number("limits.itemsPerVault")]).toEqual([31, 5_000]);
  });

  it("without a verifier a document counts as unverified; a malformed answer is refused", async () => {
    await svc.setConfig({ limits: { itemsPerVault: 400 } }, 40);
    const c = await configClient({ verifier: null });
    await c.client.platform.refresh();
    expect([c.client.platform.get().verified, c.client.platform.get().number("limits.itemsPerVault")]).toEqual([false, 400]);
    await svc.fail({ path: "/v1/config", status: 200, raw: '{"configVersion":"41","values":{}}', contentType: "application/json" });
    expect(await failure(c.client.platform.refresh())).toMatchObject({ code: "NETWORK", message: "Platform config answer is malformed" });
    expect(c.client.platform.get().configVersion).toBe(40);
  });
});

describe("services read the clamped limits", () => {
  it("a vault takes as many codes as the clamped item limit, never the 50 the service asked for", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { config: { limits: { itemsPerVault: 50 } } });
    d.net.offline = true;
    const vaultId = acct.personal.vaultId;
    const body = (n: number) => ({ schema: 1, type: "otp", issuer: `n${n}`, updatedAt: new Date().toISOString(), deviceId: "d" });
    for (let n = 0; n < 100; n++) await d.sync.engine.enqueue(vaultId, `item-${n}`, body(n), { create: true });
    expect(await failure(d.sync.engine.enqueue(vaultId, "item-100", body(100), { create: true }))).toMatchObject({
      code: "VAULT_ITEM_LIMIT",
      message: "A vault holds at most 100 items",
    });
    d.client.dispose();
  });
});
