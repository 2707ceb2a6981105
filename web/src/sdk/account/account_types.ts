import type { DeviceLinkSigner } from "../api/auth_transport";
import type { AccountKeys } from "../crypto";

export interface SignedIn {
  userId: string;
  email: string;
}

/** Proofs that may pass the second factor without asking the user. */
export interface GateProofs {
  previousAccessToken?: string | null;
  link?: { grantId: string; sign: DeviceLinkSigner };
}

/** A new account's password, derivation and keys, held between registration and its first sign-in. */
export interface NewAccountSecrets {
  email: string;
  password: string;
  salt: Uint8Array;
  kdfVersion: number;
  keys: AccountKeys;
  secretKey: Uint8Array | null;
}

/** What registration hands to the first sign-in of a new account. */
export interface BootstrapInput extends NewAccountSecrets {
  kitBytes: Uint8Array;
}
