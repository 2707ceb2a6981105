export {
  CONFIG_SIGNATURE_LABEL,
  configSignedMessage,
  createConfigVerifier,
  type ConfigVerifier,
  type P256Verify,
  type PinnedConfigKey,
  type PlatformConfigDocument,
} from "./config_verifier";
export { LIMITS, PlatformConfigService, clampLimit, flattenConfigValues, normalizeConfig, type ConfigValues, type Limit, type LimitKey, type PlatformConfig } from "./platform_config";
