import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { decodeMigrationPayload, encodeMigrationPayload } from "./migration";
import { GoogleMigrationBatch } from "./migration_batch";
import { newOtpItem } from "./otp_item";
import { ProtoWriter } from "./protobuf";

const TESTDATA = fileURLToPath(new URL("./testdata", import.meta.url));
const protoc = (mode: "encode" | "decode", input: Buffer | string): Buffer =>
  execFileSync("protoc", ["-I", TESTDATA, `--${mode}=MigrationPayload`, `${TESTDATA}/migration.proto`], { input });
const uriOf = (bytes: Uint8Array) => `otpauth-migration://offline?data=${encodeURIComponent(Buffer.from(bytes).toString("base64"))}`;
const octal = (b: Uint8Array) => [...b].map((x) => "\\" + x.toString(8).padStart(3, "0")).join("");

const secretA = Uint8Array.from({ length: 20 }, (_, i) => i + 1);
const secretB = Uint8Array.from({ length: 16 }, (_, i) => 0xf0 - i);
const secretC = Uint8Array.from({ length: 32 }, (_, i) => (i * 29) & 255);

const TEXT = `
otp_parameters { secret: "${octal(secretA)}" name: "Acme:bob@x.org" issuer: "Acme" algorithm: ALGORITHM_SHA1 digits: DIGIT_COUNT_SIX type: OTP_TYPE_TOTP }
otp_parameters { secret: "${octal(secretB)}" name: "counter" algorithm: ALGORITHM_SHA256 digits: DIGIT_COUNT_EIGHT type: OTP_TYPE_HOTP counter: 4294967301 }
otp_parameters { secret: "${octal(secretC)}" name: " Bank : ana " algorithm: ALGORITHM_SHA512 }
version: 1 batch_size: 3 batch_index: 2 batch_id: -1234567890
`;

describe("migration payloads against protoc", () => {
  it("reads a payload that protoc wrote", () => {
    const r = decodeMigrationPayload(uriOf(protoc("encode", TEXT)), 0);
    expect(r).toMatchObject({ version: 1, batchSize: 3, batchIndex: 2, batchId: -1234567890n, warnings: [], errors: [] });
    expect(r.items.map(({ type, issuer, account, algorithm, digits, period, counter }) => ({
      type, issuer, account, algorithm, digits, period, counter,
    }))).toEqual([
      { type: "totp", issuer: "Acme", account: "bob@x.org", algorithm: "SHA1", digits: 6, period: 30, counter: 0 },
      { type: "hotp", issuer: "", account: "counter", algorithm: "SHA256", digits: 8, period: 30, counter: 4294967301 },
      // Type absent means TOTP; the issuer comes from the name.
      { type: "totp", issuer: "Bank", account: "ana", algorithm: "SHA512", digits: 6, period: 30, counter: 0 },
    ]);
    expect(r.items.map((i) => i.secret)).toEqual([secretA, secretB, secretC]);
  });

  it("writes a payload that protoc reads, keeping a negative batch id exact", () => {
    const first = decodeMigrationPayload(uriOf(protoc("encode", TEXT)), 0);
    const uri = encodeMigrationPayload(first.items, first);
    const data = new URL(uri).searchParams.get("data") as string;
    const text = protoc("decode", Buffer.from(data, "base64")).toString();
    expect(text).toContain("batch_id: -1234567890");
    expect(text).toContain("counter: 4294967301");
    expect(text).toContain('name: "Acme:bob@x.org"');
    expect(text).toContain("algorithm: ALGORITHM_SHA512");
    const again = decodeMigrationPayload(uri, 0);
    expect(again.batchId).toBe(-1234567890n);
    expect(again.items).toEqual(first.items);
  });

  it("keeps a 64-bit batch id beyond float precision", () => {
    const id = -(2n ** 62n) - 12345n;
    const uri = encodeMigrationPayload([newOtpItem({ secret: secretA }, 0)], { batchId: id });
    expect(decodeMigrationPayload(uri).batchId).toBe(id);
  });
});

describe("decodeMigrationPayload", () => {
  const account = (secret: Uint8Array, alg: number, name = "n") =>
    new ProtoWriter().bytes(1, secret).bytes(2, new TextEncoder().encode(name)).uint(4, alg).finish();

  it("skips an MD5 entry and names its index", () => {
    const w = new ProtoWriter().bytes(1, account(secretA, 1)).bytes(1, account(secretB, 4)).bytes(1, account(secretC, 2));
    const r = decodeMigrationPayload(uriOf(w.finish()), 0);
    expect(r.items.map((i) => i.algorithm)).toEqual(["SHA1", "SHA256"]);
    expect(r.errors).toEqual([
      { code: "UNSUPPORTED_ALGORITHM", message: "Entry 1 uses an unsupported algorithm", index: 1 },
    ]);
  });

  it.each([
    [new ProtoWriter().bytes(2, new Uint8Array(1)).finish(), "MISSING_SECRET", "Entry 0 has no secret"],
    [new ProtoWriter().bytes(1, new Uint8Array(0)).finish(), "MISSING_SECRET", "Entry 0 has no secret"],
    [new ProtoWriter().bytes(1, secretA).uint(5, 3).finish(), "INVALID_DIGITS", "Entry 0 has unsupported digits"],
    [new ProtoWriter().bytes(1, secretA).uint(6, 0).finish(), "UNSUPPORTED_TYPE", "Entry 0 has unsupported type"],
    [new ProtoWriter().bytes(1, secretA.slice(0, 9)).finish(), "SECRET_TOO_SHORT", "Secret must be at least 10 bytes"],
    [new ProtoWriter().bytes(1, secretA).uint(6, 1).uint(7, -1n).finish(), "MISSING_COUNTER", "HOTP counter must be a non-negative integer"],
  ])("records entry failures (%#: %s)", (acc, code, message) => {
    const r = decodeMigrationPayload(uriOf(new ProtoWriter().bytes(1, acc).finish()), 0);
    expect(r.items).toEqual([]);
    expect(r.errors).toEqual([{ code, message, index: 0 }]);
  });

  it("fails as a whole on a truncated payload", () => {
    const full = protoc("encode", TEXT);
    expect(() => decodeMigrationPayload(uriOf(full.subarray(0, full.length - 30)), 0)).toThrow(
      expect.objectContaining({ code: "CORRUPT_PAYLOAD", message: "Truncated length-delimited field" }),
    );
  });

  it("fails as a whole on bad UTF-8 inside an entry", () => {
    const acc = new ProtoWriter().bytes(1, secretA).bytes(2, Uint8Array.of(0xff)).finish();
    expect(() => decodeMigrationPayload(uriOf(new ProtoWriter().bytes(1, acc).finish()))).toThrow(
      expect.objectContaining({ code: "CORRUPT_PAYLOAD", message: "Invalid UTF-8" }),
    );
  });

  const one = new ProtoWriter().bytes(1, account(secretA, 1));
  const oneB64 = Buffer.from(one.finish()).toString("base64url");
  const batch = (size: number | bigint, index: number | bigint) =>
    uriOf(new ProtoWriter().bytes(1, account(secretA, 1)).uint(3, size).uint(4, index).finish());

  it.each([
    ["otpauth://totp/x?secret=AAAA", "INVALID_FORMAT", "Not an otpauth-migration URI"],
    ["otpauth-migration://online?data=AAAA", "INVALID_FORMAT", "Not an otpauth-migration URI"],
    ["otpauth-migration://offline", "CORRUPT_PAYLOAD", "Missing data parameter"],
    ["otpauth-migration://offline?DATA=AAAA&data", "CORRUPT_PAYLOAD", "Missing data parameter"],
    ["otpauth-migration://offline?data=%E0%A4", "CORRUPT_PAYLOAD", "Invalid URL encoding"],
    ["otpauth-migration://offline?data=A", "CORRUPT_PAYLOAD", "Invalid base64 length"],
    ["otpauth-migration://offline?data=", "CORRUPT_PAYLOAD", "Migration payload has no accounts"],
    [batch(0, 0), "CORRUPT_PAYLOAD", "Invalid batch index"],
    [batch(2, 2), "CORRUPT_PAYLOAD", "Invalid batch index"],
    [batch(2, -1n), "CORRUPT_PAYLOAD", "Invalid batch index"],
  ])("refuses %s", (uri, code, message) => {
    expect(() => decodeMigrationPayload(uri, 0)).toThrow(expect.objectContaining({ code, message }));
  });

  it("accepts any case, URL-safe base64 and the last data parameter", () => {
    const r = decodeMigrationPayload(` OTPAUTH-MIGRATION://Offline?data=junk&data=${oneB64} `, 0);
    expect(r).toMatchObject({ batchSize: 1, batchIndex: 0, batchId: 0n, version: 0 });
    expect(r.items).toHaveLength(1);
  });
});

describe("GoogleMigrationBatch", () => {
  const part = (index: number, size = 3, id = -77n, secret = secretA) =>
    encodeMigrationPayload([newOtpItem({ secret, account: `qr ${index}` }, 0)], { batchSize: size, batchIndex: index, batchId: id });

  it("reports missing parts and names them counted from 1", () => {
    const b = new GoogleMigrationBatch(() => 0);
    b.add(part(0));
    expect(b.add(part(2))).toEqual({ batchId: -77n, batchSize: 3, received: [0, 2], missing: [1], complete: false });
    expect(b.result(-77n)).toEqual({
      source: "google-authenticator", items: [], warnings: [],
      errors: [{ code: "INCOMPLETE_BATCH", message: "Missing QR codes 2 of 3" }],
    });
    expect(b.progress(5n)).toEqual({ batchId: 5n, batchSize: 0, received: [], missing: [], complete: false });
  });

  it("keeps one copy of a part scanned twice and gives items in part order", () => {
    const b = new GoogleMigrationBatch(() => 0);
    b.add(part(2));
    b.add(part(0));
    b.add(part(0));
    expect(b.add(part(1)).complete).toBe(true);
    const r = b.result(-77n);
    expect(r.items.map((i) => i.account)).toEqual(["qr 0", "qr 1", "qr 2"]);
    // The result owns its secrets: clearing the batch must not wipe them.
    b.clear();
    expect(r.items[0]?.secret).toEqual(secretA);
    expect(b.progress(-77n).batchSize).toBe(0);
  });

  it("refuses a part whose batch size disagrees", () => {
    const b = new GoogleMigrationBatch();
    b.add(part(0, 3));
    expect(() => b.add(part(1, 4))).toThrow(
      expect.objectContaining({ code: "CORRUPT_PAYLOAD", message: "Inconsistent batch size for the same batch_id" }),
    );
    expect(b.add(part(1, 4, 78n)).batchSize).toBe(4);
  });
});
