// What passes between the add page and the review form, and the list's add target. Replacing or
// clearing a scanned item overwrites its secret.
import { GoogleMigrationBatch, type OtpItem } from "../../../sdk/codes";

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
  google?.clear();
  google = new GoogleMigrationBatch();
  google.add(text);
  return google;
}

export function googleBatch(): GoogleMigrationBatch | null {
  return google;
}

/** Everything the area hands between pages, dropped when the session locks. */
export function clearHandover(): void {
  clearScanned();
  target = null;
  google?.clear();
  google = null;
}
