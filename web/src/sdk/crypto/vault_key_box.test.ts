import { beforeAll, describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { hex, peer } from "./fixtures/peer_client";
import { newIdentity, type Identity } from "./identity";
import { initCrypto, randomBytes } from "./sodium";
import { boxVaultKey, openVaultKeyBox } from "./vault_key_box";

const vaultKey = Uint8Array.from({ length: 32 }, (_, i) => 31 - i);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

let alice: Identity;
let bob: Identity;
let carol: Identity;
const sender = () => ({ userId: "alice", x25519PublicKey: alice.x25519PublicKey, ed25519PublicKey: alice.ed25519PublicKey });

describe("vault keys for other members", () => {
  beforeAll(async () => {
    await initCrypto();
    [alice, bob, carol] = [newIdentity(), newIdentity(2), newIdentity()];
  });

  it("opens for the recipient with the sender's keys", () => {
    const box = boxVaultKey(alice, { userId: "bob", x25519PublicKey: bob.x25519PublicKey }, vaultKey, { senderUserId: "alice", vaultId: "v1", keyEpoch: 7 });
    expect([box.wrappedVaultKey[2], box.wrappedVaultKey[6]]).toEqual([5, 7]);
    expect(openVaultKeyBox(bob, "bob", sender(), box.wrappedVaultKey, box.signature, { vaultId: "v1", keyEpoch: 7 })).toEqual(vaultKey);
  });

  const ok = () => boxVaultKey(alice, { userId: "bob", x25519PublicKey: bob.x25519PublicKey }, vaultKey, { senderUserId: "alice", vaultId: "v1", keyEpoch: 7 });

  it.each<[string, () => unknown, string, string]>([
    ["another vault", () => { const b = ok(); return openVaultKeyBox(bob, "bob", sender(), b.wrappedVaultKey, b.signature, { vaultId: "v2", keyEpoch: 7 }); }, "AUTH_FAILED", "blob authentication failed"],
    ["another key epoch", () => { const b = ok(); return openVaultKeyBox(bob, "bob", sender(), b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 8 }); }, "AUTH_FAILED", "blob authentication failed"],
    ["another sender userId", () => { const b = ok(); return openVaultKeyBox(bob, "bob", { ...sender(), userId: "mallory" }, b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 7 }); }, "AUTH_FAILED", "blob authentication failed"],
    ["another sender signing key", () => { const b = ok(); return openVaultKeyBox(bob, "bob", { ...sender(), ed25519PublicKey: carol.ed25519PublicKey }, b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 7 }); }, "SIGNATURE_INVALID", "vault key was not signed by the expected member"],
    // Signed for carol's userId: refused on the signature, before the (wrong) recipient key is even tried.
    ["a signature over another recipient", () => { const b = boxVaultKey(alice, { userId: "carol", x25519PublicKey: carol.x25519PublicKey }, vaultKey, { senderUserId: "alice", vaultId: "v1", keyEpoch: 7 }); return openVaultKeyBox(bob, "bob", sender(), b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 7 }); }, "SIGNATURE_INVALID", "vault key was not signed by the expected member"],
    ["another recipient's identity", () => { const b = ok(); return openVaultKeyBox(carol, "bob", sender(), b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 7 }); }, "AUTH_FAILED", "blob authentication failed"],
    ["an all-zero recipient key", () => boxVaultKey(alice, { userId: "bob", x25519PublicKey: new Uint8Array(32) }, vaultKey, { senderUserId: "alice", vaultId: "v1", keyEpoch: 7 }), "INVALID_INPUT", "invalid X25519 public key"],
    ["an all-zero sender key", () => { const b = ok(); return openVaultKeyBox(bob, "bob", { ...sender(), x25519PublicKey: new Uint8Array(32) }, b.wrappedVaultKey, b.signature, { vaultId: "v1", keyEpoch: 7 }); }, "INVALID_INPUT", "invalid X25519 public key"],
    ["a short vault key", () => boxVaultKey(alice, { userId: "bob", x25519PublicKey: bob.x25519PublicKey }, new Uint8Array(16), { senderUserId: "alice", vaultId: "v1", keyEpoch: 7 }), "INVALID_INPUT", "vaultKey must be 32 bytes"],
  ])("refuses a box with %s", (_name, call, code, message) => {
    expect(call).toThrow(err(code, message));
  });

  it("boxes made by the PyNaCl client open here, and ours open there", () => {
    const base = {
      senderUserId: "alice",
      recipientUserId: "bob",
      vaultId: "vault-ß",
      keyEpoch: 4,
      recipientSk: toHex(bob.x25519SecretKey),
      recipientPk: toHex(bob.x25519PublicKey),
      senderPk: toHex(alice.x25519PublicKey),
      senderEdPk: toHex(alice.ed25519PublicKey),
    };
    const ours = boxVaultKey(alice, { userId: "bob", x25519PublicKey: bob.x25519PublicKey }, vaultKey, { senderUserId: "alice", vaultId: "vault-ß", keyEpoch: 4 });
    const other = boxVaultKey(alice, { userId: "carol", x25519PublicKey: carol.x25519PublicKey }, vaultKey, { senderUserId: "alice", vaultId: "vault-ß", keyEpoch: 4 });
    const [opened, misdirected, made] = peer<string | { wrapped: string; signature: string }>([
      { op: "vault_key_box_open", ...base, wrapped: toHex(ours.wrappedVaultKey), signature: toHex(ours.signature) },
      { op: "vault_key_box_open", ...base, wrapped: toHex(other.wrappedVaultKey), signature: toHex(other.signature) },
      {
        op: "vault_key_box",
        ...base,
        senderSk: toHex(alice.x25519SecretKey),
        senderSeed: toHex(alice.ed25519SecretKey.subarray(0, 32)),
        vaultKey: toHex(vaultKey),
        nonce: toHex(randomBytes(24)),
      },
    ]);
    expect(opened).toBe(toHex(vaultKey));
    expect(misdirected).toBe("SIGNATURE_INVALID");
    const m = made as { wrapped: string; signature: string };
    expect(openVaultKeyBox(bob, "bob", sender(), hex(m.wrapped), hex(m.signature), { vaultId: "vault-ß", keyEpoch: 4 })).toEqual(vaultKey);
  });
});
