// The codes space: list, adding, detail and editor, import and export, vaults.
import "./codes.css";

import type { Client } from "../../../sdk/client";
import { codesCache } from "./data";
import { AddCodePage } from "./add_page";
import { ExportPage, ExportPlainPage } from "./export_pages";
import { AuthyGuidePage } from "./import_authy_page";
import { FileImportPage } from "./import_file_page";
import { GoogleImportPage } from "./import_google_page";
import { ImportResultPage, ImportReviewPage } from "./import_review_page";
import { CodePage } from "./code_page";
import { EditPage } from "./edit_page";
import { CodeListPage } from "./list_page";
import { ManualPage, ReviewPage } from "./review_form";
import { CodesVaultsPage } from "./vaults_page";

/** The codes' face: the list would otherwise ask for it at its first layout, and be drawn twice. */
export const CODE_FACE = '500 16px "Geist Mono"';

/** The area's data, made ready before its pages show: it starts loading the moment the session
 * unlocks; the face of its codes loads now. */
export function prepare(client: Client): void {
  codesCache(client);
  if (typeof document !== "undefined") void document.fonts?.load(CODE_FACE).catch(() => undefined);
}

export const pages = {
  vaults: CodesVaultsPage,
  list: CodeListPage,
  add: AddCodePage,
  addManual: ManualPage,
  addConfirm: ReviewPage,
  item: CodePage,
  itemEdit: EditPage,
  importGoogle: GoogleImportPage,
  importFile: FileImportPage,
  importReview: ImportReviewPage,
  importResult: ImportResultPage,
  importAuthy: AuthyGuidePage,
  export: ExportPage,
  exportPlain: ExportPlainPage,
};
