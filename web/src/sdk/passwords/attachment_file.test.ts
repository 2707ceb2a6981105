import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { attachmentCipherSize, newAttachmentKeys } from "../crypto/attachment";
import { base64urlDecode, base64urlEncode } from "../crypto/base64url";
import { concatBytes, toHex } from "../crypto/bytes";
import { peer } from "../crypto/fixtures/peer_client";
import { initCrypto } from "../crypto/sodium";
import {
  attachmentMimeFor,
  cleanAttachmentMime,
  cleanAttachmentName,
  openAttachment,
  safeDownloadName,
  sealAttachment,
  type AttachmentProgress,
} from "./attachment_file";
import { validAttachments } from "./login_record";

const MiB = 1_048_576;
const key = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
const id = base64urlEncode(Uint8Array.from({ length: 16 }, (_, i) => i * 7));
const utf8 = (s: string) => new TextEncoder().encode(s).length;
const integrity = expect.objectContaining({ code: "ATTACHMENT_INTEGRITY", message: "The file does not match what was saved" });

function data(size: number): Uint8Array {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 131 + (i >> 11)) & 255;
  return out;
}
const same = (a: Uint8Array, b: Uint8Array) => expect(Buffer.compare(Buffer.from(a), Buffer.from(b))).toBe(0);

beforeAll(initCrypto);

describe("attachment names and types", () => {
  it.each([
    ["  Nómina\u0007 2024.pdf ", "Nómina 2024.pdf"],
    ["Nome\u0301.txt", "Nomé.txt"],
    ["\u0001 \u007f", "archivo"],
    ["", "archivo"],
  ])("clean name of %j is %j", (raw, clean) => {
    expect(cleanAttachmentName(raw)).toBe(clean);
  });

  it("a long name is cut from its stem and keeps its extension, even inside multi-byte characters", () => {
    const pdf = cleanAttachmentName("a".repeat(296) + ".pdf");
    expect(pdf).toBe("a".repeat(196) + ".pdf");
    const wide = cleanAttachmentName("ñ".repeat(150) + ".docx");
    expect(wide.endsWith(".docx")).toBe(true);
    expect(utf8(wide)).toBeLessThanOrEqual(200);
    expect(utf8(wide)).toBeGreaterThan(197); // dropped whole characters only, no more than needed
    // An "extension" longer than 16 characters is part of the stem; a leading dot is no extension.
    expect(cleanAttachmentName("b".repeat(250) + ".abcdefghijklmnopq")).toBe("b".repeat(200));
    expect(utf8(cleanAttachmentName("." + "c".repeat(300)))).toBe(200);
    // Every cleaned name passes the reference check.
    for (const n of [pdf, wide]) {
      expect(validAttachments([{ id, name: n, mime: "x", size: 0, fileKey: "A".repeat(43) }])).toBe(true);
    }
  });

  it.each([
    ["../../etc/passwd", "_.._etc_passwd"],
    ['a\\b:c*d?e"f<g>h|i', "a_b_c_d_e_f_g_h_i"],
    ["fdp.\u202Egnp", "fdp._gnp"],
    ["\u200Eleft\u2066", "_left_"],
    [" ..hidden. ", "hidden"],
    ["...", "archivo"],
    ["línea\nnueva", "línea_nueva"],
  ])("download name of %j is %j", (raw, safe) => {
    expect(safeDownloadName(raw)).toBe(safe);
  });

  it.each([
    ["a.PDF", "application/pdf"],
    ["a.jpeg", "image/jpeg"],
    ["x.tar.zip", "application/zip"],
    ["b.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["id.pem", "application/x-pem-file"],
    ["id.key", "application/octet-stream"],
    ["README", "application/octet-stream"],
    ["x.constructor", "application/octet-stream"],
  ])("type of %j is %j", (name, mime) => {
    expect(attachmentMimeFor(name)).toBe(mime);
  });

  it("a stored type keeps printable ASCII only and at most 100 characters", () => {
    expect(cleanAttachmentMime("text/plain; charset=\u00e9\u0000x")).toBe("text/plain; charset=x");
    expect(cleanAttachmentMime("a".repeat(150))).toHaveLength(100);
  });
});

describe("sealing and opening a file", () => {
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "attachment-file-"));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each([
    [0, 1],
    [1, 1],
    [MiB, 1],
    [MiB + 1, 2],
  ])("%i bytes: %i chunks, exact length, progress per chunk, and back", async (size, chunks) => {
    const plain = data(size);
    const steps: AttachmentProgress[] = [];
    const blob = await sealAttachment(key, id, plain, (p) => steps.push(p));
    expect(blob.length).toBe(45 + size + 17 * chunks);
    expect(steps).toEqual(Array.from({ length: chunks }, (_, i) => ({ phase: "encrypt", done: i + 1, total: chunks })));
    const back: AttachmentProgress[] = [];
    same(await openAttachment(key, id, size, blob, (p) => back.push(p)), plain);
    expect(back.map((p) => p.phase + p.done + "/" + p.total)).toEqual(steps.map((p) => "decrypt" + p.done + "/" + p.total));
  });

  it("an empty file is one FINAL chunk of 17 bytes that PyNaCl reads from the bytes alone", async () => {
    for (const size of [0, MiB + 1]) {
      const plain = data(size);
      const path = join(dir, `sealed-${size}`);
      writeFileSync(path, await sealAttachment(key, id, plain));
      const [read] = peer([{ op: "attachment_decrypt", key: toHex(key), id: toHex(base64urlDecode(id)), inPath: path }]);
      expect(read).toEqual({ size, sha256: createHash("sha256").update(plain).digest("hex") });
    }
  });

  it("50 MiB round trip holds the file, its object and at most a few chunks more (live memory measured)", () => {
    const size = 50 * MiB;
    const script = fileURLToPath(new URL("./fixtures/attachment_memory.ts", import.meta.url));
    const out = execFileSync(process.execPath, ["--expose-gc", "--import", "tsx", script, String(size)], { encoding: "utf8" });
    const { peak, object, same } = JSON.parse(out) as { peak: number; object: number; same: boolean };
    expect(same).toBe(true);
    expect(object).toBe(attachmentCipherSize(size));
    // The plaintext copy being written and the object are needed; beyond them only chunk buffers.
    expect(peak - object - size).toBeLessThan(4 * MiB);
  }, 120_000);

  it("refuses a damaged object with one integrity error, the length before any decryption", async () => {
    const size = 2 * MiB + 5;
    const blob = await sealAttachment(key, id, data(size));
    const other = newAttachmentKeys();
    const flip = (at: number) => {
      const b = blob.slice();
      b[at]! ^= 1;
      return b;
    };
    const cases: Array<[string, Uint8Array, Uint8Array, string, number]> = [
      ["one byte short", blob.subarray(0, blob.length - 1), key, id, size],
      ["one byte long", concatBytes(blob, Uint8Array.of(0)), key, id, size],
      ["empty", new Uint8Array(0), key, id, size],
      ["a byte of the last chunk flipped", flip(blob.length - 3), key, id, size],
      ["a byte of the header flipped", flip(30), key, id, size],
      ["magic altered", flip(0), key, id, size],
      ["another attachment id", blob, key, other.id, size],
      ["another key", blob, base64urlDecode(other.fileKey), id, size],
      ["a reference that claims another size", blob, key, id, size - 1],
    ];
    for (const [, object, k, att, claimed] of cases) {
      await expect(openAttachment(k, att, claimed, object)).rejects.toEqual(integrity);
    }
    // Cut short by one byte: refused before the first chunk is decrypted, so nothing is reported.
    const steps: AttachmentProgress[] = [];
    await expect(openAttachment(key, id, size, blob.subarray(0, blob.length - 1), (p) => steps.push(p))).rejects.toEqual(integrity);
    expect(steps).toEqual([]);
    expect(attachmentCipherSize(size)).toBe(blob.length);
  });

  it("a stream cut at a chunk boundary is refused although each chunk authenticates", async () => {
    // Two files under one key and id: the first chunk of the longer one, presented as a whole 1 MiB file.
    const long = await sealAttachment(key, id, data(MiB + 10));
    await expect(openAttachment(key, id, MiB, long.subarray(0, 45 + MiB + 17))).rejects.toEqual(integrity);
  });
});
