import { u32be } from "./bytes";
import { newRandomKey } from "./envelope";
import { CryptoError } from "./errors";

export function checkKeyEpoch(known: number, received: number): void {
  u32be(known, "known keyEpoch");
  u32be(received, "received keyEpoch");
  if (received < known) throw new CryptoError("KEY_EPOCH_REGRESSED", "vault keyEpoch went backwards");
}

export function nextKeyEpoch(epoch: number): number {
  u32be(epoch, "keyEpoch");
  if (epoch === 0xffffffff) throw new CryptoError("INVALID_INPUT", "keyEpoch overflow");
  return epoch + 1;
}

/** A key rotation: the next epoch and a fresh key for it (the caller wipes the key). */
export function newVaultKeyEpoch(epoch: number): { keyEpoch: number; vaultKey: Uint8Array } {
  const keyEpoch = nextKeyEpoch(epoch);
  return { keyEpoch, vaultKey: newRandomKey() };
}
