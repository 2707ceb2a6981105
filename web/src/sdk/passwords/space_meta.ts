import { SdkError, isPlainObject } from "../api/errors";
import { WRAPPER_KINDS, type SpaceIdentityLink, type SpaceMeta, type SpaceMode, type WrapperKind } from "../crypto";

/** One wrapper as the service lists it; `blob` only for the kinds that open without a proof. */
export interface SpaceWrapperEntry {
  wrapperId: string;
  wrapperKind: WrapperKind;
  spaceKeysVersion: number;
  blob?: string;
  credentialId?: string;
  wrapperAuthPub?: string;
}

/** A link of the space identity chain in the description's own field names. */
export interface SpaceChainEntry {
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
  codesSig?: string;
  selfSig?: string;
  prevSig?: string;
}

export function chainEntry(link: SpaceIdentityLink): SpaceChainEntry {
  const { x25519PublicKey, ed25519PublicKey, ...rest } = link;
  return { ...rest, pkX25519: x25519PublicKey, pkEd25519: ed25519PublicKey };
}

export function chainLink(entry: SpaceChainEntry): SpaceIdentityLink {
  const { pkX25519, pkEd25519, ...rest } = entry;
  return { ...rest, x25519PublicKey: pkX25519, ed25519PublicKey: pkEd25519 };
}

export interface SpaceRecord {
  spaceId: string;
  userId: string;
  mode: SpaceMode;
  spaceKeysVersion: number;
  spaceKdfVersion?: number;
  spaceSalt?: string;
  spaceAuthPub: string;
  metaSig: string;
  pkX25519: string;
  pkEd25519: string;
  identityVersion: number;
  identityChain: SpaceChainEntry[];
  wrappedIdentity: string;
  personalVaultId: string;
}

export interface SpaceMigration {
  migrationId: string;
  kind: string;
  startedBy: string;
}

/** The body of GET /v1/spaces/me, kept as it is. */
export interface SpaceDescription {
  space: SpaceRecord;
  wrappers: SpaceWrapperEntry[];
  migration: SpaceMigration | null;
}

const malformed = () => new SdkError("NETWORK", "Malformed answer from the service");
const text = (v: unknown): v is string => typeof v === "string" && v.length > 0;
const version = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 0xffffffff;

function wrapperEntry(v: unknown): SpaceWrapperEntry | null {
  if (!isPlainObject(v) || !text(v.wrapperId) || !version(v.spaceKeysVersion)) return null;
  if (!(WRAPPER_KINDS as readonly unknown[]).includes(v.wrapperKind)) return null;
  const out: SpaceWrapperEntry = { wrapperId: v.wrapperId, wrapperKind: v.wrapperKind as WrapperKind, spaceKeysVersion: v.spaceKeysVersion };
  for (const k of ["blob", "credentialId", "wrapperAuthPub"] as const) if (text(v[k])) out[k] = v[k];
  return out;
}

/** Checks the shape the space relies on; anything else is a malformed answer, never half a space. */
export function parseSpaceDescription(body: unknown): SpaceDescription {
  if (!isPlainObject(body) || !isPlainObject(body.space)) throw malformed();
  const s = body.space;
  for (const k of ["spaceId", "userId", "spaceAuthPub", "metaSig", "pkX25519", "pkEd25519", "wrappedIdentity", "personalVaultId"]) {
    if (!text(s[k])) throw malformed();
  }
  if ((s.mode !== "separated" && s.mode !== "combined") || !version(s.spaceKeysVersion) || !version(s.identityVersion)) throw malformed();
  if (s.spaceKdfVersion !== undefined && s.spaceKdfVersion !== null && !version(s.spaceKdfVersion)) throw malformed();
  if (s.spaceSalt !== undefined && s.spaceSalt !== null && !text(s.spaceSalt)) throw malformed();
  if (!Array.isArray(s.identityChain)) throw malformed();
  const wrappers = Array.isArray(body.wrappers) ? body.wrappers.map(wrapperEntry).filter((w): w is SpaceWrapperEntry => w !== null) : [];
  const m = body.migration;
  const migration = isPlainObject(m) && text(m.migrationId) ? { migrationId: m.migrationId, kind: String(m.kind ?? ""), startedBy: String(m.startedBy ?? "") } : null;
  return { space: s as unknown as SpaceRecord, wrappers, migration };
}

/** The signed fields of the description. */
export function metaOf(s: SpaceRecord): SpaceMeta {
  return {
    userId: s.userId,
    spaceId: s.spaceId,
    mode: s.mode,
    spaceKeysVersion: s.spaceKeysVersion,
    spaceAuthPub: s.spaceAuthPub,
    pkX25519: s.pkX25519,
    pkEd25519: s.pkEd25519,
    identityVersion: s.identityVersion,
  };
}

/** The wrapper of a kind for the described root version, else the newest of that kind. */
export function wrapperOf(d: SpaceDescription, kind: WrapperKind): SpaceWrapperEntry | null {
  const of = d.wrappers.filter((w) => w.wrapperKind === kind);
  return of.find((w) => w.spaceKeysVersion === d.space.spaceKeysVersion) ?? of.sort((a, b) => b.spaceKeysVersion - a.spaceKeysVersion)[0] ?? null;
}
