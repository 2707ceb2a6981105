// What the passwords list shows, worked out apart from the page: the filter of the address, the
// order, each row's words and badge, the folder tree's counts and the bulk site edit.
import { templateFor } from "../../../sdk/passwords/login_kinds";
import type { LoginKind, LoginRecord } from "../../../sdk/passwords/login_record";
import type { LoginUrl, MatchRule } from "../../../sdk/passwords/login_urls";
import type { LoginEntry, VaultSummary } from "../../../sdk/passwords/space_content";

export type KindName = "login" | LoginKind;
export const KIND_ORDER: readonly KindName[] = ["login", "card", "note", "identity", "apiKey", "sshKey"];

/** The kinds as the filters name them, and one of each. */
export const KIND_PLURAL: Readonly<Record<KindName, string>> = {
  login: "Accesos",
  card: "Tarjetas",
  note: "Notas",
  identity: "Identidades",
  apiKey: "Claves API",
  sshKey: "Llaves SSH",
};
export const KIND_SINGULAR: Readonly<Record<KindName, string>> = {
  login: "Contraseña",
  card: "Tarjeta",
  note: "Nota",
  identity: "Identidad",
  apiKey: "Clave API",
  sshKey: "Llave SSH",
};

export type SortName = "name" | "updated" | "created";
export const SORT_LABELS: Readonly<Record<SortName, string>> = {
  name: "Nombre (A–Z)",
  updated: "Modificadas recientemente",
  created: "Agregadas recientemente",
};

export const RULE_LABELS: Readonly<Record<MatchRule, string>> = {
  "base-domain": "Dominio base",
  host: "Host exacto",
  "starts-with": "Empieza con",
  exact: "URL exacta",
  never: "Nunca rellenar",
};

export type ListFilter =
  | { kind: "all" }
  | { kind: "favorites" }
  | { kind: "kind"; name: KindName }
  | { kind: "vault"; vaultId: string }
  | { kind: "folder"; vaultId: string; folderId: string }
  | { kind: "tag"; tag: string };

/** The "f" parameter; anything it does not name is the whole list. */
export function parseFilter(f: string | null): ListFilter {
  if (!f || f === "all") return { kind: "all" };
  if (f === "favorites") return { kind: "favorites" };
  if (f.startsWith("k:") && (KIND_ORDER as readonly string[]).includes(f.slice(2))) return { kind: "kind", name: f.slice(2) as KindName };
  if (f.startsWith("v:") && f.length > 2) return { kind: "vault", vaultId: f.slice(2) };
  if (f.startsWith("f:")) {
    const rest = f.slice(2);
    const at = rest.indexOf(":");
    if (at > 0 && at < rest.length - 1) return { kind: "folder", vaultId: rest.slice(0, at), folderId: rest.slice(at + 1) };
  }
  if (f.startsWith("t:") && f.length > 2) return { kind: "tag", tag: f.slice(2) };
  return { kind: "all" };
}

export function filterParam(filter: ListFilter): string | null {
  switch (filter.kind) {
    case "all":
      return null;
    case "favorites":
      return "favorites";
    case "kind":
      return `k:${filter.name}`;
    case "vault":
      return `v:${filter.vaultId}`;
    case "folder":
      return `f:${filter.vaultId}:${filter.folderId}`;
    case "tag":
      return `t:${filter.tag}`;
  }
}

export const listPath = (filter: ListFilter): string => {
  const f = filterParam(filter);
  return f === null ? "/contrasenas" : `/contrasenas?f=${encodeURIComponent(f)}`;
};

/** One login as the list needs it: the entry and its typed record. */
export interface Row {
  entry: LoginEntry;
  record: LoginRecord;
}

export interface FolderInfo {
  folderId: string;
  name: string;
  parentId: string | null;
}

export const kindOf = (r: LoginRecord): KindName => r.kind ?? "login";
export const rowKey = (e: { vaultId: string; itemId: string }): string => `${e.vaultId}/${e.itemId}`;

/** A folder and every folder below it; a parent loop ends the walk. */
export function folderWithDescendants(folders: readonly FolderInfo[], folderId: string): Set<string> {
  const out = new Set([folderId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId !== null && out.has(f.parentId) && !out.has(f.folderId)) {
        out.add(f.folderId);
        grew = true;
      }
    }
  }
  return out;
}

export function applyFilter(rows: readonly Row[], filter: ListFilter, foldersOf: (vaultId: string) => readonly FolderInfo[]): Row[] {
  switch (filter.kind) {
    case "all":
      return [...rows];
    case "favorites":
      return rows.filter((r) => r.record.favorite);
    case "kind":
      return rows.filter((r) => kindOf(r.record) === filter.name);
    case "vault":
      return rows.filter((r) => r.entry.vaultId === filter.vaultId);
    case "folder": {
      const ids = folderWithDescendants(foldersOf(filter.vaultId), filter.folderId);
      return rows.filter((r) => r.entry.vaultId === filter.vaultId && r.record.folderId !== null && ids.has(r.record.folderId));
    }
    case "tag":
      return rows.filter((r) => r.record.tags.includes(filter.tag));
  }
}

const collator = new Intl.Collator("es", { sensitivity: "base", numeric: true });
const time = (iso: string): number => {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? t : 0;
};

/** Favourites first by name; or the newest change or creation first, ties by title. */
export function sortRows(rows: readonly Row[], sort: SortName): Row[] {
  const byTitle = (a: Row, b: Row) => collator.compare(rowTitle(a.record), rowTitle(b.record));
  const list = [...rows];
  if (sort === "name") return list.sort((a, b) => Number(b.record.favorite) - Number(a.record.favorite) || byTitle(a, b));
  const at = sort === "updated" ? (r: Row) => time(r.record.updatedAt) : (r: Row) => time(r.record.createdAt);
  return list.sort((a, b) => at(b) - at(a) || byTitle(a, b));
}

function hostOf(url: string | undefined): string {
  if (!url) return "";
  try {
    return new URL(/^[a-z][a-z0-9+.-]*:/i.test(url) ? url : `https://${url}`).hostname;
  } catch {
    return "";
  }
}

export function firstHost(r: LoginRecord): string {
  return hostOf(r.urls.find((u) => u.url.trim() !== "")?.url);
}

export function rowTitle(r: LoginRecord): string {
  return r.title.trim() || firstHost(r) || "Sin nombre";
}

export function rowSubtitle(r: LoginRecord): string {
  if (r.username.trim()) return r.username;
  if (r.kind) return KIND_SINGULAR[r.kind];
  return firstHost(r);
}

/** The one badge a row shows, in this order of preference. */
export function rowBadge(entry: LoginEntry, r: LoginRecord, weak: boolean): string | null {
  if (entry.signature.state === "invalid") return "Firma no válida";
  if (entry.pending) return "Pendiente";
  if (r.kind) return KIND_SINGULAR[r.kind];
  if (weak) return "Débil";
  if (r.totp) return "Con 2FA";
  return null;
}

/** The site to open: the first address with https added when it has no scheme; only http and https. */
export function siteToOpen(r: LoginRecord): string | null {
  const raw = r.urls.find((u) => u.url.trim() !== "")?.url.trim();
  if (!raw) return null;
  const full = /^[a-z][a-z0-9+.-]*:/i.test(raw) ? raw : `https://${raw}`;
  try {
    const u = new URL(full);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

export const secretNoun = (r: LoginRecord): string | null => templateFor(r.kind).secretNoun;

/** Viewers only read: their rows cannot be selected. */
export const writableVault = (v: VaultSummary | undefined): boolean => !!v && v.role !== "viewer" && !v.blocked;
export const sharedVault = (v: VaultSummary | undefined): boolean => !!v && (v.type === "family" || v.type === "team");

export function vaultLabel(v: Pick<VaultSummary, "type" | "name"> | undefined): string {
  if (!v) return "Bóveda";
  if (v.type === "personal") return v.name || "Personal";
  return v.name || (v.type === "family" ? "Familia" : v.type === "team" ? "Equipo" : "Bóveda");
}

/** Restricted folder vaults right after their parent; the personal vault first, the rest by name. */
export function orderVaults(vaults: readonly VaultSummary[]): { vault: VaultSummary; nested: boolean }[] {
  const ids = new Set(vaults.map((v) => v.vaultId));
  const top = vaults
    .filter((v) => !(v.parentVaultId && ids.has(v.parentVaultId)))
    .sort((a, b) => (a.type === "personal" ? -1 : b.type === "personal" ? 1 : collator.compare(vaultLabel(a), vaultLabel(b))));
  const out: { vault: VaultSummary; nested: boolean }[] = [];
  for (const v of top) {
    out.push({ vault: v, nested: false });
    for (const c of vaults.filter((x) => x.parentVaultId === v.vaultId).sort((a, b) => collator.compare(vaultLabel(a), vaultLabel(b)))) {
      out.push({ vault: c, nested: true });
    }
  }
  return out;
}

// ---- the bulk site edit ----

export interface SiteEdit {
  rule: MatchRule | null;
  site: string;
}

/** The login's new addresses, or null when nothing would change. */
export function editedUrls(urls: readonly LoginUrl[], edit: SiteEdit): LoginUrl[] | null {
  const site = edit.site.trim();
  let next: LoginUrl[];
  if (site !== "") {
    next = [{ url: site, match: edit.rule ?? urls[0]?.match ?? "base-domain" }];
  } else if (edit.rule) {
    const rule = edit.rule;
    next = urls.map((u) => (u.url.trim() === "" ? u : { ...u, match: rule }));
  } else {
    return null;
  }
  const same = next.length === urls.length && next.every((u, i) => u.url === urls[i]!.url && u.match === urls[i]!.match);
  return same ? null : next;
}

// The list's return address: the detail and the editor go back to the list as it was.
let listPlace = "/contrasenas";
export function rememberListPlace(path: string): void {
  if (path === "/contrasenas" || path.startsWith("/contrasenas?")) listPlace = path;
}
export const listReturnPath = (): string => listPlace;
