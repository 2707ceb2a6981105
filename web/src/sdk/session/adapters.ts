import { memzero } from "../crypto";

/** Wrap keys behind the platform's biometric prompt (the desktop build's Windows Hello glue). */
export interface BiometricAdapter {
  isAvailable(): Promise<boolean> | boolean;
  save(userId: string, wrapKey: Uint8Array): Promise<void>;
  load(userId: string): Promise<Uint8Array | null>;
  clear(userId: string): Promise<void>;
}

export interface StoredSecretKey {
  secretKey: Uint8Array;
  version: number;
}

/** Secret Keys by normalised e-mail (the desktop build keeps them in the OS credential store). */
export interface SecretKeyStore {
  /** True when a key lives only as long as the page; callers refuse to make the only copy there. */
  readonly memoryOnly?: boolean;
  get(email: string): Promise<StoredSecretKey | null>;
  set(email: string, secretKey: Uint8Array, version: number): Promise<void>;
  delete(email: string): Promise<void>;
}

export function normalizeAccountEmail(email: string): string {
  return email.trim().normalize("NFC").toLowerCase();
}

/** Keeps copies, hands out copies, and wipes a key when it is replaced or deleted. */
export class MemorySecretKeyStore implements SecretKeyStore {
  readonly memoryOnly = true;
  private readonly keys = new Map<string, StoredSecretKey>();

  async get(email: string): Promise<StoredSecretKey | null> {
    const entry = this.keys.get(normalizeAccountEmail(email));
    return entry ? { secretKey: entry.secretKey.slice(), version: entry.version } : null;
  }

  async set(email: string, secretKey: Uint8Array, version: number): Promise<void> {
    const id = normalizeAccountEmail(email);
    memzero(this.keys.get(id)?.secretKey);
    this.keys.set(id, { secretKey: secretKey.slice(), version });
  }

  async delete(email: string): Promise<void> {
    const id = normalizeAccountEmail(email);
    memzero(this.keys.get(id)?.secretKey);
    this.keys.delete(id);
  }
}
