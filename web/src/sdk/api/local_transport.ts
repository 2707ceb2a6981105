import type { ApiClient } from "./api_client";
import { SdkError } from "./errors";
import type { AuthTransport, DeviceLinkSigner } from "./auth_transport";
import { deviceLinkMessage } from "./device_link";
import type { ClientKind, KitChallenge, TokenAnswer } from "./schema";

/** Sign-in through the account service's own /v1/auth endpoints; its errors pass unchanged. */
export class LocalAuthTransport implements AuthTransport {
  readonly mode = "local" as const;

  constructor(private readonly api: ApiClient) {}

  register(email: string, authKey: string): Promise<void> {
    return this.api.register(email, authKey);
  }
  verifyEmail(email: string, code: string): Promise<void> {
    return this.api.verifyEmail(email, code);
  }
  resendCode(email: string): Promise<void> {
    return this.api.resendCode(email);
  }
  login(email: string, authKey: string, deviceId: string, clientKind: ClientKind): Promise<TokenAnswer> {
    return this.api.login(email, authKey, deviceId, clientKind);
  }
  refresh(refreshToken: string): Promise<TokenAnswer> {
    return this.api.refresh(refreshToken);
  }
  logout(refreshToken: string): Promise<void> {
    return this.api.logout(refreshToken);
  }
  startKitRecovery(email: string): Promise<void> {
    return this.api.recoveryStart(email);
  }
  verifyKitRecoveryEmail(email: string, code: string, deviceId: string): Promise<KitChallenge> {
    return this.api.recoveryVerifyEmail(email, code, deviceId);
  }
  respondKitChallenge(challengeId: string, signature: string): Promise<TokenAnswer> {
    return this.api.recoveryRespond(challengeId, signature);
  }
  async deviceLinkLogin(
    email: string,
    userId: string,
    grantId: string,
    deviceId: string,
    clientKind: ClientKind,
    sign: DeviceLinkSigner,
  ): Promise<TokenAnswer> {
    const { challengeId, nonce } = await this.api.deviceLinkStart(email);
    const signature = await sign(deviceLinkMessage("redeem", userId, grantId, nonce));
    return this.api.deviceLinkRespond({ challengeId, grantId, signature, deviceId, clientType: clientKind });
  }
  async deviceSigninLogin(
    email: string,
    requestId: string,
    signinToken: string,
    _deviceId: string,
    clientKind: ClientKind,
  ): Promise<TokenAnswer> {
    const answer = await this.api.request<TokenAnswer>(
      "POST",
      `/v1/auth/device-signin/${encodeURIComponent(requestId)}/redeem`,
      { auth: "none", body: { email, signinToken, clientType: clientKind } },
    );
    if (!answer) throw new SdkError("NETWORK", "Empty answer from the service");
    return answer;
  }
}
