import { FolderError, type FolderRecordBody } from "./folder";
import { normalizeSearch } from "./search";
import { compareSortKeys } from "./sort_key";

export const DEFAULT_MAX_DEPTH = 3;

export interface FolderEntry {
  id: string;
  folder: FolderRecordBody;
}

export interface FolderTombstoneEntry {
  id: string;
  parentId: string | null;
}

export interface ItemPlacement {
  id: string;
  /** Absent or null: the root. */
  folderId?: string | null;
}

export interface FolderNode extends FolderRecordBody {
  id: string;
  effectiveParentId: string | null;
  /** 1 for a root folder. */
  depth: number;
  path: string[];
  pathIds: string[];
  childIds: string[];
  itemCount: number;
  totalItemCount: number;
}

export interface FolderTree {
  maxDepth: number;
  folders: Map<string, FolderNode>;
  rootIds: string[];
  itemFolder: Map<string, string | null>;
  rootItemCount: number;
  folderRepairs: { folderId: string; parentId: string | null }[];
  itemRepairs: { itemId: string; folderId: string | null }[];
}

export interface FolderTreeInput {
  folders: readonly FolderEntry[];
  tombstones?: readonly FolderTombstoneEntry[];
  items?: readonly ItemPlacement[];
  maxDepth?: number;
}

const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** Which of two folders on a cycle wins the root: later update, then greater device, then id. */
function laterFolder(a: FolderEntry, b: FolderEntry): FolderEntry {
  const ka = [a.folder.updatedAt, a.folder.deviceId, a.id];
  const kb = [b.folder.updatedAt, b.folder.deviceId, b.id];
  for (let i = 0; i < 3; i++) {
    if ((ka[i] as string) > (kb[i] as string)) return a;
    if ((ka[i] as string) < (kb[i] as string)) return b;
  }
  return a;
}

/**
 * Builds the shown tree from possibly inconsistent records (deleted or missing parents, cycles
 * from concurrent moves, folders nested too deep) and lists the repairs that would make the
 * stored records agree with it.
 */
export function buildFolderTree(input: FolderTreeInput): FolderTree {
  const rawDepth = input.maxDepth ?? DEFAULT_MAX_DEPTH;
  const maxDepth = Number.isFinite(rawDepth) ? Math.max(1, Math.trunc(rawDepth)) : DEFAULT_MAX_DEPTH;

  const live = new Map<string, FolderEntry>();
  for (const f of [...input.folders].sort(byId)) if (!live.has(f.id)) live.set(f.id, f);
  const tombs = new Map<string, string | null>();
  for (const t of input.tombstones ?? []) if (!live.has(t.id) && !tombs.has(t.id)) tombs.set(t.id, t.parentId);

  const resolve = (start: string | null | undefined): string | null => {
    const seen = new Set<string>();
    let id = start ?? null;
    while (id !== null) {
      if (live.has(id)) return id;
      if (seen.has(id) || !tombs.has(id)) return null;
      seen.add(id);
      id = tombs.get(id) ?? null;
    }
    return null;
  };

  const parent = new Map<string, string | null>();
  for (const [id, f] of live) parent.set(id, resolve(f.folder.parentId));

  // Break cycles: on each, the latest-written folder becomes a root.
  const done = new Set<string>();
  for (const start of live.keys()) {
    const onPath = new Map<string, number>();
    const path: string[] = [];
    let id: string | null = start;
    while (id !== null && !done.has(id) && !onPath.has(id)) {
      onPath.set(id, path.length);
      path.push(id);
      id = parent.get(id) ?? null;
    }
    if (id !== null && onPath.has(id)) {
      const cycle = path.slice(onPath.get(id));
      let winner = live.get(cycle[0] as string) as FolderEntry;
      for (const c of cycle.slice(1)) winner = laterFolder(winner, live.get(c) as FolderEntry);
      parent.set(winner.id, null);
    }
    for (const p of path) done.add(p);
  }

  const children = new Map<string | null, FolderEntry[]>();
  for (const [id, f] of live) {
    const p = parent.get(id) ?? null;
    const list = children.get(p) ?? [];
    list.push(f);
    children.set(p, list);
  }
  const sortEntries = (l: FolderEntry[]) =>
    l.sort((a, b) => compareSortKeys({ sortKey: a.folder.sortKey, id: a.id }, { sortKey: b.folder.sortKey, id: b.id }));

  // Breadth first from the roots; a folder that would be too deep becomes a sibling of its parent.
  const finalParent = new Map<string, string | null>();
  const depth = new Map<string, number>();
  const queue: string[] = [];
  for (const f of sortEntries(children.get(null) ?? [])) {
    finalParent.set(f.id, null);
    depth.set(f.id, 1);
    queue.push(f.id);
  }
  for (let q = 0; q < queue.length; q++) {
    const id = queue[q] as string;
    const d = depth.get(id) as number;
    for (const c of sortEntries(children.get(id) ?? [])) {
      if (d + 1 > maxDepth) {
        finalParent.set(c.id, finalParent.get(id) ?? null);
        depth.set(c.id, d);
      } else {
        finalParent.set(c.id, id);
        depth.set(c.id, d + 1);
      }
      queue.push(c.id);
    }
  }

  const folders = new Map<string, FolderNode>();
  for (const [id, f] of live) {
    folders.set(id, {
      ...f.folder,
      id,
      effectiveParentId: finalParent.get(id) ?? null,
      depth: depth.get(id) ?? 1,
      path: [],
      pathIds: [],
      childIds: [],
      itemCount: 0,
      totalItemCount: 0,
    });
  }
  const rootIds: string[] = [];
  for (const n of folders.values()) {
    if (n.effectiveParentId === null) rootIds.push(n.id);
    else folders.get(n.effectiveParentId)?.childIds.push(n.id);
  }
  const sortIds = (ids: string[]) =>
    ids.sort((a, b) => compareSortKeys(folders.get(a) as FolderNode, folders.get(b) as FolderNode));
  sortIds(rootIds);
  for (const n of folders.values()) sortIds(n.childIds);

  const order: FolderNode[] = [];
  const visit = (id: string, path: string[], pathIds: string[]) => {
    const n = folders.get(id) as FolderNode;
    n.path = [...path, n.name];
    n.pathIds = [...pathIds, id];
    order.push(n);
    for (const c of n.childIds) visit(c, n.path, n.pathIds);
  };
  for (const r of rootIds) visit(r, [], []);

  const itemFolder = new Map<string, string | null>();
  const itemRepairs: FolderTree["itemRepairs"] = [];
  let rootItemCount = 0;
  for (const it of input.items ?? []) {
    const f = resolve(it.folderId);
    itemFolder.set(it.id, f);
    if (f === null) rootItemCount++;
    else (folders.get(f) as FolderNode).itemCount++;
    const named = it.folderId;
    if (typeof named === "string" && (live.has(named) || tombs.has(named)) && named !== f) {
      itemRepairs.push({ itemId: it.id, folderId: f });
    }
  }
  for (let i = order.length - 1; i >= 0; i--) {
    const n = order[i] as FolderNode;
    n.totalItemCount += n.itemCount;
    if (n.effectiveParentId !== null) (folders.get(n.effectiveParentId) as FolderNode).totalItemCount += n.totalItemCount;
  }

  const folderRepairs: FolderTree["folderRepairs"] = [];
  for (const [id, f] of live) {
    const stored = typeof f.folder.parentId === "string" && f.folder.parentId !== "" ? f.folder.parentId : null;
    const final = finalParent.get(id) ?? null;
    if (stored === final) continue;
    // A parent that has not arrived yet: show the folder at the root but leave its record alone.
    if (stored !== null && stored !== id && !live.has(stored) && !tombs.has(stored)) continue;
    folderRepairs.push({ folderId: id, parentId: final });
  }

  return { maxDepth, folders, rootIds, itemFolder, rootItemCount, folderRepairs, itemRepairs };
}

function maxDepthError(tree: FolderTree): FolderError {
  return new FolderError("MAX_DEPTH", `Folders nest at most ${tree.maxDepth} levels`);
}

export function canCreateFolderIn(tree: FolderTree, parentId: string | null): void {
  let d = 0;
  if (parentId !== null) {
    const p = tree.folders.get(parentId);
    if (!p) throw new FolderError("NOT_FOUND", "Parent folder not found");
    d = p.depth;
  }
  if (d + 1 > tree.maxDepth) throw maxDepthError(tree);
}

function subtreeHeight(tree: FolderTree, id: string): number {
  const n = tree.folders.get(id);
  if (!n) return 0;
  let h = 0;
  for (const c of n.childIds) h = Math.max(h, subtreeHeight(tree, c));
  return h + 1;
}

/** Checks a move of `folderId` under `targetId` (null: the root). */
export function canMoveFolder(tree: FolderTree, folderId: string, targetId: string | null): void {
  if (!tree.folders.has(folderId)) throw new FolderError("NOT_FOUND", "Folder not found");
  let d = 0;
  if (targetId !== null) {
    const t = tree.folders.get(targetId);
    if (!t) throw new FolderError("NOT_FOUND", "Target folder not found");
    for (let id: string | null = targetId; id !== null; id = tree.folders.get(id)?.effectiveParentId ?? null) {
      if (id === folderId) throw new FolderError("CYCLE", "A folder cannot move into itself or a descendant");
    }
    d = t.depth;
  }
  if (d + subtreeHeight(tree, folderId) > tree.maxDepth) throw maxDepthError(tree);
}

function answers(check: () => void): boolean {
  try {
    check();
    return true;
  } catch (e) {
    if (e instanceof FolderError) return false;
    throw e;
  }
}

export function mayCreateFolderIn(tree: FolderTree, parentId: string | null): boolean {
  return answers(() => canCreateFolderIn(tree, parentId));
}

export function mayMoveFolder(tree: FolderTree, folderId: string, targetId: string | null): boolean {
  return answers(() => canMoveFolder(tree, folderId, targetId));
}

export interface FolderDeletionPlan {
  folderId: string;
  targetParentId: string | null;
  subfolderIds: string[];
  itemIds: string[];
}

/** Deleting a folder moves its direct contents up one level; codes are never deleted. */
export function folderDeletionPlan(tree: FolderTree, folderId: string): FolderDeletionPlan {
  const n = tree.folders.get(folderId);
  if (!n) throw new FolderError("NOT_FOUND", "Folder not found");
  const itemIds: string[] = [];
  for (const [item, f] of tree.itemFolder) if (f === folderId) itemIds.push(item);
  itemIds.sort();
  return { folderId, targetParentId: n.effectiveParentId, subfolderIds: [...n.childIds], itemIds };
}

export function listFoldersDepthFirst(tree: FolderTree): FolderNode[] {
  const out: FolderNode[] = [];
  const visit = (id: string) => {
    const n = tree.folders.get(id);
    if (!n) return;
    out.push(n);
    n.childIds.forEach(visit);
  };
  tree.rootIds.forEach(visit);
  return out;
}

export function findFolders(tree: FolderTree, query: string): FolderNode[] {
  const q = normalizeSearch(query);
  if (q === "") return [];
  return listFoldersDepthFirst(tree).filter((n) => normalizeSearch(n.name).includes(q));
}
