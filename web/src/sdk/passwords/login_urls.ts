// Login addresses: how a typed URL is stored, how hosts are compared and which page a login belongs to.

export type MatchRule = "base-domain" | "host" | "starts-with" | "exact" | "never";
export const MATCH_RULES: readonly MatchRule[] = ["base-domain", "host", "starts-with", "exact", "never"];

export interface LoginUrl {
  url: string;
  match: MatchRule;
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const ANDROID = /^android(app)?:/i;

/** Stored form of a typed address: a bare host or path gets "https://" in front. */
export function normalizeLoginUrl(url: string): string {
  const t = url.trim();
  if (t === "" || SCHEME.test(t) || ANDROID.test(t)) return t;
  return `https://${t}`;
}

// ---- Punycode (RFC 3492) ----

const BASE = 36;
const T_MIN = 1;
const T_MAX = 26;
const SKEW = 38;
const DAMP = 700;
const INITIAL_BIAS = 72;
const INITIAL_N = 128;

function adapt(delta: number, points: number, first: boolean): number {
  delta = first ? Math.floor(delta / DAMP) : delta >> 1;
  delta += Math.floor(delta / points);
  let k = 0;
  while (delta > ((BASE - T_MIN) * T_MAX) >> 1) {
    delta = Math.floor(delta / (BASE - T_MIN));
    k += BASE;
  }
  return k + Math.floor(((BASE - T_MIN + 1) * delta) / (delta + SKEW));
}

const digit = (d: number): string => String.fromCharCode(d < 26 ? 97 + d : 22 + d);

/** Punycode of a text (without the "xn--" prefix); basic code points keep their case. */
export function punycodeEncode(input: string): string {
  const points = Array.from(input, (c) => c.codePointAt(0)!);
  let out = points.filter((p) => p < 0x80).map((p) => String.fromCharCode(p)).join("");
  const basic = out.length;
  let handled = basic;
  if (basic > 0) out += "-";
  let n = INITIAL_N;
  let delta = 0;
  let bias = INITIAL_BIAS;
  while (handled < points.length) {
    let m = Infinity;
    for (const p of points) if (p >= n && p < m) m = p;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const p of points) {
      if (p < n) delta++;
      if (p !== n) continue;
      let q = delta;
      for (let k = BASE; ; k += BASE) {
        const t = k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
        if (q < t) break;
        out += digit(t + ((q - t) % (BASE - t)));
        q = Math.floor((q - t) / (BASE - t));
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled === basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return out;
}

/** A host name label by label in ASCII: lower case after NFC, other labels as "xn--" Punycode. */
export function hostToAscii(host: string): string {
  // NFC leaves ASCII as it is.
  if (host.startsWith("[") || /^[\x00-\x7f]*$/.test(host)) return host.toLowerCase();
  return host
    .split(".")
    .map((label) => {
      const l = label.normalize("NFC").toLowerCase();
      return /^[\x00-\x7f]*$/.test(l) ? l : `xn--${punycodeEncode(l)}`;
    })
    .join(".");
}

// ---- URL parts ----

export interface UrlParts {
  protocol: string;
  hostname: string;
  /** The host name, with ":" and the port when one is given. */
  host: string;
  path: string;
  query: string;
}

const partsCache = new Map<string, UrlParts | null>();
const PARTS_CACHE_MAX = 4096;

/** The parts of an address the matching looks at, or null when it does not parse. */
export function urlParts(url: string): UrlParts | null {
  const cached = partsCache.get(url);
  if (cached !== undefined) return cached;
  let parts: UrlParts | null = null;
  try {
    const u = new URL(url);
    const hostname = hostToAscii(u.hostname);
    parts = { protocol: u.protocol.toLowerCase(), hostname, host: u.port ? `${hostname}:${u.port}` : hostname, path: u.pathname, query: u.search };
  } catch {
    parts = null;
  }
  if (partsCache.size >= PARTS_CACHE_MAX) partsCache.clear();
  partsCache.set(url, parts);
  return parts;
}

// ---- registrable domains ----

/**
 * Suffixes under which each further label belongs to a different owner: country second levels first,
 * then hosting platforms whose every subdomain is someone else's.
 */
const COUNTRY_SUFFIXES = [
  // Mexico
  "com.mx", "org.mx", "gob.mx", "edu.mx", "net.mx", "nom.mx",
  // Latin America
  "com.ar", "org.ar", "gob.ar", "edu.ar", "net.ar",
  "com.br", "org.br", "gov.br", "edu.br", "net.br",
  "com.co", "org.co", "gov.co", "edu.co", "net.co",
  "com.pe", "org.pe", "gob.pe", "edu.pe",
  "gob.cl",
  "com.ve", "org.ve", "gob.ve",
  "com.ec", "org.ec", "gob.ec",
  "com.uy", "org.uy", "gub.uy",
  "com.py", "org.py", "gov.py",
  "com.bo", "org.bo", "gob.bo",
  "com.gt", "org.gt", "gob.gt",
  "com.sv", "org.sv", "gob.sv",
  "com.hn", "org.hn", "gob.hn",
  "com.ni", "org.ni", "gob.ni",
  "co.cr", "or.cr", "go.cr",
  "com.pa", "org.pa", "gob.pa",
  "com.do", "org.do", "gob.do",
  "com.cu", "com.pr",
  "net.pe", "nom.pe", "net.ve", "net.ec", "net.uy", "net.bo", "net.gt", "nom.co",
  // United Kingdom
  "co.uk", "org.uk", "gov.uk", "ac.uk", "me.uk", "ltd.uk", "plc.uk", "net.uk", "nhs.uk", "police.uk",
  // Spain and Portugal
  "com.es", "org.es", "gob.es", "edu.es", "nom.es",
  "com.pt", "org.pt", "gov.pt", "edu.pt",
  // Other European countries
  "co.at", "or.at", "gv.at", "ac.at",
  "com.pl", "org.pl", "net.pl", "gov.pl",
  "com.gr", "gov.gr",
  "com.tr", "org.tr", "gov.tr", "edu.tr",
  "com.ua", "gov.ua", "com.ru", "com.cy", "com.mt", "co.hu",
  // Israel
  "co.il", "org.il", "gov.il", "ac.il",
  // Japan
  "co.jp", "or.jp", "ne.jp", "go.jp", "ac.jp",
  // Australia and New Zealand
  "com.au", "net.au", "org.au", "gov.au", "edu.au",
  "co.nz", "org.nz", "govt.nz", "net.nz",
  // China, Hong Kong and Taiwan
  "com.cn", "net.cn", "org.cn", "gov.cn",
  "com.hk", "org.hk", "gov.hk",
  "com.tw", "org.tw", "gov.tw",
  // Korea, India and Singapore
  "co.kr", "or.kr", "go.kr",
  "co.in", "net.in", "org.in", "gov.in",
  "com.sg", "org.sg", "gov.sg",
  // Malaysia, the Philippines, Thailand, Indonesia and Vietnam
  "com.my", "gov.my", "com.ph", "gov.ph", "co.th", "go.th", "co.id", "go.id", "com.vn", "gov.vn",
  // Pakistan and Saudi Arabia
  "com.pk", "gov.pk", "com.sa", "gov.sa",
  // South Africa, Nigeria, Kenya and Egypt
  "co.za", "org.za", "gov.za", "com.ng", "gov.ng", "co.ke", "or.ke", "com.eg", "gov.eg",
];

const PLATFORM_SUFFIXES = [
  // code-hosting pages
  "github.io", "gitlab.io", "bitbucket.io", "codeberg.page", "sourceforge.io",
  // static and serverless hosts
  "netlify.app", "vercel.app", "pages.dev", "workers.dev", "web.app", "firebaseapp.com", "surge.sh", "render.com",
  "onrender.com", "fly.dev", "deno.dev", "glitch.me", "replit.app", "repl.co",
  // cloud application and storage domains
  "herokuapp.com", "appspot.com", "azurewebsites.net", "cloudfront.net", "amazonaws.com", "blob.core.windows.net",
  "azurestaticapps.net", "run.app", "digitaloceanspaces.com", "r2.dev",
  // blog and shop builders
  "blogspot.com", "wordpress.com", "tumblr.com", "myshopify.com", "wixsite.com", "squarespace.com", "webflow.io",
  "weebly.com",
  // tunnels
  "ngrok.io", "ngrok-free.app", "trycloudflare.com", "loca.lt", "serveo.net",
];

export const PUBLIC_SUFFIXES: ReadonlySet<string> = new Set([...COUNTRY_SUFFIXES, ...PLATFORM_SUFFIXES]);
export const PUBLIC_SUFFIX_COUNTS = { country: COUNTRY_SUFFIXES.length, platform: PLATFORM_SUFFIXES.length };

const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;
const domainCache = new Map<string, string | null>();

/** The part of a host that one owner registered ("shop.example.com.mx" → "example.com.mx"), or null. */
export function registrableDomain(host: string): string | null {
  const cached = domainCache.get(host);
  if (cached !== undefined) return cached;
  const result = computeDomain(host);
  if (domainCache.size >= PARTS_CACHE_MAX) domainCache.clear();
  domainCache.set(host, result);
  return result;
}

function computeDomain(raw: string): string | null {
  let text = raw.trim().toLowerCase();
  if (text.endsWith(".")) text = text.slice(0, -1);
  if (text === "") return null;
  let name: string;
  try {
    name = hostToAscii(new URL(`https://${text}`).hostname);
  } catch {
    return null;
  }
  if (name === "") return null;
  if (name.startsWith("[") || IPV4.test(name) || !name.includes(".")) return name;
  const labels = name.split(".");
  let suffixLabels = 1;
  for (let i = 0; i < labels.length - 1; i++) {
    if (PUBLIC_SUFFIXES.has(labels.slice(i).join("."))) {
      suffixLabels = labels.length - i;
      break;
    }
  }
  if (labels.length <= suffixLabels) return null;
  return labels.slice(labels.length - suffixLabels - 1).join(".");
}

// ---- matching ----

export interface MatchOptions {
  allowLocalhostHttp?: boolean;
}

export type MatchResult = { matched: true; index: number; rule: Exclude<MatchRule, "never"> } | { matched: false; reason: "invalid-url" | "not-https" | "no-urls" | "never" | "mismatch" };

const secure = (p: UrlParts, opts: MatchOptions): boolean => p.protocol === "https:" || (!!opts.allowLocalhostHttp && p.protocol === "http:" && p.hostname === "localhost");
const fullOf = (p: UrlParts): string => `${p.protocol}//${p.host}${p.path}${p.query}`;

/** A login address read once: its rule, its host (null when it does not parse), its site and its whole address. */
export interface ParsedLoginUrl {
  match: MatchRule;
  hostname: string | null;
  host: string;
  domain: string | null;
  full: string;
  /** Whether autofill may use it: https, or http on localhost when that is allowed. */
  https: boolean;
  localHttp: boolean;
}

export function parseLoginUrls(urls: readonly LoginUrl[]): ParsedLoginUrl[] {
  return urls.map((u) => {
    const p = urlParts(u.url);
    if (!p) return { match: u.match, hostname: null, host: "", domain: null, full: "", https: false, localHttp: false };
    const localHttp = p.protocol === "http:" && p.hostname === "localhost";
    return { match: u.match, hostname: p.hostname, host: p.host, domain: registrableDomain(p.hostname), full: fullOf(p), https: p.protocol === "https:", localHttp };
  });
}

/** A page read once for matching it against many logins; its whole address only when a rule needs it. */
export interface MatchPage {
  parts: UrlParts;
  domain: string | null;
  full: string | null;
  allowLocalhostHttp: boolean;
}

/** The page to match, or null when its scheme never autofills. */
export function matchPage(page: UrlParts, opts: MatchOptions = {}): MatchPage | null {
  if (!secure(page, opts)) return null;
  return { parts: page, domain: registrableDomain(page.hostname), full: null, allowLocalhostHttp: !!opts.allowLocalhostHttp };
}

const NO_URLS = -1;
const NEVER = -2;
const MISMATCH = -3;

const pageFull = (page: MatchPage): string => (page.full ??= fullOf(page.parts));

function entryMatches(e: ParsedLoginUrl, page: MatchPage): boolean {
  switch (e.match) {
    case "base-domain":
      return page.domain !== null && page.domain === e.domain;
    case "host":
      return page.parts.host === e.host;
    case "starts-with":
      return page.parts.host === e.host && pageFull(page).startsWith(e.full);
    case "exact":
      return pageFull(page) === e.full;
    default:
      return false;
  }
}

/** The index of the address a page matches, or a negative reason; allocates nothing. */
export function matchIndex(page: MatchPage, urls: readonly ParsedLoginUrl[]): number {
  if (urls.length === 0) return NO_URLS;
  for (const e of urls) if (e.match === "never" && e.hostname === page.parts.hostname) return NEVER;
  for (let i = 0; i < urls.length; i++) {
    const e = urls[i]!;
    if (e.match === "never" || !(e.https || (e.localHttp && page.allowLocalhostHttp))) continue;
    if (entryMatches(e, page)) return i;
  }
  return MISMATCH;
}

/** Whether a page belongs to a login's addresses, and through which entry. */
export function matchLoginUrls(pageUrl: string, urls: readonly LoginUrl[], opts: MatchOptions = {}): MatchResult {
  return matchParsedUrls(pageUrl, parseLoginUrls(urls), opts);
}

export function matchParsedUrls(pageUrl: string | UrlParts | null, urls: readonly ParsedLoginUrl[], opts: MatchOptions = {}): MatchResult {
  const parts = typeof pageUrl === "string" ? urlParts(pageUrl) : pageUrl;
  if (!parts) return { matched: false, reason: "invalid-url" };
  const page = matchPage(parts, opts);
  if (!page) return { matched: false, reason: "not-https" };
  const i = matchIndex(page, urls);
  if (i >= 0) return { matched: true, index: i, rule: urls[i]!.match as Exclude<MatchRule, "never"> };
  return { matched: false, reason: i === NO_URLS ? "no-urls" : i === NEVER ? "never" : "mismatch" };
}

export type Proximity = "exact" | "www" | "chain" | "sibling";
const PROXIMITY_ORDER: readonly Proximity[] = ["exact", "www", "chain", "sibling"];
export const proximityRank = (p: Proximity): number => PROXIMITY_ORDER.indexOf(p);

const stripWww = (h: string): string => (h.startsWith("www.") ? h.slice(4) : h);
const subdomainOf = (a: string, b: string): boolean => a.endsWith(`.${b}`);

/** How close a matching login's addresses are to the page, for ordering. */
export function proximityOf(pageUrl: string, urls: readonly LoginUrl[], opts: MatchOptions = {}): Proximity {
  const page = urlParts(pageUrl);
  let best = PROXIMITY_ORDER.length - 1;
  if (!page) return "sibling";
  for (const e of urls) {
    if (!matchLoginUrls(pageUrl, [e], opts).matched) continue;
    const p = urlParts(e.url)!;
    const rank =
      p.host === page.host ? 0 : stripWww(p.hostname) === stripWww(page.hostname) ? 1 : subdomainOf(p.hostname, page.hostname) || subdomainOf(page.hostname, p.hostname) ? 2 : 3;
    if (rank < best) best = rank;
    if (best === 0) break;
  }
  return PROXIMITY_ORDER[best]!;
}

// ---- search and duplicates ----

/** Accent- and case-insensitive form of a text for search. */
export function searchFold(text: string): string {
  return text.trim().normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

/** The key two logins share when an import would duplicate one: first host, NUL, user name. */
export function duplicateKey(login: { urls?: readonly LoginUrl[]; username?: string }): string {
  let host = "";
  for (const u of login.urls ?? []) {
    const p = urlParts(u.url);
    if (p) {
      host = p.hostname;
      break;
    }
  }
  return `${host}\u0000${(login.username ?? "").trim().toLowerCase()}`;
}
