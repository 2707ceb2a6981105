import { SdkError } from "../api/errors";

/** The refusal to box a vault key to members without a verified safety number. */
export function memberNotVerified(userIds: readonly string[]): SdkError {
  return new SdkError("MEMBER_NOT_VERIFIED", "This vault requires a verified safety number before sharing its key", { details: { userIds: [...userIds] } });
}
