import { isSameCode, type OtpItem } from "../otp_item";
import type { ImportIssue, ImportResult } from "./common";

export interface PreviewEntry {
  item: OtpItem;
  status: "new" | "possible-duplicate";
  selected: boolean;
  warnings: ImportIssue[];
  folderPath: string[] | null;
}

export interface ImportPreview {
  entries: PreviewEntry[];
  skippedDuplicates: number;
  errors: ImportIssue[];
  warnings: ImportIssue[];
  targetVaultId: string;
}

const identity = (it: Pick<OtpItem, "issuer" | "account">) =>
  JSON.stringify([it.issuer.normalize("NFKC").trim().toLowerCase(), it.account.normalize("NFKC").trim().toLowerCase()]);

/** Drops codes already present (in the vaults or earlier in the file) and marks same-named ones. */
export function previewCodesImport(result: ImportResult, existing: readonly OtpItem[], targetVaultId: string): ImportPreview {
  const known: OtpItem[] = [...existing];
  const names = new Set(existing.map(identity));
  const entries: PreviewEntry[] = [];
  let skippedDuplicates = 0;
  result.items.forEach((item, i) => {
    if (known.some((k) => isSameCode(k, item))) {
      skippedDuplicates++;
      return;
    }
    const at = result.indexes?.[i] ?? i;
    const warnings = result.warnings.filter((w) => w.index === at);
    const key = identity(item);
    const duplicate = names.has(key);
    if (duplicate) warnings.push({ code: "POSSIBLE_DUPLICATE", message: "An item with the same issuer and account already exists", index: at });
    known.push(item);
    names.add(key);
    entries.push({ item, status: duplicate ? "possible-duplicate" : "new", selected: true, warnings, folderPath: result.folderPaths?.[i] ?? null });
  });
  return { entries, skippedDuplicates, errors: result.errors, warnings: result.warnings, targetVaultId };
}
