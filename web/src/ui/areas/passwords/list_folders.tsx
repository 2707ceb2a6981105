// The passwords list's tree of vaults and folders with their counts, the folder menus and dialogs,
// and moving logins (by dialog or by dragging them onto the tree) with one undo for the whole move.
import { useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { LoginRef } from "../../../sdk/passwords/space_logins";
import type { VaultSummary } from "../../../sdk/passwords/space_content";
import { Button, ConfirmDialog, FolderEditor, FolderTree, IconButton, Menu, MoveDialog, NoticeBox, useToast, type FolderNode, type FolderValue, type MenuEntry, type MoveDestination, type MoveTree, type Point } from "../../kit";
import { ACCESS_TEXTS, FolderPeopleDialog, RestrictFolderDialog, UnrestrictDialog } from "./folder_access";
import type { ListData } from "./list_data";
import { folderWithDescendants, listPath, orderVaults, rowKey, sharedVault, vaultLabel, writableVault, type FolderInfo, type ListFilter } from "./list_model";
import {
  FOLDER_RENAMED,
  LIST_TEXTS,
  crossVaultText,
  crossVaultTitle,
  folderCreated,
  folderDeleteText,
  folderDeleteTitle,
  folderDeleted,
  folderErrorText,
  folderMovedTo,
  privateFolderCreated,
  moveFolderTitle,
  moveTitle,
  movedText,
  rootLabel,
} from "./list_texts";
import { dragPayload, readDragPayload } from "../../vaults/drag";

export { dragPayload, readDragPayload };
export const UNDO_MS = 10_000;
export const DRAG_TYPE = "text/x-morvalen-pw";
export const COLLAPSED_KEY = "morvalen.pw.folders.collapsed";
const FOLDER_NAME_MAX = 64;

function readCollapsed(): Record<string, string[]> {
  try {
    const raw: unknown = JSON.parse(globalThis.localStorage?.getItem(COLLAPSED_KEY) ?? "{}");
    if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
    const out: Record<string, string[]> = {};
    for (const [k, v] of Object.entries(raw)) if (Array.isArray(v)) out[k] = v.filter((x): x is string => typeof x === "string");
    return out;
  } catch {
    return {};
  }
}

function writeCollapsed(value: Record<string, string[]>): void {
  try {
    globalThis.localStorage?.setItem(COLLAPSED_KEY, JSON.stringify(value));
  } catch {
    /* kept for this view */
  }
}

/** Nested nodes of one vault's folders, each counting its own logins and those below it. */
export function folderNodes(folders: readonly FolderInfo[], loginFolders: readonly (string | null)[]): FolderNode[] {
  const ids = new Set(folders.map((f) => f.folderId));
  const made = new Map<string, FolderNode>();
  for (const f of folders) {
    const inside = folderWithDescendants(folders, f.folderId);
    made.set(f.folderId, { id: f.folderId, name: f.name, count: loginFolders.filter((id) => id !== null && inside.has(id)).length, children: [] });
  }
  const roots: FolderNode[] = [];
  const collator = new Intl.Collator("es");
  for (const f of [...folders].sort((a, b) => collator.compare(a.name, b.name))) {
    const node = made.get(f.folderId)!;
    if (f.parentId !== null && f.parentId !== f.folderId && ids.has(f.parentId)) made.get(f.parentId)!.children!.push(node);
    else roots.push(node);
  }
  return roots;
}

/** Whether `folderId` may go under `parentId`: not into itself nor below itself. */
export function mayMoveFolderTo(folders: readonly FolderInfo[], folderId: string, parentId: string | null): boolean {
  return parentId === null || !folderWithDescendants(folders, folderId).has(parentId);
}

type DialogState =
  | { kind: "create"; vaultId: string; parentId: string | null }
  | { kind: "rename"; vaultId: string; folder: FolderInfo }
  | { kind: "delete"; vaultId: string; folder: FolderInfo }
  | { kind: "moveFolder"; vaultId: string; folder: FolderInfo }
  | { kind: "moveLogins"; refs: LoginRef[] }
  | { kind: "confirmCross"; refs: LoginRef[]; to: MoveDestination }
  | { kind: "restrict"; vaultId: string; folder: FolderInfo | null }
  | { kind: "people"; vaultId: string }
  | { kind: "unrestrict"; vaultId: string };

export interface FolderControllerInput {
  space: PasswordsSpace;
  data: ListData;
  filter: ListFilter;
  /** After logins were moved or deleted from the selection. */
  onMoved?: () => void;
}

export function useFolderController(input: FolderControllerInput) {
  const { space, data } = input;
  const navigate = useNavigate();
  const toast = useToast();
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [menu, setMenu] = useState<{ vaultId: string; folder: FolderInfo; at: Point } | null>(null);
  const [vaultMenu, setVaultMenu] = useState<{ vaultId: string; at: Point } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(readCollapsed);

  const vaultsById = useMemo(() => new Map(data.vaults.map((v) => [v.vaultId, v] as const)), [data.vaults]);
  const foldersOf = (vaultId: string) => data.folders.get(vaultId) ?? [];
  const folderOf = (vaultId: string, id: string | null) => (id ? foldersOf(vaultId).find((f) => f.folderId === id) : undefined);
  const rowsByKey = useMemo(() => new Map(data.rows.map((r) => [rowKey(r.entry), r] as const)), [data.rows]);
  const canOrganise = (v: VaultSummary | undefined) => writableVault(v);
  /** A shared vault (not itself a restricted folder) that this user administers can hold restricted folders. */
  const canRestrict = (v: VaultSummary | undefined) => !!v && sharedVault(v) && !v.restricted && v.canManage;
  const placeName = (vaultId: string, folderId: string | null) => folderOf(vaultId, folderId)?.name ?? vaultLabel(vaultsById.get(vaultId));
  const close = () => {
    setDialog(null);
    setError(null);
  };

  const nameCheck = (value: FolderValue) => {
    const n = [...value.name.trim()].length;
    return n < 1 || n > FOLDER_NAME_MAX ? LIST_TEXTS.nameRule : null;
  };

  const folderMenu = (vaultId: string, folder: FolderInfo): MenuEntry[] => [
    { label: "Nueva subcarpeta", icon: "plus", onSelect: () => setDialog({ kind: "create", vaultId, parentId: folder.folderId }) },
    { label: "Renombrar…", icon: "edit", onSelect: () => setDialog({ kind: "rename", vaultId, folder }) },
    { label: LIST_TEXTS.moveTo, icon: "folder", onSelect: () => setDialog({ kind: "moveFolder", vaultId, folder }) },
    ...(canRestrict(vaultsById.get(vaultId)) ? [{ label: ACCESS_TEXTS.restrict, icon: "lock" as const, onSelect: () => setDialog({ kind: "restrict", vaultId, folder }) }] : []),
    "separator",
    { label: "Eliminar carpeta", icon: "trash", danger: true, onSelect: () => setDialog({ kind: "delete", vaultId, folder }) },
  ];

  const vaultMenuEntries = (vault: VaultSummary): MenuEntry[] => [
    ...(canOrganise(vault) ? [{ label: "Nueva carpeta", icon: "plus" as const, onSelect: () => setDialog({ kind: "create", vaultId: vault.vaultId, parentId: null }) }] : []),
    ...(canRestrict(vault) ? [{ label: ACCESS_TEXTS.newRestricted, icon: "lock" as const, onSelect: () => setDialog({ kind: "restrict", vaultId: vault.vaultId, folder: null }) }] : []),
    ...(vault.restricted ? [{ label: ACCESS_TEXTS.whoSees, icon: "users" as const, onSelect: () => setDialog({ kind: "people", vaultId: vault.vaultId }) }] : []),
    ...(vault.restricted && vault.canManage ? [{ label: ACCESS_TEXTS.unrestrict, icon: "folder" as const, onSelect: () => setDialog({ kind: "unrestrict", vaultId: vault.vaultId }) }] : []),
  ];

  // ---- moving logins ----

  const moveNow = async (refs: readonly LoginRef[], to: MoveDestination) => {
    const r = await space.moveLogins(refs, { vaultId: to.tree, folderId: to.folderId });
    input.onMoved?.();
    if (r.moved.length > 0) {
      const undo = async () => {
        try {
          const u = await space.undoMoveLogins(r.undo);
          if (u.failed.length > 0) toast.show(LIST_TEXTS.undoFailed, { icon: "alert-circle" });
        } catch {
          toast.show(LIST_TEXTS.undoFailed, { icon: "alert-circle" });
        }
      };
      toast.show(movedText(r.moved.length, placeName(to.tree, to.folderId)), { icon: "check", duration: UNDO_MS, action: { label: LIST_TEXTS.undo, onAction: () => void undo() } });
    }
    if (r.failed.length > 0) throw new Error(folderErrorText(r.failed[0]));
  };

  /** Into another vault the move is confirmed first; within one it happens at once. */
  const moveLogins = async (refs: readonly LoginRef[], to: MoveDestination) => {
    if (refs.length === 0) return;
    if (refs.some((r) => r.vaultId !== to.tree)) {
      setError(null);
      setDialog({ kind: "confirmCross", refs: [...refs], to });
      return;
    }
    try {
      await moveNow(refs, to);
    } catch (e) {
      throw new Error(e instanceof Error && !("code" in e) ? e.message : folderErrorText(e));
    }
    close();
  };

  const confirmCross = async () => {
    if (dialog?.kind !== "confirmCross") return;
    setBusy(true);
    setError(null);
    try {
      await moveNow(dialog.refs, dialog.to);
      close();
    } catch (e) {
      setError(e instanceof Error && !("code" in e) ? e.message : folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const moveTrees = (): MoveTree[] =>
    orderVaults(data.vaults.filter(writableVault)).map(({ vault }) => ({
      key: vault.vaultId,
      label: `${vaultLabel(vault)}${vault.restricted ? " (restringida)" : sharedVault(vault) ? " · compartida" : ""}`,
      rootLabel: rootLabel(vaultLabel(vault)),
      nodes: folderNodes(foldersOf(vault.vaultId), []),
    }));

  const currentOf = (refs: readonly LoginRef[]): MoveDestination => {
    const places = new Set(refs.map((r) => `${r.vaultId}/${rowsByKey.get(rowKey(r))?.record.folderId ?? ""}`));
    if (places.size !== 1 || !refs[0]) return { tree: "", folderId: null };
    return { tree: refs[0].vaultId, folderId: rowsByKey.get(rowKey(refs[0]))?.record.folderId ?? null };
  };

  const onDataDrop = (vaultId: string) => (text: string, folderId: string | null) => {
    const refs = readDragPayload(text).filter((r) => rowsByKey.has(rowKey(r)));
    void moveLogins(refs, { tree: vaultId, folderId }).catch((e: Error) => toast.show(e.message, { icon: "alert-circle" }));
  };

  // ---- folders ----

  const runDialog = async (task: () => Promise<void>) => {
    try {
      await task();
    } catch (e) {
      throw new Error(folderErrorText(e));
    }
  };

  const moveFolder = async (vaultId: string, folder: FolderInfo, parentId: string | null) => {
    const from = folder.parentId;
    await runDialog(() => space.moveFolder(vaultId, folder.folderId, parentId));
    close();
    const undo = () => void space.moveFolder(vaultId, folder.folderId, from).catch((e: unknown) => toast.show(folderErrorText(e), { icon: "alert-circle" }));
    toast.show(folderMovedTo(parentId ? placeName(vaultId, parentId) : rootLabel(vaultLabel(vaultsById.get(vaultId)))), { icon: "check", duration: UNDO_MS, action: { label: LIST_TEXTS.undo, onAction: undo } });
  };

  const deleteDestination = (vaultId: string, folder: FolderInfo) => {
    const parent = folder.parentId ? folderOf(vaultId, folder.parentId) : undefined;
    return parent ? `«${parent.name}»` : `la raíz de ${vaultLabel(vaultsById.get(vaultId))}`;
  };
  const deleteCounts = (vaultId: string, folder: FolderInfo) => ({
    logins: data.rows.filter((r) => r.entry.vaultId === vaultId && r.record.folderId === folder.folderId).length,
    subfolders: foldersOf(vaultId).filter((f) => f.parentId === folder.folderId && f.folderId !== folder.folderId).length,
  });

  const confirmDelete = async () => {
    if (dialog?.kind !== "delete") return;
    setBusy(true);
    setError(null);
    const destination = deleteDestination(dialog.vaultId, dialog.folder);
    try {
      await space.deleteFolder(dialog.vaultId, dialog.folder.folderId);
      const f = input.filter;
      if (f.kind === "folder" && f.vaultId === dialog.vaultId && f.folderId === dialog.folder.folderId) navigate(listPath({ kind: "vault", vaultId: dialog.vaultId }), { replace: true });
      close();
      toast.show(folderDeleted(destination), { icon: "check" });
    } catch (e) {
      setError(folderErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  // ---- the tree ----

  const expandedIn = (vaultId: string): Set<string> => {
    const folded = new Set(collapsed[vaultId] ?? []);
    return new Set(foldersOf(vaultId).map((f) => f.folderId).filter((id) => !folded.has(id)));
  };
  const storeExpanded = (vaultId: string, next: Set<string>) => {
    const value = { ...collapsed, [vaultId]: foldersOf(vaultId).map((f) => f.folderId).filter((id) => !next.has(id)) };
    setCollapsed(value);
    writeCollapsed(value);
  };

  const selected = (vaultId: string): string | null | undefined => {
    const f = input.filter;
    if (f.kind === "vault" && f.vaultId === vaultId) return null;
    if (f.kind === "folder" && f.vaultId === vaultId) return f.folderId;
    return undefined;
  };

  const tree: ReactNode = (
    <nav className="pw-tree" aria-label={LIST_TEXTS.tree}>
      {orderVaults(data.vaults).map(({ vault, nested }) => {
        const id = vault.vaultId;
        const name = `${vaultLabel(vault)}${vault.restricted ? " (restringida)" : ""}`;
        const manage = canOrganise(vault);
        const inVault = data.rows.filter((r) => r.entry.vaultId === id);
        return (
          <div key={id} className={nested ? "pw-tree__vault pw-tree__vault--nested" : "pw-tree__vault"}>
            <FolderTree
              label={name}
              nodes={folderNodes(foldersOf(id), inVault.map((r) => r.record.folderId))}
              root={{ label: name, count: inVault.length }}
              selectedId={selected(id)}
              expanded={expandedIn(id)}
              onExpandedChange={(next) => storeExpanded(id, next)}
              onSelect={(folderId) => navigate(listPath(folderId ? { kind: "folder", vaultId: id, folderId } : { kind: "vault", vaultId: id }))}
              menuFor={manage ? (n) => folderMenu(id, folderOf(id, n.id)!) : undefined}
              rootMenu={vaultMenuEntries(vault).length ? vaultMenuEntries(vault) : undefined}
              rootMenuLabel={`Acciones de la bóveda ${vaultLabel(vault)}`}
              menuLabel={(n) => `Acciones de la carpeta ${n.name}`}
              actionsFor={
                manage
                  ? (n) => (
                      <IconButton
                        icon="more"
                        size="sm"
                        label={`Acciones de la carpeta ${n.name}`}
                        onClick={(e) => {
                          const r = e.currentTarget.getBoundingClientRect();
                          setMenu({ vaultId: id, folder: folderOf(id, n.id)!, at: { x: r.left, y: r.bottom } });
                        }}
                      />
                    )
                  : undefined
              }
              canDrop={(from, to) => mayMoveFolderTo(foldersOf(id), from, to)}
              onDrop={
                manage
                  ? (from, to) => {
                      const folder = folderOf(id, from);
                      if (folder) void moveFolder(id, folder, to).catch((e: Error) => toast.show(e.message, { icon: "alert-circle" }));
                    }
                  : undefined
              }
              dropType={writableVault(vault) ? DRAG_TYPE : undefined}
              onDataDrop={writableVault(vault) ? onDataDrop(id) : undefined}
            />
            {canRestrict(vault) || vault.restricted ? (
              <IconButton
                icon="more"
                size="sm"
                label={`Acciones de la bóveda ${name}`}
                onClick={(e) => {
                  const r = e.currentTarget.getBoundingClientRect();
                  setVaultMenu({ vaultId: id, at: { x: r.left, y: r.bottom } });
                }}
              />
            ) : null}
            {manage ? (
              <Button variant="ghost" size="sm" aria-label={`Nueva carpeta en ${vaultLabel(vault)}`} onClick={() => setDialog({ kind: "create", vaultId: id, parentId: null })}>
                + Nueva carpeta
              </Button>
            ) : foldersOf(id).length === 0 ? (
              <p className="pw-hint">Sin carpetas.</p>
            ) : null}
          </div>
        );
      })}
    </nav>
  );

  const d = dialog;
  const dialogs = (
    <>
      {menu ? <Menu at={menu.at} items={folderMenu(menu.vaultId, menu.folder)} label={`Acciones de la carpeta ${menu.folder.name}`} onClose={() => setMenu(null)} /> : null}
      {vaultMenu && vaultsById.get(vaultMenu.vaultId) ? (
        <Menu at={vaultMenu.at} items={vaultMenuEntries(vaultsById.get(vaultMenu.vaultId)!)} label={`Acciones de la bóveda ${vaultLabel(vaultsById.get(vaultMenu.vaultId))}`} onClose={() => setVaultMenu(null)} />
      ) : null}
      {d?.kind === "restrict" && vaultsById.get(d.vaultId) ? (
        <RestrictFolderDialog
          space={space}
          vault={vaultsById.get(d.vaultId)!}
          folder={d.folder ? { folderId: d.folder.folderId, name: d.folder.name } : null}
          onDone={(folderVaultId) => {
            close();
            navigate(listPath({ kind: "vault", vaultId: folderVaultId }));
          }}
          onClose={close}
        />
      ) : null}
      {d?.kind === "people" && vaultsById.get(d.vaultId) ? (
        <FolderPeopleDialog space={space} folderVault={vaultsById.get(d.vaultId)!} parent={vaultsById.get(vaultsById.get(d.vaultId)!.parentVaultId ?? "")} onChanged={() => undefined} onClose={close} />
      ) : null}
      {d?.kind === "unrestrict" && vaultsById.get(d.vaultId) ? (
        <UnrestrictDialog
          space={space}
          folderVault={vaultsById.get(d.vaultId)!}
          parent={vaultsById.get(vaultsById.get(d.vaultId)!.parentVaultId ?? "")}
          onDone={() => {
            const parentVaultId = vaultsById.get(d.vaultId)?.parentVaultId;
            close();
            if (parentVaultId) navigate(listPath({ kind: "vault", vaultId: parentVaultId }), { replace: true });
          }}
          onClose={close}
        />
      ) : null}
      <FolderEditor
        open={d?.kind === "create"}
        title={d?.kind === "create" && d.parentId ? "Nueva subcarpeta" : "Nueva carpeta"}
        saveLabel="Crear carpeta"
        validate={nameCheck}
        onSave={(v) =>
          d?.kind === "create"
            ? runDialog(async () => {
                const name = v.name.trim();
                const made = await space.addFolder(d.vaultId, { name, parentId: d.parentId });
                close();
                toast.show(made.private ? privateFolderCreated(name) : folderCreated(name), { icon: "check" });
              })
            : undefined
        }
        onClose={close}
      />
      <FolderEditor
        open={d?.kind === "rename"}
        title="Renombrar carpeta"
        saveLabel="Guardar"
        initial={d?.kind === "rename" ? { name: d.folder.name } : undefined}
        validate={nameCheck}
        onSave={(v) =>
          d?.kind === "rename"
            ? runDialog(async () => {
                await space.renameFolder(d.vaultId, d.folder.folderId, v.name.trim());
                close();
                toast.show(FOLDER_RENAMED, { icon: "check" });
              })
            : undefined
        }
        onClose={close}
      />
      <ConfirmDialog
        open={d?.kind === "delete"}
        title={d?.kind === "delete" ? folderDeleteTitle(d.folder.name) : ""}
        description={
          d?.kind === "delete"
            ? (() => {
                const c = deleteCounts(d.vaultId, d.folder);
                return folderDeleteText(c.logins, c.subfolders, deleteDestination(d.vaultId, d.folder));
              })()
            : undefined
        }
        confirmLabel="Eliminar carpeta"
        danger
        busy={busy}
        onConfirm={() => void confirmDelete()}
        onCancel={close}
      >
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </ConfirmDialog>
      <MoveDialog
        open={d?.kind === "moveFolder"}
        title={d?.kind === "moveFolder" ? moveFolderTitle(d.folder.name) : ""}
        note={LIST_TEXTS.moveFolderLead}
        trees={
          d?.kind === "moveFolder"
            ? [
                {
                  key: d.vaultId,
                  label: vaultLabel(vaultsById.get(d.vaultId)),
                  rootLabel: rootLabel(vaultLabel(vaultsById.get(d.vaultId))),
                  nodes: folderNodes(foldersOf(d.vaultId), []),
                  refused: new Set(foldersOf(d.vaultId).filter((f) => !mayMoveFolderTo(foldersOf(d.vaultId), d.folder.folderId, f.folderId)).map((f) => f.folderId)),
                },
              ]
            : []
        }
        current={d?.kind === "moveFolder" ? { tree: d.vaultId, folderId: d.folder.parentId } : { tree: "", folderId: null }}
        onMove={(to) => (d?.kind === "moveFolder" ? moveFolder(d.vaultId, d.folder, to.folderId) : undefined)}
        onClose={close}
      />
      <MoveDialog
        open={d?.kind === "moveLogins"}
        title={d?.kind === "moveLogins" ? moveTitle(d.refs.length) : ""}
        note={LIST_TEXTS.moveLead}
        trees={d?.kind === "moveLogins" ? moveTrees() : []}
        current={d?.kind === "moveLogins" ? currentOf(d.refs) : { tree: "", folderId: null }}
        onMove={(to) => (d?.kind === "moveLogins" ? moveLogins(d.refs, to) : undefined)}
        onCreateFolder={async (under, name) => {
          try {
            // A place to move logins to is a folder of the vault itself, even where new folders are private.
            const made = await space.addFolder(under.tree, { name, parentId: under.folderId, shared: true });
            if (made.private) throw new Error(folderErrorText(null));
            return made.folderId;
          } catch (e) {
            throw new Error(folderErrorText(e));
          }
        }}
        onClose={close}
      />
      <ConfirmDialog
        open={d?.kind === "confirmCross"}
        title={d?.kind === "confirmCross" ? crossVaultTitle(d.refs.length, placeName(d.to.tree, d.to.folderId)) : ""}
        description={d?.kind === "confirmCross" ? crossVaultText(sharedVault(vaultsById.get(d.to.tree)), vaultsById.get(d.to.tree)?.memberCount ?? null) : undefined}
        confirmLabel="Mover"
        busy={busy}
        onConfirm={() => void confirmCross()}
        onCancel={close}
      >
        {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
      </ConfirmDialog>
    </>
  );

  return {
    tree,
    dialogs,
    openMove: (refs: LoginRef[]) => setDialog({ kind: "moveLogins", refs }),
    canMoveFrom: (vaultId: string) => writableVault(vaultsById.get(vaultId)),
  };
}

