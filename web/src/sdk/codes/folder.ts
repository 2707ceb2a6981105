import { isoTime } from "./otp_item";
import { normalizeSearch } from "./search";
import { DEFAULT_SORT_KEY, isValidSortKey } from "./sort_key";

export const FOLDER_COLORS = [
  "teal", "green", "lime", "amber", "orange", "red", "pink", "purple", "indigo", "blue", "slate", "brown",
] as const;
export const FOLDER_ICONS = [
  "folder", "briefcase", "building", "bank", "cart", "code", "cloud", "server", "shield", "home", "heart", "star",
  "game", "school", "mail", "users",
] as const;
export type FolderColor = (typeof FOLDER_COLORS)[number];
export type FolderIcon = (typeof FOLDER_ICONS)[number];

export const FOLDER_NAME_MAX = 64;

export interface FolderRecordBody {
  schema: 1;
  type: "folder";
  name: string;
  parentId: string | null;
  color: FolderColor | null;
  icon: FolderIcon | null;
  sortKey: string;
  createdAt: string;
  updatedAt: string;
  deviceId: string;
}

export interface FolderTombstoneBody {
  schema: 1;
  type: "folder";
  deleted: true;
  /** The parent the folder had, so its children can be re-attached there. */
  parentId: string | null;
  updatedAt: string;
  deviceId: string;
}

export class FolderError extends Error {
  override readonly name = "FolderError";
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

export function isFolderColor(v: unknown): v is FolderColor {
  return typeof v === "string" && (FOLDER_COLORS as readonly string[]).includes(v);
}

export function isFolderIcon(v: unknown): v is FolderIcon {
  return typeof v === "string" && (FOLDER_ICONS as readonly string[]).includes(v);
}

/** Length in code points, so that an emoji counts once. */
export function codePointLength(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

/** The stored form of a folder name: NFC, trimmed, 1 to 64 code points. */
export function normalizeFolderName(name: unknown): string {
  if (typeof name !== "string") throw new FolderError("INVALID_NAME", "Folder name must be text");
  const n = name.normalize("NFC").trim();
  const len = codePointLength(n);
  if (len < 1 || len > FOLDER_NAME_MAX) {
    throw new FolderError("INVALID_NAME", "Folder name must have 1 to 64 characters");
  }
  return n;
}

/** What makes two sibling names the same folder: case, accents and runs of blanks do not count. */
export function folderNameKey(name: string): string {
  return normalizeSearch(name.normalize("NFC").trim());
}

/** Checks a folder about to be written and returns it with its name normalised. */
export function validateFolder(folder: FolderRecordBody): FolderRecordBody {
  const name = normalizeFolderName(folder.name);
  if (folder.color !== null && !isFolderColor(folder.color)) throw new FolderError("INVALID_COLOR", "Unknown folder color");
  if (folder.icon !== null && !isFolderIcon(folder.icon)) throw new FolderError("INVALID_ICON", "Unknown folder icon");
  if (!isValidSortKey(folder.sortKey)) throw new FolderError("INVALID_SORT_KEY", "Invalid sortKey");
  const p: unknown = folder.parentId;
  if (!(p === null || (typeof p === "string" && p !== ""))) throw new FolderError("INVALID_FOLDER", "Invalid parentId");
  return { ...folder, name };
}

export interface NewFolderInput {
  name: string;
  parentId?: string | null;
  color?: FolderColor | null;
  icon?: FolderIcon | null;
  sortKey?: string;
  deviceId: string;
}

export function newFolder(input: NewFolderInput, now: Date | number = Date.now()): FolderRecordBody {
  const at = isoTime(now);
  return validateFolder({
    schema: 1,
    type: "folder",
    name: input.name,
    parentId: input.parentId ?? null,
    color: input.color ?? null,
    icon: input.icon ?? null,
    sortKey: input.sortKey ?? DEFAULT_SORT_KEY,
    createdAt: at,
    updatedAt: at,
    deviceId: input.deviceId,
  });
}

export function folderTombstone(parentId: string | null, updatedAt: string, deviceId: string): FolderTombstoneBody {
  return { schema: 1, type: "folder", deleted: true, parentId, updatedAt, deviceId };
}

export function isFolderTombstone(f: FolderRecordBody | FolderTombstoneBody): f is FolderTombstoneBody {
  return (f as FolderTombstoneBody).deleted === true;
}

/** Reads a stored folder leniently: unknown colours, icons and keys fall back instead of failing. */
export function parseFolder(value: unknown): FolderRecordBody | FolderTombstoneBody {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new FolderError("INVALID_FOLDER", "Folder is not an object");
  }
  const v = value as Record<string, unknown>;
  if (v.schema !== 1 || v.type !== "folder") throw new FolderError("INVALID_FOLDER", "Unknown folder schema");
  const parentId = typeof v.parentId === "string" && v.parentId !== "" ? v.parentId : null;
  const updatedAt = typeof v.updatedAt === "string" ? v.updatedAt : "";
  const deviceId = typeof v.deviceId === "string" ? v.deviceId : "";
  if (v.deleted === true) return folderTombstone(parentId, updatedAt, deviceId);
  return {
    schema: 1,
    type: "folder",
    name: normalizeFolderName(v.name),
    parentId,
    color: isFolderColor(v.color) ? v.color : null,
    icon: isFolderIcon(v.icon) ? v.icon : null,
    sortKey: isValidSortKey(v.sortKey) ? v.sortKey : DEFAULT_SORT_KEY,
    createdAt: typeof v.createdAt === "string" ? v.createdAt : updatedAt,
    updatedAt,
    deviceId,
  };
}
