import { codePointLength, FOLDER_NAME_MAX, folderNameKey, isFolderColor, isFolderIcon, type FolderColor, type FolderIcon } from "./folder";

export type FolderRef = { kind: "existing"; folderId: string } | { kind: "new"; index: number };

export interface ExistingFolder {
  id: string;
  name: string;
  /** The parent as the tree shows it; falls back to `parentId`. */
  effectiveParentId?: string | null;
  parentId: string | null;
}

export interface FolderDef {
  path: string[];
  color?: string | null;
  icon?: string | null;
}

export interface PlannedFolder {
  index: number;
  name: string;
  parent: FolderRef | null;
  path: string[];
  color: FolderColor | null;
  icon: FolderIcon | null;
}

export interface ImportWarning {
  index: number;
  code: string;
  message: string;
}

export interface ImportFolderPlan {
  create: PlannedFolder[];
  targets: (FolderRef | null)[];
  addTags: string[][];
  reused: number;
  overflowGroups: number;
  warnings: ImportWarning[];
}

export interface ImportFolderInput {
  existing: readonly ExistingFolder[];
  paths: readonly (readonly string[] | null | undefined)[];
  folderDefs?: readonly FolderDef[];
  maxDepth: number;
  /** How many more folders the vault may hold. */
  remaining: number;
  mode: "folders" | "tags";
}

const clean = (names: readonly string[]) => names.map((n) => n.normalize("NFC").trim()).filter((n) => n !== "");

/** Folds levels beyond the depth limit into the last one, so no group is lost. */
function fold(names: string[], maxDepth: number): string[] {
  if (names.length <= maxDepth) return names;
  const keep = Math.max(0, maxDepth - 1);
  return [...names.slice(0, keep), names.slice(keep).join(" / ")];
}

const pathKey = (names: readonly string[]) => JSON.stringify(names.map(folderNameKey));

/** Turns the group path of each imported entry into a target folder, reusing folders that exist. */
export function planImportFolders(input: ImportFolderInput): ImportFolderPlan {
  const maxDepth = Math.max(1, Math.trunc(input.maxDepth) || 1);
  let remaining = Math.max(0, Math.trunc(input.remaining) || 0);
  const refKey = (r: FolderRef | null) => (r === null ? "root" : r.kind === "existing" ? `e:${r.folderId}` : `n:${r.index}`);

  const existing = new Map<string, string>();
  for (const f of [...input.existing].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))) {
    const parent = f.effectiveParentId !== undefined ? f.effectiveParentId : f.parentId;
    const key = `${refKey(parent === null ? null : { kind: "existing", folderId: parent })}|${folderNameKey(f.name)}`;
    if (!existing.has(key)) existing.set(key, f.id);
  }

  const defStyle = new Map<string, { color: FolderColor | null; icon: FolderIcon | null }>();
  for (const d of input.folderDefs ?? []) {
    const k = pathKey(fold(clean(d.path), maxDepth));
    if (!defStyle.has(k)) defStyle.set(k, { color: isFolderColor(d.color) ? d.color : null, icon: isFolderIcon(d.icon) ? d.icon : null });
  }

  const create: PlannedFolder[] = [];
  const planned = new Map<string, number>();
  const reusedIds = new Set<string>();
  const overflow = new Set<string>();

  /** The folder for a cleaned path, planning missing levels; null when the quota ran out. */
  const place = (names: string[], countOverflow: boolean): { ref: FolderRef | null; full: boolean } => {
    let parent: FolderRef | null = null;
    for (let level = 0; level < names.length; level++) {
      const name = names[level] as string;
      // Matched as folder creation compares siblings, so "Bancos" reuses "bancos" instead of failing later.
      const key = `${refKey(parent)}|${folderNameKey(name)}`;
      const ex = existing.get(key);
      if (ex !== undefined) {
        reusedIds.add(ex);
        parent = { kind: "existing", folderId: ex };
        continue;
      }
      const p = planned.get(key);
      if (p !== undefined) {
        parent = { kind: "new", index: p };
        continue;
      }
      if (remaining <= 0) {
        if (countOverflow) overflow.add(pathKey(names.slice(0, level + 1)));
        return { ref: null, full: false };
      }
      remaining--;
      const path = names.slice(0, level + 1);
      const style = defStyle.get(pathKey(path)) ?? { color: null, icon: null };
      const index = create.length;
      create.push({ index, name, parent, path, ...style });
      planned.set(key, index);
      parent = { kind: "new", index };
    }
    return { ref: parent, full: true };
  };

  const targets: (FolderRef | null)[] = [];
  const addTags: string[][] = [];
  const warnings: ImportWarning[] = [];
  input.paths.forEach((raw, i) => {
    targets.push(null);
    addTags.push([]);
    if (!raw || raw.length === 0) return;
    const names = clean(raw);
    if (names.length === 0) {
      warnings.push({ index: i, code: "INVALID_FOLDER_NAME", message: "Group with an empty name: imported at the root" });
      return;
    }
    const levels = fold(names, maxDepth);
    if (levels.some((n) => codePointLength(n) > FOLDER_NAME_MAX)) {
      warnings.push({ index: i, code: "INVALID_FOLDER_NAME", message: "Group name longer than 64 characters: imported at the root" });
      return;
    }
    if (input.mode === "tags") {
      addTags[i] = [names.join("/")];
      return;
    }
    const r = place(levels, true);
    if (r.full) targets[i] = r.ref;
    else addTags[i] = [names.join("/")];
  });

  if (input.mode === "folders") {
    // Empty folders of the source, after the entries; those beyond the quota are left out.
    for (const d of input.folderDefs ?? []) {
      const levels = fold(clean(d.path), maxDepth);
      if (levels.length === 0 || levels.some((n) => codePointLength(n) > FOLDER_NAME_MAX)) continue;
      place(levels, false);
    }
  }

  if (overflow.size > 0) {
    warnings.push({
      index: -1,
      code: "FOLDER_QUOTA",
      message: `${overflow.size} groups exceed the folder quota and were converted to tags`,
    });
  }
  return { create, targets, addTags, reused: reusedIds.size, overflowGroups: overflow.size, warnings };
}
