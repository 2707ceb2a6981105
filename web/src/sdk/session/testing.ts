import { CryptoError, type Identity } from "../crypto";
import type { KeyMaterial, PasswordDeriver, Scheduler } from "./core";

/** Timers the test fires by hand. */
export class ManualScheduler implements Scheduler {
  private next = 1;
  readonly pending = new Map<number, { fn: () => void; ms: number }>();
  set(fn: () => void, ms: number): number {
    const id = this.next++;
    this.pending.set(id, { fn, ms });
    return id;
  }
  clear(handle: unknown): void {
    this.pending.delete(handle as number);
  }
  fireAll(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const t of due) t.fn();
  }
}

export function fakeIdentity(): Identity {
  return {
    identityVersion: 1,
    x25519PublicKey: new Uint8Array(32).fill(1),
    x25519SecretKey: new Uint8Array(32).fill(2),
    ed25519PublicKey: new Uint8Array(32).fill(3),
    ed25519SecretKey: new Uint8Array(64).fill(4),
  };
}

/** Derives instantly; "right" is the only password whose keys open. Keeps every buffer it handed out. */
export function stubDeriver(): { derive: PasswordDeriver; handedOut: KeyMaterial[] } {
  const handedOut: KeyMaterial[] = [];
  const derive: PasswordDeriver = (password) => {
    const m = { masterKey: new Uint8Array(32).fill(password === "right" ? 7 : 8), wrapKey: new Uint8Array(32).fill(password === "right" ? 9 : 10) };
    handedOut.push(m);
    return m;
  };
  return { derive, handedOut };
}

export function stubOpener(vaultKeys: [string, Uint8Array][] = []) {
  return (m: KeyMaterial) => {
    if (m.wrapKey[0] !== 9) throw new CryptoError("AUTH_FAILED", "blob authentication failed");
    return { identity: fakeIdentity(), vaultKeys: new Map(vaultKeys) };
  };
}

export const isZero = (b: Uint8Array | null | undefined): boolean => !!b && b.every((x) => x === 0);
