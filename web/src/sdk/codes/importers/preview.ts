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

/**
 * Codes grouped so that each one is compared only with those that may be the same code. The group is a
 * 32-bit FNV-1a hash of the parameters and the secret from a seed drawn for this preview: a number, kept in
 * no text, that only narrows the search; within a group the comparison stays the constant-time one.
 */
class CodeIndex {
  private readonly seed = globalThis.crypto.getRandomValues(new Uint32Array(1))[0]!;
  private readonly groups = new Map<number, OtpItem[]>();

  private group(item: OtpItem): number {
    let h = (0x811c9dc5 ^ this.seed) >>> 0;
    const mix = (byte: number) => {
      h = Math.imul(h ^ byte, 0x01000193) >>> 0;
    };
    const head = `${item.type}|${item.algorithm}|${item.digits}|${item.period}|`;
    for (let i = 0; i < head.length; i++) mix(head.charCodeAt(i) & 0xff);
    for (let i = 0; i < item.secret.length; i++) mix(item.secret[i]!);
    return h;
  }

  has(item: OtpItem): boolean {
    return (this.groups.get(this.group(item)) ?? []).some((k) => isSameCode(k, item));
  }

  add(item: OtpItem): void {
    const g = this.group(item);
    const list = this.groups.get(g);
    if (list) list.push(item);
    else this.groups.set(g, [item]);
  }

  clear(): void {
    this.groups.clear();
  }
}

/** Drops codes already present (in the vaults or earlier in the file) and marks same-named ones. */
export function previewCodesImport(result: ImportResult, existing: readonly OtpItem[], targetVaultId: string): ImportPreview {
  const known = new CodeIndex();
  for (const k of existing) known.add(k);
  const names = new Set(existing.map(identity));
  const warningsAt = new Map<number | undefined, ImportIssue[]>();
  for (const w of result.warnings) warningsAt.set(w.index, [...(warningsAt.get(w.index) ?? []), w]);
  const entries: PreviewEntry[] = [];
  let skippedDuplicates = 0;
  result.items.forEach((item, i) => {
    if (known.has(item)) {
      skippedDuplicates++;
      return;
    }
    const at = result.indexes?.[i] ?? i;
    const warnings = [...(warningsAt.get(at) ?? [])];
    const key = identity(item);
    const duplicate = names.has(key);
    if (duplicate) warnings.push({ code: "POSSIBLE_DUPLICATE", message: "An item with the same issuer and account already exists", index: at });
    known.add(item);
    names.add(key);
    entries.push({ item, status: duplicate ? "possible-duplicate" : "new", selected: true, warnings, folderPath: result.folderPaths?.[i] ?? null });
  });
  known.clear();
  return { entries, skippedDuplicates, errors: result.errors, warnings: result.warnings, targetVaultId };
}
