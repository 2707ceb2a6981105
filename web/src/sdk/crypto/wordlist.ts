import { wordlist as published } from "@scure/bip39/wordlists/spanish.js";
import { CryptoError } from "./errors";

/** The Spanish BIP-39 list in its published order, in NFC (the package ships it decomposed). */
export const SPANISH_WORDLIST: readonly string[] = Object.freeze(published.map((w) => w.normalize("NFC")));

export const WORDLIST_SIZE = 2048;

export function checkWordlist(list: readonly string[]): void {
  if (!Array.isArray(list) || list.length !== WORDLIST_SIZE) {
    throw new CryptoError("INVALID_INPUT", "wordlist must hold 2048 words");
  }
}

/** So a word typed in capitals, without its accent or with a trailing blank still matches. */
export function normalizeWord(word: string): string {
  return word.trim().normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}
