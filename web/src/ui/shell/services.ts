// Well-known services: the avatar of a code or a login whose issuer, name or domain is one of them.
import { avatarFor } from "../../sdk/codes";
import type { AvatarTint } from "../kit";

export interface KnownService {
  id: string;
  label: string;
  tint: AvatarTint;
  names: readonly string[];
  domains: readonly string[];
}

const S = (id: string, label: string, tint: AvatarTint, names: string[], domains: string[]): KnownService => ({ id, label, tint, names, domains });

export const KNOWN_SERVICES: readonly KnownService[] = [
  S("github", "G", "indigo", ["github"], ["github.com"]),
  S("gitlab", "G", "amber", ["gitlab"], ["gitlab.com"]),
  S("google", "G", "blue", ["google", "gmail", "google workspace"], ["google.com", "gmail.com"]),
  S("microsoft", "M", "blue", ["microsoft", "outlook", "office 365", "azure", "xbox"], ["microsoft.com", "live.com", "outlook.com", "office.com", "azure.com", "xbox.com"]),
  S("aws", "A", "lucero", ["aws", "amazon web services"], ["aws.amazon.com", "amazonaws.com"]),
  S("amazon", "A", "lucero", ["amazon"], ["amazon.com", "amazon.com.mx"]),
  S("cloudflare", "C", "green", ["cloudflare"], ["cloudflare.com"]),
  S("paypal", "P", "neutral", ["paypal"], ["paypal.com"]),
  S("steam", "S", "lavender", ["steam", "valve"], ["steampowered.com", "steamcommunity.com"]),
  S("dropbox", "D", "blue", ["dropbox"], ["dropbox.com"]),
  S("notion", "N", "amber", ["notion"], ["notion.so", "notion.com"]),
  S("meta", "M", "blue", ["meta", "meta business", "facebook", "instagram"], ["meta.com", "facebook.com", "instagram.com"]),
  S("netflix", "N", "red", ["netflix"], ["netflix.com"]),
  S("discord", "D", "blue", ["discord"], ["discord.com"]),
  S("mercadolibre", "M", "amber", ["mercado libre", "mercadolibre", "mercado pago"], ["mercadolibre.com", "mercadolibre.com.mx", "mercadopago.com"]),
  S("binance", "B", "blue", ["binance"], ["binance.com"]),
  S("coinbase", "C", "blue", ["coinbase"], ["coinbase.com"]),
  S("twitch", "T", "lavender", ["twitch"], ["twitch.tv"]),
  S("x", "X", "neutral", ["x", "twitter"], ["x.com", "twitter.com"]),
  S("apple", "A", "neutral", ["apple", "icloud"], ["apple.com", "icloud.com"]),
  S("slack", "S", "lavender", ["slack"], ["slack.com"]),
  S("bitwarden", "B", "blue", ["bitwarden"], ["bitwarden.com"]),
  S("proton", "P", "lavender", ["proton", "proton mail", "protonmail"], ["proton.me", "protonmail.com"]),
  S("digitalocean", "D", "blue", ["digitalocean", "digital ocean"], ["digitalocean.com"]),
];

const BY_ID = new Map(KNOWN_SERVICES.map((s) => [s.id, s] as const));
const BY_NAME = new Map(KNOWN_SERVICES.flatMap((s) => s.names.map((n) => [n, s] as const)));
const BY_DOMAIN = new Map(KNOWN_SERVICES.flatMap((s) => s.domains.map((d) => [d, s] as const)));

const HUE_TINTS: readonly AvatarTint[] = ["red", "amber", "lucero", "green", "blue", "indigo", "lavender", "neutral"];

export interface ServiceAvatar {
  initial: string;
  tint: AvatarTint;
  iconId: string | null;
}

const normal = (s: string) => s.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase().replace(/\s+/g, " ").trim();

function byDomain(raw: string): KnownService | undefined {
  let host = raw.toLowerCase().trim().replace(/^https?:\/\//, "").replace(/[/?#].*$/, "");
  for (;;) {
    const hit = BY_DOMAIN.get(host);
    if (hit) return hit;
    const dot = host.indexOf(".");
    if (dot < 0 || host.indexOf(".", dot + 1) < 0) return undefined;
    host = host.slice(dot + 1);
  }
}

export function knownService(item: { iconId?: string | null; issuer: string; domains?: readonly string[] }): KnownService | undefined {
  if (item.iconId) {
    const hit = BY_ID.get(item.iconId);
    if (hit) return hit;
  }
  const issuer = normal(item.issuer);
  if (issuer) {
    const hit = BY_NAME.get(issuer) ?? BY_NAME.get(issuer.split(/[\s:·.-]+/)[0] ?? "");
    if (hit) return hit;
  }
  for (const d of item.domains ?? []) {
    const hit = byDomain(d);
    if (hit) return hit;
  }
  return undefined;
}

/** The catalogue's letter and tint, else the item's own initial with a tint from its hue. */
export function serviceAvatar(item: { iconId?: string | null; issuer: string; account: string; domains?: readonly string[] }): ServiceAvatar {
  const hit = knownService(item);
  if (hit) return { initial: hit.label, tint: hit.tint, iconId: hit.id };
  const a = avatarFor(item.issuer, item.account);
  return { initial: a.initial, tint: HUE_TINTS[Math.floor(a.hue / 45) % 8]!, iconId: null };
}
