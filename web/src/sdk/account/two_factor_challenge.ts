import type { AuthTransport } from "../api/auth_transport";
import { SdkError } from "../api/errors";
import type { TokenAnswer } from "../api/schema";
import { normalizeAccountEmail } from "../session/adapters";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import type { SignedIn } from "./account_types";
import { twoFactorCodeProof, type TwoFactorService } from "./two_factor";

export interface RememberedTwoFactorDevice {
  email: string;
  token: string;
}

/** What a pending second factor needs of the account service. */
export interface ChallengeOwner {
  readonly twoFactor: TwoFactorService;
  now(): number;
  store(): LocalStore;
  transport(): Promise<AuthTransport>;
}

const TOKEN_REFRESH_MARGIN_MS = 60_000;

/** A sign-in waiting for the authenticator or a recovery code. */
export class TwoFactorChallenge {
  readonly rememberDays = 30;
  private done = false;
  private readonly receivedAt: number;

  constructor(
    readonly email: string,
    private tokens: TokenAnswer,
    private readonly owner: ChallengeOwner,
    private readonly onSuccess: (tokens: TokenAnswer) => Promise<SignedIn>,
    private readonly onCancel: () => void = () => undefined,
  ) {
    this.receivedAt = owner.now();
  }

  async submit(code: string, rememberDevice = false): Promise<SignedIn> {
    if (this.done) throw new SdkError("INVALID_INPUT", "This sign-in already finished");
    const transport = await this.owner.transport();
    if (this.tokens.refreshToken && this.owner.now() >= this.receivedAt + this.tokens.expiresIn * 1000 - TOKEN_REFRESH_MARGIN_MS) {
      const fresh = await transport.refresh(this.tokens.refreshToken);
      this.tokens = { ...fresh, refreshToken: fresh.refreshToken ?? this.tokens.refreshToken, userId: fresh.userId ?? this.tokens.userId };
    }
    const answer = await this.owner.twoFactor.verify(twoFactorCodeProof(code, rememberDevice), { bearer: this.tokens.accessToken });
    if (answer.deviceToken) {
      await this.owner.store().setKv(KV.twoFactorDevice, { email: normalizeAccountEmail(this.email), token: answer.deviceToken });
    }
    this.done = true;
    return this.onSuccess(this.tokens);
  }

  async cancel(): Promise<void> {
    if (this.done) return;
    this.done = true;
    this.onCancel();
    const refresh = this.tokens.refreshToken;
    if (refresh) await (await this.owner.transport()).logout(refresh).catch(() => undefined);
  }
}
