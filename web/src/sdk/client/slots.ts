import { SdkError } from "../api/errors";

/** Services that later work plugs into the client; each says plainly that it is not there yet. */
export const SLOT_NAMES = [
  "account",
  "vaults",
  "sync",
  "devices",
  "platform",
  "recovery",
  "recoveryInbox",
  "trust",
  "configureRecovery",
  "signRecoveryAction",
  "family",
  "teams",
  "auditChain",
  "auditSigner",
  "auditSignatures",
  "auditLabels",
  "generatorRecents",
  "deviceApprovals",
  "passwords",
  "travel",
  "secretKey",
  "deviceSetup",
  "showSecretKeyQr",
] as const;

export type SlotName = (typeof SLOT_NAMES)[number];

export function notAvailable(name: string): SdkError {
  return new SdkError("NOT_AVAILABLE", `${name} is not available yet`);
}

export class Slots {
  private readonly filled = new Map<SlotName, unknown>();

  fill(name: SlotName, service: unknown): void {
    this.filled.set(name, service);
  }

  /** The service, or the "not available yet" error. */
  get<T = unknown>(name: SlotName): T {
    if (!this.filled.has(name)) throw notAvailable(name);
    return this.filled.get(name) as T;
  }

  /** The service when present; wiring hooks skip what is not built. */
  peek<T = unknown>(name: SlotName): T | null {
    return (this.filled.get(name) as T | undefined) ?? null;
  }
}
