import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { decodeRecord } from "../codes/record_codec";
import { base64urlEncode, newIdentity, signRecoveryManifest, type PublicIdentity } from "../crypto";
import { member, sharedListed, signedManifest, type Member } from "../store/directory_fixture";
import { vaultRecord } from "../store/store_suite";
import { KV } from "../store/keys";
import { device, registerAccount, type DeviceOptions, type TestAccount } from "../sync/fixture";
import type { SyncedItem } from "../sync/types";
import { readTrustedIdentityRecord, trustedIdentityItemId, trustedIdentityRecord, type TrustPin } from "./pins";
import { identityFingerprint } from "./safety_number";

let service: TestService;
let acct: TestAccount;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
});

afterAll(async () => {
  await service?.close();
});

let people = 0;
/** A user of the service other than the account, with fresh keys. */
const person = (name: string, version = 1): Member & { pub: PublicIdentity } => {
  const m = member(`u-${name}-${people++}`);
  const identity = newIdentity(version);
  return { userId: m.userId, identity, pub: { userId: m.userId, identityVersion: version, x25519PublicKey: identity.x25519PublicKey, ed25519PublicKey: identity.ed25519PublicKey } };
};
/** The same user presenting other keys. */
const rekeyed = (p: { userId: string }, version = 2): PublicIdentity => {
  const identity = newIdentity(version);
  return { userId: p.userId, identityVersion: version, x25519PublicKey: identity.x25519PublicKey, ed25519PublicKey: identity.ed25519PublicKey };
};

async function trustDevice(options: DeviceOptions = {}) {
  const d = await device(service, acct, options);
  return { ...d, trust: d.client.trust, reconcileTrust: d.client.wiring.reconcileTrust };
}
type TrustDevice = Awaited<ReturnType<typeof trustDevice>>;

const personal = () => acct.personal.vaultId;

/** The account's record of a user's pin as the service holds it. */
async function serviceRecord(userId: string): Promise<{ version: number; pin: TrustPin | null } | null> {
  const { items } = await service.control<{ items: SyncedItem[] }>("GET", `/__control/vaults/${personal()}/items`);
  const item = items.find((i) => i.itemId === trustedIdentityItemId(userId));
  if (!item) return null;
  const rec = decodeRecord<TrustPin>(acct.personalKey, { vaultId: personal(), itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch }, item.blob, {
    readTrustedIdentity: (raw) => readTrustedIdentityRecord(raw),
  });
  return { version: item.version, pin: rec?.kind === "trusted" ? rec.pin : null };
}

const alertsOf = async (d: TrustDevice, kind: string) => (await d.store.listAlerts()).filter((a) => a.kind === kind).map((a) => [a.vaultId, a.itemId, a.detail]);
const settle = (d: TrustDevice) => d.sync.engine.flush();

describe("pins on one device", () => {
  it("a first sight pins the keys, and the account's record of it reaches the service", async () => {
    const at = Date.parse("2026-03-01T10:00:00.000Z");
    const d = await trustDevice({ now: () => at });
    const bob = person("bob");
    expect(await d.trust.state(bob.pub)).toBe("unknown");
    expect(await d.trust.observe(bob.pub, "vault_member")).toBe("unverified");
    const pin = await d.trust.get(bob.userId);
    expect(pin).toMatchObject({ verified: false, verifiedAt: null, method: "tofu", contexts: ["vault_member"], pinnedAt: at, pkEd25519: base64urlEncode(bob.pub.ed25519PublicKey) });
    await settle(d);
    expect((await serviceRecord(bob.userId))?.pin).toEqual(pin);
    // The account's own keys are never pinned.
    expect(await d.trust.observe({ ...rekeyed({ userId: acct.userId }) }, "contact")).toBe("verified");
    expect(await d.trust.get(acct.userId)).toBeNull();
  });

  it("other keys are 'changed', noted once, and raise one alert per key pair", async () => {
    const d = await trustDevice();
    const bob = person("bob");
    await d.trust.observe(bob.pub, "vault_member");
    const second = rekeyed(bob);
    for (let i = 0; i < 3; i++) expect(await d.trust.observe(second, "vault_member", "identity_changed", "v-1")).toBe("changed");
    const noted = await d.trust.get(bob.userId);
    expect(noted).toMatchObject({ pkEd25519: base64urlEncode(bob.pub.ed25519PublicKey), changedDetectedAt: expect.any(String) });
    expect(await d.trust.status(second)).toEqual({ state: "changed", changedDetectedAt: noted!.changedDetectedAt });
    expect(await d.trust.state(bob.pub)).toBe("unverified");
    expect(await alertsOf(d, "identity_changed")).toEqual([["v-1", null, "identityVersion 2"]]);
    await d.trust.observe(rekeyed(bob, 3), "vault_member", "identity_changed", "v-1");
    expect(await alertsOf(d, "identity_changed")).toHaveLength(2);

    await expect(d.trust.requireNotChanged(second, "vault_member", "identity_changed")).rejects.toMatchObject({
      code: "KEY_CHANGED",
      message: "The key presented for this user differs from the pinned one; verify it again",
    });
    for (let i = 0; i < 2; i++) {
      await expect(d.trust.requireVerified(second, "contact")).rejects.toMatchObject({
        code: "KEY_CHANGED",
        message: "The key presented for this contact differs from the verified one; verify it again",
      });
    }
    expect(await alertsOf(d, "contact_key_changed")).toEqual([[null, null, "identityVersion 2"]]);
    expect((await d.trust.get(bob.userId))?.changedDetectedAt).toBe(noted!.changedDetectedAt);
  });

  it("a verification by QR survives a later first-use sighting and widens with each context", async () => {
    const d = await trustDevice();
    const bob = person("bob");
    await expect(d.trust.requireVerified(bob.pub, "contact")).rejects.toMatchObject({ code: "CONTACT_NOT_VERIFIED", message: "This contact has not been verified on this account" });
    await d.trust.verify(bob.pub, { method: "qr", context: "contact" });
    expect(await d.trust.observe(bob.pub, "vault_member")).toBe("verified");
    expect(await d.trust.requireVerified(bob.pub, "guardian")).toMatchObject({ verified: true, method: "qr", contexts: ["contact", "guardian", "vault_member"] });
    await settle(d);
    expect((await serviceRecord(bob.userId))?.pin).toMatchObject({ verified: true, method: "qr", contexts: ["contact", "guardian", "vault_member"] });

    // A verified pin at a higher version is not replaced by older other keys.
    const carol = person("carol", 3);
    await d.trust.verify(carol.pub, { method: "numeric", context: "contact" });
    await expect(d.trust.verify(rekeyed(carol, 2), { method: "numeric", context: "contact" })).rejects.toMatchObject({ code: "INVALID_INPUT", message: "Identity version regression" });
    d.client.session.lock("manual");
    await expect(d.trust.verify(bob.pub, { method: "numeric", context: "contact" })).rejects.toMatchObject({ code: "LOCKED", message: "Session is locked" });
  });

  it("sharing needs unchanged keys from every member, and verified ones when the vault asks", async () => {
    const d = await trustDevice();
    const [bob, carol] = [person("bob"), person("carol")];
    const self = { userId: acct.userId, identityVersion: 1, x25519PublicKey: acct.self.identity.x25519PublicKey, ed25519PublicKey: acct.self.identity.ed25519PublicKey };
    const members = [self, bob.pub, carol.pub];
    await d.trust.requireShareable(members, { requireVerifiedMembers: false });
    await expect(d.trust.requireShareable(members, { requireVerifiedMembers: true })).rejects.toMatchObject({
      code: "MEMBER_NOT_VERIFIED",
      message: "This vault requires a verified safety number before sharing its key",
      details: { userIds: [bob.userId, carol.userId] },
    });
    await d.trust.verify(bob.pub, { method: "numeric", context: "vault_member" });
    await expect(d.trust.requireShareable(members, { requireVerifiedMembers: true })).rejects.toMatchObject({ details: { userIds: [carol.userId] } });
    await expect(d.trust.requireShareable([self, rekeyed(bob)], { requireVerifiedMembers: false }, "v-9")).rejects.toMatchObject({ code: "KEY_CHANGED" });
    expect(await alertsOf(d, "identity_changed")).toContainEqual(["v-9", null, "identityVersion 2"]);
  });

  it("the user's own recovery manifest verifies the contacts it lists with their current keys", async () => {
    const d = await trustDevice();
    const [bob, carol, dan] = [person("bob"), person("carol"), person("dan")];
    const fp = (p: PublicIdentity) => base64urlEncode(identityFingerprint(p));
    await d.trust.observe(rekeyed(dan), "contact");
    const manifest = {
      schema: 1 as const,
      setupId: "setup-1",
      userId: acct.userId,
      mode: "circle" as const,
      k: 2,
      n: 3,
      waitHours: 72,
      recoveryAuthPub: "cHVi",
      contacts: [
        { contactId: bob.userId, index: 1, fingerprint: fp(bob.pub) },
        { contactId: carol.userId, index: 2, fingerprint: fp(rekeyed(carol)) },
        { contactId: dan.userId, index: 3, fingerprint: fp(dan.pub) },
      ],
      createdAt: "2026-03-01T10:00:00.000Z",
    };
    const own = acct.self.identity;
    const signed = signRecoveryManifest(own, manifest);
    const contacts = [bob.pub, carol.pub, dan.pub];
    const stranger = signRecoveryManifest(newIdentity(1), manifest);
    expect(await d.trust.anchorFromManifest(own.ed25519PublicKey, acct.userId, stranger.manifest, stranger.manifestSig, contacts)).toEqual([]);
    expect(await d.trust.anchorFromManifest(own.ed25519PublicKey, "u-someone-else", signed.manifest, signed.manifestSig, contacts)).toEqual([]);
    // Carol's keys are not the listed ones and Dan's pin holds other keys: only Bob is anchored.
    expect(await d.trust.anchorFromManifest(own.ed25519PublicKey, acct.userId, signed.manifest, signed.manifestSig, contacts)).toEqual([bob.userId]);
    expect(await d.trust.get(bob.userId)).toMatchObject({ verified: true, method: "manifest", contexts: ["contact"] });
    expect(await d.trust.get(carol.userId)).toBeNull();
    expect((await d.trust.get(dan.userId))?.verified).toBe(false);
  });
});

describe("pins across the account's devices", () => {
  it("a pin written while locked waits in trust.unsynced and is written at the next reconcile", async () => {
    const d = await trustDevice({ unlock: false });
    const bob = person("bob");
    expect(await d.trust.observe(bob.pub, "contact")).toBe("unverified");
    expect(await d.store.getKv(KV.trustUnsynced)).toEqual([bob.userId]);
    expect(await d.trust.reconcile()).toEqual({ replaced: [], imported: 0 });
    await d.client.session.unlockWithPassword("correct horse battery staple");
    await d.reconcileTrust();
    await settle(d);
    expect(await d.store.getKv(KV.trustUnsynced)).toEqual([]);
    expect((await serviceRecord(bob.userId))?.pin).toEqual(await d.trust.get(bob.userId));
    expect(await d.trust.imported()).toBe(true);
  });

  it("two devices that verified at different times converge on the later verification and stop writing", async () => {
    const bob = person("bob");
    const a = await trustDevice({ deviceId: "dev-a", now: () => Date.parse("2026-03-01T10:00:00.000Z") });
    const b = await trustDevice({ deviceId: "dev-b", now: () => Date.parse("2026-03-05T10:00:00.000Z") });
    await a.trust.verify(bob.pub, { method: "qr", context: "contact" });
    await settle(a);
    // B has not seen A's record: its write meets it on the service and the two are merged.
    await b.trust.verify(bob.pub, { method: "numeric", context: "vault_member" });
    await settle(b);
    expect(await b.store.listConflicts()).toEqual([]);
    const expected = { verified: true, verifiedAt: "2026-03-05T10:00:00.000Z", method: "numeric", contexts: ["contact", "vault_member"] };
    const written = await serviceRecord(bob.userId);
    expect(written?.pin).toMatchObject(expected);
    // Each device reconciles when it sees the personal vault's items change.
    await a.sync.pullVault(personal());
    for (const d of [a, b]) await vi.waitFor(async () => expect(await d.trust.get(bob.userId)).toEqual(written!.pin), { timeout: 10_000 });
    for (const d of [a, b]) {
      await d.sync.pullVault(personal());
      await d.reconcileTrust();
      await settle(d);
    }
    expect((await serviceRecord(bob.userId))?.version).toBe(written!.version);
  });

  it("a first-use sighting on another device does not undo a verification by QR", async () => {
    const bob = person("bob");
    const a = await trustDevice();
    const b = await trustDevice();
    await a.trust.verify(bob.pub, { method: "qr", context: "contact" });
    await settle(a);
    expect(await b.trust.observe(bob.pub, "vault_member")).toBe("unverified");
    await settle(b);
    await b.reconcileTrust();
    expect(await b.trust.get(bob.userId)).toMatchObject({ verified: true, method: "qr", contexts: ["contact", "vault_member"] });
    expect((await serviceRecord(bob.userId))?.pin).toMatchObject({ verified: true, method: "qr" });
  });

  it("a reconcile that replaces a pin drops the keys and manifests the old pin vouched for", async () => {
    const [bob, carol] = [person("bob"), person("carol")];
    const a = await trustDevice();
    await a.trust.observe(bob.pub, "vault_member");
    await a.trust.observe(carol.pub, "vault_member");
    const dir = a.client.wiring.directory;
    const shared = async (owner: Member, vaultId: string) => {
      const listed = sharedListed(owner, acct.self, vaultId);
      const { manifestHash } = signedManifest(owner, vaultId, 1, [{ userId: owner.userId, role: "owner" }]);
      const record = vaultRecord(vaultId, { wrappedVaultKey: listed.wrappedVaultKey, wrappedBy: owner.userId, manifest: listed.manifest, manifestSig: listed.manifestSig, manifestHash });
      await a.store.putVault(record);
      expect(await dir.install(record)).toBe(true);
      return record;
    };
    const byBob = await shared(bob, "v-bob-" + people);
    const byCarol = await shared(carol, "v-carol-" + people);
    expect(dir.vaultKey(byBob.vaultId, 1)).not.toBeNull();

    // Another device of the account verified Bob's new keys.
    const b = await trustDevice();
    const bobNow = rekeyed(bob);
    await b.trust.verify(bobNow, { method: "numeric", context: "vault_member" });
    await settle(b);

    // Seeing the personal vault change reconciles; a replaced pin starts a full sync.
    const fullSync = vi.spyOn(a.sync.engine, "syncAll").mockResolvedValue(true);
    await a.sync.pullVault(personal());
    await vi.waitFor(() => expect(fullSync).toHaveBeenCalled(), { timeout: 10_000 });
    expect(dir.vaultKey(byBob.vaultId, 1)).toBeNull();
    expect((await a.store.getVault(byBob.vaultId))?.manifestHash).toBeNull();
    expect(dir.vaultKey(byCarol.vaultId, 1)).not.toBeNull();
    expect((await a.store.getVault(byCarol.vaultId))?.manifestHash).toBe(byCarol.manifestHash);
    expect(await a.trust.get(bob.userId)).toMatchObject({ verified: true, pkEd25519: base64urlEncode(bobNow.ed25519PublicKey), identityVersion: 2 });
    expect(await alertsOf(a, "identity_changed")).toEqual([[null, null, "pin replaced by the account record (identityVersion 1->2)"]]);
  });

  it("a record that is not a valid pin, or sits under another user's id, is skipped and reported once", async () => {
    const d = await trustDevice({ deviceId: "dev-rec" });
    const [carol, dan, eve] = [person("carol"), person("dan"), person("eve")];
    const good = (p: PublicIdentity) =>
      trustedIdentityRecord(
        { userId: p.userId, identityVersion: 1, pkX25519: base64urlEncode(p.x25519PublicKey), pkEd25519: base64urlEncode(p.ed25519PublicKey), verified: true, verifiedAt: "2026-03-01T10:00:00.000Z", method: "qr", contexts: ["contact"], pinnedAt: 0 },
        new Date(),
        "dev-x",
      );
    const forged = { ...good(carol.pub), pkX25519: base64urlEncode(rekeyed(carol).x25519PublicKey) };
    await d.sync.engine.enqueue(personal(), trustedIdentityItemId(carol.userId), forged, { create: true });
    await d.sync.engine.enqueue(personal(), trustedIdentityItemId(eve.userId), good(dan.pub), { create: true });
    await settle(d);
    for (let i = 0; i < 2; i++) expect((await d.trust.records()).map((p) => p.userId)).not.toEqual(expect.arrayContaining([carol.userId]));
    expect(await d.trust.records()).not.toContainEqual(expect.objectContaining({ userId: dan.userId }));
    expect(await alertsOf(d, "trust_record_invalid")).toEqual(
      expect.arrayContaining([
        [personal(), trustedIdentityItemId(carol.userId), "unknown"],
        [personal(), trustedIdentityItemId(eve.userId), "trusted"],
      ]),
    );
    expect(await alertsOf(d, "trust_record_invalid")).toHaveLength(2);
    await d.reconcileTrust();
    expect(await d.trust.get(carol.userId)).toBeNull();
    expect(await d.trust.get(dan.userId)).toBeNull();
  });
});
