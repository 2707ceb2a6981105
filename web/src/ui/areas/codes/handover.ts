// What passes between the add page and the review form, and the list's add target. Replacing or
// clearing a scanned item overwrites its secret.
import { decodeMigrationPayload, GoogleMigrationBatch, type BatchProgress, type OtpItem } from "../../../sdk/codes";
import { clearImportFlow } from "./import_flow";

export type ScanOrigin = "camera" | "image" | "uri";

export interface AddTarget {
  vaultId: string;
  folderId: string | null;
  folderName: string | null;
}

let scanned: { item: OtpItem; origin: ScanOrigin } | null = null;
let target: AddTarget | null = null;
let google: GoogleMigrationBatch | null = null;

export function setScanned(item: OtpItem, origin: ScanOrigin): void {
  if (scanned && scanned.item.secret !== item.secret) scanned.item.secret.fill(0);
  scanned = { item, origin };
}

export function getScanned(): { item: OtpItem; origin: ScanOrigin } | null {
  return scanned;
}

export function clearScanned(): void {
  scanned?.item.secret.fill(0);
  scanned = null;
}

export function setAddTarget(t: AddTarget | null): void {
  target = t;
}

export function getAddTarget(): AddTarget | null {
  return target;
}

/** The Google export batch of the import flow, started again from one scanned part. */
export function restartGoogleBatch(text: string): GoogleMigrationBatch {
  resetGoogleBatch();
  addGooglePart(text);
  return google!;
}

export function googleBatch(): GoogleMigrationBatch | null {
  return google;
}

let googleId: bigint | null = null;
let googleCounts = new Map<number, number>();

/** Adds one scanned part; a part of another export starts the count again. Only counts are kept here. */
export function addGooglePart(text: string): BatchProgress {
  const part = decodeMigrationPayload(text);
  const accounts = part.items.length + part.errors.length;
  for (const it of part.items) it.secret.fill(0);
  if (!google || googleId !== part.batchId) {
    resetGoogleBatch();
    googleId = part.batchId;
  }
  const progress = google!.add(text);
  googleCounts.set(part.batchIndex, accounts);
  return progress;
}

export function googleProgress(): BatchProgress | null {
  return google && googleId !== null ? google.progress(googleId) : null;
}

export function googleAccounts(): number {
  let n = 0;
  for (const c of googleCounts.values()) n += c;
  return n;
}

/** Everything the area hands between pages, dropped when the session locks. */
export function clearHandover(): void {
  clearScanned();
  target = null;
  google?.clear();
  google = null;
  googleId = null;
  googleCounts = new Map();
  clearImportFlow();
}

/** Forgets the Google export batch and the secrets it held. */
export function resetGoogleBatch(): GoogleMigrationBatch {
  google?.clear();
  google = new GoogleMigrationBatch();
  googleId = null;
  googleCounts = new Map();
  return google;
}
