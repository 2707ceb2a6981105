// The SSH keys the space keeps ready to sign: the same signatures as the key's own text gives
// (and as OpenSSH's ssh-keygen makes with that key), and nothing of the secret left once the
// login's body goes or the space locks.
import "fake-indexeddb/auto";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { base64StdDecode } from "../api/random";
import { concatBytes, utf8Encode } from "../crypto/bytes";
import { ed25519Verify } from "../crypto/ed25519";
import { device, registerAccount, resetSpace, type Device, type TestAccount } from "../sync/fixture";
import type { PasswordsSpace } from "./space";
import type { HeldSshKey } from "./ssh_key_cache";
import { generateSshKey, importSshKey, signWithSshKey, sshKeyLoginFields, type SshKeyMaterial } from "./ssh_keys";

let service: TestService;
let acct: TestAccount;
let dir = "";
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
  dir = mkdtempSync(join(tmpdir(), "sshc-"));
}, 60_000);
afterAll(async () => {
  rmSync(dir, { recursive: true, force: true });
  await service?.close();
});
afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  await resetSpace(service, acct);
});

async function open() {
  const d = await device(service, acct, { config: { "flags.passwords.enabled": true }, session: { idleTimeoutMs: 0 } });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  await space.setupSeparated({ password: "Luz-de-otoño en 7 caminos", codesPassword: "correct horse battery staple" });
  return { d, space, vault: space.personalVaultId() };
}

async function withKey(space: PasswordsSpace, vault: string, material: SshKeyMaterial) {
  const { itemId } = await space.createLogin(vault, { kind: "sshKey", title: "Servidor", ...sshKeyLoginFields(material) });
  const entry = () => space.listLogins().find((e) => e.itemId === itemId)!;
  return { itemId, entry };
}

const secretOf = (key: HeldSshKey) => (key as unknown as { secretKey: Uint8Array | null }).secretKey;
const publicOf = (material: SshKeyMaterial) => base64StdDecode(material.publicKey.split(" ")[1]!).subarray(19);

/** What ssh-keygen -Y signs: the SSHSIG preamble over the message's SHA-512 (see OpenSSH's PROTOCOL.sshsig). */
function sshsigPreimage(namespace: string, message: Uint8Array): Uint8Array {
  const str = (b: Uint8Array) => concatBytes(Uint8Array.of(b.length >>> 24, (b.length >>> 16) & 255, (b.length >>> 8) & 255, b.length & 255), b);
  const hash = new Uint8Array(createHash("sha512").update(message).digest());
  return concatBytes(utf8Encode("SSHSIG"), str(utf8Encode(namespace)), str(new Uint8Array(0)), str(utf8Encode("sha512")), str(hash));
}

/** The raw 64-byte signature at the end of an armoured SSHSIG file. */
function sshsigSignature(armoured: string): Uint8Array {
  const blob = base64StdDecode(armoured.replace(/-----[^-]+-----/g, "").replace(/\s+/g, ""));
  return blob.subarray(blob.length - 64);
}

describe("SSH keys kept ready while unlocked", () => {
  it("sign exactly as the key's text does and as ssh-keygen does, read once per body", async () => {
    const { space, vault } = await open();
    const file = join(dir, "k");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "de ssh-keygen", "-f", file]);
    const material = importSshKey(readFileSync(file, "utf8"));
    const { entry } = await withKey(space, vault, material);

    const key = space.sshKey(entry())!;
    expect(key.blob).toBe(material.publicKey.split(" ")[1]);
    expect(key.fingerprint).toBe(material.fingerprint);
    expect(space.sshKey(entry())).toBe(key);

    const data = utf8Encode("id de sesión y petición");
    const signature = key.sign(data);
    expect(signature).toEqual(signWithSshKey(material.privateKey, data));
    expect(ed25519Verify(publicOf(material), data, signature)).toBe(true);

    const message = join(dir, "mensaje");
    writeFileSync(message, "un mensaje firmado");
    execFileSync("ssh-keygen", ["-q", "-Y", "sign", "-n", "prueba", "-f", file, message]);
    const preimage = sshsigPreimage("prueba", readFileSync(message));
    expect(key.sign(preimage)).toEqual(sshsigSignature(readFileSync(`${message}.sig`, "utf8")));
  });

  it.each([
    ["the space locks", async (space: PasswordsSpace) => space.lockSpace()],
    ["the login is edited", async (space: PasswordsSpace, vault: string, itemId: string) => void (await space.updateLogin(vault, itemId, sshKeyLoginFields(generateSshKey("nueva"))))],
    ["the login's title alone is edited", async (space: PasswordsSpace, vault: string, itemId: string) => void (await space.updateLogin(vault, itemId, { title: "Otro nombre" }))],
    ["the login is deleted", async (space: PasswordsSpace, vault: string, itemId: string) => space.deleteLogin(vault, itemId)],
    ["the client is disposed", async (_space: PasswordsSpace, _vault: string, _itemId: string, d: Device) => d.client.dispose()],
  ])("are zeroed and forgotten when %s", async (_when, change) => {
    const { d, space, vault } = await open();
    const material = generateSshKey("vieja");
    const other = await withKey(space, vault, generateSshKey("otra"));
    const { itemId, entry } = await withKey(space, vault, material);
    const before = entry();
    const key = space.sshKey(before)!;
    const secret = secretOf(key)!;
    const untouched = space.sshKey(other.entry())!;
    expect(secret.some((b) => b !== 0)).toBe(true);

    await change(space, vault, itemId, d);

    expect(secret.every((b) => b === 0)).toBe(true);
    expect(secretOf(key)).toBeNull();
    expect(() => key.sign(Uint8Array.of(1))).toThrow();
    // The body it was read from is no longer held: nothing is read from it again.
    expect(space.sshKey(before)).toBeNull();
    const now = space.listLogins().find((e) => e.itemId === itemId);
    if (now) {
      const again = space.sshKey(now)!;
      expect(again).not.toBe(key);
      expect(ed25519Verify(base64StdDecode(again.blob).subarray(19), Uint8Array.of(1), again.sign(Uint8Array.of(1)))).toBe(true);
    }
    // Another login's key goes only with the space.
    expect(secretOf(untouched) === null).toBe(!space.unlocked);
  });
});
