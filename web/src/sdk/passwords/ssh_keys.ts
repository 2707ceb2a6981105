// OpenSSH private keys of SSH-key logins: reading (plain or bcrypt-protected with AES), writing,
// generating, identities, signatures and the login fields that hold them.
import { cbc, ctr } from "@noble/ciphers/aes.js";

import { base64Std, base64StdDecode } from "../api/random";
import { concatBytes, constantTimeEqual, utf8Encode } from "../crypto/bytes";
import { ed25519KeyPairFromSeed, ed25519Sign } from "../crypto/ed25519";
import { sha256 } from "../crypto/hashes";
import { memzero, randomBytes } from "../crypto/sodium";
import { bcryptPbkdf } from "./bcrypt_pbkdf";
import { LOGIN_TEMPLATES } from "./login_kinds";
import type { LoginField } from "./login_record";

export const SSH_KEY_MESSAGES = {
  INVALID_KEY: "No reconocemos esta llave. Pega la llave privada completa en formato OpenSSH.",
  UNSUPPORTED_ALGORITHM: "Solo se admiten llaves Ed25519.",
  UNSUPPORTED_CIPHER: "Esta llave usa un cifrado que no admitimos. Quítale la frase con ssh-keygen -p y vuelve a importarla.",
  PASSPHRASE_REQUIRED: "Esta llave tiene frase de contraseña. Escríbela para importarla.",
  BAD_PASSPHRASE: "La frase de contraseña no es correcta.",
} as const;

export type SshKeyErrorCode = keyof typeof SSH_KEY_MESSAGES;

export class SshKeyError extends Error {
  override readonly name = "SshKeyError";
  constructor(readonly code: SshKeyErrorCode) {
    super(SSH_KEY_MESSAGES[code]);
  }
}

export interface OpenSshKey {
  publicKey: Uint8Array;
  /** The 32-byte seed followed by the public key. */
  secretKey: Uint8Array;
  comment: string;
}

export interface SshKeyMaterial {
  privateKey: string;
  publicKey: string;
  fingerprint: string;
}

const BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
const END = "-----END OPENSSH PRIVATE KEY-----";
const MAGIC = utf8Encode("openssh-key-v1\0");
const ED25519 = "ssh-ed25519";
const COMMENT_MAX = 128;

const CIPHERS: Record<string, { keyLength: number; mode: "ctr" | "cbc" }> = {
  "aes128-ctr": { keyLength: 16, mode: "ctr" },
  "aes192-ctr": { keyLength: 24, mode: "ctr" },
  "aes256-ctr": { keyLength: 32, mode: "ctr" },
  "aes128-cbc": { keyLength: 16, mode: "cbc" },
  "aes192-cbc": { keyLength: 24, mode: "cbc" },
  "aes256-cbc": { keyLength: 32, mode: "cbc" },
};

const PUBLIC_LINE = /^(ssh-(rsa|dss|ed25519|ed448)|ecdsa-sha2-nistp(256|384|521)|sk-(ssh-ed25519|ecdsa-sha2-nistp256)@openssh\.com)(-cert-v01@openssh\.com)?\s+[A-Za-z0-9+/]+=*(\s|$)/;
const PEM_OTHER = /^-----BEGIN (RSA|DSA|EC) PRIVATE KEY-----/;

/** Reads SSH wire values; running past the end is an unrecognised key. */
class Reader {
  private at = 0;
  constructor(private readonly bytes: Uint8Array) {}
  get done(): boolean {
    return this.at === this.bytes.length;
  }
  get left(): number {
    return this.bytes.length - this.at;
  }
  take(n: number): Uint8Array {
    if (n > this.left) throw new SshKeyError("INVALID_KEY");
    const out = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  u32(): number {
    const b = this.take(4);
    return ((b[0]! << 24) | (b[1]! << 16) | (b[2]! << 8) | b[3]!) >>> 0;
  }
  string(): Uint8Array {
    return this.take(this.u32());
  }
  text(): string {
    return new TextDecoder("utf-8", { fatal: false }).decode(this.string());
  }
  rest(): Uint8Array {
    return this.take(this.left);
  }
}

function u32(n: number): Uint8Array {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, n >>> 0);
  return out;
}

function wireString(bytes: Uint8Array): Uint8Array {
  return concatBytes(u32(bytes.length), bytes);
}

/** The 51-byte public blob: string "ssh-ed25519", string key. */
export function ed25519Blob(publicKey: Uint8Array): Uint8Array {
  return concatBytes(wireString(utf8Encode(ED25519)), wireString(publicKey));
}

function publicFromBlob(blob: Uint8Array): Uint8Array {
  const r = new Reader(blob);
  const type = r.text();
  if (type !== ED25519) throw new SshKeyError(isKnownType(type) ? "UNSUPPORTED_ALGORITHM" : "INVALID_KEY");
  const key = r.string();
  if (key.length !== 32 || !r.done) throw new SshKeyError("INVALID_KEY");
  return key;
}

function isKnownType(type: string): boolean {
  return /^(ssh-(rsa|dss|ed448)|ecdsa-sha2-nistp(256|384|521)|sk-(ssh-ed25519|ecdsa-sha2-nistp256)@openssh\.com)$/.test(type);
}

/** Control characters become blanks; trimmed and cut to 128 characters. */
export function cleanSshComment(comment: string): string {
  // eslint-disable-next-line no-control-regex
  return Array.from(comment.replace(/[\u0000-\u001f\u007f]/g, " ").trim()).slice(0, COMMENT_MAX).join("");
}

function armourBody(text: string): Uint8Array {
  if (!text.startsWith(BEGIN) || !text.endsWith(END)) throw new SshKeyError("INVALID_KEY");
  const body = text.slice(BEGIN.length, text.length - END.length).replace(/\s+/g, "").replace(/=+$/, "");
  if (body.length === 0 || !/^[A-Za-z0-9+/]+$/.test(body) || body.length % 4 === 1) throw new SshKeyError("INVALID_KEY");
  try {
    return base64StdDecode(body);
  } catch {
    throw new SshKeyError("INVALID_KEY");
  }
}

function decryptSection(cipherName: string, kdfOptions: Uint8Array, section: Uint8Array, passphrase: string | undefined): Uint8Array {
  const cipher = CIPHERS[cipherName]!;
  if (passphrase === undefined || passphrase === "") throw new SshKeyError("PASSPHRASE_REQUIRED");
  if (section.length === 0 || section.length % 16 !== 0) throw new SshKeyError("INVALID_KEY");
  const opts = new Reader(kdfOptions);
  const salt = opts.string();
  const rounds = opts.u32();
  if (salt.length === 0 || rounds < 1 || rounds > 4096 || !opts.done) throw new SshKeyError("INVALID_KEY");
  const pass = utf8Encode(passphrase);
  const derived = bcryptPbkdf(pass, salt, rounds, cipher.keyLength + 16);
  const key = derived.subarray(0, cipher.keyLength);
  const iv = derived.subarray(cipher.keyLength);
  try {
    return cipher.mode === "ctr" ? ctr(key, iv).decrypt(section) : cbc(key, iv, { disablePadding: true }).decrypt(section);
  } finally {
    memzero(derived, pass);
  }
}

/** Reads an OpenSSH private key (Ed25519 only), decrypting it with the passphrase when it is protected. */
export function openSshPrivateKey(text: string, passphrase?: string): OpenSshKey {
  const trimmed = String(text ?? "").trim();
  if (PUBLIC_LINE.test(trimmed)) throw new SshKeyError("INVALID_KEY");
  if (PEM_OTHER.test(trimmed)) throw new SshKeyError("UNSUPPORTED_ALGORITHM");
  const body = new Reader(armourBody(trimmed));
  if (!constantTimeEqual(body.take(MAGIC.length), MAGIC)) throw new SshKeyError("INVALID_KEY");
  const cipherName = body.text();
  const kdfName = body.text();
  // Before any length check: an authenticated cipher's tag follows the section.
  if (cipherName !== "none" && (!CIPHERS[cipherName] || kdfName !== "bcrypt")) throw new SshKeyError("UNSUPPORTED_CIPHER");
  const kdfOptions = body.string();
  if (body.u32() !== 1) throw new SshKeyError("INVALID_KEY");
  const outerPublic = publicFromBlob(body.string());
  const section = body.string();
  if (!body.done) throw new SshKeyError("INVALID_KEY");
  const plain = cipherName === "none";
  const opened = plain ? section.slice() : decryptSection(cipherName, kdfOptions, section, passphrase);
  let secretKey: Uint8Array | null = null;
  try {
    const r = new Reader(opened);
    if (r.u32() !== r.u32()) throw new SshKeyError(plain ? "INVALID_KEY" : "BAD_PASSPHRASE");
    const type = r.text();
    if (type !== ED25519) throw new SshKeyError(isKnownType(type) ? "UNSUPPORTED_ALGORITHM" : "INVALID_KEY");
    const innerPublic = r.string();
    const priv = r.string();
    const comment = r.text();
    const padding = r.rest();
    if (innerPublic.length !== 32 || priv.length !== 64 || padding.length >= 16) throw new SshKeyError("INVALID_KEY");
    padding.forEach((b, i) => {
      if (b !== i + 1) throw new SshKeyError("INVALID_KEY");
    });
    const pair = ed25519KeyPairFromSeed(priv.subarray(0, 32));
    memzero(pair.secretKey);
    if (!constantTimeEqual(pair.publicKey, outerPublic) || !constantTimeEqual(innerPublic, outerPublic) || !constantTimeEqual(priv.subarray(32), outerPublic)) {
      throw new SshKeyError("INVALID_KEY");
    }
    secretKey = priv.slice();
    return { publicKey: outerPublic.slice(), secretKey, comment };
  } finally {
    memzero(opened);
  }
}

/** The key as unencrypted OpenSSH text, in 70-character lines, ending with a line feed. */
export function writeOpenSshPrivateKey(key: OpenSshKey): string {
  const blob = ed25519Blob(key.publicKey);
  const check = randomBytes(4);
  const parts = [check, check, wireString(utf8Encode(ED25519)), wireString(key.publicKey), wireString(key.secretKey), wireString(utf8Encode(key.comment))];
  let length = parts.reduce((n, p) => n + p.length, 0);
  const pad = (8 - (length % 8)) % 8;
  const section = new Uint8Array(length + pad);
  length = 0;
  for (const p of parts) {
    section.set(p, length);
    length += p.length;
  }
  for (let i = 0; i < pad; i++) section[length + i] = i + 1;
  const none = wireString(utf8Encode("none"));
  const body = concatBytes(MAGIC, none, none, wireString(new Uint8Array(0)), u32(1), wireString(blob), wireString(section));
  try {
    const b64 = base64Std(body);
    const lines: string[] = [];
    for (let i = 0; i < b64.length; i += 70) lines.push(b64.slice(i, i + 70));
    return `${BEGIN}\n${lines.join("\n")}\n${END}\n`;
  } finally {
    memzero(section, body, check);
    for (const p of parts) memzero(p);
  }
}

function fingerprintOf(blob: Uint8Array): string {
  return "SHA256:" + base64Std(sha256(blob)).replace(/=+$/, "");
}

function materialOf(key: OpenSshKey): SshKeyMaterial {
  const comment = cleanSshComment(key.comment);
  const blob = ed25519Blob(key.publicKey);
  return {
    privateKey: writeOpenSshPrivateKey({ ...key, comment }),
    publicKey: `${ED25519} ${base64Std(blob)}${comment ? ` ${comment}` : ""}`,
    fingerprint: fingerprintOf(blob),
  };
}

export function generateSshKey(comment = ""): SshKeyMaterial {
  const seed = randomBytes(32);
  const pair = ed25519KeyPairFromSeed(seed);
  try {
    return materialOf({ publicKey: pair.publicKey, secretKey: pair.secretKey, comment });
  } finally {
    memzero(seed, pair.secretKey);
  }
}

/** Reads a pasted key and re-writes it unencrypted. */
export function importSshKey(text: string, passphrase?: string): SshKeyMaterial {
  const key = openSshPrivateKey(text, passphrase);
  try {
    return materialOf(key);
  } finally {
    memzero(key.secretKey);
  }
}

/** The key's public blob and fingerprint, and its secret key (seed and public key) for the caller to wipe. */
export function openSshIdentity(privateKey: string): { blob: Uint8Array; fingerprint: string; secretKey: Uint8Array } {
  const key = openSshPrivateKey(privateKey);
  const blob = ed25519Blob(key.publicKey);
  return { blob, fingerprint: fingerprintOf(blob), secretKey: key.secretKey };
}

export function sshKeyIdentity(privateKey: string): { blob: Uint8Array; fingerprint: string } {
  const { blob, fingerprint, secretKey } = openSshIdentity(privateKey);
  memzero(secretKey);
  return { blob, fingerprint };
}

/** The 64-byte Ed25519 signature over `data`. */
export function signWithSshKey(privateKey: string, data: Uint8Array): Uint8Array {
  const key = openSshPrivateKey(privateKey);
  try {
    return ed25519Sign(key.secretKey, data);
  } finally {
    memzero(key.secretKey);
  }
}

const FINGERPRINT_FIELD = LOGIN_TEMPLATES.sshKey.fields[0]!.name;

/** The login's public-key line, private key and fields, with the kind's fingerprint field set. */
export function sshKeyLoginFields(material: SshKeyMaterial, fields: readonly LoginField[] = []): { username: string; password: string; fields: LoginField[] } {
  const print: LoginField = { name: FINGERPRINT_FIELD, value: material.fingerprint, kind: "text" };
  const out = fields.some((f) => f.name === FINGERPRINT_FIELD) ? fields.map((f) => (f.name === FINGERPRINT_FIELD ? print : f)) : [print, ...fields];
  return { username: material.publicKey, password: material.privateKey, fields: out };
}

