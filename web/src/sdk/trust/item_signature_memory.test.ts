import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto, newIdentity, parseMembershipManifest, signItem, signMembershipManifest, type Identity, type ManifestFields } from "../crypto";
import { forgetItemSignatures, rememberSignedVersions, roleAtEpoch, rosterAt, signedVersions, type KvStore } from "./item_signature_memory";
import { classifyItemSignature } from "./item_signature_verdict";

class MemoryKv implements KvStore {
  readonly data = new Map<string, unknown>();
  async getKv(key: string) {
    return this.data.has(key) ? structuredClone(this.data.get(key)) : null;
  }
  async setKv(key: string, value: unknown) {
    this.data.set(key, structuredClone(value));
  }
  async deleteKv(key: string) {
    this.data.delete(key);
  }
}

let owner: Identity;
let ben: Identity;
const manifest = (keyEpoch: number, benRole: string) =>
  parseMembershipManifest(
    signMembershipManifest(owner, {
      vaultId: "v1",
      keyEpoch,
      members: [
        { userId: "ana", role: "owner", identityVersion: 1 },
        { userId: "ben", role: benRole, identityVersion: 1 },
      ],
      prevManifestHash: null,
      signedBy: "ana",
    } satisfies ManifestFields).manifest,
  );

describe("item-signature memories", () => {
  beforeAll(async () => {
    await initCrypto();
    [owner, ben] = [newIdentity(), newIdentity()];
  });

  it("remembers the highest signed version per item, only upwards, and forgets with the vault", async () => {
    const kv = new MemoryKv();
    await rememberSignedVersions(kv, "v1", [
      { itemId: "a", version: 5, sig: {} },
      { itemId: "b", version: 2 },
    ]);
    await rememberSignedVersions(kv, "v1", [
      { itemId: "a", version: 3, sig: {} },
      { itemId: "a", version: 6 },
    ]);
    expect(await signedVersions(kv, "v1")).toEqual({ a: 5 });
    expect(await signedVersions(kv, "v2")).toEqual({});
    await rosterAt(kv, "v1", manifest(1, "viewer"));
    await forgetItemSignatures(kv, "v1");
    expect(kv.data.size).toBe(0);
  });

  it("a manager's write at epoch 2 stays valid after the demotion to viewer at epoch 3", async () => {
    const kv = new MemoryKv();
    await rosterAt(kv, "v1", manifest(2, "manager"));
    // A later manifest of the same epoch that lowers the role does not lower the roster.
    await rosterAt(kv, "v1", manifest(2, "viewer"));
    const current = manifest(3, "viewer");
    const roster = await rosterAt(kv, "v1", current);
    expect(roster).toEqual({ "2": { ana: "owner", ben: "manager" }, "3": { ana: "owner", ben: "viewer" } });
    expect(await rosterAt(kv, "v1", current)).toEqual(roster);

    const ctx = { space: "codes" as const, vaultId: "v1", itemId: "i", version: 4, keyEpoch: 2, blob: new Uint8Array(50) };
    const classify = (keyEpoch: number) =>
      classifyItemSignature({
        ctx: { ...ctx, keyEpoch },
        sig: signItem(ben, { ...ctx, keyEpoch }, { authorId: "ben", identityVersion: 1, signedAt: "t" }),
        signedSeen: null,
        selfId: "ana",
        key: () => ({ ed25519: ben.ed25519PublicKey, verified: true }),
        role: (epoch, userId) => roleAtEpoch(roster, current, epoch, userId),
      });
    expect(classify(2).state).toBe("valid");
    expect(classify(3)).toMatchObject({ state: "invalid", code: "AUTHOR_NOT_WRITER" });
    // An epoch the roster never saw falls back to the current manifest.
    expect(roleAtEpoch(roster, current, 1, "ben")).toBe("viewer");
    expect(roleAtEpoch(roster, current, 1, "zed")).toBe("none");
    expect(roleAtEpoch(roster, current, 2, "zed")).toBe("none");
  });

  it("reads a damaged memory as empty", async () => {
    const kv = new MemoryKv();
    await kv.setKv("itemsig.signed.v1", { a: "5", b: 2 });
    await kv.setKv("itemsig.roster.v1", { "1": { ana: "editor" }, "2": 5 });
    expect(await signedVersions(kv, "v1")).toEqual({ b: 2 });
    expect(await rosterAt(kv, "v1", manifest(4, "admin"))).toEqual({ "1": {}, "4": { ana: "owner", ben: "admin" } });
  });
});
