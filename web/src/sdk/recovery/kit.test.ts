import { beforeAll, describe, expect, it } from "vitest";
import { isSdkError } from "../api/errors";
import {
  base64urlDecode,
  ed25519Sign,
  ed25519Verify,
  initCrypto,
  newIdentity,
  newRandomKey,
  unwrapIdentity,
  unwrapVaultKey,
  utf8Encode,
  concatBytes,
} from "../crypto";
import {
  confirmsKit,
  disposeKitKeys,
  formatKitCode,
  kitChallengeMessage,
  kitKeys,
  kitLastBlock,
  kitMaterial,
  kitTravelDisableMessage,
  newKitCode,
  parseKitCode,
} from "./kit";

beforeAll(async () => {
  await initCrypto();
});

const BYTES = Uint8Array.from({ length: 16 }, (_, i) => i * 17);
const CODE = formatKitCode(BYTES);

describe("kit code text", () => {
  it("is 33 characters in six groups of 4 and one of 3, and parses back", () => {
    expect(CODE).toMatch(/^([0-9A-Z]{4}-){6}[0-9A-Z*~$=U]{3}$/);
    expect(CODE).toHaveLength(33);
    expect(parseKitCode(CODE)).toEqual(BYTES);
    const { code, bytes } = newKitCode();
    expect(parseKitCode(code)).toEqual(bytes);
  });

  it("reads lower case, blanks, missing hyphens and Crockford's O, I and L", () => {
    const allOnes = formatKitCode(new Uint8Array(16)); // zeros only: every digit is "0"
    const typed = allOnes.toLowerCase().replace(/0/g, "o").replace(/-/g, " ");
    expect(parseKitCode(typed)).toEqual(new Uint8Array(16));
    const withOne = formatKitCode(Uint8Array.from([...new Uint8Array(15), 1]));
    expect(parseKitCode(withOne.replace(/1/g, "l"))).toEqual(Uint8Array.from([...new Uint8Array(15), 1]));
  });

  it.each([
    ["P-" + CODE, "Recovery kit code has the wrong length"],
    [CODE.slice(0, -1), "Recovery kit code has the wrong length"],
    [CODE.replace(/^./, "U"), "Recovery kit code has an invalid character"],
    [CODE.replace(/^./, "8"), "Recovery kit code is out of range"],
    [CODE.slice(0, -1) + (CODE.endsWith("0") ? "1" : "0"), "Recovery kit code check symbol mismatch"],
  ])("refuses %s: %s", (text, message) => {
    let err: unknown;
    try {
      parseKitCode(text);
    } catch (e) {
      err = e;
    }
    expect(isSdkError(err, "INVALID_KIT_CODE")).toBe(true);
    expect((err as Error).message).toBe(message);
  });

  it("formats only 16 bytes", () => {
    expect(() => formatKitCode(new Uint8Array(15))).toThrow("kit code must be 16 bytes");
  });
});

describe("kit confirmation", () => {
  it.each([
    [CODE, kitLastBlock(CODE), true],
    ["AB0C-1111-1111-1111-1111-1111-Z01", " z o l ", true],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "Z-0-I", true],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "Z02", false],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "", false],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "1Z01", true],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "l z o i", true],
    ["AB0C-1111-1111-1111-1111-1111-Z01", "2Z01", false],
    ["P-AB0C-1111-1111-1111-1111-1111-Z01", "Z01", true],
    ["P-AB0C-1111-1111-1111-1111-1111-Z01", "P-Z01", false],
  ])("%s typed as %j confirms: %s", (code, typed, ok) => {
    expect(confirmsKit(code, typed)).toBe(ok);
  });

  it("the last block is the text after the last hyphen", () => {
    expect(kitLastBlock("P-AB0C-1111-1111-1111-1111-1111-Z01")).toBe("Z01");
  });
});

describe("kit keys and material", () => {
  it("derives a wrap key and an auth key that differ from each other and repeat for the same code", () => {
    const a = kitKeys(BYTES);
    const b = kitKeys(BYTES.slice());
    expect(a.kitKey).toEqual(b.kitKey);
    expect(a.authPublicKey).toEqual(b.authPublicKey);
    expect(a.kitKey).not.toEqual(a.authSecretKey.subarray(0, 32));
    disposeKitKeys(a);
    expect(a.kitKey.every((x) => x === 0) && a.authSecretKey.every((x) => x === 0)).toBe(true);
    disposeKitKeys(b);
  });

  it("wraps the vault key at its epoch and the identity for the user; the auth key is the one published", () => {
    const identity = newIdentity(1);
    const vaultKey = newRandomKey();
    const m = kitMaterial(BYTES, { userId: "u1", personalVaultId: "pv", vaultKey, identity, keyEpoch: 3 });
    const keys = kitKeys(BYTES);
    try {
      expect(base64urlDecode(m.kitAuthPublicKey)).toEqual(keys.authPublicKey);
      const blob = base64urlDecode(m.kitWrappedVaultKey);
      expect(() => unwrapVaultKey(keys.kitKey, blob, { userId: "u1", vaultId: "pv", keyEpoch: 1 })).toThrow();
      expect(unwrapVaultKey(keys.kitKey, blob, { userId: "u1", vaultId: "pv", keyEpoch: 3 })).toEqual(vaultKey);
      const opened = unwrapIdentity(keys.kitKey, base64urlDecode(m.kitWrappedIdentity), "u1", 1);
      expect(opened.ed25519PublicKey).toEqual(identity.ed25519PublicKey);
      expect(() => unwrapIdentity(keys.kitKey, base64urlDecode(m.kitWrappedIdentity), "u2", 1)).toThrow();
    } finally {
      disposeKitKeys(keys);
    }
  });

  it("challenge messages are the label, the user id and the nonce bytes, with no length prefixes", () => {
    const nonce = Uint8Array.from([0, 1, 2, 255]);
    expect(kitChallengeMessage("u1", nonce)).toEqual(concatBytes(utf8Encode("tavimoro/v1/kit-challengeu1"), nonce));
    expect(kitTravelDisableMessage("u1", "AAEC_w")).toEqual(concatBytes(utf8Encode("tavimoro/v1/kit-travel-disableu1"), nonce));
    const keys = kitKeys(BYTES);
    try {
      const sig = ed25519Sign(keys.authSecretKey, kitChallengeMessage("u1", nonce));
      expect(ed25519Verify(keys.authPublicKey, kitChallengeMessage("u1", nonce), sig)).toBe(true);
    } finally {
      disposeKitKeys(keys);
    }
  });
});
