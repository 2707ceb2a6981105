import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { base64Std, base64StdDecode } from "../api/random";
import { ed25519Verify } from "../crypto/ed25519";
import { initCrypto } from "../crypto/sodium";
import { bcryptPbkdf } from "./bcrypt_pbkdf";
import {
  cleanSshComment,
  generateSshKey,
  importSshKey,
  openSshPrivateKey,
  sshKeyIdentity,
  sshKeyLoginFields,
  signWithSshKey,
  SshKeyError,
  writeOpenSshPrivateKey,
} from "./ssh_keys";

let dir = "";
const keygen = (...args: string[]) => execFileSync("ssh-keygen", args, { stdio: ["ignore", "pipe", "pipe"] }).toString();

/** A key made by ssh-keygen, with the public line it prints for it. */
function made(name: string, args: string[]): { text: string; publicLine: string } {
  const file = join(dir, name);
  keygen("-q", "-a", "3", "-C", `comment of ${name}`, "-f", file, ...args);
  return { text: readFileSync(file, "utf8"), publicLine: readFileSync(`${file}.pub`, "utf8").trim() };
}

const code = (fn: () => unknown): string => {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(SshKeyError);
    expect((e as SshKeyError).name).toBe("SshKeyError");
    return (e as SshKeyError).code;
  }
  return "no error";
};

/** Re-armours a body, so a test can damage a key's bytes. */
function armour(body: Uint8Array): string {
  return `-----BEGIN OPENSSH PRIVATE KEY-----\n${base64Std(body)}\n-----END OPENSSH PRIVATE KEY-----\n`;
}
function bodyOf(text: string): Uint8Array {
  return base64StdDecode(text.replace(/-----[^-]+-----/g, "").replace(/\s+/g, ""));
}

beforeAll(async () => {
  await initCrypto();
  dir = mkdtempSync(join(tmpdir(), "sshk-"));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("reading keys made by ssh-keygen", () => {
  const ciphers = ["none", "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc"];

  it.each(ciphers)("%s reads back to the public key ssh-keygen printed", (cipher) => {
    const protectedKey = cipher !== "none";
    const key = made(`k-${cipher}`, ["-t", "ed25519", "-N", protectedKey ? "frase ñandú" : "", ...(protectedKey ? ["-Z", cipher] : [])]);
    if (protectedKey) {
      expect(code(() => openSshPrivateKey(key.text))).toBe("PASSPHRASE_REQUIRED");
      expect(code(() => openSshPrivateKey(key.text, "frase nandu"))).toBe("BAD_PASSPHRASE");
    }
    const material = importSshKey(key.text, protectedKey ? "frase ñandú" : undefined);
    expect(material.publicKey).toBe(key.publicLine);
    const print = keygen("-l", "-E", "sha256", "-f", join(dir, `k-${cipher}.pub`)).split(" ")[1];
    expect(material.fingerprint).toBe(print);
    expect(sshKeyIdentity(material.privateKey).fingerprint).toBe(print);
  });

  it("reports unsupported ciphers, other algorithms and public lines with their own codes", () => {
    const cases: Array<[string, string, string]> = [
      ["aes256-gcm", made("gcm", ["-t", "ed25519", "-N", "pw", "-Z", "aes256-gcm@openssh.com"]).text, "UNSUPPORTED_CIPHER"],
      ["chacha20", made("chacha", ["-t", "ed25519", "-N", "pw", "-Z", "chacha20-poly1305@openssh.com"]).text, "UNSUPPORTED_CIPHER"],
      ["3des-cbc", made("3des", ["-t", "ed25519", "-N", "pw", "-Z", "3des-cbc"]).text, "UNSUPPORTED_CIPHER"],
      ["rsa in the OpenSSH format", made("rsa", ["-t", "rsa", "-b", "1024", "-N", ""]).text, "UNSUPPORTED_ALGORITHM"],
      ["rsa in PEM", made("rsa-pem", ["-t", "rsa", "-b", "1024", "-N", "", "-m", "PEM"]).text, "UNSUPPORTED_ALGORITHM"],
      ["ecdsa", made("ecdsa", ["-t", "ecdsa", "-N", ""]).text, "UNSUPPORTED_ALGORITHM"],
      ["a public line", made("pub", ["-t", "ed25519", "-N", ""]).publicLine, "INVALID_KEY"],
      ["no markers", "b3BlbnNzaC1rZXktdjEAAAAA", "INVALID_KEY"],
      ["not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blb*NzaC1r\n-----END OPENSSH PRIVATE KEY-----", "INVALID_KEY"],
    ];
    for (const [what, text, expected] of cases) expect([what, code(() => openSshPrivateKey(text, "pw"))]).toEqual([what, expected]);
  });

  it("accepts any white space in the body and trailing fill, and refuses damaged bytes", () => {
    const key = made("plain", ["-t", "ed25519", "-N", ""]);
    const b64 = key.text.split("\n").slice(1, -2).join("");
    const spaced = `-----BEGIN OPENSSH PRIVATE KEY-----${b64.replace(/(.{7})/g, "$1 \t\r\n")}==\n-----END OPENSSH PRIVATE KEY-----`;
    expect(importSshKey(spaced).publicKey).toBe(key.publicLine);

    const body = bodyOf(key.text);
    const checkAt = findSection(body);
    const damaged = body.slice();
    damaged[checkAt] = damaged[checkAt]! ^ 1;
    const extra = new Uint8Array(body.length + 1);
    extra.set(body);
    const twoKeys = body.slice();
    twoKeys.set([0, 0, 0, 2], 15 + 8 + 8 + 4);
    const cases: Array<[string, Uint8Array]> = [
      ["damaged check word", damaged],
      ["a byte left over", extra],
      ["two keys", twoKeys],
      ["wrong magic", Uint8Array.from(body, (b, i) => (i === 0 ? b ^ 0x20 : b))],
    ];
    for (const [what, bytes] of cases) expect([what, code(() => openSshPrivateKey(armour(bytes)))]).toEqual([what, "INVALID_KEY"]);
  });
});

/** The offset of the private section's first check word in an unencrypted key body. */
function findSection(body: Uint8Array): number {
  const view = new DataView(body.buffer, body.byteOffset);
  let at = 15;
  for (let i = 0; i < 3; i++) at += 4 + view.getUint32(at); // cipher, KDF, KDF options
  at += 4; // key count
  at += 4 + view.getUint32(at); // public key
  return at + 4;
}

describe("writing keys", () => {
  it("writes a key that ssh-keygen reads, and that reads back the same", () => {
    const material = generateSshKey("laptop\tde trabajo");
    expect(material.publicKey.endsWith(" laptop de trabajo")).toBe(true);
    const file = join(dir, "written");
    writeFileSync(file, material.privateKey, { mode: 0o600 });
    expect(keygen("-y", "-f", file).trim()).toBe(material.publicKey);
    expect(keygen("-l", "-E", "sha256", "-f", file).split(" ")[1]).toBe(material.fingerprint);

    const lines = material.privateKey.split("\n");
    expect(lines.at(-1)).toBe("");
    expect(lines.slice(1, -3).every((l) => l.length === 70)).toBe(true);

    const key = openSshPrivateKey(material.privateKey);
    const again = openSshPrivateKey(writeOpenSshPrivateKey(key));
    expect(again).toEqual(key);
    expect(again.comment).toBe("laptop de trabajo");
  });

  it("signs so that the key's public half verifies, and fills the login's fields", () => {
    const material = generateSshKey();
    expect(material.publicKey.split(" ")).toHaveLength(2);
    const data = new TextEncoder().encode("datos a firmar");
    const { blob } = sshKeyIdentity(material.privateKey);
    expect(blob.length).toBe(51);
    expect(ed25519Verify(blob.subarray(19), data, signWithSshKey(material.privateKey, data))).toBe(true);

    const fields = sshKeyLoginFields(material, [
      { name: "Servidor", value: "git", kind: "text" },
      { name: "Huella", value: "vieja", kind: "text" },
    ]);
    expect(fields).toEqual({
      username: material.publicKey,
      password: material.privateKey,
      fields: [
        { name: "Servidor", value: "git", kind: "text" },
        { name: "Huella", value: material.fingerprint, kind: "text" },
      ],
    });
    expect(sshKeyLoginFields(material).fields).toEqual([{ name: "Huella", value: material.fingerprint, kind: "text" }]);
  });

  it("cleans comments: control characters become blanks, trimmed, 128 characters at most", () => {
    const cases: Array<[string, string]> = [
      ["\tuno\u0000dos\u007f ", "uno dos"],
      ["a\tb" + "x".repeat(200), ("a b" + "x".repeat(200)).slice(0, 128)],
      ["ñ".repeat(130), "ñ".repeat(128)],
      ["\n\r", ""],
    ];
    for (const [input, expected] of cases) expect(cleanSshComment(input)).toBe(expected);
  });
});

describe("bcrypt_pbkdf", () => {
  it("equals python3-bcrypt's kdf", () => {
    const vectors: Array<[string, string, number, number]> = [
      ["password", "salt", 4, 32],
      ["frase ñandú", "0123456789abcdef", 16, 48],
      ["x", "y", 1, 40],
    ];
    const py = `
import bcrypt, json, sys, warnings
warnings.simplefilter("ignore")
print(json.dumps([bcrypt.kdf(p.encode(), s.encode(), n, r).hex() for p, s, r, n in json.load(sys.stdin)]))`;
    const expected = JSON.parse(execFileSync("/usr/bin/python3", ["-c", py], { input: JSON.stringify(vectors) }).toString());
    const ours = vectors.map(([p, s, r, n]) => Buffer.from(bcryptPbkdf(new TextEncoder().encode(p), new TextEncoder().encode(s), r, n)).toString("hex"));
    expect(ours).toEqual(expected);
  });
});
