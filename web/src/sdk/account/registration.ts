import { SdkError } from "../api/errors";
import { formatSecretKey, memzero, wipeAccountKeys, type AccountKeys } from "../crypto";
import { confirmsKit, kitLastBlock, newKitCode } from "../recovery/kit";
import type { AuthTransport } from "../api/auth_transport";
import type { BootstrapInput, NewAccountSecrets, SignedIn } from "./account_types";

/** What a registration needs of the account service. */
export interface RegistrationSteps {
  transport(): Promise<AuthTransport>;
  bootstrap(input: BootstrapInput): Promise<SignedIn>;
  markRecoveryKitSaved(version?: number): Promise<unknown>;
}

/** kv "account.pendingRegistration": lets a sign-in before bootstrap reuse the salt chosen here. */
export interface PendingRegistration {
  email: string;
  salt: string;
  kdfVersion: number;
}

export interface RegistrationState extends NewAccountSecrets {
  emailVerified: boolean;
}

/** A registration between the e-mail code and the first keys. */
export class RegistrationFlow {
  readonly email: string;
  emailVerified: boolean;
  private password: string;
  private readonly salt: Uint8Array;
  private readonly kdfVersion: number;
  private readonly keys: AccountKeys;
  private readonly secretKey: Uint8Array | null;
  private readonly kitBytes: Uint8Array;
  private readonly kitCode: string;
  private readonly secretText: string | null;
  private finished = false;

  constructor(
    private readonly account: RegistrationSteps,
    state: RegistrationState,
  ) {
    this.email = state.email;
    this.password = state.password;
    this.salt = state.salt;
    this.kdfVersion = state.kdfVersion;
    this.keys = state.keys;
    this.secretKey = state.secretKey;
    this.emailVerified = state.emailVerified;
    this.secretText = state.secretKey ? formatSecretKey(state.secretKey) : null;
    const kit = newKitCode();
    this.kitBytes = kit.bytes;
    this.kitCode = kit.code;
  }

  get recoveryKitCode(): string {
    return this.kitCode;
  }
  get secretKeyText(): string | null {
    return this.secretText;
  }
  get kitLastBlock(): string {
    return kitLastBlock(this.kitCode);
  }
  get kdfParams() {
    return { kdfVersion: this.kdfVersion };
  }

  private live(): void {
    if (this.finished) throw new SdkError("INVALID_INPUT", "Registration already finished");
  }

  async verifyEmail(code: string): Promise<void> {
    this.live();
    await (await this.account.transport()).verifyEmail(this.email, code.trim());
    this.emailVerified = true;
  }

  async resendCode(): Promise<void> {
    this.live();
    await (await this.account.transport()).resendCode(this.email);
  }

  /**
   * Bootstraps the account and signs in. `contactsOnly` is the registration whose recovery is left to
   * trusted contacts: the user never saw the kit, so it is neither confirmed nor marked saved.
   */
  async finish(input: { kitConfirmation?: string; contactsOnly?: boolean }): Promise<SignedIn> {
    this.live();
    const contactsOnly = input.contactsOnly === true;
    if (!contactsOnly && !confirmsKit(this.kitCode, input.kitConfirmation ?? "")) {
      throw new SdkError("KIT_NOT_CONFIRMED", "Recovery kit not confirmed");
    }
    // A failed bootstrap keeps the flow and its keys for another try.
    const signedIn = await this.account.bootstrap({
      email: this.email,
      password: this.password,
      salt: this.salt,
      kdfVersion: this.kdfVersion,
      keys: this.keys,
      secretKey: this.secretKey,
      kitBytes: this.kitBytes,
    });
    this.dispose();
    if (!contactsOnly) await this.account.markRecoveryKitSaved(1).catch(() => undefined);
    return signedIn;
  }

  /** Wipes the keys, the kit and the Secret Key and forgets the password. */
  dispose(): void {
    if (this.finished) return;
    this.finished = true;
    wipeAccountKeys(this.keys);
    memzero(this.kitBytes, this.secretKey ?? undefined);
    this.password = "";
  }
}
