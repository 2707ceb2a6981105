// What a sign-in transport offers; both transports implement it and the account service calls it.
import type { ClientKind, KitChallenge, TokenAnswer } from "./schema";

/** Signs a device-link message; resolves to the signature text the service checks. */
export type DeviceLinkSigner = (message: Uint8Array) => Promise<string> | string;

export interface PasskeyCredentialInfo {
  credentialId: string;
  friendlyName?: string;
  createdAt?: number;
  attachment?: string;
}

export interface AuthTransport {
  readonly mode: "local" | "cognito";
  register(email: string, authKey: string): Promise<void>;
  verifyEmail(email: string, code: string): Promise<void>;
  resendCode(email: string): Promise<void>;
  login(email: string, authKey: string, deviceId: string, clientKind: ClientKind): Promise<TokenAnswer>;
  refresh(refreshToken: string): Promise<TokenAnswer>;
  logout(refreshToken: string): Promise<void>;
  startKitRecovery(email: string): Promise<void>;
  verifyKitRecoveryEmail(email: string, code: string, deviceId: string): Promise<KitChallenge>;
  respondKitChallenge(challengeId: string, signature: string): Promise<TokenAnswer>;
  deviceLinkLogin(
    email: string,
    userId: string,
    grantId: string,
    deviceId: string,
    clientKind: ClientKind,
    sign: DeviceLinkSigner,
  ): Promise<TokenAnswer>;
  deviceSigninLogin(
    email: string,
    requestId: string,
    signinToken: string,
    deviceId: string,
    clientKind: ClientKind,
  ): Promise<TokenAnswer>;
  passkeyLogin?(email: string, assert: (options: unknown) => Promise<unknown>): Promise<TokenAnswer>;
  startPasskeyRegistration?(accessToken: string): Promise<unknown>;
  completePasskeyRegistration?(accessToken: string, credential: unknown): Promise<void>;
  listPasskeyCredentials?(accessToken: string): Promise<PasskeyCredentialInfo[]>;
  deletePasskeyCredential?(accessToken: string, credentialId: string): Promise<void>;
}
