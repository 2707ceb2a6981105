import { normalizeAccountEmail, type SecretKeyStore, type StoredSecretKey } from "../session/adapters";
import type { LocalStore } from "../store/local_store";
import { KV } from "../store/keys";

// A change of the account keys that was sent and whose answer may have been lost. What it made is kept
// before it is sent: the record here, its secrets (a new Secret Key, the new kit's code) where the
// Secret Key lives, under names no account has. The account shows the change's new salt once the
// service applied it, which is how a retry, a resume or the next start tells whether it did.

export type KeyChangeFlow = "enable" | "regenerate" | "disable" | "kit_recovery" | "social_recovery" | "password_change";

export interface PendingKeyChange {
  flow: KeyChangeFlow;
  /** Normalised. */
  email: string;
  /** The salt the change gives the account (base64url). */
  salt: string;
  kdfVersion: number;
  /** The version of the new Secret Key, when the change makes one. */
  secretKeyVersion: number | null;
  /** The recovery request it completes. */
  requestId?: string;
  /** The change made a kit, kept until the user confirms it. */
  hasKit: boolean;
  /** Known to have taken effect; only its kit is left to show. */
  applied: boolean;
  at: number;
}

// A blank never appears in an address, so these never name an account's own Secret Key.
const secretKeyEntry = (email: string) => `pending-secret-key ${normalizeAccountEmail(email)}`;
const kitEntry = (email: string) => `pending-kit ${normalizeAccountEmail(email)}`;

export class PendingKeys {
  constructor(
    private readonly store: () => LocalStore,
    private readonly secrets: () => SecretKeyStore,
  ) {}

  async get(): Promise<PendingKeyChange | null> {
    const p = await this.store().getKv<PendingKeyChange>(KV.pendingKeyChange);
    return p && typeof p.salt === "string" && typeof p.email === "string" ? p : null;
  }

  /** The pending change of this account, if any. */
  async of(email: string): Promise<PendingKeyChange | null> {
    const p = await this.get();
    return p && p.email === normalizeAccountEmail(email) ? p : null;
  }

  /** The secrets first, then the record that points at them. */
  async keep(
    change: Omit<PendingKeyChange, "hasKit" | "applied">,
    secrets: { secretKey?: Uint8Array | null; kit?: Uint8Array | null } = {},
  ): Promise<void> {
    const email = normalizeAccountEmail(change.email);
    await this.drop();
    if (secrets.secretKey) await this.secrets().set(secretKeyEntry(email), secrets.secretKey, change.secretKeyVersion ?? 0);
    if (secrets.kit) await this.secrets().set(kitEntry(email), secrets.kit, 0);
    await this.store().setKv(KV.pendingKeyChange, { ...change, email, hasKit: !!secrets.kit, applied: false } satisfies PendingKeyChange);
  }

  /** The new Secret Key of the pending change; the caller wipes it. */
  async secretKey(email: string): Promise<StoredSecretKey | null> {
    return this.secrets().get(secretKeyEntry(email));
  }

  /** The code bytes of the kit the pending change made; the caller wipes them. */
  async kit(email: string): Promise<Uint8Array | null> {
    const kept = await this.secrets().get(kitEntry(email));
    return kept?.secretKey ?? null;
  }

  /**
   * The change took effect and its Secret Key is the account's now: the pending copy goes, and the
   * record too unless a kit is left to show.
   */
  async applied(): Promise<void> {
    const p = await this.get();
    if (!p) return;
    if (!p.hasKit) return this.drop();
    await this.secrets().delete(secretKeyEntry(p.email));
    await this.store().setKv(KV.pendingKeyChange, { ...p, applied: true } satisfies PendingKeyChange);
  }

  /** Forgets the change and its secrets (the kit was confirmed, or the change never took effect). */
  async drop(): Promise<void> {
    const p = await this.get();
    if (p) {
      await this.secrets().delete(secretKeyEntry(p.email));
      await this.secrets().delete(kitEntry(p.email));
    }
    await this.store().deleteKv(KV.pendingKeyChange);
  }

  /**
   * Measures an unsettled change of this account against the account's salt: gives it when it took
   * effect; drops it when it did not (or another change overtook it).
   */
  /**
   * After the service answered the change with an error. A request sent again by the transport (a browser
   * does so when a kept-alive connection closes unanswered) is refused once the first took effect: true
   * when the account already carries the change's salt, or nobody can tell now; the change stays kept
   * and its answer counts as lost. Otherwise the change is dropped.
   */
  async refused(email: string, accountSalt: () => Promise<string>): Promise<boolean> {
    const p = await this.of(email);
    if (!p || p.applied) return false;
    let salt: string;
    try {
      salt = await accountSalt();
    } catch {
      return true;
    }
    if (salt === p.salt) return true;
    await this.drop();
    return false;
  }

  async against(email: string, accountSalt: string): Promise<PendingKeyChange | null> {
    const p = await this.of(email);
    if (!p || p.applied) return null;
    if (p.salt === accountSalt) return p;
    await this.drop();
    return null;
  }
}
