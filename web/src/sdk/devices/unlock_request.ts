import { SdkError, isApiError } from "../api/errors";
import type { RequestDevice, UnlockRequestState } from "../api/schema";
import type { ClientWiring } from "../client/wiring";
import { base64urlDecode, memzero, openDeviceUnlockKey, unwrapForDeviceUnlock, type BoxKeyPair } from "../crypto";

const POLL_MS = 1_500;

/** What this device keeps to be unlocked by another: its wrap key under its device-unlock key. */
export interface UnlockEnrolment {
  v: 1;
  userId: string;
  deviceId: string;
  blob: string;
}

export interface UnlockRequestPlace {
  userId: string;
  deviceId: string;
  accountPk: Uint8Array;
  identityVersion: number;
  enrolment: UnlockEnrolment;
}

/** A locked device's request to be unlocked by one of the account's other devices. */
export class UnlockRequest {
  private cancelled = false;
  private running: Promise<void> | null = null;
  private wakeUp: (() => void) | null = null;
  private timer: unknown = null;

  constructor(
    private readonly w: ClientWiring,
    readonly requestId: string,
    readonly words: string[],
    readonly devices: RequestDevice[],
    readonly expiresAt: string,
    private readonly place: UnlockRequestPlace,
    private readonly ephemeral: BoxKeyPair,
  ) {}

  /** One shared run until this device is unlocked, or the request is refused, gone or cancelled. */
  wait(): Promise<void> {
    this.running ??= this.run().finally(() => memzero(this.ephemeral.secretKey));
    return this.running;
  }

  async cancel(): Promise<void> {
    if (this.cancelled) return;
    this.cancelled = true;
    if (this.timer !== null) this.w.scheduler.clear(this.timer);
    this.wakeUp?.();
    if (!this.running) memzero(this.ephemeral.secretKey);
    await this.w.api.request("DELETE", `/v1/devices/unlock-requests/${encodeURIComponent(this.requestId)}`).catch(() => undefined);
  }

  private async run(): Promise<void> {
    const cancelled = () => new SdkError("UNLOCK_CANCELLED", "Cancelled");
    const expired = () => new SdkError("UNLOCK_EXPIRED", "The request expired");
    for (;;) {
      if (this.cancelled) throw cancelled();
      let answer: UnlockRequestState | undefined;
      try {
        answer = await this.w.api.request<UnlockRequestState>("GET", `/v1/devices/unlock-requests/${encodeURIComponent(this.requestId)}`);
      } catch (e) {
        if (isApiError(e, "NOT_FOUND")) throw expired();
        throw e;
      }
      if (this.cancelled || answer?.state === "cancelled") throw cancelled();
      if (answer?.state === "approved" && typeof answer.sealed === "string") return this.unlock(answer.sealed);
      if (answer?.state === "denied") throw new SdkError("UNLOCK_DENIED", "The request was denied");
      if (answer?.state !== "pending") throw expired();
      await new Promise<void>((resolve) => {
        this.wakeUp = resolve;
        this.timer = this.w.scheduler.set(resolve, POLL_MS);
      });
      this.timer = null;
    }
  }

  private async unlock(sealed: string): Promise<void> {
    const { userId, deviceId, accountPk, identityVersion, enrolment } = this.place;
    const key = openDeviceUnlockKey(
      this.ephemeral,
      { x25519PublicKey: accountPk, identityVersion },
      { userId, requestId: this.requestId, requesterDeviceId: deviceId, scope: "codes" },
      base64urlDecode(sealed),
    );
    let wrapKey: Uint8Array;
    try {
      wrapKey = unwrapForDeviceUnlock(key, base64urlDecode(enrolment.blob), { userId, deviceId });
    } finally {
      memzero(key);
    }
    // The session keeps the wrap key, or wipes it when the unlock fails.
    await this.w.session.unlockWithLinkedKey(wrapKey);
  }
}
