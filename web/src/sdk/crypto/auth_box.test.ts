import { beforeAll, describe, expect, it } from "vitest";
import { boxKey, openBox, sealBox } from "./auth_box";
import { BlobPurpose } from "./blob_purpose";
import { toHex, utf8Encode } from "./bytes";
import type { ContextField } from "./context";
import { hex, peer, peerFields } from "./fixtures/peer_client";
import { boxKeyPair } from "./sealed_box";
import { initCrypto, randomBytes } from "./sodium";

const context: ContextField[] = ["tavimoro/device-unlock", "u1", "req", new Uint8Array([0, 1, 2])];
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("authenticated boxes", () => {
  beforeAll(initCrypto);

  it("sender and recipient derive the same key, bound to the purpose", () => {
    const a = boxKeyPair();
    const b = boxKeyPair();
    const kA = boxKey(a.secretKey, b.publicKey, a.publicKey, b.publicKey, BlobPurpose.AuthBox);
    const kB = boxKey(b.secretKey, a.publicKey, a.publicKey, b.publicKey, BlobPurpose.AuthBox);
    expect(kA).toEqual(kB);
    expect(boxKey(a.secretKey, b.publicKey, a.publicKey, b.publicKey, BlobPurpose.RecoveryApproval)).not.toEqual(kA);
    // The salt orders sender first: swapping the roles gives another key.
    expect(boxKey(a.secretKey, b.publicKey, b.publicKey, a.publicKey, BlobPurpose.AuthBox)).not.toEqual(kA);
  });

  it("boxes sealed here open in the PyNaCl client, and the reverse", () => {
    const s = boxKeyPair();
    const r = boxKeyPair();
    const plaintext = utf8Encode("llave de desbloqueo");
    const ours = sealBox({
      senderX25519SecretKey: s.secretKey,
      senderX25519PublicKey: s.publicKey,
      recipientX25519PublicKey: r.publicKey,
      purpose: BlobPurpose.AuthBox,
      keyEpoch: 9,
      context,
      plaintext,
    });
    const nonce = randomBytes(24);
    const [opened, theirs] = peer<string | null>([
      { op: "box_open", recipientSk: toHex(r.secretKey), recipientPk: toHex(r.publicKey), senderPk: toHex(s.publicKey), purpose: 5, context: peerFields(context), blob: toHex(ours) },
      { op: "box_seal", senderSk: toHex(s.secretKey), senderPk: toHex(s.publicKey), recipientPk: toHex(r.publicKey), purpose: 5, keyEpoch: 9, context: peerFields(context), plaintext: toHex(plaintext), nonce: toHex(nonce) },
    ]);
    expect(opened).toBe(toHex(plaintext));
    const blob = hex(theirs!);
    const open = { recipientX25519SecretKey: r.secretKey, recipientX25519PublicKey: r.publicKey, senderX25519PublicKey: s.publicKey, purpose: BlobPurpose.AuthBox, context, blob };
    expect(openBox(open)).toEqual(plaintext);
    expect(() => openBox({ ...open, context: [...context, "x"] })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    expect(() => openBox({ ...open, senderX25519PublicKey: boxKeyPair().publicKey })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  it.each([
    ["a 31-byte public key", new Uint8Array(31), "x25519 public key must be 32 bytes"],
    ["an all-zero public key", new Uint8Array(32), "invalid X25519 public key"],
  ])("refuses %s", (_n, pk, message) => {
    const s = boxKeyPair();
    expect(() =>
      sealBox({ senderX25519SecretKey: s.secretKey, senderX25519PublicKey: s.publicKey, recipientX25519PublicKey: pk, purpose: 5, context: [], plaintext: new Uint8Array(1) }),
    ).toThrow(err("INVALID_INPUT", message));
  });
});
