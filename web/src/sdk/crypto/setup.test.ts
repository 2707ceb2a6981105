import { createHash } from "node:crypto";
import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode } from "./base64url";
import { utf8Decode, utf8Encode } from "./bytes";
import {
  disposeSetupKeyPair,
  newSetupKeyPair,
  openSetupPayload,
  sealSetupPayload,
  setupCode,
  sixDigitCode,
} from "./setup";
import { initCrypto } from "./sodium";

const secretKey = Uint8Array.from({ length: 16 }, (_, i) => i + 1);
const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("device setup", () => {
  beforeAll(initCrypto);

  it("setupCode is six digits from SHA-256 of the encoded context", () => {
    const epk = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
    const message = Buffer.concat([
      Buffer.from([0, 14]),
      Buffer.from("tavimoro/setup"),
      Buffer.from([0, 5]),
      Buffer.from("abcde"),
      Buffer.from([0, 32]),
      Buffer.from(epk),
    ]);
    const expected = (createHash("sha256").update(message).digest().readUInt32BE(0) % 1_000_000).toString().padStart(6, "0");
    expect(setupCode("abcde", epk)).toBe(expected);
    expect(() => setupCode("abcde", new Uint8Array(31))).toThrow(err("INVALID_INPUT", "epk must be 32 bytes"));
  });

  it.each([
    ["0000002a", "000042"],
    ["00000000", "000000"],
    ["ffffffff", "967295"],
    ["000f4240", "000000"],
  ])("digest %s… gives %s", (prefix, code) => {
    expect(sixDigitCode(Buffer.from(prefix + "ff".repeat(28), "hex"))).toBe(code);
  });

  it("carries the Secret Key to the new device in a fixed JSON member order", () => {
    const pair = newSetupKeyPair();
    const sealed = sealSetupPayload(pair.publicKey, { email: "ana@example.com", secretKey, secretKeyVersion: 3 });
    const raw = utf8Decode(sodium.crypto_box_seal_open(sealed, pair.publicKey, pair.secretKey));
    expect(raw).toBe(`{"v":1,"email":"ana@example.com","sk":"${base64urlEncode(secretKey)}","skv":3}`);
    expect(openSetupPayload(pair, sealed)).toEqual({ email: "ana@example.com", secretKey, secretKeyVersion: 3 });

    disposeSetupKeyPair(pair);
    expect(pair.secretKey.every((b) => b === 0)).toBe(true);
  });

  it("does not open for another key pair or a damaged box", () => {
    const pair = newSetupKeyPair();
    const sealed = sealSetupPayload(pair.publicKey, { email: "a", secretKey, secretKeyVersion: 1 });
    const damaged = sealed.map((v, i) => (i === 40 ? v ^ 1 : v));
    for (const [p, s] of [
      [newSetupKeyPair(), sealed],
      [pair, damaged],
      [pair, new Uint8Array(10)],
    ] as const) {
      expect(() => openSetupPayload(p, s)).toThrow(err("AUTH_FAILED", "setup box did not open"));
    }
  });

  const sk = base64urlEncode(secretKey);
  it.each([
    ["not JSON", "{v:1}"],
    ["JSON null", "null"],
    ["another version", `{"v":2,"email":"a","sk":"${sk}","skv":1}`],
    ["no email", `{"v":1,"sk":"${sk}","skv":1}`],
    ["a numeric email", `{"v":1,"email":5,"sk":"${sk}","skv":1}`],
    ["a fractional key version", `{"v":1,"email":"a","sk":"${sk}","skv":1.5}`],
    ["a key version as text", `{"v":1,"email":"a","sk":"${sk}","skv":"1"}`],
    ["a 15-byte key", `{"v":1,"email":"a","sk":"${base64urlEncode(new Uint8Array(15))}","skv":1}`],
    ["a key that is not base64url", `{"v":1,"email":"a","sk":"${sk}=","skv":1}`],
    ["invalid UTF-8", "\uffff"],
  ])("refuses a payload with %s", (_name, text) => {
    const pair = newSetupKeyPair();
    const bytes = text === "\uffff" ? new Uint8Array([0x7b, 0xff]) : utf8Encode(text);
    const sealed = sodium.crypto_box_seal(bytes, pair.publicKey);
    expect(() => openSetupPayload(pair, sealed)).toThrow(err("PAYLOAD_MISMATCH", "setup payload is malformed"));
  });

  it("checks its arguments", () => {
    const pair = newSetupKeyPair();
    const ok = { email: "a", secretKey, secretKeyVersion: 1 };
    const cases: Array<[() => unknown, string]> = [
      [() => sealSetupPayload(new Uint8Array(31), ok), "epk must be 32 bytes"],
      [() => sealSetupPayload(pair.publicKey, { ...ok, secretKey: new Uint8Array(32) }), "secretKey must be 16 bytes"],
      [() => sealSetupPayload(pair.publicKey, { ...ok, secretKeyVersion: 1.5 }), "secretKeyVersion must be an integer"],
    ];
    for (const [call, message] of cases) expect(call).toThrow(err("INVALID_INPUT", message));
  });
});
