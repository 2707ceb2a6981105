// What the import pages hand each other, kept in memory only and dropped when the session locks.
// Replacing or dropping a preview overwrites the secrets of its items.
import type { FolderDef, ImportPreview, ImportSource } from "../../../sdk/codes";

export interface PreviewState {
  source: ImportSource;
  preview: ImportPreview;
  fileName: string | null;
  folderDefs: FolderDef[];
}

export interface ImportOutcome {
  source: ImportSource;
  imported: number;
  skippedDuplicates: number;
  failed: number;
  notSelected: number;
  vaultId: string;
  /** Codes left out because their vault had no room for them. */
  noRoom?: number;
  /** Admins who did not get the key of a private folder the import made. */
  grantsFailed?: number;
}

export interface HandedFile {
  target: string;
  files: File[];
  at: number;
}

export interface AuthyService {
  name: string;
  done: boolean;
}

/** A file dropped on the hub is taken by its import page only this long after. */
export const HANDOVER_MS = 60_000;

let preview: PreviewState | null = null;
let outcome: ImportOutcome | null = null;
let handed: HandedFile | null = null;
let authy: AuthyService[] = [];

function wipePreview(p: PreviewState | null): void {
  for (const e of p?.preview.entries ?? []) e.item.secret.fill(0);
}

export function setImportPreview(next: PreviewState): void {
  if (preview && preview !== next) wipePreview(preview);
  preview = next;
}

export const importPreview = (): PreviewState | null => preview;

export function clearImportPreview(): void {
  wipePreview(preview);
  preview = null;
}

export function setImportOutcome(next: ImportOutcome | null): void {
  outcome = next;
}

export const importOutcome = (): ImportOutcome | null => outcome;

export function handOverFile(target: string, files: File[], at = Date.now()): void {
  handed = { target, files, at };
}

/** The files handed to `target` within the last minute; taken once. */
export function takeHandedFile(target: string, now = Date.now()): File[] | null {
  const h = handed;
  if (!h || h.target !== target) return null;
  handed = null;
  return now - h.at <= HANDOVER_MS && now >= h.at ? h.files : null;
}

export const authyServices = (): AuthyService[] => authy;

export function setAuthyServices(next: AuthyService[]): void {
  authy = next;
}

export function clearImportFlow(): void {
  clearImportPreview();
  outcome = null;
  handed = null;
  authy = [];
}
