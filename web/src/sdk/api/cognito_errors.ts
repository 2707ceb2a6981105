import { ApiError, type ErrorDetails } from "./errors";

/** A failed answer of the identity provider, before it is mapped for the caller. */
export class CognitoProviderError extends Error {
  override readonly name = "CognitoProviderError";
  /** Set when the refusal came from the remembered device's own verifier step. */
  deviceStep = false;

  constructor(
    readonly type: string,
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** The transport operation a provider error happened in; the mapping depends on it. */
export type CognitoOperation =
  | "login"
  | "refresh"
  | "logout"
  | "register"
  | "confirm"
  | "resend"
  | "kitStart"
  | "kitCode"
  | "kitSignature"
  | "deviceLink"
  | "deviceSignin"
  | "passkey";

/** "aws.cognito#NotAuthorizedException:extra" → "NotAuthorizedException". */
export function providerErrorType(bodyType: unknown, header: string | null): string {
  let t = typeof bodyType === "string" && bodyType !== "" ? bodyType : header && header !== "" ? header : "UnknownError";
  const hash = t.lastIndexOf("#");
  if (hash >= 0) t = t.slice(hash + 1);
  const colon = t.indexOf(":");
  if (colon >= 0) t = t.slice(0, colon);
  return t;
}

const KIT_STEPS: ReadonlySet<CognitoOperation> = new Set(["kitStart", "kitCode", "kitSignature"]);

export function mapCognitoError(error: unknown, op: CognitoOperation): unknown {
  if (!(error instanceof CognitoProviderError)) return error;
  const t = error.type;
  const msg = error.message;
  const details: ErrorDetails = { provider: "cognito", cognitoType: t };
  const api = (status: number, code: string, message: string, extra: ErrorDetails = {}) =>
    new ApiError(status, code, message, { ...details, ...extra });
  const attemptsExceeded = /attempts exceeded/i.test(msg);
  const kit = KIT_STEPS.has(op);

  if (t.startsWith("WebAuthn")) return api(400, "PASSKEY_REJECTED", "Passkey rejected by the identity provider");
  if (t === "NotAuthorizedException" && op === "passkey" && !attemptsExceeded) {
    return api(401, "PASSKEY_REJECTED", "Passkey rejected by the identity provider");
  }
  if (t === "TooManyRequestsException" || t === "LimitExceededException" || t === "TooManyFailedAttemptsException") {
    return api(429, "RATE_LIMITED", "Too many requests");
  }
  if (t === "NotAuthorizedException") {
    if (attemptsExceeded) return api(429, "ACCOUNT_LOCKED", "Too many failed attempts");
    if (kit && /session/i.test(msg)) return api(401, "INVALID_TOKEN", "Recovery session expired");
    if (op === "refresh" || op === "logout") return api(401, "INVALID_TOKEN", "Refresh token invalid or expired");
    if (op === "confirm") return api(400, "INVALID_CODE", "Invalid or expired code");
    if (op === "kitCode") return api(401, "INVALID_CODE", "Invalid or expired code");
    if (op === "kitSignature") return api(401, "INVALID_CREDENTIALS", "Recovery proof rejected");
    if (op === "deviceLink" || op === "deviceSignin") return api(401, "INVALID_CREDENTIALS", "Desktop sign-in rejected");
    return api(401, "INVALID_CREDENTIALS", "Invalid email or password");
  }
  if (t === "UserNotFoundException" || t === "PasswordResetRequiredException") {
    return op === "confirm"
      ? api(400, "INVALID_CODE", "Invalid or expired code")
      : api(401, "INVALID_CREDENTIALS", "Invalid email or password");
  }
  if (t === "UserNotConfirmedException") return api(403, "EMAIL_NOT_VERIFIED", "Confirm the email code first");
  if (t === "CodeMismatchException" || t === "ExpiredCodeException") {
    return api(kit ? 401 : 400, "INVALID_CODE", "Invalid or expired code", t === "ExpiredCodeException" ? { reason: "expired" } : {});
  }
  if (t === "InvalidPasswordException" || t === "InvalidParameterException" || t === "UserLambdaValidationException") {
    return api(400, "VALIDATION_ERROR", "Rejected by the identity provider");
  }
  return api(error.status >= 500 ? 502 : 400, "IDENTITY_PROVIDER_ERROR", "Identity provider error");
}
