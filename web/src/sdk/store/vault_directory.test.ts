import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { SdkError, isSdkError } from "../api/errors";
import { base64urlEncode, initCrypto, newRandomKey, setPasswordHasher, parseMembershipManifest, sealBlob, verifyItemAttestation, BlobPurpose } from "../crypto";
import { SessionCore } from "../session/core";
import { accountRecord, member, personalListed, pinOf, sharedListed, signedManifest, type Member } from "./directory_fixture";
import { IndexedDbStore } from "./indexeddb_store";
import { itemSigSignedKey, KV } from "./keys";
import type { VaultRecord } from "./records";
import { vaultRecord } from "./store_suite";
import { VaultDirectory, type ListedVault, type VaultList } from "./vault_directory";
import { device, registerAccount, type TestAccount } from "../sync/fixture";

beforeAll(initCrypto);

let n = 0;
async function setup() {
  const store = await IndexedDbStore.open(`dir-${n++}`, new IDBFactory());
  const self = member("u-ana");
  const bob = member("u-bob");
  const wrapKey = newRandomKey();
  await store.putAccount(accountRecord(self, wrapKey, "p"));
  let list: VaultList = { vaults: [] };
  let listFailure: Error | null = null;
  const dir = new VaultDirectory({
    store,
    listVaults: async () => {
      if (listFailure) throw listFailure;
      return structuredClone(list);
    },
    raiseAlert: async (a) => store.putAlert({ ...a, id: `a${n++}-${Math.random()}`, at: new Date().toISOString() }),
  });
  const core = new SessionCore();
  dir.lock = core;
  dir.setSelf(self.userId);
  const unlock = async () => {
    const prepared = await dir.prepareUnlock();
    let failures: { vaultId: string; code: string }[] = [];
    await core.unlockWithPasskey(wrapKey.slice(), async (m) => {
      const r = await dir.unlockKeys(prepared, m.wrapKey);
      failures = r.failures;
      return r;
    });
    return failures;
  };
  const alerts = async () => (await store.listAlerts()).map((a) => [a.kind, a.vaultId, a.detail]);
  return {
    store,
    dir,
    core,
    self,
    bob,
    wrapKey,
    unlock,
    alerts,
    setList: (vaults: ListedVault[], travelMode = false) => (list = { vaults, travelMode }),
    failList: (e: Error | null) => (listFailure = e),
  };
}

async function storeListed(t: Awaited<ReturnType<typeof setup>>, vaults: ListedVault[]) {
  t.setList(vaults);
  await t.store.setKv(KV.trustImported, true);
  return t.dir.refresh();
}

describe("unlockKeys", () => {
  it("opens own and boxed keys; a key wrapped by someone else, an unknown sender or a wrong purpose fails that vault only", async () => {
    const t = await setup();
    const carol = member("u-carol");
    await t.store.putIdentity(pinOf(t.bob));
    const pKey = newRandomKey();
    const sKey = newRandomKey();
    const stolen = personalListed(t.self, t.wrapKey, "x");
    const wrongPurpose = personalListed(t.self, t.wrapKey, "z");
    wrongPurpose.wrappedVaultKey = base64urlEncode(sealBlob(t.wrapKey, newRandomKey(), { purpose: BlobPurpose.Item, keyEpoch: 1, context: [] }));
    await storeListed(t, [
      personalListed(t.self, t.wrapKey, "p", pKey),
      sharedListed(t.bob, t.self, "s", sKey),
      { ...stolen, type: "shared", wrappedBy: t.bob.userId, members: [] },
      // Signed by this user, so only the key's sender is unknown.
      { ...sharedListed(carol, t.self, "y"), ...signedManifest(t.self, "y", 1, [{ userId: t.self.userId, role: "owner" }]), members: [] },
      { ...wrongPurpose, type: "shared" },
    ]);
    const failures = await t.unlock();
    expect(Object.fromEntries(failures.map((f) => [f.vaultId, f.code]))).toEqual({
      x: "WRAPPED_BY_MISMATCH",
      y: "UNKNOWN_SENDER",
      z: "WRONG_PURPOSE",
    });
    expect(t.core.getVaultKey("p", 1)).toEqual(pKey);
    expect(t.core.getVaultKey("s", 1)).toEqual(sKey);
  });

  it("a personal vault key that does not open aborts the unlock with the directory's own error", async () => {
    const t = await setup();
    await storeListed(t, [personalListed(t.self, newRandomKey(), "p")]);
    await expect(t.unlock()).rejects.toMatchObject({ name: "SdkError", code: "VAULT_KEY_INVALID", message: "Personal vault key does not open (AUTH_FAILED)" });
    expect(t.core.state).toBe("locked");
  });

  it("without a local account asks to sign in", async () => {
    const t = await setup();
    await t.store.clear();
    const err = await t.dir.prepareUnlock().catch((e: unknown) => e);
    expect(isSdkError(err, "NOT_SIGNED_IN")).toBe(true);
    expect((err as Error).message).toBe("No local account; sign in first");
  });
});

describe("prepareUnlock", () => {
  it("reads the vaults' items ahead only while the key is derived off this thread", async () => {
    const t = await setup();
    await t.store.putVault(vaultRecord("v1"));
    const asked: string[][] = [];
    t.store.readItemsAhead = (ids) => void asked.push([...ids]);
    await t.dir.prepareUnlock();
    setPasswordHasher(async () => new Uint8Array(32));
    try {
      await t.dir.prepareUnlock();
    } finally {
      setPasswordHasher(null);
    }
    expect(asked).toEqual([["v1"]]);
  });
});

describe("refresh", () => {
  it("a lower listed epoch keeps the stored record and raises one epoch_regression", async () => {
    const t = await setup();
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p", newRandomKey(), 3)]);
    const lower = personalListed(t.self, t.wrapKey, "p", newRandomKey(), 2);
    t.setList([lower]);
    await t.dir.refresh();
    await t.dir.refresh();
    expect((await t.store.getVault("p"))?.keyEpoch).toBe(3);
    expect(await t.alerts()).toEqual([["epoch_regression", "p", "3->2"]]);
  });

  it("purges an unlisted non-personal vault with its items, outbox, conflicts and signature memory", async () => {
    const t = await setup();
    await t.store.putIdentity(pinOf(t.bob));
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p"), sharedListed(t.bob, t.self, "s")]);
    await t.unlock();
    await t.store.putItems([{ vaultId: "s", itemId: "i" }]);
    await t.store.putOutbox({ id: "o", vaultId: "s", createdAt: "1" });
    await t.store.putConflict({ id: "c", vaultId: "s" });
    await t.store.setKv(itemSigSignedKey("s"), { i: 1 });
    t.setList([personalListed(t.self, t.wrapKey, "p")]);
    const r = await t.dir.refresh();
    expect(r.removed).toEqual(["s"]);
    expect([await t.store.getVault("s"), await t.store.listItems("s"), await t.store.listOutbox(), await t.store.listConflicts(), await t.store.getKv(itemSigSignedKey("s"))]).toEqual([null, [], [], [], null]);
    expect(t.core.getVaultKey("s", 1)).toBeNull();
  });

  it("keeps the personal vault when the list leaves it out, alerting once; travel mode lets it go", async () => {
    const t = await setup();
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p")]);
    let travel: boolean | null = null;
    t.dir.onTravelState = (on) => void (travel = on);
    t.setList([]);
    await t.dir.refresh();
    await t.dir.refresh();
    expect(await t.store.getVault("p")).not.toBeNull();
    expect(await t.alerts()).toEqual([["vault_missing", "p", "personal vault not listed"]]);
    expect(travel).toBe(false);
    t.setList([], true);
    expect((await t.dir.refresh()).removed).toEqual(["p"]);
    expect(travel).toBe(true);
  });

  it("installs the keys of vaults that arrive while unlocked; a bad key becomes an alert, not a failure", async () => {
    const t = await setup();
    await t.store.putIdentity(pinOf(t.bob));
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p")]);
    await t.unlock();
    const ready: string[] = [];
    t.dir.onPersonalReady = () => {
      ready.push("p");
      throw new Error("ignored");
    };
    const carol = member("u-carol");
    t.setList([personalListed(t.self, t.wrapKey, "p"), sharedListed(t.bob, t.self, "s"), sharedListed(carol, t.self, "c")]);
    // Carol is unknown: her manifest has no signer key, so her vault is blocked before any key is tried.
    const r = await t.dir.refresh();
    // The personal vault's key was opened at unlock already.
    expect(r.installed).toEqual(["s"]);
    expect(ready).toEqual(["p"]);
    expect((await t.dir.refresh()).installed).toEqual([]);
    expect((await t.store.getVault("c"))?.blocked).toBe("manifest");
    expect(await t.alerts()).toContainEqual(["manifest_invalid", "c", "UNKNOWN_SIGNER"]);
  });
});

describe("manifests", () => {
  async function withShared(mutate: (v: ListedVault, t: Awaited<ReturnType<typeof setup>>) => void) {
    const t = await setup();
    await t.store.putIdentity(pinOf(t.bob));
    const shared = sharedListed(t.bob, t.self, "s");
    mutate(shared, t);
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p"), shared]);
    return { t, record: (await t.store.getVault("s")) as VaultRecord };
  }

  it("accepts a good manifest and remembers its hash", async () => {
    const { record } = await withShared(() => undefined);
    expect(record.blocked).toBeNull();
    expect(record.manifestHash).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it("a listed member the manifest does not name raises unsigned_member", async () => {
    const { t, record } = await withShared((v) => v.members!.push({ userId: "u-eve", identityVersion: 1 }));
    expect(record.blocked).toBeNull();
    expect(await t.alerts()).toContainEqual(["unsigned_member", "s", "member not in signed manifest"]);
  });

  it("a manifest without this user blocks the vault", async () => {
    const { t, record } = await withShared((v, tt) => {
      Object.assign(v, signedManifest(tt.bob, "s", 1, [{ userId: tt.bob.userId, role: "owner" }]));
    });
    expect(record.blocked).toBe("manifest");
    expect(await t.alerts()).toContainEqual(["manifest_invalid", "s", "SELF_NOT_IN_MANIFEST"]);
  });

  it("an unchanged manifest still has its listed members checked", async () => {
    const { t } = await withShared(() => undefined);
    const again = sharedListed(t.bob, t.self, "s");
    const first = (await t.store.getVault("s"))!;
    // The same signed manifest as stored, with someone new beside it in the service's list.
    t.setList([
      personalListed(t.self, t.wrapKey, "p"),
      { ...again, manifest: first.manifest, manifestSig: first.manifestSig, members: [...again.members!, { userId: "u-eve", identityVersion: 1 }] },
    ]);
    await t.dir.refresh();
    expect((await t.store.getVault("s"))?.manifestHash).toBe(first.manifestHash);
    expect(await t.alerts()).toContainEqual(["unsigned_member", "s", "member not in signed manifest"]);
  });

  it.each([
    ["manifest", { manifest: null }],
    ["signature", { manifestSig: null }],
    ["manifest and signature", { manifest: undefined, manifestSig: undefined }],
  ])("a verified shared vault listed without its %s is blocked and keeps what was verified", async (_, stripped) => {
    const t = await setup();
    await t.store.putIdentity(pinOf(t.bob));
    const shared = sharedListed(t.bob, t.self, "s");
    Object.assign(shared, signedManifest(t.bob, "s", 1, [{ userId: t.bob.userId, role: "owner" }, { userId: t.self.userId, role: "manager" }], { requireVerifiedMembers: true }));
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p"), shared]);
    const verified = (await t.store.getVault("s"))!;

    t.setList([personalListed(t.self, t.wrapKey, "p"), { ...shared, ...stripped }]);
    await t.dir.refresh();
    const record = (await t.store.getVault("s"))!;
    expect(record.blocked).toBe("manifest");
    expect([record.manifest, record.manifestSig, record.manifestHash]).toEqual([verified.manifest, verified.manifestSig, verified.manifestHash]);
    expect((await t.dir.policy("s")).requireVerifiedMembers).toBe(true);
    expect(await t.alerts()).toContainEqual(["manifest_invalid", "s", "MANIFEST_MISSING"]);

    // Listed with its manifest again, the vault is open again.
    t.setList([personalListed(t.self, t.wrapKey, "p"), shared]);
    await t.dir.refresh();
    expect((await t.store.getVault("s"))?.blocked).toBeNull();
  });

  it("while locked before the pins were imported, a new shared vault waits for trust", async () => {
    const t = await setup();
    t.setList([personalListed(t.self, t.wrapKey, "p"), sharedListed(t.bob, t.self, "s")]);
    await t.dir.refresh();
    expect((await t.store.getVault("s"))?.blocked).toBe("pending_trust");
    expect((await t.store.getVault("p"))?.blocked).toBeNull();
  });

  it("replaced pins drop the keys and accepted manifest of each shared vault they vouched for", async () => {
    const t = await setup();
    const carol = member("u-carol");
    for (const m of [t.bob, carol]) await t.store.putIdentity(pinOf(m));
    const byBob = sharedListed(t.bob, t.self, "by-bob");
    const signedByBob = { ...sharedListed(carol, t.self, "signed-by-bob"), ...signedManifest(t.bob, "signed-by-bob", 1, [{ userId: t.bob.userId, role: "owner" }, { userId: t.self.userId, role: "manager" }]) };
    const pendingByBob = sharedListed(carol, t.self, "pending-by-bob");
    const rotation = sharedListed(t.bob, t.self, "pending-by-bob", newRandomKey(), 2);
    pendingByBob.pendingKey = { keyEpoch: 2, wrappedVaultKey: rotation.wrappedVaultKey, wrappedBy: t.bob.userId };
    const byCarol = sharedListed(carol, t.self, "by-carol");
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p"), byBob, signedByBob, pendingByBob, byCarol]);
    await t.unlock();
    const held = (id: string, epoch = 1) => t.core.getVaultKey(id, epoch) !== null;
    expect(["p", "by-bob", "pending-by-bob", "by-carol"].map((id) => held(id))).toEqual([true, true, true, true]);
    expect(held("pending-by-bob", 2)).toBe(true);

    expect((await t.dir.forgetTrustIn([t.bob.userId, t.self.userId])).sort()).toEqual(["by-bob", "pending-by-bob", "signed-by-bob"]);
    for (const id of ["by-bob", "pending-by-bob", "signed-by-bob"]) expect((await t.store.getVault(id))?.manifestHash, id).toBeNull();
    expect([held("by-bob"), held("pending-by-bob"), held("pending-by-bob", 2)]).toEqual([false, false, false]);
    expect([held("p"), held("by-carol")]).toEqual([true, true]);
    expect((await t.store.getVault("by-carol"))?.manifestHash).not.toBeNull();
  });

  it("a manifest dropped while the personal vault is handled is verified again in the same refresh", async () => {
    const { t } = await withShared(() => undefined);
    // Bob's pin now holds other keys, under which his manifest's signature does not verify.
    await t.store.putIdentity(pinOf(member(t.bob.userId)));
    t.dir.onPersonalReady = () => t.dir.forgetTrustIn([t.bob.userId]);
    await t.dir.refresh();
    expect(await t.store.getVault("s")).toMatchObject({ blocked: "manifest", manifestHash: null });
    expect(await t.alerts()).toContainEqual(["manifest_invalid", "s", "MANIFEST_REFUSED"]);
  });

  it("a network failure of the trust service keeps the last good record", async () => {
    const { t, record } = await withShared(() => undefined);
    t.dir.trust = {
      pinnedEd25519: async () => {
        throw new SdkError("NETWORK", "Network request failed");
      },
      observeMembers: async () => {
        throw new SdkError("NETWORK", "Network request failed");
      },
      isVerified: async () => false,
    };
    const next = sharedListed(t.bob, t.self, "s", newRandomKey(), 2);
    t.setList([personalListed(t.self, t.wrapKey, "p"), next]);
    await t.dir.refresh();
    expect(await t.store.getVault("s")).toEqual(record);
  });
});

describe("keys, epochs and sharing", () => {
  it("writes under the pending epoch only while rotating with that key held", async () => {
    const t = await setup();
    const p = personalListed(t.self, t.wrapKey, "p");
    const pending = personalListed(t.self, t.wrapKey, "p", newRandomKey(), 2);
    await storeListed(t, [{ ...p, state: "rotating", pendingKey: { keyEpoch: 2, wrappedVaultKey: pending.wrappedVaultKey, wrappedBy: t.self.userId } }]);
    const record = (await t.store.getVault("p"))!;
    expect(t.dir.writeEpoch(record)).toBe(1);
    await t.unlock();
    expect(t.dir.writeEpoch(record)).toBe(2);
    expect(t.dir.writeEpoch({ ...record, state: null })).toBe(1);
  });

  it("a vault that requires verified members refuses to share until they are verified", async () => {
    const t = await setup();
    await t.store.putIdentity(pinOf(t.bob));
    const shared = sharedListed(t.bob, t.self, "s");
    Object.assign(
      shared,
      signedManifest(t.bob, "s", 1, [
        { userId: t.bob.userId, role: "owner" },
        { userId: t.self.userId, role: "manager" },
      ], { requireVerifiedMembers: true }),
    );
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p"), shared]);
    const err = await t.dir.assertShareable("s").catch((e: unknown) => e);
    expect(isSdkError(err, "MEMBER_NOT_VERIFIED")).toBe(true);
    expect((err as SdkError).details.userIds).toEqual([t.bob.userId]);
    await t.dir.markIdentityVerified(t.bob.userId);
    await t.dir.assertShareable("s");
  });

  it("a key wrapped for a member opens on their side", async () => {
    const t = await setup();
    const carol: Member = member("u-carol");
    const key = newRandomKey();
    await storeListed(t, [personalListed(t.self, t.wrapKey, "p", key)]);
    await t.unlock();
    const wrapped = t.dir.wrapKeyForMember("p", 1, { userId: carol.userId, x25519PublicKey: carol.identity.x25519PublicKey });
    const other = await setup();
    await other.store.putAccount(accountRecord(carol, other.wrapKey, "cp"));
    await other.store.putIdentity({ ...pinOf(t.self) });
    await other.store.putVault({ ...((await t.store.getVault("p")) as VaultRecord), vaultId: "p", type: "shared", wrappedVaultKey: wrapped, wrappedBy: t.self.userId });
    await other.store.putVault({ ...((await t.store.getVault("p")) as VaultRecord), ...personalListed(carol, other.wrapKey, "cp"), role: "owner", blocked: null } as VaultRecord);
    const failures = await other.unlock();
    expect(failures).toEqual([]);
    expect(other.core.getVaultKey("p", 1)).toEqual(key);
    expect(() => t.dir.wrapKeyForMember("p", 9, { userId: carol.userId, x25519PublicKey: carol.identity.x25519PublicKey })).toThrow("No key for this vault epoch");
  });
});

describe("signing", () => {
  it("signs records only while unlocked, and the next manifest chains to the stored one", async () => {
    const t = await setup();
    const listed = personalListed(t.self, t.wrapKey, "p");
    await storeListed(t, [listed]);
    const ctx = { space: "codes" as const, vaultId: "p", itemId: "i", version: 2, keyEpoch: 1, blob: new Uint8Array([1, 2, 3]) };
    expect(t.dir.signRecord(ctx)).toBeNull();
    await t.unlock();
    const sig = t.dir.signRecord(ctx, { signedAt: "2026-01-02T03:04:05.000Z" })!;
    expect(sig).toMatchObject({ authorId: t.self.userId, reason: "write", signedAt: "2026-01-02T03:04:05.000Z" });
    expect(verifyItemAttestation(t.self.identity.ed25519PublicKey, ctx, sig)).toBe(true);
    const next = await t.dir.signNextManifest("p", { keyEpoch: 2, members: [{ userId: t.self.userId, role: "owner", identityVersion: 1 }] });
    const parsed = parseMembershipManifest(next.manifest);
    expect(parsed.seq).toBe(2);
    expect(parsed.prevManifestHash).toBe((await t.store.getVault("p"))!.manifestHash);
  });
});

describe("against a lying local service", () => {
  let service: TestService;
  let acct: TestAccount;
  beforeAll(async () => {
    service = await startTestService();
    acct = await registerAccount(service);
  }, 60_000);
  afterAll(async () => {
    await service?.close();
  });

  it.each([
    ["drops a verified vault's manifest", "strip_manifest", "manifest", "manifest_invalid", "MANIFEST_MISSING"],
    ["lists beside an unchanged manifest a member it does not name", "unsigned_member", null, "unsigned_member", "member not in signed manifest"],
  ])("a listing that %s raises the alert", async (_, mode, blocked, kind, detail) => {
    const d = await device(service, acct);
    const { vaultId } = await acct.addVault("team");
    await d.client.wiring.directory.refresh();
    expect((await d.store.getVault(vaultId))?.manifestHash).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const raised: { kind: string; vaultId: string | null; detail: string }[] = [];
    d.client.events.on("alert", (a) => raised.push(a as (typeof raised)[number]));

    await service.control("POST", `/__control/vaults/${vaultId}/listing`, { mode });
    await d.client.wiring.directory.refresh();
    expect((await d.store.getVault(vaultId))?.blocked).toBe(blocked);
    expect(raised).toContainEqual(expect.objectContaining({ kind, vaultId, detail }));
    d.client.dispose();
  });
});
