/** Codes the SDK raises itself; services may add their own in the same style. */
export type KnownSdkErrorCode =
  | "NETWORK"
  | "NOT_SIGNED_IN"
  | "INVALID_INPUT"
  | "CONFIG_INVALID"
  | "INVALID_KIT_CODE"
  | "KIT_RECOVERY_FAILED"
  | "KIT_NOT_CONFIRMED"
  | "VAULT_NOT_FOUND"
  | "LOCKED"
  | "KEY_CHANGED"
  | "CONTACT_NOT_VERIFIED"
  | "MEMBER_NOT_VERIFIED"
  | "TRAVEL_PENDING_WRITES"
  | "SECRET_KEY_REQUIRED"
  | "BIOMETRIC_UNAVAILABLE"
  | "UNLOCK_FROM_DEVICE_UNAVAILABLE"
  | "SIGNIN_CANCELLED"
  | "SIGNIN_EXPIRED"
  | "PASSKEY_UNSUPPORTED"
  | "PASSKEY_PRF_UNSUPPORTED"
  | "PASSKEY_NOT_ENROLLED"
  | "PASSKEY_INVALID"
  | "PASSKEY_CANCELLED";

// Open union: other services raise codes of their own without a change here.
export type SdkErrorCode = KnownSdkErrorCode | (string & {});

export type ErrorDetails = Record<string, unknown>;

/** A failed answer of the account service (or of the identity provider, mapped). */
export class ApiError extends Error {
  override readonly name = "ApiError";
  readonly status: number;
  readonly code: string;
  readonly details: ErrorDetails;
  readonly retryAfterSec?: number;

  constructor(status: number, code: string, message: string, details: ErrorDetails = {}, retryAfterSec?: number) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
    if (retryAfterSec !== undefined && Number.isFinite(retryAfterSec)) this.retryAfterSec = retryAfterSec;
  }
}

/** A failure inside the SDK itself: network, state or input. */
export class SdkError extends Error {
  override readonly name = "SdkError";
  readonly code: SdkErrorCode;
  readonly details: ErrorDetails;

  constructor(code: SdkErrorCode, message: string, options: { cause?: unknown; details?: ErrorDetails } = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.code = code;
    this.details = options.details ?? {};
  }
}

export function isApiError(error: unknown, code?: string): error is ApiError {
  return error instanceof ApiError && (code === undefined || error.code === code);
}

export function isSdkError(error: unknown, code?: SdkErrorCode): error is SdkError {
  return error instanceof SdkError && (code === undefined || error.code === code);
}

/** Worth trying again later: the network, rate limits and server faults. */
export function isTransient(error: unknown): boolean {
  if (isSdkError(error, "NETWORK")) return true;
  return error instanceof ApiError && (error.status === 429 || error.status >= 500);
}

export function memberNotVerifiedIds(error: unknown): string[] {
  if (!isSdkError(error, "MEMBER_NOT_VERIFIED")) return [];
  const ids = error.details.userIds;
  return Array.isArray(ids) ? ids.filter((v): v is string => typeof v === "string") : [];
}

/**
 * Turns a failed answer into an ApiError. The body is read as text first so that a
 * proxy's HTML page or an empty body still gives a usable error.
 */
export async function parseErrorResponse(res: Response): Promise<ApiError> {
  let body: unknown = null;
  try {
    const text = await res.text();
    if (text) body = JSON.parse(text);
  } catch {
    body = null;
  }
  const obj = isPlainObject(body) ? body : {};
  const err = isPlainObject(obj.error) ? obj.error : {};
  const details: ErrorDetails = {};
  for (const [k, v] of Object.entries(obj)) if (k !== "error") details[k] = v;

  let retryAfterSec: number | undefined;
  const header = res.headers.get("retry-after");
  if (header !== null) {
    const n = Number(header.trim());
    if (header.trim() !== "" && Number.isFinite(n)) retryAfterSec = n;
  } else if (typeof details.retryAfter === "number" && Number.isFinite(details.retryAfter)) {
    retryAfterSec = details.retryAfter;
  }

  const code = typeof err.code === "string" ? err.code : `HTTP_${res.status}`;
  const message = typeof err.message === "string" ? err.message : `HTTP ${res.status}`;
  return new ApiError(res.status, code, message, details, retryAfterSec);
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
