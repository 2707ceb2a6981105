import { base64urlEncode } from "./base64url";
import { assertBytes, concatBytes, utf8Encode } from "./bytes";
import { encodeContext } from "./context";
import { CryptoError } from "./errors";
import { sha256 } from "./hashes";
import { randomBelow, shuffleInPlace } from "./random_draw";
import { checkWordlist, normalizeWord, SPANISH_WORDLIST, WORDLIST_SIZE } from "./wordlist";

export interface DeviceUnlockWordsInput {
  userId: string;
  requestId: string;
  requesterDeviceId: string;
  epk: Uint8Array;
  accountX25519PublicKey: Uint8Array;
}

export interface DeviceSigninWordsInput {
  emailNorm: string;
  requestId: string;
  requesterDeviceId: string;
  epk: Uint8Array;
  accountPk: Uint8Array;
}

export interface SigninWordChoices {
  sets: string[][];
  /** Position of the correct list in `sets`. */
  correct: number;
}

/** `count` 11-bit words from the top of the first `bytes` digest bytes, after dropping `drop` low bits. */
function wordsFrom(digest: Uint8Array, bytes: number, drop: number, count: number, list: readonly string[]): string[] {
  let v = 0n;
  for (let i = 0; i < bytes; i++) v = (v << 8n) | BigInt(digest[i]!);
  v >>= BigInt(drop);
  const out: string[] = [];
  for (let i = count - 1; i >= 0; i--) out.push(list[Number((v >> BigInt(11 * i)) & 2047n)]!);
  return out;
}

/** Five words: bits 55..1 of the first seven digest bytes. */
export function deviceUnlockWords(input: DeviceUnlockWordsInput, list: readonly string[] = SPANISH_WORDLIST): string[] {
  checkWordlist(list);
  assertBytes(input.epk, 32, "epk");
  assertBytes(input.accountX25519PublicKey, 32, "account public key");
  const digest = sha256(
    encodeContext([
      "tavimoro/device-unlock-words",
      input.userId,
      input.requestId,
      input.requesterDeviceId,
      input.epk,
      input.accountX25519PublicKey,
    ]),
  );
  return wordsFrom(digest, 7, 1, 5, list);
}

/** The e-mail as both devices hash it: trimmed, NFC, lower-case. */
export function normalizeEmail(email: string): string {
  return email.trim().normalize("NFC").toLowerCase();
}

/** Six words: bits 71..6 of the first nine digest bytes. */
export function deviceSigninWords(input: DeviceSigninWordsInput, list: readonly string[] = SPANISH_WORDLIST): string[] {
  checkWordlist(list);
  assertBytes(input.epk, 32, "epk");
  assertBytes(input.accountPk, 32, "accountPk");
  const digest = sha256(
    encodeContext(["tavimoro/device-signin-words", input.emailNorm, input.requestId, input.requesterDeviceId, input.epk, input.accountPk]),
  );
  return wordsFrom(digest, 9, 6, 6, list);
}

/** Six words from the first 66 digest bits; the inputs are concatenated without length prefixes. */
export function recoveryCodeWords(requestId: Uint8Array, pkEphemeral: Uint8Array, list: readonly string[] = SPANISH_WORDLIST): string[] {
  checkWordlist(list);
  assertBytes(requestId, 16, "requestId");
  assertBytes(pkEphemeral, 32, "pkEphemeral");
  const digest = sha256(concatBytes(utf8Encode("tavimoro/v1/recovery-code"), requestId, pkEphemeral));
  return wordsFrom(digest, 9, 6, 6, list);
}

/** 1-based positions whose typed word differs from the expected one; a missing word counts as empty. */
export function mismatchedWordPositions(expected: readonly string[], typed: readonly (string | undefined)[]): number[] {
  const out: number[] = [];
  expected.forEach((word, i) => {
    if (normalizeWord(typed[i] ?? "") !== normalizeWord(word)) out.push(i + 1);
  });
  return out;
}

/** The correct list among two decoys, in random positions; no two lists are equal. */
export function signinWordChoices(correct: readonly string[], list: readonly string[] = SPANISH_WORDLIST): SigninWordChoices {
  checkWordlist(list);
  if (!Array.isArray(correct) || correct.length === 0 || correct.some((w) => typeof w !== "string")) {
    throw new CryptoError("INVALID_INPUT", "words must be a list of texts");
  }
  const sets: string[][] = [[...correct]];
  const seen = new Set([correct.join(" ")]);
  while (sets.length < 3) {
    const decoy = Array.from({ length: correct.length }, () => list[randomBelow(WORDLIST_SIZE)]!);
    const key = decoy.join(" ");
    if (seen.has(key)) continue;
    seen.add(key);
    sets.push(decoy);
  }
  const order = shuffleInPlace([0, 1, 2]);
  return { sets: order.map((i) => sets[i]!), correct: order.indexOf(0) };
}

/** Sent with an approval to show which list the user picked. */
export function choiceProof(words: readonly string[]): string {
  return base64urlEncode(sha256(utf8Encode(words.join(" "))));
}
