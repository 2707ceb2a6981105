import { beforeAll, describe, expect, it } from "vitest";
import { BlobPurpose } from "./blob_purpose";
import { utf8Encode } from "./bytes";
import { canonicalJson } from "./canonical_json";
import { sealBlob } from "./envelope";
import { decryptLogin, encryptLogin, loginBucketFor, loginBuckets, type LoginContext } from "./login_record";
import { padRecord } from "./padding";
import { initCrypto } from "./sodium";

const key = Uint8Array.from({ length: 32 }, (_, i) => i + 40);
const ctx: LoginContext = { vaultKind: "passwords", vaultId: "pv1", itemId: "l1", itemVersion: 3, keyEpoch: 2 };
const err = (code: string, message: string) => expect.objectContaining({ code, message });

/** A login whose canonical JSON is exactly `length` bytes. */
function loginOf(length: number) {
  const base = canonicalJson({ schema: 1, title: "", type: "login" }).length;
  const login = { schema: 1, type: "login", title: "x".repeat(length - base) };
  expect(canonicalJson(login)).toHaveLength(length);
  return login;
}

describe("login records", () => {
  beforeAll(initCrypto);

  it.each([
    [8192, [512, 1024, 2048, 4096, 8064]],
    [1024, [512, 896]],
    [2176, [512, 1024, 2048]],
    [2177, [512, 1024, 2048, 2049]],
  ])("buckets under a %i-byte limit: %j", (max, buckets) => {
    expect(loginBuckets(max)).toEqual(buckets);
  });

  it.each([1023, 8193, 1.5])("refuses a limit of %s", (max) => {
    expect(() => loginBuckets(max)).toThrow(err("INVALID_INPUT", "blobMaxBytes must be 1024..8192"));
  });

  it.each([
    [100, 512, 559],
    [511, 512, 559],
    [512, 1024, 1071],
    [1023, 1024, 1071],
    [2047, 2048, 2095],
    [4095, 4096, 4143],
    [4096, 8064, 8111],
    [8063, 8064, 8111],
  ])("a login of %i bytes goes into the %i bucket, a %i-byte envelope", (length, bucket, envelope) => {
    expect(loginBucketFor(length)).toBe(bucket);
    const login = loginOf(length);
    const blob = encryptLogin(key, ctx, login);
    expect(blob).toHaveLength(envelope);
    expect([blob[2], blob[6]]).toEqual([BlobPurpose.LoginItem, 2]);
    expect(decryptLogin(key, ctx, blob)).toEqual({ status: "ok", item: login });
  });

  it("refuses a login that fits no bucket", () => {
    expect(loginBucketFor(8064)).toBeUndefined();
    expect(() => encryptLogin(key, ctx, loginOf(8064))).toThrow(err("ITEM_TOO_LARGE", "El elemento es demasiado grande"));
    expect(() => encryptLogin(key, ctx, loginOf(896), 1024)).toThrow(err("ITEM_TOO_LARGE", "El elemento es demasiado grande"));
    expect(encryptLogin(key, ctx, loginOf(895), 1024)).toHaveLength(943);
  });

  it("refuses a codes vault before looking at key or login", () => {
    const codes = { ...ctx, vaultKind: "codes" };
    expect(() => encryptLogin(new Uint8Array(3), codes, { schema: 0 } as never)).toThrow(err("VAULT_KIND_MISMATCH", "logins live only in passwords vaults"));
    expect(() => decryptLogin(key, codes, encryptLogin(key, ctx, loginOf(100)))).toThrow(err("VAULT_KIND_MISMATCH", "logins live only in passwords vaults"));
  });

  it.each([{ schema: 0, type: "login" }, { schema: 1, type: "note" }, { schema: "1", type: "login" }, { type: "login" }])("refuses to encrypt %j", (login) => {
    expect(() => encryptLogin(key, ctx, login as never)).toThrow(err("INVALID_INPUT", 'login needs schema >= 1 and type "login"'));
  });

  it("opens only in its place, and reports a newer format untouched", () => {
    const blob = encryptLogin(key, ctx, loginOf(200));
    for (const other of [{ ...ctx, itemVersion: 4 }, { ...ctx, keyEpoch: 3 }, { ...ctx, itemId: "l2" }, { ...ctx, vaultId: "pv2" }]) {
      expect(() => decryptLogin(key, other, blob)).toThrow(err("AUTH_FAILED", "blob authentication failed"));
    }
    const newer = blob.slice();
    newer[0] = 2;
    expect(decryptLogin(key, ctx, newer)).toEqual({ status: "needs-update", formatVersion: 2, algId: 1 });
  });

  const seal = (plain: Uint8Array) =>
    sealBlob(key, plain, { purpose: BlobPurpose.LoginItem, keyEpoch: 2, context: ["tavimoro/login", "pv1", "l1", "3", "2"] });
  it.each<[string, () => Uint8Array, string]>([
    ["no padding", () => utf8Encode('{"schema":1,"type":"login"}'), "invalid padding"],
    ["a note", () => padRecord(utf8Encode('{"schema":1,"type":"note"}'), 512), "login plaintext has no schema/type"],
    ["no schema", () => padRecord(utf8Encode('{"type":"login"}'), 512), "login plaintext has no schema/type"],
    ["a list", () => padRecord(utf8Encode("[]"), 512), "login plaintext has no schema/type"],
  ])("refuses a plaintext with %s", (_name, plain, message) => {
    expect(() => decryptLogin(key, ctx, seal(plain()))).toThrow(err("PAYLOAD_MISMATCH", message));
  });
});
