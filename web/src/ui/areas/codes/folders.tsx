// Folders in the code list: each vault's tree, the folder menu and its dialogs, moving codes
// within a vault or into another one, with one undo for the whole move.
import { useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import type { Client } from "../../../sdk/client";
import { canCreateFolderIn, mayMoveFolder, normalizeFolderName, setFolderCollapsed, type FolderTree as SdkFolderTree } from "../../../sdk/codes";
import type { CodeEntry, ItemRef, VaultSummary } from "../../../sdk/codes/vault_service";
import {
  Button,
  ConfirmDialog,
  Dialog,
  Breadcrumbs,
  FolderChips,
  FolderEditor,
  FolderTree,
  IconButton,
  Menu,
  MoveDialog,
  NoticeBox,
  ROOT_KEY,
  TextField,
  Checkbox,
  useToast,
  type FolderNode,
  type FolderValue,
  type MenuEntry,
  type MoveDestination,
  type MoveTree,
  type Point,
} from "../../kit";
import { codesCache, type CodesData } from "./data";
import {
  crossMoveText,
  crossMoveTitle,
  deleteSummaryText,
  deletedText,
  folderErrorText,
  movedText,
  plural,
  privateCreatedText,
  shown,
} from "./folder_texts";
import { FolderMembersDialog, GrantReportDialog, UnrestrictDialog } from "./folder_access";
import { RestrictDialog } from "./restrict_dialog";
import { dragPayload, readDragPayload } from "../../vaults/drag";
import { errorCode, vaultLabel } from "./texts";

type TreeView = CodesData["folderTrees"][number];
type SdkNode = TreeView["folders"][number];

export const UNDO_MS = 10_000;
/** The type a dragged code card carries. */
export const DRAG_TYPE = "text/x-morvalen";

const isAdmin = (v: VaultSummary) => !v.blocked && (v.role === "owner" || v.role === "admin");
const isShared = (v: VaultSummary) => v.type === "family" || v.type === "team";
/** New folders of a shared vault that is not itself a private folder are private when it says so. */
const privateNewFolders = (v: VaultSummary) => isShared(v) && !v.parentVaultId && !v.restricted && v.newFoldersPrivate;

/** The kit's nested nodes from the depth-first list of one vault. */
export function treeNodes(view: TreeView | undefined): FolderNode[] {
  if (!view) return [];
  const made = new Map<string, FolderNode>();
  const roots: FolderNode[] = [];
  for (const f of view.folders) {
    const node: FolderNode = { id: f.id, name: f.name, color: f.color, icon: f.icon, count: f.totalItemCount, children: [] };
    made.set(f.id, node);
    const parent = f.effectiveParentId ? made.get(f.effectiveParentId) : undefined;
    if (parent) parent.children!.push(node);
    else roots.push(node);
  }
  return roots;
}

/**
 * One level of the narrow layout: the folders right under this place, the private folders placed
 * here, and where "Subir un nivel" goes (a private folder's root goes up to where it sits).
 */
export function chipLevel(view: TreeView | undefined, vaults: readonly VaultSummary[], vault: VaultSummary, folderId: string | null) {
  const here = folderId ? view?.folders.find((f) => f.id === folderId) : undefined;
  const at = here?.id ?? null;
  const folders = (view?.folders ?? []).filter((f) => (f.effectiveParentId ?? null) === at);
  const privates = vaultOrder(vaults)
    .map(({ vault: p }) => p)
    .filter((p) => p.parentVaultId === vault.vaultId && (p.parentFolderId ?? null) === at);
  const parent = vault.parentVaultId ? vaults.find((v) => v.vaultId === vault.parentVaultId) : undefined;
  const up = here ? { vaultId: vault.vaultId, folderId: here.effectiveParentId } : parent ? { vaultId: parent.vaultId, folderId: vault.parentFolderId } : null;
  return { folders, privates, up };
}

/** Private folder vaults follow their parent, those of one parent by label. */
export function vaultOrder(vaults: readonly VaultSummary[]): { vault: VaultSummary; nested: boolean }[] {
  const collator = new Intl.Collator("es");
  const out: { vault: VaultSummary; nested: boolean }[] = [];
  const ids = new Set(vaults.map((v) => v.vaultId));
  for (const v of vaults) {
    if (v.parentVaultId && ids.has(v.parentVaultId)) continue;
    out.push({ vault: v, nested: false });
    const kids = vaults.filter((c) => c.parentVaultId === v.vaultId).sort((a, b) => collator.compare(vaultLabel(a), vaultLabel(b)));
    for (const c of kids) out.push({ vault: c, nested: true });
  }
  return out;
}

function privateLabel(v: VaultSummary): string {
  const n = v.memberCount;
  return n ? `Privada · ${plural(n, "persona", "personas")}` : "Privada";
}

type DialogState =
  | { kind: "create"; vaultId: string; parentId: string | null }
  | { kind: "createPrivate"; vaultId: string; parentId: string | null }
  | { kind: "grantReport"; name: string; folderVaultId: string; parentVaultId: string; failures: { userId: string; code?: string }[] }
  | { kind: "members"; folderVaultId: string }
  | { kind: "unrestrict"; folderVaultId: string }
  | { kind: "edit"; vaultId: string; node: SdkNode }
  | { kind: "delete"; vaultId: string; node: SdkNode; summary: { items: number; subfolders: number; targetName: string | null } }
  | { kind: "moveFolder"; vaultId: string; node: SdkNode }
  | { kind: "moveCodes"; refs: ItemRef[] }
  | { kind: "confirmCross"; refs: ItemRef[]; to: MoveDestination }
  | { kind: "restrict"; vaultId: string; node: SdkNode };

/** The code list filtered to a vault, or to one of its folders. */
export const listUrl = (vaultId: string, folderId: string | null = null) =>
  `/codigos?f=${encodeURIComponent(`v:${vaultId}`)}${folderId ? `&carpeta=${encodeURIComponent(folderId)}` : ""}`;

export interface FolderControllerInput {
  client: Client;
  data: CodesData;
  /** Vaults shown in the list (not blocked), in their order. */
  vaults: VaultSummary[];
  selectedVault: string | null;
  selectedFolder: string | null;
  /** Codes that went to another vault (and back, on «Deshacer»): their old and new places. */
  onMovedAcross?(moves: readonly { from: ItemRef; to: ItemRef }[]): void;
}

export interface FolderController {
  sidebar: ReactNode;
  /** The narrow layout's folders of the chosen vault and folder, as chips. */
  chips: ReactNode;
  dialogs: ReactNode;
  /** The entries a code's menu adds: "Mover a…" and "Seleccionar". */
  cardMenu(entry: CodeEntry): MenuEntry[];
  /** Opens the move picker for one code; null where its vault's folders cannot be managed. */
  moveEntry(entry: CodeEntry): (() => void) | null;
  selecting: boolean;
  stopSelecting(): void;
  isSelected(entry: CodeEntry): boolean;
  toggle(entry: CodeEntry): void;
  selectionBar: ReactNode;
  /** What dragging this card carries (the selection when the card is in it), or null when it cannot move. */
  dragData(entry: CodeEntry): string | null;
}

export function useFolderController(input: FolderControllerInput): FolderController {
  const { client, data } = input;
  const navigate = useNavigate();
  const toast = useToast();
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [menu, setMenu] = useState<{ vaultId: string; node: SdkNode; at: Point } | null>(null);
  const [privateMenuAt, setPrivateMenuAt] = useState<{ vault: VaultSummary; at: Point } | null>(null);
  const [selection, setSelection] = useState<Map<string, ItemRef> | null>(null);
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);

  const vaultsById = useMemo(() => new Map(data.vaults.map((v) => [v.vaultId, v] as const)), [data.vaults]);
  const trees = useMemo(() => new Map(data.folderTrees.map((t) => [t.vaultId, t] as const)), [data.folderTrees]);
  const manageable = (vaultId: string) => data.foldersEnabled && trees.get(vaultId)?.canManage === true;
  const reload = () => codesCache(client).schedule();
  const close = () => {
    setDialog(null);
    setDialogError(null);
  };
  const nodeOf = (vaultId: string, id: string | null) => (id ? trees.get(vaultId)?.folders.find((f) => f.id === id) : undefined);
  const placeName = (vaultId: string, folderId: string | null) => nodeOf(vaultId, folderId)?.name ?? `${vaultLabel(vaultsById.get(vaultId))} (raíz)`;
  const sdkTree = (vaultId: string): SdkFolderTree | undefined => trees.get(vaultId)?.tree;

  const folderMenu = (vaultId: string, node: SdkNode): MenuEntry[] => {
    const v = vaultsById.get(vaultId);
    const items: MenuEntry[] = [
      { label: "Nueva subcarpeta", icon: "plus", onSelect: () => openCreate(vaultId, node.id) },
      { label: "Renombrar, color e ícono", icon: "edit", onSelect: () => setDialog({ kind: "edit", vaultId, node }) },
      { label: "Mover a…", icon: "folder", onSelect: () => setDialog({ kind: "moveFolder", vaultId, node }) },
    ];
    if (v && isShared(v) && v.orgId && isAdmin(v) && !v.parentVaultId) {
      items.push({ label: "Restringir acceso…", icon: "lock", onSelect: () => setDialog({ kind: "restrict", vaultId, node }) });
    }
    items.push("separator", { label: "Eliminar carpeta", icon: "trash", danger: true, onSelect: () => void openDelete(vaultId, node) });
    return items;
  };

  /** A private folder's own menu, for those who administer it. */
  const privateMenu = (folder: VaultSummary): MenuEntry[] =>
    isAdmin(folder) && folder.parentVaultId && vaultsById.has(folder.parentVaultId)
      ? [
          { label: "Quién puede verla", icon: "users", onSelect: () => setDialog({ kind: "members", folderVaultId: folder.vaultId }) },
          { label: "Dar acceso", icon: "plus", onSelect: () => setDialog({ kind: "members", folderVaultId: folder.vaultId }) },
          "separator",
          { label: "Quitar restricción", icon: "lock", danger: true, onSelect: () => setDialog({ kind: "unrestrict", folderVaultId: folder.vaultId }) },
        ]
      : [];

  const openCreate = (vaultId: string, parentId: string | null) => {
    const v = vaultsById.get(vaultId);
    setDialog({ kind: v && privateNewFolders(v) ? "createPrivate" : "create", vaultId, parentId });
  };

  const openDelete = async (vaultId: string, node: SdkNode) => {
    try {
      const s = await client.vaults.folderDeleteSummary(vaultId, node.id);
      setDialog({ kind: "delete", vaultId, node, summary: { items: s.items, subfolders: s.subfolders, targetName: s.targetName } });
    } catch (e) {
      toast.show(folderErrorText(e), { icon: "alert-circle" });
    }
  };

  /** The name, limit and depth checks made before a folder is created. */
  const createCheck = (vaultId: string, parentId: string | null) => (value: FolderValue) => {
    try {
      normalizeFolderName(value.name);
    } catch {
      return "El nombre debe tener de 1 a 64 caracteres.";
    }
    const view = trees.get(vaultId);
    if (view && view.liveCount >= view.limit) return `Esta bóveda llegó al límite de ${view.limit} carpetas.`;
    const tree = sdkTree(vaultId);
    if (tree) {
      try {
        canCreateFolderIn(tree, parentId);
      } catch {
        return `Aquí ya no caben subcarpetas: el máximo es de ${view?.maxDepth ?? 3} niveles.`;
      }
    }
    return null;
  };
  const nameCheck = (value: FolderValue) => {
    try {
      normalizeFolderName(value.name);
      return null;
    } catch {
      return "El nombre debe tener de 1 a 64 caracteres.";
    }
  };

  const fail = (e: unknown): never => {
    throw shown(folderErrorText(e));
  };

  const create = async (vaultId: string, parentId: string | null, value: FolderValue) => {
    try {
      await client.vaults.addFolder(vaultId, { name: value.name, parentId, color: value.color, icon: value.icon });
    } catch (e) {
      fail(e);
    }
    close();
    reload();
  };

  const createPrivate = async (vaultId: string, parentId: string | null, name: string, shared: boolean) => {
    let made: Awaited<ReturnType<Client["vaults"]["addFolder"]>>;
    try {
      made = await client.vaults.addFolder(vaultId, { name, parentId, shared });
    } catch (e) {
      return fail(e);
    }
    reload();
    if (!made.private) {
      close();
      return;
    }
    const failures = made.shares.filter((s) => s.status === "failed");
    toast.show(privateCreatedText(name, failures.length), { icon: failures.length ? "alert-circle" : "check" });
    if (failures.length) setDialog({ kind: "grantReport", name, folderVaultId: made.vaultId, parentVaultId: vaultId, failures });
    else close();
  };

  const undoFolderMove = (vaultId: string, folderId: string, parentId: string | null) => async () => {
    try {
      await client.vaults.moveFolder(vaultId, folderId, { parentId });
      reload();
    } catch (e) {
      toast.show(folderErrorText(e), { icon: "alert-circle" });
    }
  };

  const moveFolder = async (vaultId: string, node: SdkNode, parentId: string | null) => {
    const from = node.effectiveParentId;
    try {
      await client.vaults.moveFolder(vaultId, node.id, { parentId });
    } catch (e) {
      fail(e);
    }
    close();
    reload();
    toast.show(`Carpeta movida a ${placeName(vaultId, parentId)}`, { icon: "check", duration: UNDO_MS, action: { label: "Deshacer", onAction: () => void undoFolderMove(vaultId, node.id, from)() } });
  };

  /** Codes moved into another vault go back one by one to the vault and folder they came from. */
  const moveAcross = async (refs: readonly ItemRef[], to: MoveDestination) => {
    const moved: { at: ItemRef; from: ItemRef; folderId: string | null }[] = [];
    let failure: unknown = null;
    const entries = new Map(data.entries.map((e) => [`${e.ref.vaultId}/${e.ref.itemId}`, e] as const));
    const cache = codesCache(client);
    for (const ref of refs) {
      cache.moving(ref);
      try {
        const folderId = entries.get(`${ref.vaultId}/${ref.itemId}`)?.folderId ?? null;
        const at = await client.vaults.moveItem(ref, to.tree, { folderId: to.folderId });
        moved.push({ at, from: ref, folderId });
        cache.moved(ref, at);
      } catch (e) {
        cache.moved(ref, null);
        failure ??= e;
      }
    }
    reload();
    const target = placeName(to.tree, to.folderId);
    if (moved.length) {
      input.onMovedAcross?.(moved.map((m) => ({ from: m.from, to: m.at })));
      const undo = async () => {
        const back: { from: ItemRef; to: ItemRef }[] = [];
        for (const m of moved) {
          cache.moving(m.at);
          try {
            const at = await client.vaults.moveItem(m.at, m.from.vaultId, { folderId: m.folderId });
            back.push({ from: m.at, to: at });
            cache.moved(m.at, at);
          } catch {
            // What could not go back stays where it is; the list shows it there.
            cache.moved(m.at, null);
          }
        }
        reload();
        if (back.length) input.onMovedAcross?.(back);
      };
      toast.show(movedText(moved.length, target), { icon: "check", duration: UNDO_MS, action: { label: "Deshacer", onAction: () => void undo() } });
    }
    if (failure) throw shown(folderErrorText(failure));
  };

  const moveCodes = async (refs: readonly ItemRef[], to: MoveDestination) => {
    const sameVault = refs.every((r) => r.vaultId === to.tree);
    if (!sameVault) {
      const target = vaultsById.get(to.tree);
      if (target && isShared(target)) {
        setDialog({ kind: "confirmCross", refs: [...refs], to });
        return;
      }
      await moveAcross(refs, to);
      setSelection(null);
      close();
      return;
    }
    let moves: Awaited<ReturnType<Client["vaults"]["moveItemsToFolder"]>>["moves"];
    try {
      ({ moves } = await client.vaults.moveItemsToFolder(refs, to.folderId));
    } catch (e) {
      return fail(e);
    }
    setSelection(null);
    close();
    reload();
    if (moves.length === 0) return;
    const undo = async () => {
      try {
        await client.vaults.undoMoveItems(moves);
        reload();
      } catch (e) {
        toast.show(folderErrorText(e), { icon: "alert-circle" });
      }
    };
    toast.show(movedText(moves.length, placeName(to.tree, to.folderId)), { icon: "check", duration: UNDO_MS, action: { label: "Deshacer", onAction: () => void undo() } });
  };

  const moveTrees = (refs: readonly ItemRef[]): MoveTree[] => {
    const source = refs[0]?.vaultId ?? "";
    const order = [source, ...input.vaults.map((v) => v.vaultId).filter((id) => id !== source)];
    return order
      .filter((id) => manageable(id))
      .map((id) => {
        const name = vaultLabel(vaultsById.get(id));
        return { key: id, label: id === source ? name : `Carpetas de ${name}`, rootLabel: `${name} (raíz)`, nodes: treeNodes(trees.get(id)) };
      });
  };

  const confirmDelete = async () => {
    if (dialog?.kind !== "delete") return;
    setBusy(true);
    try {
      const s = await client.vaults.deleteFolder(dialog.vaultId, dialog.node.id);
      close();
      reload();
      toast.show(deletedText(s.targetName), { icon: "check" });
    } catch (e) {
      setDialogError(folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const confirmCross = async () => {
    if (dialog?.kind !== "confirmCross") return;
    setBusy(true);
    try {
      await moveAcross(dialog.refs, dialog.to);
      setSelection(null);
      close();
    } catch (e) {
      setDialogError(e instanceof Error ? e.message : folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  // ---- the side navigation ----

  // Folders are open unless the user folded them; the folded ones travel with the preferences.
  const expandedIn = (vaultId: string): Set<string> => {
    const collapsed = new Set(data.prefs.folderView?.[vaultId]?.collapsed ?? []);
    return new Set((trees.get(vaultId)?.folders ?? []).map((f) => f.id).filter((id) => !collapsed.has(id)));
  };
  const storeExpanded = async (vaultId: string, next: Set<string>) => {
    const cache = codesCache(client);
    let prefs = data.prefs;
    const before = expandedIn(vaultId);
    for (const f of trees.get(vaultId)?.folders ?? []) {
      if (before.has(f.id) !== next.has(f.id)) prefs = setFolderCollapsed(prefs, vaultId, f.id, !next.has(f.id));
    }
    cache.setPrefs(prefs);
    try {
      cache.setPrefs(await client.vaults.savePreferences(prefs));
    } catch {
      cache.setPrefs(data.prefs);
    }
  };

  const sidebar = data.foldersEnabled ? (
    <nav className="cd-tree" aria-label="Bóvedas y carpetas">
      <h2 className="cd-subtitle">Bóvedas y carpetas</h2>
      {vaultOrder(input.vaults).map(({ vault, nested }) => {
        const view = trees.get(vault.vaultId);
        const canManage = manageable(vault.vaultId);
        const name = vaultLabel(vault);
        const selected = input.selectedVault === vault.vaultId ? input.selectedFolder : undefined;
        const count = data.entries.filter((e) => e.ref.vaultId === vault.vaultId).length;
        return (
          <div key={vault.vaultId} className={nested ? "cd-tree__vault cd-tree__vault--nested" : "cd-tree__vault"}>
            {nested ? (
              <div className="cd-tree__private">
                <p className="cd-hint">{privateLabel(vault)}</p>
                {privateMenu(vault).length ? (
                  <IconButton
                    icon="more"
                    label={`Acciones de la carpeta privada ${name}`}
                    onClick={(e) => {
                      const r = e.currentTarget.getBoundingClientRect();
                      setPrivateMenuAt({ vault, at: { x: r.left, y: r.bottom } });
                    }}
                  />
                ) : null}
              </div>
            ) : null}
            <FolderTree
              label={name}
              nodes={treeNodes(view)}
              root={{ label: name, count }}
              selectedId={selected}
              expanded={expandedIn(vault.vaultId)}
              onExpandedChange={(next) => void storeExpanded(vault.vaultId, next)}
              onSelect={(id) => navigate(listUrl(vault.vaultId, id))}
              menuFor={canManage ? (n) => folderMenu(vault.vaultId, nodeOf(vault.vaultId, n.id)!) : undefined}
              menuLabel={(n) => `Acciones de la carpeta ${n.name}`}
              rootMenu={nested ? privateMenu(vault) : undefined}
              rootMenuLabel={`Acciones de la carpeta privada ${name}`}
              actionsFor={
                canManage
                  ? (n) => (
                      <IconButton
                        icon="more"
                        label={`Acciones de la carpeta ${n.name}`}
                        onClick={(e) => {
                          const r = e.currentTarget.getBoundingClientRect();
                          setMenu({ vaultId: vault.vaultId, node: nodeOf(vault.vaultId, n.id)!, at: { x: r.left, y: r.bottom } });
                        }}
                      />
                    )
                  : undefined
              }
              dropType={canManage ? DRAG_TYPE : undefined}
              onDataDrop={
                canManage
                  ? (text, folderId) => {
                      const known = new Set(data.entries.map((e) => `${e.ref.vaultId}/${e.ref.itemId}`));
                      const refs = readDragPayload(text).filter((r) => known.has(`${r.vaultId}/${r.itemId}`));
                      if (refs.length) void moveCodes(refs, { tree: vault.vaultId, folderId }).catch((e: Error) => toast.show(e.message, { icon: "alert-circle" }));
                    }
                  : undefined
              }
              canDrop={(from, to) => {
                const tree = sdkTree(vault.vaultId);
                return !!tree && mayMoveFolder(tree, from, to);
              }}
              onDrop={
                canManage
                  ? (from, to) => {
                      const node = nodeOf(vault.vaultId, from);
                      if (node) void moveFolder(vault.vaultId, node, to).catch((e: Error) => toast.show(e.message, { icon: "alert-circle" }));
                    }
                  : undefined
              }
            />
            {canManage ? (
              <Button variant="ghost" size="sm" onClick={() => openCreate(vault.vaultId, null)} aria-label={`Nueva carpeta en ${name}`}>
                + Nueva carpeta
              </Button>
            ) : null}
          </div>
        );
      })}
    </nav>
  ) : null;

  // ---- the narrow layout's chips ----

  const chips = (() => {
    const vaultId = input.selectedVault;
    const vault = vaultId ? vaultsById.get(vaultId) : undefined;
    if (!data.foldersEnabled || !vaultId || !vault) return null;
    const here = nodeOf(vaultId, input.selectedFolder);
    const level = chipLevel(trees.get(vaultId), input.vaults, vault, here?.id ?? null);
    const privateIds = new Set(level.privates.map((p) => p.vaultId));
    const nodes: FolderNode[] = [
      ...level.folders.map((f) => ({ id: f.id, name: f.name, color: f.color, icon: f.icon, count: f.totalItemCount })),
      ...level.privates.map((p) => ({ id: p.vaultId, name: `${vaultLabel(p)} · privada`, count: data.entries.filter((e) => e.ref.vaultId === p.vaultId).length })),
    ];
    const up = level.up ? () => navigate(listUrl(level.up!.vaultId, level.up!.folderId)) : undefined;
    if (nodes.length === 0 && !up && !manageable(vaultId)) return null;
    const trail = here ? [{ id: null, label: vaultLabel(vault) }, ...here.pathIds.map((id) => ({ id, label: nodeOf(vaultId, id)?.name ?? "" }))] : null;
    return (
      <div className="cd-chips">
        {trail ? <Breadcrumbs trail={trail} onNavigate={(id) => navigate(listUrl(vaultId, id))} /> : null}
        <FolderChips
          label={`Carpetas de ${here?.name ?? vaultLabel(vault)}`}
          folders={nodes}
          onOpen={(id) => navigate(privateIds.has(id) ? listUrl(id) : listUrl(vaultId, id))}
          onUp={up}
          onCreate={manageable(vaultId) ? () => openCreate(vaultId, here?.id ?? null) : undefined}
          menuFor={
            manageable(vaultId)
              ? (n) => {
                  const folder = privateIds.has(n.id) ? vaultsById.get(n.id) : undefined;
                  if (folder) return privateMenu(folder);
                  const node = nodeOf(vaultId, n.id);
                  return node ? folderMenu(vaultId, node) : [];
                }
              : undefined
          }
          menuLabel={(n) => (privateIds.has(n.id) ? `Acciones de la carpeta privada ${vaultLabel(vaultsById.get(n.id))}` : `Acciones de la carpeta ${n.name}`)}
        />
      </div>
    );
  })();

  // ---- selection ----

  const selectedRefs = selection ? [...selection.values()] : [];
  const oneVault = selectedRefs.length > 0 && selectedRefs.every((r) => r.vaultId === selectedRefs[0]!.vaultId);
  const selectionBar = selection ? (
    <div className="cd-selection" role="region" aria-label="Selección">
      <span role="status">{selectedRefs.length === 1 ? "1 seleccionado" : `${selectedRefs.length} seleccionados`}</span>
      {oneVault && manageable(selectedRefs[0]!.vaultId) ? (
        <Button variant="secondary" onClick={() => setDialog({ kind: "moveCodes", refs: selectedRefs })}>
          Mover a…
        </Button>
      ) : null}
      <Button variant="ghost" onClick={() => setSelection(new Map())}>
        Quitar selección
      </Button>
    </div>
  ) : null;

  const moveEntry = (entry: CodeEntry) => (manageable(entry.ref.vaultId) ? () => setDialog({ kind: "moveCodes", refs: [entry.ref] }) : null);

  const cardMenu = (entry: CodeEntry): MenuEntry[] => {
    if (!data.foldersEnabled) return [];
    const items: MenuEntry[] = [];
    if (manageable(entry.ref.vaultId)) items.push({ label: "Mover a…", icon: "folder", onSelect: () => setDialog({ kind: "moveCodes", refs: [entry.ref] }) });
    items.push({
      label: "Seleccionar",
      icon: "check",
      onSelect: () => setSelection((s) => new Map(s ?? []).set(`${entry.ref.vaultId}/${entry.ref.itemId}`, entry.ref)),
    });
    return items;
  };

  // ---- dialogs ----

  const d = dialog;
  const sourceOf = (refs: readonly ItemRef[]) => {
    const first = refs[0];
    const e = first ? data.entries.find((x) => x.ref.vaultId === first.vaultId && x.ref.itemId === first.itemId) : undefined;
    const folders = new Set(refs.map((r) => data.entries.find((x) => x.ref.vaultId === r.vaultId && x.ref.itemId === r.itemId)?.folderId ?? null));
    return { tree: first?.vaultId ?? "", folderId: folders.size === 1 ? (e?.folderId ?? null) : "\u0000mixed" };
  };
  const moveFolderRefused = (vaultId: string, node: SdkNode): Set<string> => {
    const tree = sdkTree(vaultId);
    const out = new Set<string>();
    if (!tree) return out;
    if (!mayMoveFolder(tree, node.id, null)) out.add(ROOT_KEY);
    for (const id of tree.folders.keys()) if (!mayMoveFolder(tree, node.id, id)) out.add(id);
    return out;
  };

  const dialogs = (
    <>
      {menu ? <Menu at={menu.at} items={folderMenu(menu.vaultId, menu.node)} label={`Acciones de la carpeta ${menu.node.name}`} onClose={() => setMenu(null)} /> : null}
      <FolderEditor
        open={d?.kind === "create"}
        title="Nueva carpeta"
        saveLabel="Crear carpeta"
        validate={d?.kind === "create" ? createCheck(d.vaultId, d.parentId) : undefined}
        onSave={(v) => (d?.kind === "create" ? create(d.vaultId, d.parentId, v) : undefined)}
        onClose={close}
      />
      <FolderEditor
        open={d?.kind === "edit"}
        title="Editar carpeta"
        saveLabel="Guardar"
        initial={d?.kind === "edit" ? { name: d.node.name, color: d.node.color, icon: d.node.icon } : undefined}
        validate={nameCheck}
        onSave={async (v) => {
          if (d?.kind !== "edit") return;
          try {
            await client.vaults.updateFolder(d.vaultId, d.node.id, { name: v.name, color: v.color, icon: v.icon });
          } catch (e) {
            fail(e);
          }
          close();
          reload();
        }}
        onClose={close}
      />
      {d?.kind === "createPrivate" ? (
        <PrivateFolderDialog
          where={d.parentId ? (nodeOf(d.vaultId, d.parentId)?.name ?? "") : vaultLabel(vaultsById.get(d.vaultId))}
          admin={isAdmin(vaultsById.get(d.vaultId)!)}
          check={(name) => createCheck(d.vaultId, d.parentId)({ name, color: null, icon: null })}
          onCreate={(name, shared) => createPrivate(d.vaultId, d.parentId, name, shared)}
          onClose={close}
        />
      ) : null}
      {privateMenuAt ? (
        <Menu at={privateMenuAt.at} items={privateMenu(privateMenuAt.vault)} label={`Acciones de la carpeta privada ${vaultLabel(privateMenuAt.vault)}`} onClose={() => setPrivateMenuAt(null)} />
      ) : null}
      {d?.kind === "grantReport" && vaultsById.get(d.parentVaultId) ? (
        <GrantReportDialog
          client={client}
          title={privateCreatedText(d.name, d.failures.length)}
          folderVaultId={d.folderVaultId}
          parent={vaultsById.get(d.parentVaultId)!}
          failures={d.failures}
          onChanged={reload}
          onClose={close}
        />
      ) : null}
      {d?.kind === "members" && vaultsById.get(d.folderVaultId)?.parentVaultId ? (
        <FolderMembersDialog client={client} folder={vaultsById.get(d.folderVaultId)!} parent={vaultsById.get(vaultsById.get(d.folderVaultId)!.parentVaultId!)!} onChanged={reload} onClose={close} />
      ) : null}
      {d?.kind === "unrestrict" && vaultsById.get(d.folderVaultId)?.parentVaultId ? (
        <UnrestrictDialog
          client={client}
          folder={vaultsById.get(d.folderVaultId)!}
          parent={vaultsById.get(vaultsById.get(d.folderVaultId)!.parentVaultId!)!}
          codes={data.entries.filter((e) => e.ref.vaultId === d.folderVaultId).length}
          onDone={(parentVaultId) => {
            close();
            reload();
            if (parentVaultId) navigate(listUrl(parentVaultId));
          }}
          onClose={close}
        />
      ) : null}
      <ConfirmDialog
        open={d?.kind === "delete"}
        title={d?.kind === "delete" ? `¿Eliminar la carpeta «${d.node.name}»?` : ""}
        description={d?.kind === "delete" ? deleteSummaryText(d.summary.items, d.summary.subfolders, d.summary.targetName) : undefined}
        confirmLabel="Eliminar carpeta"
        danger
        busy={busy}
        onConfirm={() => void confirmDelete()}
        onCancel={close}
      >
        {dialogError ? <NoticeBox tone="danger">{dialogError}</NoticeBox> : null}
      </ConfirmDialog>
      <MoveDialog
        open={d?.kind === "moveFolder"}
        title="Mover carpeta a…"
        trees={
          d?.kind === "moveFolder"
            ? [{ key: d.vaultId, label: vaultLabel(vaultsById.get(d.vaultId)), rootLabel: `${vaultLabel(vaultsById.get(d.vaultId))} (raíz)`, nodes: treeNodes(trees.get(d.vaultId)), refused: moveFolderRefused(d.vaultId, d.node) }]
            : []
        }
        current={d?.kind === "moveFolder" ? { tree: d.vaultId, folderId: d.node.effectiveParentId } : { tree: "", folderId: null }}
        onMove={(to) => (d?.kind === "moveFolder" ? moveFolder(d.vaultId, d.node, to.folderId) : undefined)}
        onClose={close}
      />
      <MoveDialog
        open={d?.kind === "moveCodes"}
        title={d?.kind === "moveCodes" && d.refs.length > 1 ? `Mover ${d.refs.length} códigos a…` : "Mover a…"}
        note={d?.kind === "moveCodes" && vaultsById.get(d.refs[0]?.vaultId ?? "") && privateNewFolders(vaultsById.get(d.refs[0]!.vaultId)!) ? "Una carpeta nueva aquí será privada: la verán tú y los administradores." : undefined}
        trees={d?.kind === "moveCodes" ? moveTrees(d.refs) : []}
        current={d?.kind === "moveCodes" ? sourceOf(d.refs) : { tree: "", folderId: null }}
        onMove={(to) => (d?.kind === "moveCodes" ? moveCodes(d.refs, to) : undefined)}
        onCreateFolder={async (under, name) => {
          try {
            const made = await client.vaults.addFolder(under.tree, { name, parentId: under.folderId });
            if (made.private) throw shown(`Carpeta privada «${name}» creada · no pudimos mover los códigos`);
            reload();
            return made.folderId;
          } catch (e) {
            if (e instanceof Error && !errorCode(e)) throw e;
            return fail(e);
          }
        }}
        onClose={close}
      />
      <ConfirmDialog
        open={d?.kind === "confirmCross"}
        title={d?.kind === "confirmCross" ? crossMoveTitle(d.refs.length, vaultLabel(vaultsById.get(d.to.tree))) : ""}
        description={d?.kind === "confirmCross" ? crossMoveText(d.refs.length, vaultLabel(vaultsById.get(d.to.tree))) : undefined}
        confirmLabel="Mover"
        busy={busy}
        onConfirm={() => void confirmCross()}
        onCancel={close}
      >
        {dialogError ? <NoticeBox tone="danger">{dialogError}</NoticeBox> : null}
      </ConfirmDialog>
      {d?.kind === "restrict" ? (
        <RestrictDialog
          client={client}
          vault={vaultsById.get(d.vaultId)!}
          folderId={d.node.id}
          folderName={d.node.name}
          onDone={(folderVaultId) => {
            close();
            reload();
            if (folderVaultId) navigate(listUrl(folderVaultId));
          }}
          onClose={close}
        />
      ) : null}
    </>
  );

  return {
    sidebar,
    chips,
    dialogs,
    cardMenu,
    moveEntry,
    selecting: selection !== null,
    stopSelecting: () => setSelection(null),
    isSelected: (e) => selection?.has(`${e.ref.vaultId}/${e.ref.itemId}`) === true,
    toggle: (e) =>
      setSelection((s) => {
        const next = new Map(s ?? []);
        const key = `${e.ref.vaultId}/${e.ref.itemId}`;
        if (next.has(key)) next.delete(key);
        else next.set(key, e.ref);
        return next;
      }),
    selectionBar,
    dragData: (e) => {
      if (!data.foldersEnabled || !manageable(e.ref.vaultId)) return null;
      const key = `${e.ref.vaultId}/${e.ref.itemId}`;
      return dragPayload(selection?.has(key) ? [...selection.values()] : [e.ref]);
    },
  };
}

function PrivateFolderDialog(props: { where: string; admin: boolean; check: (name: string) => string | null; onCreate: (name: string, shared: boolean) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState("");
  const [shared, setShared] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const invalid = name.trim() ? props.check(name) : null;
  const submit = async () => {
    if (!name.trim() || invalid) return;
    setBusy(true);
    setError(null);
    try {
      await props.onCreate(name.trim(), shared);
    } catch (e) {
      setError(e instanceof Error ? e.message : folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!busy}
      title={`Nueva carpeta en «${props.where}»`}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" disabled={!name.trim() || invalid !== null} loading={busy}>
            Crear carpeta
          </Button>
        </>
      }
    >
      <TextField label="Nombre" value={name} maxLength={64} error={invalid} data-autofocus="" onChange={(e) => setName(e.target.value)} />
      {!shared ? <p className="cd-hint">Esta carpeta será privada: la verán tú y los administradores.</p> : null}
      {props.admin ? (
        <Checkbox label="Visible para toda la bóveda" hint="La verán todas las personas de la bóveda, no solo tú y los administradores." checked={shared} onChange={setShared} />
      ) : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}
