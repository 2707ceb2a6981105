import { createPublicKey, verify, type KeyObject } from "node:crypto";

/** A P-256 public key in SPKI DER (base64url), or null for anything else. */
export function p256Key(spkiB64url: string): KeyObject | null {
  try {
    const key = createPublicKey({ key: Buffer.from(spkiB64url, "base64url"), format: "der", type: "spki" });
    return key.asymmetricKeyType === "ec" && key.asymmetricKeyDetails?.namedCurve === "prime256v1" ? key : null;
  } catch {
    return null;
  }
}

/** ECDSA P-256 with SHA-256; the signature is raw r‖s (64 bytes) in base64url. */
export function verifyP256(spkiB64url: string, message: Buffer, signatureB64url: string): boolean {
  const key = p256Key(spkiB64url);
  if (!key || !/^[A-Za-z0-9_-]+$/.test(signatureB64url)) return false;
  const sig = Buffer.from(signatureB64url, "base64url");
  if (sig.length !== 64) return false;
  try {
    return verify("sha256", message, { key, dsaEncoding: "ieee-p1363" }, sig);
  } catch {
    return false;
  }
}

/** Ed25519 over the message; key and signature in base64url. */
export function verifyEd25519(publicKeyB64url: string, message: Buffer, signatureB64url: string): boolean {
  try {
    if (Buffer.from(publicKeyB64url, "base64url").length !== 32) return false;
    const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: publicKeyB64url }, format: "jwk" });
    const sig = Buffer.from(signatureB64url, "base64url");
    return sig.length === 64 && verify(null, message, key, sig);
  } catch {
    return false;
  }
}

export function kitChallengeMessage(userId: string, nonceB64url: string): Buffer {
  return Buffer.concat([Buffer.from("tavimoro/v1/kit-challenge"), Buffer.from(userId, "utf8"), Buffer.from(nonceB64url, "base64url")]);
}

export function deviceLinkRedeemMessage(userId: string, grantId: string, nonce: string): Buffer {
  return Buffer.from(["tavimoro/v1/device-link/redeem", userId, grantId, nonce].join("\n"), "utf8");
}

/** Fields each behind a 16-bit big-endian length, as the client's context encoding writes them. */
export function encodeFields(fields: readonly string[]): Buffer {
  return Buffer.concat(
    fields.flatMap((f) => {
      const raw = Buffer.from(f, "utf8");
      const len = Buffer.alloc(2);
      len.writeUInt16BE(raw.length);
      return [len, raw];
    }),
  );
}

/** What a device presence key signs to approve a request. */
export function presenceMessage(p: { userId: string; deviceId: string; purpose: string; requestId: string; challenge: string }): Buffer {
  return encodeFields(["tavimoro/v1/device-presence", p.userId, p.deviceId, p.purpose, p.requestId, p.challenge]);
}

/** An RSA public key of at least 2048 bits in SPKI DER (base64url), or null. */
export function rsaKey(spkiB64url: string): KeyObject | null {
  try {
    const key = createPublicKey({ key: Buffer.from(spkiB64url, "base64url"), format: "der", type: "spki" });
    return key.asymmetricKeyType === "rsa" && (key.asymmetricKeyDetails?.modulusLength ?? 0) >= 2048 ? key : null;
  } catch {
    return null;
  }
}

/** RS256 (RSASSA-PKCS1-v1_5 with SHA-256), the signature in base64url. */
export function verifyRs256(spkiB64url: string, message: Buffer, signatureB64url: string): boolean {
  const key = rsaKey(spkiB64url);
  if (!key || !/^[A-Za-z0-9_-]+$/.test(signatureB64url)) return false;
  try {
    return verify("sha256", message, key, Buffer.from(signatureB64url, "base64url"));
  } catch {
    return false;
  }
}

export function kitTravelDisableMessage(userId: string, nonceB64url: string): Buffer {
  return Buffer.concat([Buffer.from("tavimoro/v1/kit-travel-disable"), Buffer.from(userId, "utf8"), Buffer.from(nonceB64url, "base64url")]);
}
