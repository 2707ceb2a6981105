// The SSH keys of held logins, each read once while the space is unlocked: reading a key derives its
// public key from the seed, as much work as a signature, and the agent signs many times a minute.
// The secret here is the one the login's decrypted body already holds; it lives beside that body
// in the space's content and is zeroed when the body goes (an edit, a deletion, a lock).
import { base64Std } from "../api/random";
import { ed25519Sign } from "../crypto/ed25519";
import { memzero } from "../crypto/sodium";
import { openSshIdentity, SshKeyError } from "./ssh_keys";

type Body = Record<string, unknown>;

export class HeldSshKey {
  constructor(
    /** The public blob in standard Base64, as the agent lists it. */
    readonly blob: string,
    readonly fingerprint: string,
    private secretKey: Uint8Array | null,
  ) {}

  /** The 64-byte Ed25519 signature over `data`; a wiped key signs nothing. */
  sign(data: Uint8Array): Uint8Array {
    if (!this.secretKey) throw new SshKeyError("INVALID_KEY");
    return ed25519Sign(this.secretKey, data);
  }

  wipe(): void {
    memzero(this.secretKey);
    this.secretKey = null;
  }
}

interface Held {
  body: Body;
  text: string;
  key: HeldSshKey | null; // null: the text does not read as a key
}

const slot = (vaultId: string, itemId: string) => `${vaultId}\n${itemId}`;

export class SshKeyCache {
  private readonly held = new Map<string, Held>();

  /** The key of a login body held at vaultId/itemId; null when its private key does not read. */
  key(vaultId: string, itemId: string, body: Body): HeldSshKey | null {
    const id = slot(vaultId, itemId);
    const text = String(body.password ?? "");
    const known = this.held.get(id);
    if (known && known.body === body && known.text === text) return known.key;
    known?.key?.wipe();
    let key: HeldSshKey | null = null;
    try {
      const { blob, fingerprint, secretKey } = openSshIdentity(text);
      key = new HeldSshKey(base64Std(blob), fingerprint, secretKey);
    } catch {
      key = null;
    }
    this.held.set(id, { body, text, key });
    return key;
  }

  /** Keeps only the keys whose login still holds the same body in `logins` (the vault's held logins, or none). */
  retain(vaultId: string, logins: ReadonlyMap<string, { login: Body }> | undefined): void {
    const prefix = vaultId + "\n";
    for (const [id, known] of [...this.held]) {
      if (!id.startsWith(prefix) || logins?.get(id.slice(prefix.length))?.login === known.body) continue;
      known.key?.wipe();
      this.held.delete(id);
    }
  }

  wipe(): void {
    for (const known of this.held.values()) known.key?.wipe();
    this.held.clear();
  }
}
