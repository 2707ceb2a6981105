import { beforeAll, describe, expect, it, vi } from "vitest";
import { initCrypto, newIdentity, parseMembershipManifest, signMembershipManifest, type Identity, type ManifestFields } from "../crypto";
import { acceptVaultManifest, verifyManifestAgainstAnchor, type ManifestDelivery, type ManifestTrust } from "./manifest_acceptance";

let ana: Identity; // the reader, owner
let ben: Identity; // admin
let eve: Identity; // not a member

const members = [
  { userId: "ana", role: "owner", identityVersion: 1 },
  { userId: "ben", role: "admin", identityVersion: 1 },
];
const fields = (change: Partial<ManifestFields> = {}): ManifestFields => ({
  vaultId: "v1",
  keyEpoch: 1,
  members,
  prevManifestHash: null,
  signedBy: "ana",
  ...change,
});
const anchorOf = (manifest: string) => ({ manifest, parsed: parseMembershipManifest(manifest) });

function trustWith(pins: Record<string, Uint8Array>, afterPinning: Record<string, Uint8Array> = {}): ManifestTrust & { pinned: number } {
  const known = { ...pins };
  const t = {
    pinned: 0,
    pinnedEd25519: vi.fn(async (userId: string) => known[userId]),
    pinMembers: vi.fn(async () => {
      t.pinned++;
      Object.assign(known, afterPinning);
    }),
  };
  return t;
}

describe("verifying against the accepted manifest", () => {
  beforeAll(async () => {
    await initCrypto();
    [ana, ben, eve] = [newIdentity(), newIdentity(), newIdentity()];
  });

  it.each<[string, "chain" | "gap" | "first" | "plain", string | null]>([
    ["a direct successor", "chain", null],
    ["a newer manifest after a gap", "gap", null],
    ["a first manifest without anchor", "first", null],
    ["a manifest naming an unknown predecessor, without anchor", "plain", null],
  ])("accepts %s", (_name, kind) => {
    const first = signMembershipManifest(ana, fields({ seq: 1 }));
    const next =
      kind === "chain"
        ? signMembershipManifest(ben, fields({ prevManifestHash: first.manifestHash, seq: 2, signedBy: "ben" }))
        : kind === "gap"
          ? signMembershipManifest(ana, fields({ prevManifestHash: "skipped", seq: 5 }))
          : kind === "first"
            ? first
            : signMembershipManifest(ana, fields({ prevManifestHash: "skipped", seq: 5 }));
    const anchor = kind === "chain" || kind === "gap" ? anchorOf(first.manifest) : null;
    // The first key does not verify: the next one is tried.
    const out = verifyManifestAgainstAnchor({ manifest: next.manifest, manifestSig: next.manifestSig, signerKeys: [eve.ed25519PublicKey, ana.ed25519PublicKey, ben.ed25519PublicKey], anchor });
    expect(out.gap).toBe(kind === "gap");
    expect(out.manifestHash).toBe(next.manifestHash);
  });

  it.each<[string, () => { manifest: string; manifestSig: Uint8Array }, string]>([
    ["no key verifies", () => signMembershipManifest(eve, fields()), "SIGNATURE_INVALID"],
    ["a gap with a replayed seq", () => signMembershipManifest(ana, fields({ prevManifestHash: "skipped", seq: 3 })), "MANIFEST_REPLAYED"],
    ["a gap with a lower key epoch", () => signMembershipManifest(ana, fields({ prevManifestHash: "skipped", seq: 9, keyEpoch: 0 })), "KEY_EPOCH_REGRESSED"],
    ["a successor that replays the seq", () => signMembershipManifest(ana, fields({ prevManifestHash: signMembershipManifest(ana, fields({ seq: 3 })).manifestHash, seq: 3 })), "MANIFEST_REPLAYED"],
  ])("refuses when %s", (_name, make, code) => {
    const anchor = anchorOf(signMembershipManifest(ana, fields({ seq: 3 })).manifest);
    const m = make();
    expect(() => verifyManifestAgainstAnchor({ ...m, signerKeys: [ana.ed25519PublicKey], anchor })).toThrow(expect.objectContaining({ code }));
  });
});

describe("accepting a delivered manifest", () => {
  const delivery = (manifest: { manifest: string; manifestSig: Uint8Array }, change: Partial<ManifestDelivery> = {}): ManifestDelivery => ({
    vaultId: "v1",
    personal: false,
    readerId: "ana",
    readerEd25519PublicKey: ana.ed25519PublicKey,
    listedMembers: [
      { userId: "ana", identityVersion: 1 },
      { userId: "ben", identityVersion: 1 },
    ],
    ...manifest,
    ...change,
  });

  it("accepts its own first manifest and then the unchanged one without verifying again", async () => {
    const m = signMembershipManifest(ana, fields());
    const trust = trustWith({});
    const first = await acceptVaultManifest(delivery(m), trust);
    expect(first).toMatchObject({ status: "accepted", manifestHash: m.manifestHash, unchanged: false, alerts: [] });
    const again = await acceptVaultManifest(delivery({ ...m, manifestSig: new Uint8Array(64) }, { accepted: anchorOf(m.manifest) }), trust);
    expect(again).toMatchObject({ status: "accepted", unchanged: true });
    expect(trust.pinnedEd25519).not.toHaveBeenCalled();
  });

  it("a manifest after a gap is accepted with a manifest_gap alert", async () => {
    const accepted = signMembershipManifest(ana, fields({ seq: 2 }));
    const m = signMembershipManifest(ben, fields({ prevManifestHash: "unseen", seq: 4, signedBy: "ben" }));
    const out = await acceptVaultManifest(delivery(m, { accepted: anchorOf(accepted.manifest) }), trustWith({ ben: ben.ed25519PublicKey }));
    expect(out).toMatchObject({ status: "accepted", alerts: [{ kind: "manifest_gap", detail: "manifest accepted after a gap in its chain" }] });
  });

  it("pins the listed members when the signer is not pinned yet", async () => {
    const m = signMembershipManifest(ben, fields({ signedBy: "ben" }));
    const trust = trustWith({}, { ben: ben.ed25519PublicKey });
    const out = await acceptVaultManifest(delivery(m), trust);
    expect(out.status).toBe("accepted");
    expect(trust.pinMembers).toHaveBeenCalledWith(delivery(m).listedMembers, "vault_member");
  });

  it("raises unsigned_member for listed members the manifest does not name", async () => {
    const m = signMembershipManifest(ana, fields());
    const listed = [
      { userId: "ana", identityVersion: 1 },
      { userId: "ben", identityVersion: 2 },
      { userId: "mallory", identityVersion: 1 },
    ];
    const out = await acceptVaultManifest(delivery(m, { listedMembers: listed }), trustWith({}));
    expect(out.alerts).toEqual([
      { kind: "unsigned_member", detail: "member not in signed manifest", userId: "ben" },
      { kind: "unsigned_member", detail: "member not in signed manifest", userId: "mallory" },
    ]);
  });

  it.each<[string, () => [{ manifest: string; manifestSig: Uint8Array }, Partial<ManifestDelivery>, ManifestTrust], string, string | undefined]>([
    ["a manifest of another vault", () => [signMembershipManifest(ana, fields({ vaultId: "v2" })), {}, trustWith({})], "MANIFEST_VAULT_MISMATCH", undefined],
    ["a signer nobody pinned", () => [signMembershipManifest(ben, fields({ signedBy: "ben" })), {}, trustWith({})], "UNKNOWN_SIGNER", undefined],
    ["someone else signing a personal vault", () => [signMembershipManifest(ben, fields({ signedBy: "ben" })), { personal: true }, trustWith({ ben: ben.ed25519PublicKey })], "UNKNOWN_SIGNER", undefined],
    ["a manifest without the reader", () => [signMembershipManifest(ben, fields({ signedBy: "ben", members: [members[1]!] })), {}, trustWith({ ben: ben.ed25519PublicKey })], "SELF_NOT_IN_MANIFEST", undefined],
    ["a forged signature", () => [{ ...signMembershipManifest(eve, fields({ signedBy: "ben" })) }, {}, trustWith({ ben: ben.ed25519PublicKey })], "MANIFEST_REFUSED", "SIGNATURE_INVALID"],
    ["a text that is not a manifest", () => [{ manifest: "{}", manifestSig: new Uint8Array(64) }, {}, trustWith({})], "MANIFEST_REFUSED", "MANIFEST_INVALID"],
    [
      "a lower key epoch with the right chain hash",
      () => {
        const accepted = signMembershipManifest(ana, fields({ keyEpoch: 3 }));
        return [signMembershipManifest(ana, fields({ keyEpoch: 2, prevManifestHash: accepted.manifestHash })), { accepted: anchorOf(accepted.manifest) }, trustWith({})];
      },
      "MANIFEST_REFUSED",
      "KEY_EPOCH_REGRESSED",
    ],
  ])("blocks the vault on %s", async (_name, make, block, code) => {
    const [m, change, trust] = make();
    const out = await acceptVaultManifest(delivery(m, change), trust);
    expect(out.status).toBe("blocked");
    if (out.status !== "blocked") return;
    expect(out.block).toBe(block);
    expect(out.error?.code).toBe(code);
  });

  it("a failure of the trust service propagates, so the vault stays as it was", async () => {
    const m = signMembershipManifest(ben, fields({ signedBy: "ben" }));
    const trust: ManifestTrust = {
      pinnedEd25519: async () => undefined,
      pinMembers: async () => {
        throw new Error("offline");
      },
    };
    await expect(acceptVaultManifest(delivery(m), trust)).rejects.toThrow("offline");
  });
});
