import { base64urlDecode, base64urlEncode } from "./base64url";
import { contextInteger, encodeContext, UINT32_MAX } from "./context";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { CryptoError } from "./errors";
import { disposeIdentity, newIdentity, type Identity, type PublicIdentity } from "./identity";

/** One link of the space identity chain, as on the wire (keys and signatures in base64url). */
export interface SpaceIdentityLink {
  identityVersion: number;
  x25519PublicKey: string;
  ed25519PublicKey: string;
  /** Genesis only: the codes identity and the space identity itself over the certificate. */
  codesSig?: string;
  selfSig?: string;
  /** Every later link: the previous space identity over the rotation message. */
  prevSig?: string;
}

const CERT_LABEL = "tavimoro/v1/space-identity-cert";
const ROTATION_LABEL = "tavimoro/v1/space-identity-rotation";

function decode(text: unknown, length: number): Uint8Array | undefined {
  if (typeof text !== "string") return undefined;
  try {
    const b = base64urlDecode(text);
    return b.length === length ? b : undefined;
  } catch {
    return undefined;
  }
}

export function spaceIdentityCertificate(userId: string, spaceId: string, identityVersion: number, x25519PublicKey: Uint8Array, ed25519PublicKey: Uint8Array): Uint8Array {
  return encodeContext([CERT_LABEL, userId, spaceId, contextInteger(identityVersion, UINT32_MAX), x25519PublicKey, ed25519PublicKey]);
}

export function spaceIdentityRotation(
  userId: string,
  spaceId: string,
  previousVersion: number,
  newVersion: number,
  x25519PublicKey: Uint8Array,
  ed25519PublicKey: Uint8Array,
): Uint8Array {
  return encodeContext([
    ROTATION_LABEL,
    userId,
    spaceId,
    contextInteger(previousVersion, UINT32_MAX),
    contextInteger(newVersion, UINT32_MAX),
    x25519PublicKey,
    ed25519PublicKey,
  ]);
}

export function certifySpaceIdentity(codesIdentity: Identity, spaceIdentity: Identity, userId: string, spaceId: string): SpaceIdentityLink {
  const cert = spaceIdentityCertificate(userId, spaceId, spaceIdentity.identityVersion, spaceIdentity.x25519PublicKey, spaceIdentity.ed25519PublicKey);
  return {
    identityVersion: spaceIdentity.identityVersion,
    x25519PublicKey: base64urlEncode(spaceIdentity.x25519PublicKey),
    ed25519PublicKey: base64urlEncode(spaceIdentity.ed25519PublicKey),
    codesSig: base64urlEncode(ed25519Sign(codesIdentity.ed25519SecretKey, cert)),
    selfSig: base64urlEncode(ed25519Sign(spaceIdentity.ed25519SecretKey, cert)),
  };
}

/** A new space identity one version up, vouched for by the one it replaces. */
export function rotateSpaceIdentity(old: Identity, userId: string, spaceId: string): { identity: Identity; link: SpaceIdentityLink } {
  const identity = newIdentity(old.identityVersion + 1);
  try {
    const message = spaceIdentityRotation(userId, spaceId, old.identityVersion, identity.identityVersion, identity.x25519PublicKey, identity.ed25519PublicKey);
    const link: SpaceIdentityLink = {
      identityVersion: identity.identityVersion,
      x25519PublicKey: base64urlEncode(identity.x25519PublicKey),
      ed25519PublicKey: base64urlEncode(identity.ed25519PublicKey),
      prevSig: base64urlEncode(ed25519Sign(old.ed25519SecretKey, message)),
    };
    return { identity, link };
  } catch (e) {
    disposeIdentity(identity);
    throw e;
  }
}

const sig = (m: string) => new CryptoError("SIGNATURE_INVALID", m);
const validVersion = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 0xffffffff;

/** The identity others may box keys to: the last link of a chain that starts cross-certified by the codes identity. */
export function verifySpaceIdentityChain(codesEd25519PublicKey: Uint8Array, userId: string, spaceId: string, chain: readonly SpaceIdentityLink[]): PublicIdentity {
  if (!Array.isArray(chain) || chain.length === 0) throw new CryptoError("INVALID_INPUT", "empty space identity chain");
  const first = chain[0]!;
  let x = decode(first.x25519PublicKey, 32);
  let ed = decode(first.ed25519PublicKey, 32);
  const codesSig = decode(first.codesSig, 64);
  const selfSig = decode(first.selfSig, 64);
  if (!x || !ed || !codesSig || !selfSig || !validVersion(first.identityVersion)) throw sig("space identity genesis not cross-certified");
  const cert = spaceIdentityCertificate(userId, spaceId, first.identityVersion, x, ed);
  if (!ed25519Verify(codesEd25519PublicKey, cert, codesSig) || !ed25519Verify(ed, cert, selfSig)) {
    throw sig("space identity genesis not cross-certified");
  }
  let version = first.identityVersion;
  for (const link of chain.slice(1)) {
    const prevSig = decode(link.prevSig, 64);
    if (!validVersion(link.identityVersion) || link.identityVersion <= version || link.prevSig === undefined) {
      throw sig("space identity rotation not signed by the previous space identity");
    }
    const nx = decode(link.x25519PublicKey, 32);
    const ned = decode(link.ed25519PublicKey, 32);
    if (!nx || !ned || !prevSig) throw sig("space identity rotation signature invalid");
    const message = spaceIdentityRotation(userId, spaceId, version, link.identityVersion, nx, ned);
    if (!ed25519Verify(ed, message, prevSig)) throw sig("space identity rotation signature invalid");
    [x, ed, version] = [nx, ned, link.identityVersion];
  }
  return { userId, identityVersion: version, x25519PublicKey: x, ed25519PublicKey: ed };
}
