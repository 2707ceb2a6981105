import { SdkError, isTransient } from "../api/errors";
import type { DeviceAnswer } from "../api/schema";
import type { ClientWiring } from "../client/wiring";
import { KV } from "../store/keys";

/** A device of the account as the service lists it. */
export interface Device {
  deviceId: string;
  name: string;
  nickname: string | null;
  platform: string;
  deviceType: string;
  deviceLabel: string;
  createdAt: string | null;
  lastSeenAt: string | null;
  current: boolean;
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** One listed device; an entry without an id or a name is not a device and is left out. */
export function deviceOf(raw: unknown, currentId: string | null): Device | null {
  if (typeof raw !== "object" || raw === null) return null;
  const d = raw as Partial<Record<keyof DeviceAnswer, unknown>>;
  const deviceId = text(d.deviceId);
  const name = text(d.name);
  if (!deviceId || name === null) return null;
  const platform = text(d.platform) ?? "";
  const nickname = text(d.nickname) || null;
  return {
    deviceId,
    name,
    nickname,
    platform,
    deviceType: text(d.deviceType) ?? platform,
    deviceLabel: text(d.deviceLabel) ?? nickname ?? name,
    createdAt: text(d.createdAt),
    lastSeenAt: text(d.lastSeenAt),
    current: d.current === true || deviceId === currentId,
  };
}

/** What revoking needs of the approvals: a revoked device's unlock record goes with it. */
export interface UnlockRecordForgetter {
  forgetDevice(deviceId: string): Promise<void>;
}

/** The client's `devices`: list, name and revoke the account's devices. */
export class DeviceService {
  approvals: UnlockRecordForgetter | null = null;

  constructor(
    private readonly w: ClientWiring,
    private readonly deviceRevoked: () => Promise<void>,
  ) {}

  get currentDeviceId(): string | null {
    return this.w.deviceId();
  }

  async registerCurrent(pushToken?: string): Promise<boolean> {
    const { device } = this.w.options;
    const token = pushToken ?? device.pushToken;
    const answer = await this.w.api.registerDevice({
      deviceId: await this.w.ensureDeviceId(),
      name: device.name,
      platform: device.platform,
      ...(token ? { pushToken: token } : {}),
    });
    return answer.created === true;
  }

  /**
   * The registration a sign-in makes: a network failure or a service error that may pass leaves it for
   * later (`retryRegistration`) instead of failing the sign-in; a refusal (a revoked device) still fails it.
   */
  async registerAfterSignIn(): Promise<boolean> {
    try {
      await this.registerCurrent();
      await this.w.store.deleteKv(KV.deviceRegistrationPending);
      return true;
    } catch (e) {
      if (!isTransient(e)) throw e;
      await this.w.store.setKv(KV.deviceRegistrationPending, true);
      return false;
    }
  }

  /** Registers the device when a sign-in could not; a failure waits for the next try. */
  async retryRegistration(): Promise<void> {
    try {
      // Run at the end of each unlock's background work: a store that cannot be read (closed
      // meanwhile) also waits for the next try, rather than leaving a rejection no one handles.
      if ((await this.w.store.getKv<boolean>(KV.deviceRegistrationPending)) !== true) return;
      await this.registerCurrent();
      await this.w.store.deleteKv(KV.deviceRegistrationPending);
    } catch {
      /* the next unlock tries again */
    }
  }

  async list(): Promise<Device[]> {
    const answer = await this.w.api.listDevices();
    const listed = Array.isArray(answer.devices) ? answer.devices : [];
    return listed.map((d) => deviceOf(d, this.currentDeviceId)).filter((d): d is Device => d !== null);
  }

  async rename(deviceId: string, name: string): Promise<void> {
    const trimmed = typeof name === "string" ? name.trim() : "";
    if (!trimmed) throw new SdkError("INVALID_INPUT", "A device needs a name");
    await this.w.api.updateDevice(deviceId, { name: trimmed });
  }

  /** The nickname as stored; a blank one removes it. */
  async setNickname(deviceId: string, nickname: string | null): Promise<string | null> {
    const trimmed = typeof nickname === "string" ? nickname.trim() : "";
    const answer = await this.w.api.updateDevice(deviceId, { nickname: trimmed === "" ? null : trimmed });
    return text((answer as { nickname?: unknown } | undefined)?.nickname) || null;
  }

  async setPushToken(pushToken: string | null): Promise<void> {
    const id = this.currentDeviceId;
    if (!id) throw new SdkError("NOT_SIGNED_IN", "This device is not registered");
    await this.w.api.updateDevice(id, { pushToken });
  }

  /** Revoking this device signs it out here as the service would; any other loses its unlock record too. */
  async revoke(deviceId: string): Promise<void> {
    if (deviceId === this.currentDeviceId) {
      // While this device still may, it takes its own record with it.
      await this.approvals?.forgetDevice(deviceId).catch(() => undefined);
      await this.w.api.revokeDevice(deviceId);
      await this.deviceRevoked();
      return;
    }
    await this.w.api.revokeDevice(deviceId);
    await this.approvals?.forgetDevice(deviceId).catch(() => undefined);
  }
}
