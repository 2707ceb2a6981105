import { beforeAll, describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { ed25519Sign } from "./ed25519";
import { hex, peer } from "./fixtures/peer_client";
import { newIdentity, type Identity } from "./identity";
import { checkKeyEpoch, newVaultKeyEpoch, nextKeyEpoch } from "./key_epoch";
import {
  isManifestAdmin,
  manifestHash,
  manifestSignedMessage,
  nextManifestSeq,
  parseMembershipManifest,
  signMembershipManifest,
  unsignedMembers,
  verifyManifestAtLeast,
  verifyManifestChain,
  type ManifestAnchor,
  type ManifestFields,
} from "./manifest";
import { initCrypto } from "./sodium";

const err = (code: string, message: string) => expect.objectContaining({ code, message });

let ana: Identity; // owner
let ben: Identity; // admin
let cy: Identity; // viewer, later promoted
const keys = () => ({ ana: ana.ed25519PublicKey, ben: ben.ed25519PublicKey, cy: cy.ed25519PublicKey });
const who = () => ({ ana, ben, cy });

const genesisFields: ManifestFields = {
  vaultId: "v1",
  keyEpoch: 3,
  members: [
    { userId: "cy", role: "viewer", identityVersion: 1 },
    { userId: "ana", role: "owner", identityVersion: 1 },
    { userId: "ben", role: "admin", identityVersion: 2 },
  ],
  prevManifestHash: null,
  signedBy: "ana",
};

function signed(signer: "ana" | "ben" | "cy", fields: Partial<ManifestFields>) {
  const f = { ...genesisFields, ...fields, signedBy: fields.signedBy ?? signer };
  const s = signMembershipManifest(who()[signer], f);
  return { ...s, signer: keys()[signer] };
}

function anchor(s: { manifest: string }): ManifestAnchor {
  return { manifest: s.manifest, parsed: parseMembershipManifest(s.manifest) };
}

describe("membership manifests", () => {
  beforeAll(async () => {
    await initCrypto();
    [ana, ben, cy] = [newIdentity(), newIdentity(2), newIdentity()];
  });

  it("the same members in another order give the same text and hash", () => {
    const a = signMembershipManifest(ana, genesisFields);
    const b = signMembershipManifest(ana, { ...genesisFields, members: [...genesisFields.members].reverse() });
    expect(b.manifest).toBe(a.manifest);
    expect(b.manifestHash).toBe(a.manifestHash);
    expect(a.manifest).toBe(
      '{"keyEpoch":3,"members":[{"identityVersion":1,"role":"owner","userId":"ana"},{"identityVersion":2,"role":"admin","userId":"ben"},' +
        '{"identityVersion":1,"role":"viewer","userId":"cy"}],"prevManifestHash":null,"schema":1,"signedBy":"ana","vaultId":"v1"}',
    );
  });

  it.each<[string, Partial<ManifestFields>, number, string | undefined, string | undefined]>([
    ["a codes vault", {}, 1, undefined, undefined],
    ["a codes vault whose policy is false", { policy: { requireVerifiedMembers: false } }, 1, undefined, undefined],
    ["a codes vault requiring verified members", { policy: { requireVerifiedMembers: true } }, 2, '{"requireVerifiedMembers":true}', undefined],
    ["a passwords vault", { vaultKind: "passwords" }, 3, '{"requireVerifiedMembers":false}', "passwords"],
    ["a passwords vault requiring verified members", { vaultKind: "passwords", policy: { requireVerifiedMembers: true } }, 3, '{"requireVerifiedMembers":true}', "passwords"],
  ])("schema for %s", (_name, change, schema, policy, kind) => {
    const { manifest } = signMembershipManifest(ana, { ...genesisFields, ...change });
    const raw = JSON.parse(manifest) as Record<string, unknown>;
    expect(raw.schema).toBe(schema);
    expect(raw.policy === undefined ? undefined : JSON.stringify(raw.policy)).toBe(policy);
    expect(raw.vaultKind).toBe(kind);
    const parsed = parseMembershipManifest(manifest);
    expect(parsed.vaultKind).toBe(kind ?? "codes");
    expect(parsed.policy.requireVerifiedMembers).toBe(policy === '{"requireVerifiedMembers":true}');
  });

  it("writes seq only above 0 and reads its absence as 0", () => {
    expect(parseMembershipManifest(signMembershipManifest(ana, genesisFields).manifest).seq).toBe(0);
    const { manifest } = signMembershipManifest(ana, { ...genesisFields, seq: 7 });
    expect(manifest).toContain('"seq":7,');
    expect(parseMembershipManifest(manifest).seq).toBe(7);
  });

  it.each<[string, Partial<ManifestFields>, string, string]>([
    ["an unknown vaultKind", { vaultKind: "notes" }, "MANIFEST_INVALID", "unknown vaultKind"],
    ["a keyEpoch above 32 bits", { keyEpoch: 2 ** 32 }, "INVALID_INPUT", "keyEpoch must be a uint32"],
    ["a negative seq", { seq: -1 }, "MANIFEST_INVALID", "invalid manifest seq"],
    ["a fractional seq", { seq: 1.5 }, "MANIFEST_INVALID", "invalid manifest seq"],
    ["the role editor", { members: [{ userId: "a", role: "editor", identityVersion: 1 }] }, "MANIFEST_INVALID", "invalid manifest member"],
    ["identityVersion 0", { members: [{ userId: "a", role: "owner", identityVersion: 0 }] }, "MANIFEST_INVALID", "invalid manifest member"],
    ["a userId twice", { members: [{ userId: "a", role: "owner", identityVersion: 1 }, { userId: "a", role: "viewer", identityVersion: 1 }] }, "MANIFEST_INVALID", "invalid manifest member"],
  ])("refuses to sign %s", (_name, change, code, message) => {
    expect(() => signMembershipManifest(ana, { ...genesisFields, ...change })).toThrow(err(code, message));
  });

  // Each text breaks its own check and the next one too, so the order of the checks shows.
  const M = '[{"identityVersion":1,"role":"owner","userId":"a"}]';
  const base = `"keyEpoch":1,"members":${M},"prevManifestHash":null,"signedBy":"a","vaultId":"v"`;
  it.each<[string, string, string]>([
    ["not JSON", "{", "PAYLOAD_MISMATCH plaintext is not valid JSON"],
    ["schema 4, with a vaultKind", `{${base},"schema":4,"vaultKind":"codes"}`, "unknown manifest schema"],
    ["members not a list", `{"schema":1,"members":{}}`, "unknown manifest schema"],
    ["a JSON list", `[1]`, "unknown manifest schema"],
    ["schema 1 with vaultKind and policy", `{${base},"schema":1,"vaultKind":"codes","policy":{}}`, "vaultKind needs manifest schema 3"],
    ["schema 2 with vaultKind", `{${base},"schema":2,"vaultKind":"passwords","policy":{"requireVerifiedMembers":true}}`, "vaultKind needs manifest schema 3"],
    ["schema 1 with a policy and no vaultId", `{"keyEpoch":1,"members":[],"schema":1,"policy":{"requireVerifiedMembers":true}}`, "schema 1 manifest with a policy"],
    ["schema 3 with an extra policy member", `{${base},"schema":3,"vaultKind":"codes","policy":{"requireVerifiedMembers":true,"x":1}}`, "malformed manifest policy"],
    ["schema 3 without a policy", `{${base},"schema":3,"vaultKind":"passwords"}`, "malformed manifest policy"],
    ["schema 3 with vaultKind codes", `{"members":[],"schema":3,"vaultKind":"codes","policy":{"requireVerifiedMembers":false}}`, "non-canonical manifest vaultKind"],
    ["schema 2 with a policy as text", `{"members":[],"schema":2,"policy":{"requireVerifiedMembers":"true"}}`, "malformed manifest policy"],
    ["schema 2 whose policy is false", `{"members":[],"schema":2,"policy":{"requireVerifiedMembers":false}}`, "non-canonical manifest policy"],
    ["a keyEpoch as text and a bad seq", `{"keyEpoch":"1","members":${M},"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1,"seq":0}`, "malformed manifest"],
    ["no signedBy", `{"keyEpoch":1,"members":${M},"prevManifestHash":null,"vaultId":"v","schema":1}`, "malformed manifest"],
    ["prevManifestHash as a number", `{"keyEpoch":1,"members":${M},"prevManifestHash":5,"signedBy":"a","vaultId":"v","schema":1}`, "malformed manifest"],
    ["seq 0 and a bad member", `{"keyEpoch":1,"members":[{}],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1,"seq":0}`, "malformed manifest seq"],
    ["seq as text", `{${base},"schema":1,"seq":"2"}`, "malformed manifest seq"],
    ["a member without role and an unknown role", `{"keyEpoch":1,"members":[{"userId":"a","identityVersion":1},{"userId":"b","role":"x","identityVersion":1}],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "malformed manifest member"],
    ["a member that is a list", `{"keyEpoch":1,"members":[[]],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "malformed manifest member"],
    ["an unknown role and an epoch out of range", `{"keyEpoch":-1,"members":[{"userId":"a","role":"editor","identityVersion":1}],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "invalid manifest member"],
    ["a userId twice", `{"keyEpoch":1,"members":[${M.slice(1, -1)},${M.slice(1, -1)}],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "invalid manifest member"],
    ["identityVersion 1.5", `{"keyEpoch":1,"members":[{"userId":"a","role":"owner","identityVersion":1.5}],"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "invalid manifest member"],
    ["a keyEpoch above 32 bits", `{"keyEpoch":4294967296,"members":${M},"prevManifestHash":null,"signedBy":"a","vaultId":"v","schema":1}`, "keyEpoch must be a uint32"],
  ])("refuses a manifest with %s", (_name, text, expected) => {
    const [code, message] = expected.startsWith("PAYLOAD_MISMATCH") ? ["PAYLOAD_MISMATCH", expected.slice(17)] : ["MANIFEST_INVALID", expected];
    expect(() => parseMembershipManifest(text)).toThrow(err(code, message));
  });

  it("ignores unknown top-level members, while hash and signature cover the text as received", () => {
    const text = `{${base},"schema":1,"note":"x"}`;
    expect(parseMembershipManifest(text).vaultId).toBe("v");
    const sig = ed25519Sign(ana.ed25519SecretKey, manifestSignedMessage(text));
    const ok = { manifest: text, manifestSig: sig, signerEd25519PublicKey: ana.ed25519PublicKey };
    expect(verifyManifestChain(ok).signedBy).toBe("a");
    expect(() => verifyManifestChain({ ...ok, manifest: text.replace('"x"', '"y"') })).toThrow(
      err("SIGNATURE_INVALID", "membership manifest signature invalid"),
    );
  });

  it("manifests signed by the PyNaCl client verify here, and ours verify there", () => {
    const fields = {
      vaultId: "bóveda-ü",
      keyEpoch: 5,
      members: [
        { userId: "zoë", role: "viewer", identityVersion: 3 },
        { userId: "\u{1F600}", role: "manager", identityVersion: 1 },
        { userId: "\uFFFD", role: "admin", identityVersion: 1 },
        { userId: "ana", role: "owner", identityVersion: 1 },
      ],
      prevManifestHash: "abc_-",
      signedBy: "ana",
      seq: 9,
    };
    const variants = [fields, { ...fields, requireVerifiedMembers: true }, { ...fields, vaultKind: "passwords" }, { ...fields, seq: 0, prevManifestHash: null }];
    const ours = variants.map((f) =>
      signMembershipManifest(ana, { ...f, policy: { requireVerifiedMembers: "requireVerifiedMembers" in f } }),
    );
    const seed = toHex(ana.ed25519SecretKey.subarray(0, 32));
    const answers = peer<{ manifest: string; sig: string; hash: string; ok: boolean; canonical: boolean }>([
      ...variants.map((f) => ({ op: "manifest_sign", seed, fields: f })),
      ...ours.map((o) => ({ op: "manifest_verify", edPk: toHex(ana.ed25519PublicKey), manifest: o.manifest, sig: toHex(o.manifestSig) })),
    ]);
    variants.forEach((_f, i) => {
      const theirs = answers[i]!;
      // Ed25519 is deterministic: same text, same key, same signature.
      expect(theirs.manifest).toBe(ours[i]!.manifest);
      expect(theirs.sig).toBe(toHex(ours[i]!.manifestSig));
      expect(theirs.hash).toBe(manifestHash(theirs.manifest));
      const parsed = verifyManifestAtLeast({ manifest: theirs.manifest, manifestSig: hex(theirs.sig), signerEd25519PublicKey: ana.ed25519PublicKey });
      expect(parsed.members.map((m) => m.userId)).toEqual(["ana", "zoë", "\u{1F600}", "\uFFFD"]);
      expect(answers[variants.length + i]).toEqual({ ok: true, canonical: true, hash: ours[i]!.manifestHash });
    });
  });

  describe("chains", () => {
    const viewerBen = [
      { userId: "ana", role: "owner", identityVersion: 1 },
      { userId: "ben", role: "viewer", identityVersion: 2 },
      { userId: "cy", role: "viewer", identityVersion: 1 },
    ];
    const adminCy = [
      { userId: "ana", role: "owner", identityVersion: 1 },
      { userId: "ben", role: "admin", identityVersion: 2 },
      { userId: "cy", role: "admin", identityVersion: 1 },
    ];
    type Case = [string, { prevSeq?: number; prevKind?: string }, "ana" | "ben" | "cy", Partial<ManifestFields> & { wrongHash?: boolean }, string | null];
    it.each<Case>([
      ["previous seq 0, new seq 0", {}, "ana", {}, null],
      ["previous seq 0, new seq 1", {}, "ana", { seq: 1 }, null],
      ["previous seq 0, new seq 2", {}, "ana", { seq: 2 }, "MANIFEST_REPLAYED manifest seq does not follow the previous one"],
      ["previous seq 4, new seq 5", { prevSeq: 4 }, "ana", { seq: 5 }, null],
      ["previous seq 4, new seq 4 (replay)", { prevSeq: 4 }, "ana", { seq: 4 }, "MANIFEST_REPLAYED manifest seq does not follow the previous one"],
      ["previous seq 4, new seq 6", { prevSeq: 4 }, "ana", { seq: 6 }, "MANIFEST_REPLAYED manifest seq does not follow the previous one"],
      ["previous seq 4, new seq absent", { prevSeq: 4 }, "ana", {}, "MANIFEST_REPLAYED manifest seq does not follow the previous one"],
      ["a lower keyEpoch with the right hash", {}, "ana", { keyEpoch: 2 }, "KEY_EPOCH_REGRESSED vault keyEpoch went backwards"],
      ["epoch 3 to 4 by an admin demoted in it to viewer", {}, "ben", { keyEpoch: 4, members: viewerBen }, null],
      ["a signer promoted only in the new manifest", {}, "cy", { keyEpoch: 4, members: adminCy }, "MANIFEST_SIGNER_NOT_ADMIN signer was not admin in previous manifest"],
      ["a wrong previous hash", {}, "ana", { wrongHash: true }, "MANIFEST_CHAIN_BROKEN manifest does not chain to the previous one"],
      ["another vault", {}, "ana", { vaultId: "v2" }, "MANIFEST_CHAIN_BROKEN manifest does not chain to the previous one"],
      ["a changed vaultKind", {}, "ana", { vaultKind: "passwords" }, "MANIFEST_INVALID vaultKind changed"],
    ])("successor with %s", (_name, prev, signer, change, expected) => {
      const first = signed("ana", { seq: prev.prevSeq ?? 0 });
      const { wrongHash, ...fields } = change;
      const next = signed(signer, { prevManifestHash: wrongHash ? manifestHash("{}") : first.manifestHash, ...fields });
      const call = () =>
        verifyManifestChain({ manifest: next.manifest, manifestSig: next.manifestSig, signerEd25519PublicKey: next.signer, previous: anchor(first) });
      if (expected === null) expect(call().signedBy).toBe(signer);
      else {
        const [code, ...rest] = expected.split(" ");
        expect(call).toThrow(err(code!, rest.join(" ")));
      }
    });

    it.each<[string, "ana" | "ben" | "cy", Partial<ManifestFields>, string | null]>([
      ["an owner", "ana", {}, null],
      ["an admin", "ben", {}, null],
      ["a viewer", "cy", {}, "MANIFEST_SIGNER_NOT_ADMIN genesis manifest signer is not admin"],
      ["a previous hash but no previous manifest", "ana", { prevManifestHash: "x" }, "MANIFEST_CHAIN_BROKEN unknown previous manifest"],
    ])("first manifest signed by %s", (_name, signer, change, expected) => {
      const m = signed(signer, change);
      const call = () => verifyManifestChain({ manifest: m.manifest, manifestSig: m.manifestSig, signerEd25519PublicKey: m.signer });
      if (expected === null) expect(call().vaultId).toBe("v1");
      else {
        const [code, ...rest] = expected.split(" ");
        expect(call).toThrow(err(code!, rest.join(" ")));
      }
    });

    it("checks the signature first", () => {
      const m = signed("ana", { signedBy: "cy" });
      expect(() => verifyManifestChain({ manifest: m.manifest, manifestSig: m.manifestSig, signerEd25519PublicKey: ben.ed25519PublicKey })).toThrow(
        err("SIGNATURE_INVALID", "membership manifest signature invalid"),
      );
      expect(() => verifyManifestChain({ manifest: m.manifest, manifestSig: m.manifestSig.subarray(1), signerEd25519PublicKey: ana.ed25519PublicKey })).toThrow(
        err("SIGNATURE_INVALID", "membership manifest signature invalid"),
      );
    });

    it.each<[string, "ana" | "cy", Partial<ManifestFields>, { keyEpoch: number; vaultKind: "codes" | "passwords"; seq: number } | undefined, string | null]>([
      ["without a floor", "ana", { prevManifestHash: "gone", seq: 2 }, undefined, null],
      ["newer than the floor", "ana", { prevManifestHash: "gone", seq: 8 }, { keyEpoch: 3, vaultKind: "codes", seq: 5 }, null],
      ["a floor without seq", "ana", { prevManifestHash: "gone" }, { keyEpoch: 3, vaultKind: "codes", seq: 0 }, null],
      ["seq equal to the floor", "ana", { prevManifestHash: "gone", seq: 5 }, { keyEpoch: 3, vaultKind: "codes", seq: 5 }, "MANIFEST_REPLAYED manifest seq is not newer than the accepted one"],
      ["a keyEpoch below the floor", "ana", { prevManifestHash: "gone", seq: 9 }, { keyEpoch: 4, vaultKind: "codes", seq: 5 }, "KEY_EPOCH_REGRESSED vault keyEpoch went backwards"],
      ["another vaultKind", "ana", { prevManifestHash: "gone", seq: 9 }, { keyEpoch: 3, vaultKind: "passwords", seq: 5 }, "MANIFEST_INVALID vaultKind changed"],
      ["a signer it does not make admin", "cy", { prevManifestHash: "gone", seq: 9 }, undefined, "MANIFEST_SIGNER_NOT_ADMIN manifest signer is not admin"],
    ])("at least: %s", (_name, signer, change, atLeast, expected) => {
      const m = signed(signer, change);
      const call = () => verifyManifestAtLeast({ manifest: m.manifest, manifestSig: m.manifestSig, signerEd25519PublicKey: m.signer, atLeast });
      if (expected === null) expect(call().signedBy).toBe(signer);
      else {
        const [code, ...rest] = expected.split(" ");
        expect(call).toThrow(err(code!, rest.join(" ")));
      }
    });
  });

  it("next seq, admins and unsigned members", () => {
    const legacy = signMembershipManifest(ana, genesisFields).manifest;
    expect(nextManifestSeq(null)).toBe(1);
    expect(nextManifestSeq(legacy)).toBe(1);
    expect(nextManifestSeq(signMembershipManifest(ana, { ...genesisFields, seq: 4 }).manifest)).toBe(5);
    const parsed = parseMembershipManifest(legacy);
    expect(["ana", "ben", "cy", "dee"].map((u) => isManifestAdmin(parsed, u))).toEqual([true, true, false, false]);
    const listed = [
      { userId: "ana", identityVersion: 1 },
      { userId: "ben", identityVersion: 3 },
      { userId: "dee", identityVersion: 1 },
    ];
    expect(unsignedMembers(parsed, listed)).toEqual(["ben", "dee"]);
  });

  it("key epochs", () => {
    expect(() => checkKeyEpoch(3, 3)).not.toThrow();
    expect(() => checkKeyEpoch(3, 2)).toThrow(err("KEY_EPOCH_REGRESSED", "vault keyEpoch went backwards"));
    expect(() => checkKeyEpoch(-1, 2)).toThrow(err("INVALID_INPUT", "known keyEpoch must be a uint32"));
    expect(() => checkKeyEpoch(1, 2 ** 32)).toThrow(err("INVALID_INPUT", "received keyEpoch must be a uint32"));
    expect(nextKeyEpoch(4294967294)).toBe(4294967295);
    expect(() => nextKeyEpoch(4294967295)).toThrow(err("INVALID_INPUT", "keyEpoch overflow"));
    const rotated = newVaultKeyEpoch(1);
    expect(rotated.keyEpoch).toBe(2);
    expect(rotated.vaultKey).toHaveLength(32);
  });
});
