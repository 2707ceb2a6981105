import { createHash } from "node:crypto";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { base64urlEncode } from "./base64url";
import { encodeContext } from "./context";
import {
  choiceProof,
  deviceSigninWords,
  deviceUnlockWords,
  mismatchedWordPositions,
  normalizeEmail,
  recoveryCodeWords,
  signinWordChoices,
} from "./device_words";
import { initCrypto } from "./sodium";
import { SPANISH_WORDLIST } from "./wordlist";

const epk = Uint8Array.from({ length: 32 }, (_, i) => i);
const pk = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
const unlock = { userId: "u1", requestId: "r1", requesterDeviceId: "d1", epk, accountX25519PublicKey: pk };
const signin = { emailNorm: "ana@example.com", requestId: "r1", requesterDeviceId: "d1", epk, accountPk: pk };
const requestId = Uint8Array.from({ length: 16 }, (_, i) => i * 5);

/** Words by reading the digest as a bit string: a second way to the same indexes. */
function bitWords(digest: Buffer, from: number, count: number): string[] {
  const bits = [...digest].map((b) => b.toString(2).padStart(8, "0")).join("");
  return Array.from({ length: count }, (_, i) => SPANISH_WORDLIST[parseInt(bits.slice(from + 11 * i, from + 11 * (i + 1)), 2)]!);
}

const sha = (b: Uint8Array) => createHash("sha256").update(b).digest();

describe("verification words", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [
      "device unlock: five words from bits 55..1 of seven bytes",
      () => deviceUnlockWords(unlock),
      () => bitWords(sha(encodeContext(["tavimoro/device-unlock-words", "u1", "r1", "d1", epk, pk])), 0, 5),
    ],
    [
      "device sign-in: six words from bits 71..6 of nine bytes",
      () => deviceSigninWords(signin),
      () => bitWords(sha(encodeContext(["tavimoro/device-signin-words", "ana@example.com", "r1", "d1", epk, pk])), 0, 6),
    ],
    [
      "recovery code: six words from the first 66 bits, inputs without length prefixes",
      () => recoveryCodeWords(requestId, epk),
      () => bitWords(sha(Buffer.concat([Buffer.from("tavimoro/v1/recovery-code"), requestId, epk])), 0, 6),
    ],
  ])("%s", (_name, ours, expected) => {
    const words = ours();
    expect(words).toEqual(expected());
    expect(ours()).toEqual(words);
  });

  it("both devices hash the same e-mail form", () => {
    expect(normalizeEmail("  Ana.Pérez@Example.COM ")).toBe("ana.pérez@example.com");
    expect(normalizeEmail("ANA.PE\u0301REZ@X")).toBe("ana.p\u00e9rez@x");
  });

  it("one changed byte of the ephemeral key changes the words", () => {
    const other = epk.map((b, i) => (i === 31 ? b ^ 1 : b));
    expect(deviceUnlockWords({ ...unlock, epk: other })).not.toEqual(deviceUnlockWords(unlock));
    expect(deviceSigninWords({ ...signin, epk: other })).not.toEqual(deviceSigninWords(signin));
    expect(recoveryCodeWords(requestId, other)).not.toEqual(recoveryCodeWords(requestId, epk));
  });

  it.each<[string, () => unknown, string]>([
    ["a short epk", () => deviceUnlockWords({ ...unlock, epk: new Uint8Array(31) }), "epk must be 32 bytes"],
    ["a short account key", () => deviceUnlockWords({ ...unlock, accountX25519PublicKey: new Uint8Array(1) }), "account public key must be 32 bytes"],
    ["a short accountPk", () => deviceSigninWords({ ...signin, accountPk: new Uint8Array(33) }), "accountPk must be 32 bytes"],
    ["a short request id", () => recoveryCodeWords(new Uint8Array(15), epk), "requestId must be 16 bytes"],
    ["a short ephemeral key", () => recoveryCodeWords(requestId, new Uint8Array(0)), "pkEphemeral must be 32 bytes"],
    ["a damaged word list", () => deviceUnlockWords(unlock, SPANISH_WORDLIST.slice(1)), "wordlist must hold 2048 words"],
    ["a damaged word list for choices", () => signinWordChoices(["a"], [...SPANISH_WORDLIST, "extra"]), "wordlist must hold 2048 words"],
  ])("refuses %s", (_name, call, message) => {
    expect(call).toThrow(expect.objectContaining({ code: "INVALID_INPUT", message }));
  });

  it.each([
    [["ábaco", "abeja", "acción"], ["ABACO", "abeja ", "accion"], []],
    [["ábaco", "abeja", "acción"], ["abeja", "ábaco", "acción"], [1, 2]],
    [["ábaco", "abeja", "acción"], ["ábaco"], [2, 3]],
    [["niño", "zurdo"], ["nino", "zurda"], [2]],
  ])("mismatched positions of %j typed as %j: %j", (expected, typed, positions) => {
    expect(mismatchedWordPositions(expected, typed)).toEqual(positions);
  });

  it("offers the correct list among two decoys, redrawing a decoy equal to a list already present", () => {
    const correct = Array(6).fill(SPANISH_WORDLIST[0]!);
    // Zero draws would reproduce the correct list; the next draws give index 1, then 2.
    let call = 0;
    vi.spyOn(globalThis.crypto, "getRandomValues").mockImplementation(<T extends ArrayBufferView | null>(a: T): T => {
      const out = a as unknown as Uint8Array;
      out.fill(0);
      const k = Math.floor(call++ / 6);
      out[out.length - 1] = k < 1 ? 0 : k < 2 ? 1 : k < 3 ? 1 : 2;
      return a;
    });
    const { sets, correct: at } = signinWordChoices(correct);
    expect(sets).toHaveLength(3);
    expect(sets[at]).toEqual(correct);
    expect(new Set(sets.map((s) => s.join(" "))).size).toBe(3);
  });

  it("puts the correct list at every position over many draws, never two equal lists", () => {
    const words = deviceSigninWords(signin);
    const positions = new Set<number>();
    for (let i = 0; i < 60; i++) {
      const { sets, correct } = signinWordChoices(words);
      expect(sets[correct]).toEqual(words);
      expect(new Set(sets.map((s) => s.join(" "))).size).toBe(3);
      positions.add(correct);
    }
    expect(positions).toEqual(new Set([0, 1, 2]));
  });

  it("choiceProof is base64url of SHA-256 of the words joined by blanks", () => {
    const words = ["ábaco", "zurdo"];
    expect(choiceProof(words)).toBe(base64urlEncode(sha(Buffer.from("ábaco zurdo", "utf8"))));
  });
});
