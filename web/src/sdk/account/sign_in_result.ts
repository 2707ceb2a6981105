import type { SignedIn } from "./account_types";
import type { RegistrationFlow } from "./registration";
import type { TwoFactorChallenge } from "./two_factor_challenge";

export type SignInResult =
  | ({ status: "signed_in" } & SignedIn)
  | { status: "two_factor"; challenge: TwoFactorChallenge }
  | { status: "pending"; registration: RegistrationFlow };
