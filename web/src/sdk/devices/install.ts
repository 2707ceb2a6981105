import type { ClientWiring } from "../client/wiring";
import { DeviceApprovalService } from "./approvals";
import { DeviceService } from "./device_service";
import { DeviceSetupService } from "./setup";
import { UnlockRecords, type RecordEngine } from "./unlock_records";

/** Devices and device approvals; the session's unlock from another device is the approvals' request. */
export function installDevices(w: ClientWiring, engine: RecordEngine): { devices: DeviceService; deviceApprovals: DeviceApprovalService } {
  const devices = new DeviceService(w, () => w.deviceRevoked());
  const deviceApprovals = new DeviceApprovalService(w, new UnlockRecords(w, engine), () => devices.list());
  devices.approvals = deviceApprovals;
  w.session.unlockFromDevice = () => deviceApprovals.request();
  w.slots.fill("devices", devices);
  w.slots.fill("deviceApprovals", deviceApprovals);
  return { devices, deviceApprovals };
}

/** Device setup, and the key URI that the client shows only after the password. */
export function installDeviceSetup(w: ClientWiring): DeviceSetupService {
  const deviceSetup = new DeviceSetupService(w);
  w.slots.fill("deviceSetup", deviceSetup);
  w.slots.fill("showSecretKeyQr", async (password: string): Promise<string> => {
    await w.slots.get<{ reauthenticate(password: string): Promise<void> }>("account").reauthenticate(password);
    return deviceSetup.keyQr();
  });
  return deviceSetup;
}
