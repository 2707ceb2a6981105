import { createHash, randomBytes } from "node:crypto";
import type { ServiceCore } from "./core";

// The two outside services the passwords space talks to, as local stand-ins that answer as the
// published services do, and that can be told to misbehave.

/** How the range API answers: honestly, or as a broken or lying server would. */
export type RangeMode = "honest" | "malformed" | "zero-counts" | "error" | "timeout" | "redirect" | "huge";
/** How the masked-e-mail provider answers. */
export type FastmailMode = "honest" | "foreign-api-url" | "malformed" | "error" | "timeout";

export interface SeenRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}

export type FastmailAccess = "full" | "no-masked" | "forbidden";

export interface MaskedAddress {
  id: string;
  email: string;
  status: "active" | "paused";
  createdAt: string;
}

export interface OutsideWorld {
  /** Breached passwords by their upper-case SHA-1 hex, with how often each was seen. */
  breached: Map<string, number>;
  rangeMode: RangeMode;
  rangeRequests: SeenRequest[];
  fastmailTokens: Map<string, FastmailAccess>;
  fastmailMode: FastmailMode;
  fastmailRequests: SeenRequest[];
  /** Addresses the provider made: address → the site it is for. */
  fastmailCreated: Map<string, string | null>;
  /** The account service's own masked addresses, by user id. */
  masked: Map<string, MaskedAddress[]>;
  /** Addresses each user made today, for the daily limit. */
  maskedToday: Map<string, number[]>;
}

export const sha1Hex = (text: string): string => createHash("sha1").update(text, "utf8").digest("hex").toUpperCase();

/** A few passwords every breach list holds. */
const SEEN_EVERYWHERE: [string, number][] = [
  ["123456", 42_000_000],
  ["password", 9_600_000],
  ["qwerty", 3_900_000],
  ["contraseña", 48_000],
  ["hola123", 35_000],
];

function freshWorld(): OutsideWorld {
  return {
    breached: new Map(SEEN_EVERYWHERE.map(([pw, n]) => [sha1Hex(pw), n])),
    rangeMode: "honest",
    rangeRequests: [],
    fastmailTokens: new Map(),
    fastmailMode: "honest",
    fastmailRequests: [],
    fastmailCreated: new Map(),
    masked: new Map(),
    maskedToday: new Map(),
  };
}

const worlds = new WeakMap<ServiceCore, OutsideWorld>();

export function outsideOf(service: ServiceCore): OutsideWorld {
  let w = worlds.get(service);
  if (!w) worlds.set(service, (w = freshWorld()));
  return w;
}

export function resetOutside(service: ServiceCore): void {
  worlds.set(service, freshWorld());
}

export const randomHex = (bytes: number): string => randomBytes(bytes).toString("hex").toUpperCase();
