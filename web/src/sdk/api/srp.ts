import { concatBytes, hkdf, hmacSha256, memzero, sha256, utf8Encode } from "../crypto/index";
import { SdkError } from "./errors";
import { base64Std, randomBytes } from "./random";

// The 3072-bit MODP group (RFC 3526), generator 2: the group the identity provider's verifiers use.
const N_HEX =
  "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD" +
  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED" +
  "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F" +
  "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B" +
  "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510" +
  "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7" +
  "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C" +
  "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

export const SRP_N = BigInt("0x" + N_HEX);
export const SRP_G = 2n;

/**
 * Even-length hex of a non-negative integer, with "00" in front when the top bit is set,
 * so that the bytes read as a positive two's-complement number (Java BigInteger style).
 */
export function padHex(n: bigint): string {
  if (n < 0n) throw new SdkError("INVALID_INPUT", "SRP: negative integer");
  let h = n.toString(16);
  if (h.length % 2 === 1) h = "0" + h;
  if (/^[89a-f]/.test(h)) h = "00" + h;
  return h;
}

export function hexToBytes(hex: string): Uint8Array {
  if (hex.length % 2 === 1 || !/^[0-9a-fA-F]*$/.test(hex)) throw new SdkError("INVALID_INPUT", "SRP: invalid hex");
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function bytesToBigInt(b: Uint8Array): bigint {
  let h = "";
  for (const x of b) h += x.toString(16).padStart(2, "0");
  return h === "" ? 0n : BigInt("0x" + h);
}

export function parseHexInt(hex: string): bigint {
  if (!/^[0-9a-fA-F]+$/.test(hex)) throw new SdkError("INVALID_INPUT", "SRP: invalid hex");
  return BigInt("0x" + hex);
}

/** H over the bytes of the concatenated padded integers (or raw byte strings), read back as an integer. */
export function hashInts(...parts: Array<bigint | Uint8Array>): bigint {
  const bytes = parts.map((p) => (typeof p === "bigint" ? hexToBytes(padHex(p)) : p));
  return bytesToBigInt(sha256(concatBytes(...bytes)));
}

export function modPow(base: bigint, exp: bigint, mod: bigint): bigint {
  let result = 1n;
  let b = ((base % mod) + mod) % mod;
  let e = exp;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % mod;
    e >>= 1n;
    b = (b * b) % mod;
  }
  return result;
}

const mod = (x: bigint): bigint => ((x % SRP_N) + SRP_N) % SRP_N;

export const SRP_K = hashInts(SRP_N, SRP_G);

export interface SrpClientKey {
  a: bigint;
  A: bigint;
}

/** a from 128 random bytes mod N; drawn again in the (astronomically unlikely) degenerate cases. */
export function newClientKey(random: (n: number) => Uint8Array = randomBytes): SrpClientKey {
  for (;;) {
    const a = mod(bytesToBigInt(random(128)));
    const A = modPow(SRP_G, a, SRP_N);
    if (a !== 0n && A % SRP_N !== 0n) return { a, A };
  }
}

export function computeU(A: bigint, B: bigint): bigint {
  return hashInts(A, B);
}

/** x = H(pad(salt) ‖ SHA-256(pool ‖ user ‖ ":" ‖ password)). */
export function computeX(salt: bigint, poolName: string, userName: string, password: string): bigint {
  const inner = sha256(utf8Encode(`${poolName}${userName}:${password}`));
  return hashInts(salt, inner);
}

export interface SrpInputs {
  key: SrpClientKey;
  B: bigint;
  salt: bigint;
  poolName: string;
  userName: string;
  password: string;
}

/** The 16-byte session key the claim signature is made with. */
export function passwordAuthenticationKey(inputs: SrpInputs): Uint8Array {
  const { key, B, salt } = inputs;
  if (B % SRP_N === 0n) throw new SdkError("INVALID_INPUT", "SRP: invalid B");
  const u = computeU(key.A, B);
  if (u === 0n) throw new SdkError("INVALID_INPUT", "SRP: invalid u");
  const x = computeX(salt, inputs.poolName, inputs.userName, inputs.password);
  const base = mod(B - SRP_K * modPow(SRP_G, x, SRP_N));
  const S = modPow(base, key.a + u * x, SRP_N);
  return sessionKey(S, u);
}

export function sessionKey(S: bigint, u: bigint): Uint8Array {
  const ikm = hexToBytes(padHex(S));
  try {
    return hkdf(ikm, "Caldera Derived Key", hexToBytes(padHex(u)), 16);
  } finally {
    memzero(ikm);
  }
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "Tue Dec 15 09:05:03 UTC 2026": the provider checks the claim against this exact form. */
export function srpTimestamp(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `${DAYS[d.getUTCDay()]} ${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()} ` +
    `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} UTC ${d.getUTCFullYear()}`
  );
}

export function claimSignature(
  key: Uint8Array,
  poolName: string,
  userIdForSrp: string,
  secretBlock: Uint8Array,
  timestamp: string,
): string {
  const msg = concatBytes(utf8Encode(poolName), utf8Encode(userIdForSrp), secretBlock, utf8Encode(timestamp));
  return base64Std(hmacSha256(key, msg));
}

export interface DeviceSecret {
  devicePassword: string;
  /** base64 of the bytes of pad(verifier) */
  passwordVerifier: string;
  /** base64 of the bytes of pad(salt) */
  salt: string;
}

export function newDeviceSecret(
  deviceGroupKey: string,
  deviceKey: string,
  random: (n: number) => Uint8Array = randomBytes,
): DeviceSecret {
  const devicePassword = base64Std(random(40));
  const salt = bytesToBigInt(random(16));
  const x = computeX(salt, deviceGroupKey, deviceKey, devicePassword);
  const verifier = modPow(SRP_G, x, SRP_N);
  return {
    devicePassword,
    passwordVerifier: base64Std(hexToBytes(padHex(verifier))),
    salt: base64Std(hexToBytes(padHex(salt))),
  };
}
