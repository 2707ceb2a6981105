import { sha256 } from "@noble/hashes/sha2.js";
import { normalizeSearch } from "./search";

export interface Avatar {
  initial: string;
  hue: number;
}

/** A stable initial and hue for an item without an icon. */
export function avatarFor(issuer: string, account: string): Avatar {
  const n = normalizeSearch(issuer);
  const t = n !== "" ? n : normalizeSearch(account);
  const m = /[\p{L}\p{N}]/u.exec(t);
  const d = sha256(new TextEncoder().encode(t));
  return { initial: m ? m[0].toUpperCase() : "?", hue: (((d[0] ?? 0) << 8) | (d[1] ?? 0)) % 360 };
}
