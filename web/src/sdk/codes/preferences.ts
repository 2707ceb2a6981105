import { OtpError } from "./otp_error";
import { isoTime, type OtpItem } from "./otp_item";
import { compareText, normalizeSearch } from "./search";

export interface ItemRef {
  vaultId: string;
  itemId: string;
}

export const SORT_MODES = ["manual", "alphabetical", "newest", "oldest"] as const;
export type SortMode = (typeof SORT_MODES)[number];

export interface PreferencesItem {
  schema: 1;
  type: "preferences";
  favorites: ItemRef[];
  order: ItemRef[];
  sortMode: SortMode;
  folderView?: Record<string, { collapsed: string[] }>;
  updatedAt: string;
  updatedByDevice?: string;
}

const sameRef = (a: ItemRef, b: ItemRef) => a.vaultId === b.vaultId && a.itemId === b.itemId;

export function defaultPreferences(now: Date | number = Date.now()): PreferencesItem {
  return { schema: 1, type: "preferences", favorites: [], order: [], sortMode: "alphabetical", updatedAt: isoTime(now) };
}

export function isFavorite(prefs: PreferencesItem, ref: ItemRef): boolean {
  return prefs.favorites.some((f) => sameRef(f, ref));
}

/** Marking again moves the favourite to the end: the list keeps the order of marking. */
export function setFavorite(prefs: PreferencesItem, ref: ItemRef, on: boolean, now: Date | number = Date.now()): PreferencesItem {
  const favorites = prefs.favorites.filter((f) => !sameRef(f, ref));
  if (on) favorites.push({ vaultId: ref.vaultId, itemId: ref.itemId });
  return { ...prefs, favorites, updatedAt: isoTime(now) };
}

export function setFolderCollapsed(
  prefs: PreferencesItem,
  vaultId: string,
  folderId: string,
  collapsed: boolean,
  now: Date | number = Date.now(),
): PreferencesItem {
  const view = { ...(prefs.folderView ?? {}) };
  const list = (view[vaultId]?.collapsed ?? []).filter((id) => id !== folderId);
  if (collapsed) list.push(folderId);
  view[vaultId] = { collapsed: list };
  return { ...prefs, folderView: view, updatedAt: isoTime(now) };
}

export function setSortMode(prefs: PreferencesItem, mode: SortMode, now: Date | number = Date.now()): PreferencesItem {
  return { ...prefs, sortMode: mode, updatedAt: isoTime(now) };
}

export interface SortableEntry {
  ref: ItemRef;
  item: Pick<OtpItem, "issuer" | "account" | "createdAt">;
}

const refKey = (r: ItemRef) => `${r.vaultId}\u0000${r.itemId}`;

function timeOf(iso: string): number {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? 0 : t;
}

/** Favourites first; then the manual order, or creation time, with names breaking ties. */
export function sortCodeEntries<T extends SortableEntry>(entries: readonly T[], prefs: PreferencesItem): T[] {
  const favs = new Set(prefs.favorites.map(refKey));
  const place = new Map<string, number>();
  prefs.order.forEach((r, i) => {
    const k = refKey(r);
    if (!place.has(k)) place.set(k, i);
  });
  // Keys are computed once per entry, not once per comparison.
  const keyed = entries.map((entry) => ({
    entry,
    fav: favs.has(refKey(entry.ref)) ? 0 : 1,
    place: place.get(refKey(entry.ref)),
    time: timeOf(entry.item.createdAt),
    issuer: normalizeSearch(entry.item.issuer),
    account: normalizeSearch(entry.item.account),
  }));
  keyed.sort((a, b) => {
    if (a.fav !== b.fav) return a.fav - b.fav;
    if (prefs.sortMode === "manual") {
      if (a.place !== undefined || b.place !== undefined) {
        if (a.place === undefined) return 1;
        if (b.place === undefined) return -1;
        if (a.place !== b.place) return a.place - b.place;
      }
    } else if (prefs.sortMode === "newest" || prefs.sortMode === "oldest") {
      const d = b.time - a.time;
      if (d !== 0) return prefs.sortMode === "newest" ? d : -d;
    }
    return compareText(a.issuer, b.issuer) || compareText(a.account, b.account);
  });
  return keyed.map((k) => k.entry);
}

/** Last writer wins as a whole; the texts compare because every client writes toISOString(). */
export function mergePreferences(a: PreferencesItem, b: PreferencesItem): PreferencesItem {
  return a.updatedAt >= b.updatedAt ? a : b;
}

function refs(v: unknown): ItemRef[] {
  if (!Array.isArray(v)) return [];
  const out: ItemRef[] = [];
  for (const r of v) {
    if (typeof r === "object" && r !== null && typeof r.vaultId === "string" && typeof r.itemId === "string") {
      out.push({ vaultId: r.vaultId, itemId: r.itemId });
    }
  }
  return out;
}

export function parsePreferences(value: unknown): PreferencesItem {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      throw new OtpError("INVALID_ITEM", "Not a preferences item");
    }
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw new OtpError("INVALID_ITEM", "Not a preferences item");
  const o = v as Record<string, unknown>;
  if (o.schema !== 1 || o.type !== "preferences") throw new OtpError("INVALID_ITEM", "Not a preferences item");
  const prefs: PreferencesItem = {
    schema: 1,
    type: "preferences",
    favorites: refs(o.favorites),
    order: refs(o.order),
    sortMode: (SORT_MODES as readonly unknown[]).includes(o.sortMode) ? (o.sortMode as SortMode) : "alphabetical",
    updatedAt: typeof o.updatedAt === "string" ? o.updatedAt : "",
  };
  const fv = o.folderView;
  if (typeof fv === "object" && fv !== null && !Array.isArray(fv)) {
    const view: Record<string, { collapsed: string[] }> = {};
    for (const [vault, entry] of Object.entries(fv as Record<string, unknown>)) {
      const c = (entry as { collapsed?: unknown } | null)?.collapsed;
      if (Array.isArray(c)) view[vault] = { collapsed: c.filter((x): x is string => typeof x === "string") };
    }
    prefs.folderView = view;
  }
  if (typeof o.updatedByDevice === "string") prefs.updatedByDevice = o.updatedByDevice;
  return prefs;
}
