import type { ApiClient, AuthMode } from "../api/api_client";

export interface TwoFactorStatus {
  totpEnabled: boolean;
  recoveryCodesLeft?: number;
  session: { required: boolean; challenge: string | null };
  [extra: string]: unknown;
}

export interface TotpSetup {
  secret: string;
  otpauthUri: string;
  [extra: string]: unknown;
}

export type TwoFactorProof =
  | { method: "totp" | "recovery"; code: string; rememberDevice?: boolean }
  | { method: "device"; token: string }
  | { method: "session"; accessToken: string }
  | { method: "link"; grantId: string; signature: string }
  | { method: "passkey"; credentialId: string; signature: string };

export interface VerifyAnswer {
  verified: boolean;
  deviceToken?: string;
}

const BASE = "/v1/account/two-factor";

/** The two-factor endpoints; a bearer may be given for tokens not yet stored. */
export class TwoFactorService {
  constructor(private readonly api: ApiClient) {}

  async status(auth: AuthMode = "full"): Promise<TwoFactorStatus> {
    return (await this.api.request<TwoFactorStatus>("GET", BASE, { auth }))!;
  }

  async verify(body: TwoFactorProof, auth: AuthMode = "full"): Promise<VerifyAnswer> {
    return (await this.api.request<VerifyAnswer>("POST", `${BASE}/verify`, { auth, body })) ?? { verified: true };
  }

  async setup(): Promise<TotpSetup> {
    return (await this.api.request<TotpSetup>("POST", `${BASE}/totp/setup`, { body: {} }))!;
  }

  async enable(code: string): Promise<{ recoveryCodes: string[] }> {
    return (await this.api.request<{ recoveryCodes: string[] }>("POST", `${BASE}/totp/enable`, { body: { code: code.replace(/\s+/g, "") } }))!;
  }

  async disable(code: string): Promise<void> {
    await this.api.request("POST", `${BASE}/totp/disable`, { body: { code: code.trim() } });
  }

  async regenerateRecoveryCodes(code: string): Promise<{ recoveryCodes: string[] }> {
    return (await this.api.request<{ recoveryCodes: string[] }>("POST", `${BASE}/recovery-codes`, { body: { code: code.trim() } }))!;
  }
}

/** Six digits, optionally split 3 + 3 by one blank, are an authenticator code; anything else a recovery code. */
export function twoFactorCodeProof(code: string, rememberDevice: boolean): TwoFactorProof {
  const trimmed = code.trim();
  const proof: TwoFactorProof = /^\d{3}\s?\d{3}$/.test(trimmed)
    ? { method: "totp", code: trimmed.replace(/\s/g, "") }
    : { method: "recovery", code: trimmed };
  if (rememberDevice) proof.rememberDevice = true;
  return proof;
}
