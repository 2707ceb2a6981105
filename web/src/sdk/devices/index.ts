export { DeviceService, deviceOf, type Device } from "./device_service";
export {
  DeviceApprovalService,
  SIGNIN_PROMPT,
  UNLOCK_PROMPT,
  type ApproveSigninOptions,
  type DevicePresenceAdapter,
  type ListedSignin,
  type ListedUnlock,
  type PresencePurpose,
  type PresenceWebAuthn,
  type Reauthenticate,
  type SigninListing,
} from "./approvals";
export { UnlockRequest, type UnlockEnrolment } from "./unlock_request";
export { UnlockRecords, UNLOCK_RECORD_PREFIX, unlockRecordId, type RecordEngine, type UnlockRecord } from "./unlock_records";
export { DeviceSetupService, PendingSetup, SETUP_PREFIX, keyUri, parseSetupUri, requestUri, type ScannedSetup, type WaitOptions } from "./setup";
export { installDeviceSetup, installDevices } from "./install";
