import { execFileSync } from "node:child_process";
import { beforeAll, describe, expect, it } from "vitest";
import { BlobPurpose } from "./blob_purpose";
import { toHex, utf8Encode } from "./bytes";
import type { ContextField } from "./context";
import { newRandomKey, openBlob, openBlobWith, sealBlob } from "./envelope";
import { initCrypto, randomBytes } from "./sodium";

const key = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1);
const context: ContextField[] = ["tavimoro/item", "vault-1", "item-1", "7", "3"];
const item = { purpose: BlobPurpose.Item, keyEpoch: 3, context };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

// PyNaCl (libsodium's Python binding from Debian) with its own context encoding, as a second client.
const PY = String.raw`
import json, struct, sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as dec, crypto_aead_xchacha20poly1305_ietf_encrypt as enc
from nacl.exceptions import CryptoError

def context(fields):
    out = b""
    for kind, value in fields:
        raw = value.encode("utf-8") if kind == "t" else bytes.fromhex(value)
        out += struct.pack(">H", len(raw)) + raw
    return out

results = []
for r in json.load(sys.stdin):
    key = bytes.fromhex(r["key"])
    if r["op"] == "open":
        blob = bytes.fromhex(r["blob"])
        try:
            results.append(dec(blob[31:], blob[:31] + context(r["context"]), blob[7:31], key).hex())
        except CryptoError:
            results.append(None)
    else:
        nonce = bytes.fromhex(r["nonce"])
        header = bytes([1, 1, r["purpose"]]) + struct.pack(">I", r["keyEpoch"]) + nonce
        results.append((header + enc(bytes.fromhex(r["plaintext"]), header + context(r["context"]), nonce, key)).hex())
print(json.dumps(results))
`;

type PyRequest =
  | { op: "open"; key: string; blob: string; context: Array<[string, string]> }
  | { op: "seal"; key: string; nonce: string; purpose: number; keyEpoch: number; plaintext: string; context: Array<[string, string]> };

function pynacl(requests: PyRequest[]): Array<string | null> {
  const out = execFileSync("/usr/bin/python3", ["-c", PY], { input: JSON.stringify(requests) });
  return JSON.parse(out.toString()) as Array<string | null>;
}

const pyFields = (fields: ContextField[]): Array<[string, string]> =>
  fields.map((f) => (typeof f === "string" ? ["t", f] : ["b", toHex(f)]));

describe("sealBlob and openBlob", () => {
  beforeAll(initCrypto);

  it("round-trips, with the header in front and a fresh nonce each time", () => {
    const plain = utf8Encode("one-time codes");
    const a = sealBlob(key, plain, item);
    const b = sealBlob(key, plain, item);
    expect(a).toHaveLength(31 + plain.length + 16);
    expect(toHex(a.subarray(0, 7))).toBe("01010100000003");
    expect(toHex(a.subarray(7, 31))).not.toBe(toHex(b.subarray(7, 31)));
    expect(openBlob(key, a, item)).toEqual(plain);
    expect(openBlob(key, b, item)).toEqual(plain);
  });

  it("seals an empty plaintext into the 47-byte minimum, which opens", () => {
    const blob = sealBlob(key, new Uint8Array(0), item);
    expect(blob).toHaveLength(47);
    expect(openBlob(key, blob, item)).toHaveLength(0);
  });

  it("binds the header, the context and the key", () => {
    const blob = sealBlob(key, utf8Encode("x"), item);
    const flipped = (at: number) => blob.map((v, i) => (i === at ? v ^ 1 : v));
    const failures: Array<[string, () => unknown]> = [
      ["another itemVersion", () => openBlob(key, blob, { ...item, context: ["tavimoro/item", "vault-1", "item-1", "8", "3"] })],
      ["another item", () => openBlob(key, blob, { ...item, context: ["tavimoro/item", "vault-1", "item-2", "7", "3"] })],
      ["fields split differently", () => openBlob(key, blob, { ...item, context: ["tavimoro/item", "vault-1item-1", "", "7", "3"] })],
      ["no context", () => openBlob(key, blob, { ...item, context: [] })],
      ["another key", () => openBlob(newRandomKey(), blob, item)],
      ["a changed key epoch in the header", () => openBlob(key, flipped(6), item)],
      ["a changed nonce", () => openBlob(key, flipped(20), item)],
      ["a changed ciphertext", () => openBlob(key, flipped(31), item)],
      ["a changed tag", () => openBlob(key, flipped(blob.length - 1), item)],
      ["a truncated blob", () => openBlob(key, blob.subarray(0, blob.length - 1), item)],
    ];
    for (const [name, attempt] of failures) {
      expect(attempt, name).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
  });

  it("never takes the context of the previous call for this one", () => {
    const blob = sealBlob(key, utf8Encode("x"), item);
    const kept = [...context];
    // Each field changed in turn, between opens under the right context; the array itself
    // changed in place as well, and byte fields in place of texts.
    for (let i = 0; i < context.length; i++) {
      expect(openBlob(key, blob, item)).toEqual(utf8Encode("x"));
      const other = [...context];
      other[i] = other[i] + "0";
      expect(() => openBlob(key, blob, { ...item, context: other }), `field ${i}`).toThrow(err("AUTH_FAILED", "blob authentication failed"));
      const bytes: ContextField[] = [...context];
      bytes[i] = utf8Encode(context[i] as string);
      expect(openBlob(key, blob, { ...item, context: bytes })).toEqual(utf8Encode("x"));
      bytes[i] = utf8Encode((context[i] as string) + "0");
      expect(() => openBlob(key, blob, { ...item, context: bytes })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
    const mutable = [...context];
    expect(openBlob(key, blob, { ...item, context: mutable })).toEqual(utf8Encode("x"));
    mutable[2] = "item-2";
    expect(() => openBlob(key, blob, { ...item, context: mutable })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    // Sealing reads the same context: what it seals opens under that context only.
    const sealedOther = sealBlob(key, utf8Encode("y"), { ...item, context: mutable });
    expect(openBlob(key, sealedOther, { ...item, context: ["tavimoro/item", "vault-1", "item-2", "7", "3"] })).toEqual(utf8Encode("y"));
    expect(() => openBlob(key, sealedOther, item)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    expect(context).toEqual(kept);
  });

  it("openBlobWith lends the plaintext to its reader and wipes it after, whatever the reader does", () => {
    const plain = randomBytes(300);
    const blob = sealBlob(key, plain, item);
    const lent: Uint8Array[] = [];
    expect(openBlobWith(key, blob, item, (p) => (lent.push(p), toHex(p)))).toBe(toHex(plain));
    expect(() =>
      openBlobWith(key, blob, item, (p) => {
        lent.push(p);
        throw new Error("reader failed");
      }),
    ).toThrow("reader failed");
    // A reader that opens another blob gets its own buffer, and each is wiped.
    const inner = sealBlob(key, utf8Encode("inner"), item);
    const both = openBlobWith(key, blob, item, (outer) => {
      lent.push(outer);
      return openBlobWith(key, inner, item, (p) => (lent.push(p), [toHex(outer), toHex(p)]));
    });
    expect(both).toEqual([toHex(plain), toHex(utf8Encode("inner"))]);
    // Large plaintexts too, beyond the kept buffer.
    const large = randomBytes(70_000);
    expect(openBlobWith(key, sealBlob(key, large, item), item, (p) => (lent.push(p), p.length))).toBe(70_000);
    expect(lent.map((p) => p.every((b) => b === 0))).toEqual([true, true, true, true, true]);
    expect(() => openBlobWith(key, blob, { ...item, context: [] }, () => "never")).toThrow(err("AUTH_FAILED", "blob authentication failed"));
  });

  it("handles contexts of any size in any order", () => {
    for (const n of [20000, 2000, 0, 65535, 5]) {
      const ctx: ContextField[] = ["label", "é".repeat(Math.floor(n / 2)), new Uint8Array(n % 2)];
      const blob = sealBlob(key, utf8Encode(String(n)), { ...item, context: ctx });
      expect(openBlob(key, blob, { ...item, context: ctx })).toEqual(utf8Encode(String(n)));
      expect(() => openBlob(key, blob, { ...item, context: ctx.slice(0, 2) })).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
  });

  it("reports the purpose and format before trying to decrypt", () => {
    const blob = sealBlob(key, utf8Encode("x"), item);
    expect(() => openBlob(key, blob, { purpose: BlobPurpose.FolderRecord, context })).toThrow(
      err("WRONG_PURPOSE", "blob purpose does not match"),
    );
    const newer = blob.slice();
    newer[0] = 2;
    expect(() => openBlob(key, newer, item)).toThrow(err("UNSUPPORTED_FORMAT", "unknown blob formatVersion"));
    const unassigned = blob.slice();
    unassigned[2] = 10;
    expect(() => openBlob(key, unassigned, item)).toThrow(err("MALFORMED_BLOB", "unknown purpose"));
    expect(() => openBlob(key, blob.subarray(0, 46), item)).toThrow(err("MALFORMED_BLOB", "blob too short"));
  });

  it("checks key, plaintext, purpose and epoch arguments", () => {
    const cases: Array<[() => unknown, string, string]> = [
      [() => sealBlob(new Uint8Array(16), new Uint8Array(0), item), "INVALID_INPUT", "key must be 32 bytes"],
      [() => sealBlob(key, "text" as unknown as Uint8Array, item), "INVALID_INPUT", "plaintext must be a Uint8Array"],
      [() => sealBlob(key, new Uint8Array(0), { ...item, purpose: 10 as BlobPurpose }), "INVALID_INPUT", "unknown purpose"],
      [() => sealBlob(key, new Uint8Array(0), { ...item, keyEpoch: -1 }), "INVALID_INPUT", "keyEpoch must be a uint32"],
      [() => openBlob(new Uint8Array(33), new Uint8Array(47), item), "INVALID_INPUT", "key must be 32 bytes"],
      [() => openBlob(key, new Uint8Array(47), { ...item, purpose: 10 as BlobPurpose }), "INVALID_INPUT", "unknown purpose"],
    ];
    for (const [call, code, message] of cases) expect(call).toThrow(err(code, message));
  });
});

describe("interoperability with PyNaCl", () => {
  beforeAll(initCrypto);

  it("envelopes sealed here open there, and the reverse", () => {
    const contexts: ContextField[][] = [
      context,
      [],
      ["tavimoro/folder", "v", "f", "18446744073709551615", "4294967295"],
      ["tavimoro/setup", "é", new Uint8Array([0, 1, 2, 255])],
    ];
    const plaintexts = [new Uint8Array(0), utf8Encode('{"schema":1}'), randomBytes(1000)];
    const ours = contexts.flatMap((ctx, i) =>
      plaintexts.map((plain) => ({ ctx, plain, blob: sealBlob(key, plain, { purpose: BlobPurpose.TrustedIdentity, keyEpoch: i, context: ctx }) })),
    );
    const nonce = randomBytes(24);
    const sealRequests: PyRequest[] = contexts.map((ctx, i) => ({
      op: "seal",
      key: toHex(key),
      nonce: toHex(nonce),
      purpose: BlobPurpose.Export,
      keyEpoch: 4294967295 - i,
      plaintext: toHex(plaintexts[i % plaintexts.length]!),
      context: pyFields(ctx),
    }));
    const results = pynacl([
      ...ours.map((o): PyRequest => ({ op: "open", key: toHex(key), blob: toHex(o.blob), context: pyFields(o.ctx) })),
      // The context is part of the associated data there too.
      { op: "open", key: toHex(key), blob: toHex(ours[0]!.blob), context: pyFields(["tavimoro/item"]) },
      ...sealRequests,
    ]);

    ours.forEach((o, i) => expect(results[i]).toBe(toHex(o.plain)));
    expect(results[ours.length]).toBeNull();
    contexts.forEach((ctx, i) => {
      const theirs = Uint8Array.from(Buffer.from(results[ours.length + 1 + i]!, "hex"));
      expect(toHex(theirs.subarray(0, 7))).toBe("010104" + (4294967295 - i).toString(16));
      expect(openBlob(key, theirs, { purpose: BlobPurpose.Export, context: ctx })).toEqual(plaintexts[i % plaintexts.length]);
    });
  });
});
