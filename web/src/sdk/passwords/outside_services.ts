/** Where the two outside services live and what is sent to them; a deployment profile may point them elsewhere. */
export interface OutsideServices {
  /** The breach range API's base: ranges are fetched from <base>/range/<prefix>. */
  pwnedBase: string;
  /** The masked-e-mail provider's API base: the JMAP session is <base>/jmap/session. */
  fastmailBase: string;
  /** The bearer value of the reachability probe; it is no one's token. */
  fastmailProbe: string;
  /** The provider's published capability of masked addresses. */
  maskedEmailCapability: string;
}

export const DEFAULT_OUTSIDE_SERVICES: OutsideServices = Object.freeze({
  pwnedBase: "https://api.pwnedpasswords.com",
  fastmailBase: "https://api.fastmail.com",
  fastmailProbe: "reachable-sample",
  maskedEmailCapability: "https://www.fastmail.com/dev/maskedemail",
});

export function outsideServices(given: Partial<OutsideServices> | undefined): OutsideServices {
  const out = { ...DEFAULT_OUTSIDE_SERVICES };
  for (const k of Object.keys(out) as (keyof OutsideServices)[]) {
    const v = given?.[k];
    if (typeof v === "string" && v !== "") out[k] = v.replace(/\/+$/, "");
  }
  return out;
}

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

/**
 * Whether `url` lies under `base`: the same origin, over https (plain http only where the base itself
 * is a loopback address, as the local stand-ins are), and a path below the base's path once both are
 * parsed, so dot segments, user info or a look-alike host cannot slip past.
 */
export function isUnderBase(url: string, base: string): boolean {
  let u: URL;
  let b: URL;
  try {
    u = new URL(url);
    b = new URL(base);
  } catch {
    return false;
  }
  if (u.origin !== b.origin || u.username !== "" || u.password !== "") return false;
  if (u.protocol !== "https:" && !(u.protocol === "http:" && LOOPBACK.has(b.hostname))) return false;
  const root = b.pathname.endsWith("/") ? b.pathname : `${b.pathname}/`;
  return u.pathname === b.pathname || u.pathname.startsWith(root);
}
