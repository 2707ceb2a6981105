import { createHash } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode } from "./base64url";
import { encodeContext } from "./context";
import { ed25519Verify } from "./ed25519";
import { hex, peer } from "./fixtures/peer_client";
import { toHex } from "./bytes";
import { newIdentity, type Identity } from "./identity";
import {
  carriedSignature,
  itemSignatureMessage,
  parseItemAttestation,
  sameAttestation,
  signItem,
  verifyItemAttestation,
  verifyLegacyItemSignature,
  type ItemAttestation,
  type ItemSignatureContext,
  type ItemSignatureFields,
} from "./item_signature";
import { initCrypto } from "./sodium";

const blob = Uint8Array.from({ length: 80 }, (_, i) => i);
const ctx: ItemSignatureContext = { space: "codes", vaultId: "v1", itemId: "i1", version: 6, keyEpoch: 2, blob };
const author = { authorId: "ana", identityVersion: 1, signedAt: "2026-12-15T20:00:00.000Z" };
const sha = (b: Uint8Array) => new Uint8Array(createHash("sha256").update(b).digest());
const err = (message: string) => expect.objectContaining({ code: "INVALID_INPUT", message });

let ana: Identity;

describe("item signatures", () => {
  beforeAll(async () => {
    await initCrypto();
    ana = newIdentity();
  });

  it("signs the encoded context of the record's place, envelope hash and author", () => {
    const a = signItem(ana, ctx, author);
    expect(Object.keys(a).sort()).toEqual(["authorId", "identityVersion", "reason", "sig", "signedAt", "v"]);
    const message = encodeContext([
      "tavimoro/v1/item-sig", "codes", "v1", "i1", "6", "2", sha(blob), "ana", "1", author.signedAt, "write", new Uint8Array(0),
    ]);
    expect(ed25519Verify(ana.ed25519PublicKey, message, Buffer.from(a.sig, "base64url"))).toBe(true);
    expect(verifyItemAttestation(ana.ed25519PublicKey, ctx, a)).toBe(true);
    expect(verifyItemAttestation(ana.ed25519PublicKey, { ...ctx, blob: base64urlEncode(blob) }, a)).toBe(true);
  });

  it("signatures made by the PyNaCl client verify here, and ours there", () => {
    const big = { ...ctx, space: "passwords" as const, version: 2 ** 53 - 1, keyEpoch: 4294967295, itemId: "ítem" };
    const fields = { ...big, blob: toHex(blob), ...author, reason: "write" };
    const ours = signItem(ana, big, author);
    const [theirs, verified, forged] = peer<string | boolean>([
      { op: "item_sig", seed: toHex(ana.ed25519SecretKey.subarray(0, 32)), fields },
      { op: "item_sig", edPk: toHex(ana.ed25519PublicKey), sig: toHex(Buffer.from(ours.sig, "base64url")), fields },
      { op: "item_sig", edPk: toHex(ana.ed25519PublicKey), sig: toHex(Buffer.from(ours.sig, "base64url")), fields: { ...fields, version: 1 } },
    ]);
    expect(base64urlEncode(hex(theirs as string))).toBe(ours.sig);
    expect([verified, forged]).toEqual([true, false]);
  });

  it.each<[string, Partial<ItemSignatureContext>]>([
    ["another version", { version: 7 }],
    ["another key epoch", { keyEpoch: 3 }],
    ["another item", { itemId: "i2" }],
    ["the other space", { space: "passwords" }],
    ["another envelope", { blob: blob.subarray(1) }],
  ])("does not verify for %s", (_name, change) => {
    const a = signItem(ana, ctx, author);
    expect(verifyItemAttestation(ana.ed25519PublicKey, { ...ctx, ...change }, a)).toBe(false);
  });

  it("never raises while verifying", () => {
    const a = signItem(ana, ctx, author);
    expect(verifyItemAttestation(ana.ed25519PublicKey, ctx, { ...a, sig: "!!" })).toBe(false);
    expect(verifyItemAttestation(ana.ed25519PublicKey, ctx, { ...a, sig: a.sig.slice(0, 40) })).toBe(false);
    expect(verifyItemAttestation(ana.ed25519PublicKey, { ...ctx, space: "notes" as never }, a)).toBe(false);
    expect(verifyItemAttestation(new Uint8Array(3), ctx, a)).toBe(false);
    expect(verifyItemAttestation(ana.ed25519PublicKey, ctx, null as never)).toBe(false);
  });

  it("a rotation carries the earlier write, bound through the digest of its message", () => {
    const write = signItem(ana, ctx, author);
    const prev = carriedSignature(write, ctx)!;
    expect(prev).toEqual({ ...author, version: 6, keyEpoch: 2, ctHash: base64urlEncode(sha(blob)), sig: write.sig });
    expect(verifyLegacyItemSignature(ana.ed25519PublicKey, ctx, prev)).toBe(true);
    expect(verifyLegacyItemSignature(ana.ed25519PublicKey, { ...ctx, itemId: "i9" }, prev)).toBe(false);

    const admin = newIdentity();
    const rotated = { ...ctx, version: 7, keyEpoch: 3, blob: blob.subarray(5) };
    const rot = signItem(admin, rotated, { ...author, authorId: "ben" }, { reason: "rotate", prev });
    expect(rot.prev).toEqual(prev);
    expect(verifyItemAttestation(admin.ed25519PublicKey, rotated, rot)).toBe(true);
    // Swapping the carried signature breaks the rotation's own signature.
    const other = { ...prev, signedAt: "2020-01-01T00:00:00.000Z" };
    expect(verifyItemAttestation(admin.ed25519PublicKey, rotated, { ...rot, prev: other })).toBe(false);
    expect(carriedSignature(rot, rotated)).toEqual(prev);
    expect(carriedSignature(signItem(admin, ctx, author, { reason: "resign" }), ctx)).toBeUndefined();
  });

  it("only a rotation carries prev", () => {
    const prev = carriedSignature(signItem(ana, ctx, author), ctx)!;
    expect(() => signItem(ana, ctx, author, { reason: "resign", prev })).toThrow(err("only a rotate signature carries prev"));
    expect(() => signItem(ana, ctx, author, { prev })).toThrow(err("only a rotate signature carries prev"));
  });

  const fields: ItemSignatureFields = { ...ctx, ctHash: new Uint8Array(32), ...author, reason: "write" };
  it.each<[string, Partial<ItemSignatureFields>, string]>([
    ["an unknown space", { space: "notes" as never }, "unknown item signature space"],
    ["an unknown reason", { reason: "edit" as never }, "unknown item signature reason"],
    ["a 31-byte ctHash", { ctHash: new Uint8Array(31) }, "ctHash must be 32 bytes"],
    ["an empty authorId", { authorId: "" }, "missing item signature field"],
    ["an empty vaultId", { vaultId: "" }, "missing item signature field"],
    ["an empty itemId", { itemId: "" }, "missing item signature field"],
    ["an empty signedAt", { signedAt: "" }, "missing item signature field"],
  ])("the message refuses %s", (_name, change, message) => {
    expect(() => itemSignatureMessage({ ...fields, ...change })).toThrow(err(message));
  });

  const sig = base64urlEncode(new Uint8Array(64));
  const good: ItemAttestation = { v: 1, ...author, reason: "write", sig };
  const prev = { ...author, version: 5, keyEpoch: 2, ctHash: base64urlEncode(new Uint8Array(32)), sig };
  it.each<[string, unknown, boolean]>([
    ["a write", good, true],
    ["a rotate with prev", { ...good, reason: "rotate", prev }, true],
    ["an extra member note", { ...good, note: "x" }, false],
    ["v 2", { ...good, v: 2 }, false],
    ["an authorId of 129 characters", { ...good, authorId: "a".repeat(129) }, false],
    ["an authorId of 128 characters", { ...good, authorId: "a".repeat(128) }, true],
    ["identityVersion 0", { ...good, identityVersion: 0 }, false],
    ["identityVersion 2^32", { ...good, identityVersion: 2 ** 32 }, false],
    ["a signedAt of 41 characters", { ...good, signedAt: "x".repeat(41) }, false],
    ["an empty signedAt", { ...good, signedAt: "" }, false],
    ["reason edit", { ...good, reason: "edit" }, false],
    ["a 63-byte sig", { ...good, sig: base64urlEncode(new Uint8Array(63)) }, false],
    ["a sig with fill", { ...good, sig: sig + "==" }, false],
    ["prev on a write", { ...good, prev }, false],
    ["a prev with an extra member", { ...good, reason: "rotate", prev: { ...prev, reason: "write" } }, false],
    ["a prev without ctHash", { ...good, reason: "rotate", prev: { ...prev, ctHash: undefined } }, false],
    ["a prev with version 0", { ...good, reason: "rotate", prev: { ...prev, version: 0 } }, false],
    ["a prev with keyEpoch 0", { ...good, reason: "rotate", prev: { ...prev, keyEpoch: 0 } }, true],
    ["a prev with a 16-byte ctHash", { ...good, reason: "rotate", prev: { ...prev, ctHash: base64urlEncode(new Uint8Array(16)) } }, false],
    ["a list", [good], false],
  ])("parsing an attestation with %s", (_name, value, ok) => {
    const parsed = parseItemAttestation(JSON.parse(JSON.stringify(value)));
    if (ok) expect(parsed).toEqual(JSON.parse(JSON.stringify(value)));
    else expect(parsed).toBeUndefined();
  });

  it("sameAttestation compares canonical forms", () => {
    expect(sameAttestation(undefined, null)).toBe(true);
    expect(sameAttestation(good, undefined)).toBe(false);
    expect(sameAttestation(good, { sig, reason: "write", ...author, v: 1 })).toBe(true);
    expect(sameAttestation(good, { ...good, signedAt: "other" })).toBe(false);
  });
});
