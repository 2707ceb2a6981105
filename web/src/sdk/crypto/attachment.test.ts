import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  attachmentChunkCount,
  attachmentCipherSize,
  attachmentDecryptor,
  attachmentEncryptor,
  decryptAttachment,
  encryptAttachment,
  newAttachmentKeys,
} from "./attachment";
import { base64urlDecode, base64urlEncode } from "./base64url";
import { concatBytes, toHex } from "./bytes";
import { peer } from "./fixtures/peer_client";
import { initCrypto } from "./sodium";

const MiB = 1_048_576;
const fileKey = Uint8Array.from({ length: 32 }, (_, i) => i + 9);
const id = base64urlEncode(Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i));
const otherId = base64urlEncode(new Uint8Array(16).fill(1));
const err = (code: string, message: string) => expect.objectContaining({ code, message });

function data(size: number): Uint8Array {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 31 + (i >> 13)) & 255;
  return out;
}

/** Input in awkward pieces, so the chunking cannot lean on the caller's boundaries. */
function* pieces(bytes: Uint8Array, size = 300_007): Generator<Uint8Array> {
  for (let at = 0; at < bytes.length; at += size) yield bytes.subarray(at, at + size);
}

async function collect(gen: AsyncIterable<Uint8Array>): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  for await (const p of gen) parts.push(p.slice());
  return concatBytes(...parts);
}

const encrypt = (plain: Uint8Array, key = fileKey, att = id) => collect(encryptAttachment(key, att, pieces(plain)));
const same = (a: Uint8Array, b: Uint8Array) => expect(Buffer.compare(Buffer.from(a), Buffer.from(b))).toBe(0);
const decrypt = (blob: Uint8Array, key = fileKey, att = id) => collect(decryptAttachment(key, att, pieces(blob, 65_521)));

/** Splits a container into its header and its encrypted chunks. */
function split(blob: Uint8Array): { header: Uint8Array; chunks: Uint8Array[] } {
  const chunks: Uint8Array[] = [];
  for (let at = 45; at < blob.length; at += MiB + 17) chunks.push(blob.subarray(at, at + MiB + 17));
  return { header: blob.subarray(0, 45), chunks };
}

let dir: string;

describe("attachment container", () => {
  beforeAll(async () => {
    await initCrypto();
    dir = mkdtempSync(join(tmpdir(), "attachment-"));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each([
    [0, 1, 62],
    [1, 1, 63],
    [MiB, 1, 45 + MiB + 17],
    [MiB + 1, 2, 45 + MiB + 1 + 34],
    [3 * MiB, 3, 45 + 3 * MiB + 51],
  ])("a file of %i bytes is %i chunks and %i bytes encrypted", async (size, chunks, cipher) => {
    expect(attachmentChunkCount(size)).toBe(chunks);
    expect(attachmentCipherSize(size)).toBe(cipher);
    const plain = data(size);
    const blob = await encrypt(plain);
    expect(blob.length).toBe(cipher);
    expect([...blob.subarray(0, 5)]).toEqual([0x4b, 0x54, 0x52, 0x31, 1]);
    expect(base64urlEncode(blob.subarray(5, 21))).toBe(id);
    same(await decrypt(blob), plain);
  });

  it.each([0, MiB, MiB + 1])("a %i-byte container written here is read by PyNaCl's secretstream, and the reverse", async (size) => {
    const plain = data(size);
    const ours = join(dir, `ours-${size}`);
    const plainPath = join(dir, `plain-${size}`);
    const theirs = join(dir, `theirs-${size}`);
    writeFileSync(ours, await encrypt(plain));
    writeFileSync(plainPath, plain);
    const common = { key: toHex(fileKey), id: toHex(base64urlDecode(id)) };
    const [read] = peer([
      { op: "attachment_decrypt", ...common, inPath: ours },
      { op: "attachment_encrypt", ...common, inPath: plainPath, outPath: theirs },
    ]);
    expect(read).toEqual({ size, sha256: createHash("sha256").update(plain).digest("hex") });
    const blob = new Uint8Array(readFileSync(theirs));
    expect(blob.length).toBe(attachmentCipherSize(size));
    same(await decrypt(blob), plain);
  });

  it("PyNaCl refuses our container with a chunk missing or reordered", async () => {
    const { header, chunks } = split(await encrypt(data(3 * MiB)));
    const write = (name: string, parts: Uint8Array[]) => {
      writeFileSync(join(dir, name), concatBytes(header, ...parts));
      return { op: "attachment_decrypt", key: toHex(fileKey), id: toHex(base64urlDecode(id)), inPath: join(dir, name) };
    };
    expect(peer([write("swapped", [chunks[0]!, chunks[2]!, chunks[1]!]), write("cut", chunks.slice(0, 2))])).toEqual(["AUTH_FAILED", "NO_FINAL"]);
  });

  describe("refusals", () => {
    let blob: Uint8Array;
    beforeAll(async () => {
      blob = await encrypt(data(2 * MiB + 10));
    });

    it.each<[string, () => Uint8Array, string, string]>([
      ["chunks in another order", () => { const { header, chunks } = split(blob); return concatBytes(header, chunks[1]!, chunks[0]!, chunks[2]!); }, "AUTH_FAILED", "attachment chunk rejected"],
      ["a chunk replayed", () => { const { header, chunks } = split(blob); return concatBytes(header, chunks[0]!, chunks[0]!, chunks[2]!); }, "AUTH_FAILED", "attachment chunk rejected"],
      ["the final chunk dropped", () => { const { header, chunks } = split(blob); return concatBytes(header, chunks[0]!, chunks[1]!); }, "AUTH_FAILED", "attachment ended before its final chunk"],
      ["the last byte cut", () => blob.subarray(0, blob.length - 1), "AUTH_FAILED", "attachment chunk rejected"],
      ["trailing bytes inside the final frame", () => concatBytes(blob, new Uint8Array(3)), "AUTH_FAILED", "attachment chunk rejected"],
      ["only the header", () => blob.subarray(0, 45), "AUTH_FAILED", "attachment ended before its final chunk"],
      ["a short header", () => blob.subarray(0, 44), "MALFORMED_BLOB", "not an KTR1 attachment"],
      ["another magic", () => concatBytes(Uint8Array.of(0x4b, 0x54, 0x52, 0x32), blob.subarray(4)), "MALFORMED_BLOB", "not an KTR1 attachment"],
      ["algorithm 2", () => concatBytes(blob.subarray(0, 4), Uint8Array.of(2), blob.subarray(5)), "UNSUPPORTED_ALGORITHM", "unknown attachment algorithm"],
      ["another attachment's id in the header", () => concatBytes(blob.subarray(0, 5), new Uint8Array(16).fill(1), blob.subarray(21)), "AUTH_FAILED", "attachment id does not match"],
    ])("%s", async (_name, make, code, message) => {
      await expect(decrypt(make())).rejects.toThrow(err(code, message));
    });

    it("data after a full-size final chunk", async () => {
      const whole = await encrypt(data(MiB));
      await expect(decrypt(concatBytes(whole, new Uint8Array(1)))).rejects.toThrow(err("AUTH_FAILED", "data after the final attachment chunk"));
    });

    it("chunks of another attachment or another key", async () => {
      // Same key and stream header, another id: the associated data tells them apart.
      const foreign = await encrypt(data(2 * MiB + 10), fileKey, otherId);
      const mixed = concatBytes(blob.subarray(0, 45), foreign.subarray(45));
      await expect(decrypt(mixed)).rejects.toThrow(err("AUTH_FAILED", "attachment chunk rejected"));
      await expect(decrypt(blob, new Uint8Array(32).fill(3))).rejects.toThrow(err("AUTH_FAILED", "attachment chunk rejected"));
      await expect(decrypt(blob, fileKey, otherId)).rejects.toThrow(err("AUTH_FAILED", "attachment id does not match"));
    });

    it("the decryptor reports the final chunk and refuses anything after it", () => {
      const enc = attachmentEncryptor(fileKey, id);
      const c0 = enc.push(data(10), false);
      const c1 = enc.push(new Uint8Array(0), true);
      const dec = attachmentDecryptor(fileKey, id, enc.header);
      expect(() => dec.finish()).toThrow(err("AUTH_FAILED", "attachment ended before its final chunk"));
      const again = attachmentDecryptor(fileKey, id, enc.header);
      expect(again.pull(c0)).toEqual({ plain: data(10), final: false });
      expect(again.pull(c1)).toEqual({ plain: new Uint8Array(0), final: true });
      expect(again.finished).toBe(true);
      expect(() => again.finish()).not.toThrow();
      expect(() => again.pull(c1)).toThrow(err("AUTH_FAILED", "data after the final attachment chunk"));
    });
  });

  it.each<[string, () => unknown, string, string]>([
    ["a chunk above 1 MiB", () => attachmentEncryptor(fileKey, id).push(new Uint8Array(MiB + 1), false), "INVALID_INPUT", "chunk larger than 1 MiB"],
    ["a push after the final chunk", () => { const e = attachmentEncryptor(fileKey, id); e.push(new Uint8Array(1), true); return e.push(new Uint8Array(1), true); }, "INVALID_INPUT", "attachment stream already finished"],
    ["a short file key", () => attachmentEncryptor(new Uint8Array(16), id), "INVALID_INPUT", "fileKey must be 32 bytes"],
    ["an id that is not base64url", () => attachmentEncryptor(fileKey, "a+b/"), "INVALID_INPUT", "attachmentId must be base64url"],
    ["an id of 15 bytes", () => attachmentDecryptor(fileKey, base64urlEncode(new Uint8Array(15)), new Uint8Array(45)), "INVALID_INPUT", "attachmentId must be 16 bytes"],
  ])("the encryptor refuses %s", (_name, call, code, message) => {
    expect(call).toThrow(err(code, message));
  });

  it("streams: never reads more than two chunks ahead of what it has handed out", async () => {
    let read = 0;
    function* counted(total: number, piece: number) {
      const buf = new Uint8Array(piece).fill(1);
      for (let at = 0; at < total; at += piece) {
        const n = Math.min(piece, total - at);
        read += n;
        yield buf.subarray(0, n);
      }
    }
    let written = 0;
    const parts: Uint8Array[] = [];
    for await (const c of encryptAttachment(fileKey, id, counted(5 * MiB + 3, 200_000))) {
      written += c.length;
      parts.push(c);
      expect(read - written).toBeLessThanOrEqual(2 * MiB + 200_000);
    }
    const blob = concatBytes(...parts);
    read = 0;
    let plain = 0;
    const frames = (function* () {
      for (let at = 0; at < blob.length; at += 300_000) {
        const p = blob.subarray(at, at + 300_000);
        read += p.length;
        yield p;
      }
    })();
    for await (const p of decryptAttachment(fileKey, id, frames)) {
      plain += p.length;
      expect(read - plain).toBeLessThanOrEqual(MiB + 300_000 + 45 + 17 * 6);
    }
    expect(plain).toBe(5 * MiB + 3);
  });

  it("new keys are a 16-byte id and a 32-byte file key", () => {
    const k = newAttachmentKeys();
    expect(base64urlDecode(k.id)).toHaveLength(16);
    expect(base64urlDecode(k.fileKey)).toHaveLength(32);
  });
});
