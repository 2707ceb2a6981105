export {
  ApiError,
  SdkError,
  isApiError,
  isSdkError,
  isTransient,
  memberNotVerifiedIds,
  parseErrorResponse,
  type ErrorDetails,
  type KnownSdkErrorCode,
  type SdkErrorCode,
} from "./errors";
export {
  ApiClient,
  queryString,
  newAuditNonce,
  type ApiClientOptions,
  type AuditSignRecord,
  type AuthMode,
  type FetchFn,
  type QueryValue,
  type RequestOptions,
  type SignOutReason,
  type TokenSet,
  type TokenStore,
} from "./api_client";
export * from "./schema";
export { deviceLinkMessage, type DeviceLinkKind } from "./device_link";
export {
  TransportResolver,
  transportForConfig,
  serviceHooks,
  type AuthTransport,
  type DeviceLinkSigner,
  type DeviceStore,
  type PasskeyCredentialInfo,
  type TransportOptions,
} from "./transport";
export { LocalAuthTransport } from "./local_transport";
export {
  CognitoTransport,
  accessTokenSub,
  normalizeEmail,
  type CognitoTransportOptions,
  type RememberedDevice,
} from "./cognito_transport";
export { CognitoProviderError, mapCognitoError, providerErrorType, type CognitoOperation } from "./cognito_errors";
export { REST_CATALOGUE, type CatalogueEntry } from "./catalogue";
