import type { ServiceCore } from "./core";
import { HttpError, type RequestContext } from "./http";

// The passwords spaces: what the space routes keep and what the vault routes check (the grant).

export type Mode = "separated" | "combined";

export interface Wrapper {
  wrapperId: string;
  wrapperKind: string;
  spaceKeysVersion: number;
  blob: string;
  wrapperAuthPub?: string;
  credentialId?: string;
}

export interface ChainEntry {
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
  codesSig?: string;
  selfSig?: string;
  prevSig?: string;
}

export interface Migration {
  migrationId: string;
  kind: "split" | "merge" | "rotate";
  startedBy: string;
  targetKeysVersion: number;
  wrappers: Map<string, Wrapper>;
  vaultKeys: Map<string, { keyEpoch: number; blob: string }>;
  identity: { wrappedIdentity: string; rotation: ChainEntry | null } | null;
}

export interface Space {
  spaceId: string;
  userId: string;
  mode: Mode;
  spaceKeysVersion: number;
  spaceKdfVersion?: number;
  spaceSalt?: string;
  spaceAuthPub: string;
  metaSig: string;
  pkX25519: string;
  pkEd25519: string;
  identityVersion: number;
  identityChain: ChainEntry[];
  wrappedIdentity: string;
  personalVaultId: string;
  wrappers: Map<string, Wrapper>;
  migration: Migration | null;
  nonces: Map<string, { purpose: string; expiresAt: number }>;
  grants: Map<string, { deviceId: string; expiresAt: number }>;
  failedProofs: number;
  throttledUntil: number;
  /** Set by the control API: the space is answered as it was before, description and wrappers alike. */
  replay: Snapshot | null;
  history: Snapshot[];
}

export interface Snapshot {
  described: Record<string, unknown>;
  wrappers: Map<string, Wrapper>;
}

const worlds = new WeakMap<ServiceCore, Map<string, Space>>();

/** The spaces of a service, by user id. */
export function spacesOf(service: ServiceCore): Map<string, Space> {
  let w = worlds.get(service);
  if (!w) worlds.set(service, (w = new Map()));
  return w;
}

/** A space call made with a live grant of this device: the user's space, or 403 SPACE_LOCKED. */
export function grantedSpace(service: ServiceCore, ctx: RequestContext, userId: string): Space {
  const s = spacesOf(service).get(userId);
  const text = ctx.headers["x-space-grant"];
  const g = s && typeof text === "string" ? s.grants.get(text) : undefined;
  if (!s || !g || g.expiresAt <= service.now() || g.deviceId !== ctx.headers["x-device-id"]) {
    throw new HttpError(403, "SPACE_LOCKED", "A space grant is required");
  }
  return s;
}

const identityLies = new WeakMap<ServiceCore, Map<string, string>>();

/** Set by the control API: the space identity served for a user is another user's (a substitution). */
export function spaceIdentityLies(service: ServiceCore): Map<string, string> {
  let m = identityLies.get(service);
  if (!m) identityLies.set(service, (m = new Map()));
  return m;
}

/** The space identity the service shows for a user: its id and chain, or null without a space. */
export function shownSpaceIdentity(service: ServiceCore, userId: string): { spaceId: string; identityVersion: number; identityChain: ChainEntry[] } | null {
  const s = spacesOf(service).get(spaceIdentityLies(service).get(userId) ?? userId);
  return s ? { spaceId: s.spaceId, identityVersion: s.identityVersion, identityChain: s.identityChain } : null;
}
