// The browser-extension bridge's front-end side: the native adapter, the space keys kept in step
// with the vault's lock state, and the answers to the extensions' sign-in requests.
import type { Client } from "../sdk/client";
import { memzero } from "../sdk/crypto";
import type { PasswordsSpace } from "../sdk/passwords/space";
import { bytesToBase64, invokeNative, isDesktop } from "./native";

export const EXT_LOCAL_KEY_LABEL = "desktop-ext-unlock";

export interface ExtPairing {
  id: string;
  browser: string;
  spaces: string[];
  createdAt: number | string;
  lastUsedAt: number | string | null;
  sameAccount: boolean;
}

export interface ExtPairings {
  available: boolean;
  enabled: boolean;
  signinEnabled?: boolean;
  pairings: ExtPairing[];
}

export interface ExtSigninGrant {
  grantId: string;
  userId: string;
  email: string;
  wrapKey: string;
}

export interface ExtBridgeBackend {
  keys(userId: string | null, codes: string | null, passwords: string | null): Promise<unknown>;
  answer(requestId: number, allow: boolean): Promise<unknown>;
  list(): Promise<ExtPairings>;
  revoke(id: string): Promise<unknown>;
  setEnabled(enabled: boolean): Promise<unknown>;
  signinAnswer(requestId: number, grant: ExtSigninGrant | null, code: string | null): Promise<unknown>;
  setSigninEnabled(enabled: boolean): Promise<unknown>;
}

export const NO_PAIRINGS: ExtPairings = { available: false, enabled: false, pairings: [] };

export const extBridgeBackend: ExtBridgeBackend = {
  keys: (userId, codes, passwords) => invokeNative("ext_unlock_keys", { userId, codes, passwords }),
  answer: (requestId, allow) => invokeNative("ext_pair_answer", { requestId, allow }),
  list: async () => (isDesktop() ? invokeNative<ExtPairings>("ext_pairings") : NO_PAIRINGS),
  revoke: (id) => invokeNative("ext_pairing_revoke", { id }),
  setEnabled: (enabled) => invokeNative("ext_unlock_set_enabled", { enabled }),
  signinAnswer: (requestId, grant, code) => invokeNative("ext_signin_answer", { requestId, grant, code }),
  setSigninEnabled: (enabled) => invokeNative("ext_signin_set_enabled", { enabled }),
};

function localKey(derive: () => Uint8Array): Uint8Array | null {
  try {
    return derive();
  } catch {
    return null;
  }
}

/** The desktop holds exactly the local keys of the spaces unlocked here, for the signed-in user. */
export function startExtKeySync(client: Client, backend: Pick<ExtBridgeBackend, "keys"> = extBridgeBackend): () => void {
  if (backend === extBridgeBackend && !isDesktop()) return () => {};
  const { session } = client;
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  let last = "";
  const run = (force: boolean) => {
    const snapshot = session.getSnapshot();
    const codes = snapshot.status === "unlocked" ? localKey(() => session.deriveLocalKey(EXT_LOCAL_KEY_LABEL)) : null;
    const passwords = space?.unlocked ? localKey(() => space.deriveLocalKey(EXT_LOCAL_KEY_LABEL)) : null;
    try {
      const signature = `${snapshot.userId ?? ""}/${codes ? 1 : 0}/${passwords ? 1 : 0}`;
      if (!force && signature === last) return;
      last = signature;
      void backend.keys(snapshot.userId ?? null, codes && bytesToBase64(codes), passwords && bytesToBase64(passwords)).catch(() => undefined);
    } finally {
      memzero(codes, passwords);
    }
  };
  const stops = [
    session.subscribe(() => run(false)),
    ...(space
      ? [
          space.events.on("space.unlocked", () => run(false)),
          space.events.on("space.locked", () => run(false)),
          space.events.on("space.modeChanged", () => run(true)),
          space.events.on("space.reset", () => run(true)),
        ]
      : []),
  ];
  run(true);
  return () => {
    for (const stop of stops) stop();
  };
}

export interface ExtSigninRequest {
  requestId: number;
  browser: string;
  extPub: string;
  consent: boolean;
}

export type ExtSigninResult = "signed_in" | "stale" | "denied" | "failed";

/**
 * Signs an extension in with the account open here: a device-link grant for its key and the
 * account's wrap key, handed over the bridge only. `consent` asks the user when the request needs it.
 */
export async function answerExtSignin(
  client: Client,
  backend: Pick<ExtBridgeBackend, "signinAnswer">,
  request: ExtSigninRequest,
  consent: (email: string) => Promise<boolean>,
  handed: HandedGrants = new HandedGrants(),
): Promise<ExtSigninResult> {
  const { requestId } = request;
  const giveUp = async (code: "denied" | "failed"): Promise<ExtSigninResult> => {
    await backend.signinAnswer(requestId, null, code).catch(() => undefined);
    return code;
  };
  const { session } = client;
  const first = session.getSnapshot();
  if (first.status !== "unlocked" || !first.userId || !first.email) return giveUp("failed");
  const { userId, email } = first;
  if (request.consent && !(await consent(email))) return giveUp("denied");
  if (session.getSnapshot().status !== "unlocked") return giveUp("failed");
  let grantId: string;
  try {
    grantId = (await client.account.createDeviceLinkGrant(request.extPub)).grantId;
  } catch {
    return giveUp("failed");
  }
  let delivered = false;
  let copy: Uint8Array | null = null;
  handed.hand(requestId, grantId);
  try {
    copy = session.core.getWrapKey().slice();
    delivered = (await backend.signinAnswer(requestId, { grantId, userId, email, wrapKey: bytesToBase64(copy) }, null)) === true;
  } catch {
    delivered = false;
  } finally {
    memzero(copy);
  }
  if (delivered) {
    // The bridge still checks the grant before it answers the extension; its cancel may follow.
    handed.keepFor(requestId, grantId, HANDED_GRANT_MS);
    return handed.has(requestId, grantId) ? "signed_in" : "stale";
  }
  const taken = handed.take(requestId);
  if (taken !== null) await revokeGrant(client, taken);
  return "stale";
}

const HANDED_GRANT_MS = 30_000;

const revokeGrant = (client: Client, grantId: string) => client.account.revokeDeviceLinkGrant(grantId).then(() => undefined, () => undefined);

/**
 * Grants handed to the bridge whose extension may not have got them yet. A cancel of the sign-in
 * after the hand-over means the bridge refused to pass it on: the grant is revoked then.
 */
export class HandedGrants {
  private readonly grants = new Map<number, { grantId: string; timer?: ReturnType<typeof setTimeout> }>();

  hand(requestId: number, grantId: string): void {
    this.take(requestId);
    this.grants.set(requestId, { grantId });
  }

  keepFor(requestId: number, grantId: string, ms: number): void {
    const entry = this.grants.get(requestId);
    if (entry?.grantId !== grantId) return;
    clearTimeout(entry.timer);
    entry.timer = setTimeout(() => {
      if (this.grants.get(requestId) === entry) this.grants.delete(requestId);
    }, ms);
  }

  has(requestId: number, grantId: string): boolean {
    return this.grants.get(requestId)?.grantId === grantId;
  }

  /** The grant handed for `requestId`, forgotten here; null when none waits. */
  take(requestId: number): string | null {
    const entry = this.grants.get(requestId);
    if (!entry) return null;
    clearTimeout(entry.timer);
    this.grants.delete(requestId);
    return entry.grantId;
  }

  /** The bridge ended the sign-in: a grant already handed over is revoked at the service. */
  async cancelled(client: Client, requestId: number): Promise<void> {
    const grantId = this.take(requestId);
    if (grantId !== null) await revokeGrant(client, grantId);
  }

  clear(): void {
    for (const entry of this.grants.values()) clearTimeout(entry.timer);
    this.grants.clear();
  }
}
