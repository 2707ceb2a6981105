import { describe, expect, it } from "vitest";
import { CognitoProviderError, mapCognitoError, providerErrorType, type CognitoOperation } from "./cognito_errors";
import { ApiError, SdkError } from "./errors";

const pe = (type: string, message = "", status = 400) => new CognitoProviderError(type, message, status);

type Row = [string, CognitoOperation, CognitoProviderError, number, string, string];

// One row per line of the mapping table, plus the cases that decide between neighbouring lines.
const rows: Row[] = [
  ["WebAuthn type in any step", "login", pe("WebAuthnChallengeNotFoundException"), 400, "PASSKEY_REJECTED", "Passkey rejected by the identity provider"],
  ["NotAuthorized in a passkey step", "passkey", pe("NotAuthorizedException", "Incorrect"), 401, "PASSKEY_REJECTED", "Passkey rejected by the identity provider"],
  ["attempts exceeded wins over the passkey line", "passkey", pe("NotAuthorizedException", "Password attempts exceeded"), 429, "ACCOUNT_LOCKED", "Too many failed attempts"],
  ["TooManyRequests", "login", pe("TooManyRequestsException"), 429, "RATE_LIMITED", "Too many requests"],
  ["LimitExceeded", "resend", pe("LimitExceededException"), 429, "RATE_LIMITED", "Too many requests"],
  ["TooManyFailedAttempts", "confirm", pe("TooManyFailedAttemptsException"), 429, "RATE_LIMITED", "Too many requests"],
  ["attempts exceeded, any case", "login", pe("NotAuthorizedException", "Password ATTEMPTS EXCEEDED"), 429, "ACCOUNT_LOCKED", "Too many failed attempts"],
  ["session in a kit step", "kitCode", pe("NotAuthorizedException", "Invalid session for the user, session is expired."), 401, "INVALID_TOKEN", "Recovery session expired"],
  ["session in the kit signature step", "kitSignature", pe("NotAuthorizedException", "Session expired"), 401, "INVALID_TOKEN", "Recovery session expired"],
  ["session outside kit steps is a password error", "login", pe("NotAuthorizedException", "Invalid session"), 401, "INVALID_CREDENTIALS", "Invalid email or password"],
  ["refresh", "refresh", pe("NotAuthorizedException", "Invalid Refresh Token"), 401, "INVALID_TOKEN", "Refresh token invalid or expired"],
  ["logout", "logout", pe("NotAuthorizedException"), 401, "INVALID_TOKEN", "Refresh token invalid or expired"],
  ["confirm", "confirm", pe("NotAuthorizedException", "already confirmed"), 400, "INVALID_CODE", "Invalid or expired code"],
  ["kit code step", "kitCode", pe("NotAuthorizedException", "Incorrect"), 401, "INVALID_CODE", "Invalid or expired code"],
  ["kit signature step", "kitSignature", pe("NotAuthorizedException", "Incorrect"), 401, "INVALID_CREDENTIALS", "Recovery proof rejected"],
  ["device link", "deviceLink", pe("NotAuthorizedException"), 401, "INVALID_CREDENTIALS", "Desktop sign-in rejected"],
  ["device sign-in", "deviceSignin", pe("NotAuthorizedException"), 401, "INVALID_CREDENTIALS", "Desktop sign-in rejected"],
  ["NotAuthorized otherwise", "login", pe("NotAuthorizedException", "Incorrect username or password."), 401, "INVALID_CREDENTIALS", "Invalid email or password"],
  ["UserNotFound in confirm", "confirm", pe("UserNotFoundException"), 400, "INVALID_CODE", "Invalid or expired code"],
  ["UserNotFound elsewhere", "login", pe("UserNotFoundException"), 401, "INVALID_CREDENTIALS", "Invalid email or password"],
  ["PasswordResetRequired in confirm", "confirm", pe("PasswordResetRequiredException"), 400, "INVALID_CODE", "Invalid or expired code"],
  ["PasswordResetRequired elsewhere", "deviceLink", pe("PasswordResetRequiredException"), 401, "INVALID_CREDENTIALS", "Invalid email or password"],
  ["UserNotConfirmed", "login", pe("UserNotConfirmedException"), 403, "EMAIL_NOT_VERIFIED", "Confirm the email code first"],
  ["CodeMismatch in a kit step", "kitCode", pe("CodeMismatchException"), 401, "INVALID_CODE", "Invalid or expired code"],
  ["CodeMismatch elsewhere", "confirm", pe("CodeMismatchException"), 400, "INVALID_CODE", "Invalid or expired code"],
  ["ExpiredCode in a kit step", "kitStart", pe("ExpiredCodeException"), 401, "INVALID_CODE", "Invalid or expired code"],
  ["ExpiredCode elsewhere", "confirm", pe("ExpiredCodeException"), 400, "INVALID_CODE", "Invalid or expired code"],
  ["InvalidPassword", "register", pe("InvalidPasswordException"), 400, "VALIDATION_ERROR", "Rejected by the identity provider"],
  ["InvalidParameter", "register", pe("InvalidParameterException"), 400, "VALIDATION_ERROR", "Rejected by the identity provider"],
  ["UserLambdaValidation", "register", pe("UserLambdaValidationException"), 400, "VALIDATION_ERROR", "Rejected by the identity provider"],
  ["unknown, provider 5xx", "login", pe("InternalErrorException", "", 500), 502, "IDENTITY_PROVIDER_ERROR", "Identity provider error"],
  ["unknown, provider 4xx", "login", pe("ResourceNotFoundException", "", 400), 400, "IDENTITY_PROVIDER_ERROR", "Identity provider error"],
];

describe("mapCognitoError", () => {
  it.each(rows)("%s", (_name, op, error, status, code, message) => {
    const mapped = mapCognitoError(error, op);
    expect(mapped).toBeInstanceOf(ApiError);
    const e = mapped as ApiError;
    expect({ status: e.status, code: e.code, message: e.message }).toEqual({ status, code, message });
    expect(e.details).toMatchObject({ provider: "cognito", cognitoType: error.type });
  });

  it("marks an expired code", () => {
    expect((mapCognitoError(pe("ExpiredCodeException"), "confirm") as ApiError).details.reason).toBe("expired");
    expect((mapCognitoError(pe("CodeMismatchException"), "confirm") as ApiError).details.reason).toBeUndefined();
  });

  it("passes other errors unchanged", () => {
    const e = new SdkError("NETWORK", "Network request failed");
    expect(mapCognitoError(e, "login")).toBe(e);
  });
});

describe("providerErrorType", () => {
  it.each([
    ["aws.cognito#NotAuthorizedException", null, "NotAuthorizedException"],
    [undefined, "UserNotFoundException:http://internal.amazon.com/coral/", "UserNotFoundException"],
    ["a#b#CodeMismatchException:extra:more", "ignored", "CodeMismatchException"],
    [undefined, null, "UnknownError"],
    ["", "", "UnknownError"],
  ])("%s / %s → %s", (bodyType, header, type) => {
    expect(providerErrorType(bodyType, header)).toBe(type);
  });
});
