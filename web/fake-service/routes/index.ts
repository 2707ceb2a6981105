import type { ServiceCore } from "../core";
import { registerAccountRoutes } from "./account";
import { registerAttachmentRoutes } from "./attachments";
import { registerAuditRoutes } from "./audit";
import { registerAuthRoutes } from "./auth";
import { registerCognito } from "./cognito";
import { registerControlRoutes } from "./control";
import { registerDeviceSigninRoutes } from "./device_signin";
import { registerDeviceSetupRoutes } from "./device_setup";
import { registerDeviceRoutes } from "./devices";
import { registerDonationRoutes } from "./donations";
import { registerItemRoutes } from "./items";
import { registerMaskedEmailRoutes } from "./masked_email";
import { registerOrgRoutes } from "./orgs";
import { registerOutsideRoutes } from "./outside";
import { registerPasswordShareRoutes } from "./password_shares";
import { registerPlatformConfigRoutes } from "./platform_config";
import { registerRecoveryRoutes } from "./recovery";
import { registerRealtimeRoutes } from "./realtime";
import { registerShareLinkRoutes } from "./share_links";
import { registerSpaceRoutes } from "./spaces";
import { registerTravelRoutes } from "./travel";
import { registerTwoFactorRoutes } from "./two_factor";
import { registerVaultRoutes } from "./vaults";

/** Every route file of the service, one an area; a new area adds its file here. */
export const ROUTES: readonly ((service: ServiceCore) => void)[] = [
  registerAuthRoutes,
  registerPlatformConfigRoutes,
  registerCognito,
  registerAccountRoutes,
  registerTwoFactorRoutes,
  registerDeviceSigninRoutes,
  registerDeviceRoutes,
  registerDeviceSetupRoutes,
  registerVaultRoutes,
  registerItemRoutes,
  registerShareLinkRoutes,
  registerAttachmentRoutes,
  registerOrgRoutes,
  registerAuditRoutes,
  registerSpaceRoutes,
  registerPasswordShareRoutes,
  registerRecoveryRoutes,
  registerMaskedEmailRoutes,
  registerDonationRoutes,
  registerOutsideRoutes,
  registerTravelRoutes,
  registerRealtimeRoutes,
  registerControlRoutes,
];
