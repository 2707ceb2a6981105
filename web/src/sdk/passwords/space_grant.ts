import { SdkError, isApiError, isPlainObject } from "../api/errors";
import { base64urlEncode, signGrantRequest } from "../crypto";
import type { SpaceState } from "./space_state";

const spaceLocked = () => new SdkError("LOCKED", "Contraseñas está bloqueado");
const b64 = base64urlEncode;
const enc = encodeURIComponent;

/** The one-time value a challenge of the service answers with. */
export function nonceOf(answer: unknown): string {
  if (!isPlainObject(answer) || typeof answer.nonce !== "string" || !/^[A-Za-z0-9_-]+$/.test(answer.nonce)) {
    throw new SdkError("NETWORK", "Malformed answer from the service");
  }
  return answer.nonce;
}

/** The space's grant: the service's word that this device holds the root, sent with every space call. */
export class SpaceGrants {
  constructor(private readonly s: SpaceState) {}

  async obtainGrant(): Promise<void> {
    const held = this.s.requireUnlocked();
    const { spaceId, userId } = this.s.meta!.space;
    const { api } = this.s.deps;
    const nonce = nonceOf(await api.request("POST", `/v1/spaces/${enc(spaceId)}/grant/challenge`, { body: {} }));
    const deviceId = await this.s.deps.ensureDeviceId();
    if (this.s.lock.secrets !== held) throw spaceLocked();
    const signature = b64(signGrantRequest(held.auth.secretKey, userId, spaceId, deviceId, nonce));
    const answer = await api.request("POST", `/v1/spaces/${enc(spaceId)}/grant`, { body: { nonce, signature } });
    if (!isPlainObject(answer) || typeof answer.grant !== "string" || answer.grant === "") throw new SdkError("NETWORK", "Malformed answer from the service");
    // A lock while the grant was on its way must not leave it behind.
    if (this.s.lock.secrets !== held) throw spaceLocked();
    this.s.grant = answer.grant;
  }

  /** A space call with the grant; one new grant and one retry when the service says the grant is gone. */
  async gated<T = unknown>(method: string, path: string, body?: unknown): Promise<T | undefined> {
    if (!this.s.grant) await this.obtainGrant();
    const send = () => this.s.deps.api.request<T>(method, path, { headers: { "x-space-grant": this.s.grant! }, ...(body === undefined ? {} : { body }) });
    try {
      return await send();
    } catch (e) {
      if (!isApiError(e, "SPACE_LOCKED")) throw e;
      await this.obtainGrant();
      return send();
    }
  }
}
