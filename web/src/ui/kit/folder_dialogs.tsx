import { useEffect, useId, useState } from "react";

import { Button } from "./button";
import { Dialog } from "./dialog";
import { EmptyState } from "./states";
import { TextField } from "./fields";
import { FOLDER_COLORS, FOLDER_COLOR_VALUES, FOLDER_ICONS, FOLDER_ICON_NAMES, FolderGlyph, NO_COLOR_NAME, type FolderColor, type FolderIcon } from "./folder_style";
import { FolderTree, ROOT_KEY, type FolderNode } from "./folder_tree";
import { NoticeBox } from "./notices";

export const FOLDER_NAME_LIMIT = 64;

function errorText(e: unknown, fallback: string): string {
  return e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : fallback;
}

/** Runs one caller action at a time; a failure leaves its text (or the fallback) and keeps the dialog's input. */
function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<unknown> | unknown, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e, fallback));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

export interface MoveTree {
  key: string;
  label: string;
  rootLabel: string;
  nodes: FolderNode[];
  /** Folder ids (ROOT_KEY for the root) that cannot receive the move. */
  refused?: ReadonlySet<string>;
}

export interface MoveDestination {
  tree: string;
  folderId: string | null;
}

export interface MoveDialogProps {
  open: boolean;
  /** "Mover a…" unless given. */
  title?: string;
  /** A line above the trees, such as what a new folder there will be. */
  note?: string;
  trees: MoveTree[];
  /** Where the moved things are now: shown but not choosable. */
  current: MoveDestination;
  onMove: (to: MoveDestination) => Promise<void> | void;
  /** Creates a folder under the chosen place and answers its id; without it there is no "+ Nueva carpeta". */
  onCreateFolder?: (under: MoveDestination, name: string) => Promise<string>;
  onClose: () => void;
}

export function MoveDialog(props: MoveDialogProps) {
  const [chosen, setChosen] = useState<MoveDestination | null>(null);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const { busy, error, setError, run } = useAction();
  useEffect(() => {
    if (!props.open) return;
    setChosen(null);
    setCreating(false);
    setName("");
    setError(null);
  }, [props.open]);

  const refusedIn = (t: MoveTree) => {
    const set = new Set(t.refused ?? []);
    if (props.current.tree === t.key) set.add(props.current.folderId ?? ROOT_KEY);
    return set;
  };

  const move = async () => {
    if (chosen) await run(() => props.onMove(chosen), "No pudimos mover.");
  };

  const createAndMove = async () => {
    const under = chosen ?? { tree: props.trees[0]?.key ?? "", folderId: null };
    const trimmed = name.trim();
    const create = props.onCreateFolder;
    if (!create || trimmed === "") return;
    await run(async () => {
      const id = await create(under, trimmed);
      await props.onMove({ tree: under.tree, folderId: id });
    }, "No pudimos crear la carpeta.");
  };

  return (
    <Dialog
      open={props.open}
      onClose={props.onClose}
      title={props.title ?? "Mover a…"}
      size="md"
      closable={!busy}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          {creating ? (
            <Button variant="primary" onClick={() => void createAndMove()} disabled={name.trim() === ""} loading={busy}>
              Crear y mover
            </Button>
          ) : (
            <Button variant="primary" onClick={() => void move()} disabled={!chosen} loading={busy}>
              Mover aquí
            </Button>
          )}
        </>
      }
    >
      {props.note ? <p className="mv-move__note">{props.note}</p> : null}
      <div className="mv-move" role="group" aria-label="Carpetas de destino">
        {props.trees.map((t) => (
          <div key={t.key} className="mv-move__tree">
            {props.trees.length > 1 ? <p className="mv-move__vault">{t.label}</p> : null}
            <FolderTree
              label={props.trees.length > 1 ? t.label : "Carpetas de destino"}
              nodes={t.nodes}
              root={{ label: t.rootLabel }}
              selectedId={chosen?.tree === t.key ? chosen.folderId : undefined}
              onSelect={(id) => setChosen({ tree: t.key, folderId: id })}
              disabledIds={refusedIn(t)}
              defaultExpanded={t.nodes.map((n) => n.id)}
            />
          </div>
        ))}
      </div>
      {props.onCreateFolder ? (
        creating ? (
          <TextField
            label="Nombre de la nueva carpeta"
            value={name}
            maxLength={FOLDER_NAME_LIMIT}
            data-autofocus=""
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void createAndMove();
              }
            }}
          />
        ) : (
          <Button variant="ghost" onClick={() => setCreating(true)}>
            {chosen?.folderId ? "+ Nueva carpeta aquí" : "+ Nueva carpeta"}
          </Button>
        )
      ) : null}
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

export interface FolderValue {
  name: string;
  color: FolderColor | null;
  icon: FolderIcon | null;
}

export interface FolderEditorProps {
  open: boolean;
  title: string;
  initial?: Partial<FolderValue>;
  /** The caller's check of the name; a text is shown under the field. */
  validate?: (value: FolderValue) => string | null;
  onSave: (value: FolderValue) => Promise<void> | void;
  onClose: () => void;
  saveLabel?: string;
}

export function FolderEditor(props: FolderEditorProps) {
  const [name, setName] = useState(props.initial?.name ?? "");
  const [color, setColor] = useState<FolderColor | null>(props.initial?.color ?? null);
  const [icon, setIcon] = useState<FolderIcon | null>(props.initial?.icon ?? null);
  const { busy, error, setError, run } = useAction();
  const group = useId();
  useEffect(() => {
    if (!props.open) return;
    setName(props.initial?.name ?? "");
    setColor(props.initial?.color ?? null);
    setIcon(props.initial?.icon ?? null);
    setError(null);
    // Reset on each opening only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open]);
  const value: FolderValue = { name, color, icon };
  const invalid = props.validate?.(value) ?? null;
  const empty = name.trim() === "";

  const save = async () => {
    if (empty || invalid) return;
    await run(() => props.onSave({ ...value, name: name.trim() }), "No pudimos guardar la carpeta.");
  };

  return (
    <Dialog
      open={props.open}
      onClose={props.onClose}
      title={props.title}
      size="md"
      closable={!busy}
      onSubmit={() => void save()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={busy}>
            Cancelar
          </Button>
          <Button type="submit" variant="primary" disabled={empty || invalid !== null} loading={busy}>
            {props.saveLabel ?? "Guardar"}
          </Button>
        </>
      }
    >
      <TextField label="Nombre" hint="De 1 a 64 caracteres" error={name !== "" ? invalid : null} value={name} maxLength={FOLDER_NAME_LIMIT} data-autofocus="" onChange={(e) => setName(e.target.value)} />
      <fieldset className="mv-swatches">
        <legend className="mv-field__label">Color</legend>
        <div className="mv-swatches__row">
          {[null, ...FOLDER_COLORS].map((c) => (
            <label key={c ?? "none"} className="mv-swatch" title={c ? FOLDER_COLOR_VALUES[c].name : NO_COLOR_NAME}>
              <input type="radio" name={`${group}-color`} checked={color === c} onChange={() => setColor(c)} aria-label={c ? FOLDER_COLOR_VALUES[c].name : NO_COLOR_NAME} />
              <span className={c ? "mv-swatch__fill" : "mv-swatch__fill mv-swatch__fill--none"} style={c ? { background: FOLDER_COLOR_VALUES[c].hex } : undefined} />
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset className="mv-swatches">
        <legend className="mv-field__label">Ícono</legend>
        <div className="mv-swatches__row">
          {FOLDER_ICONS.map((k) => {
            const stored = k === "folder" ? null : k;
            return (
              <label key={k} className="mv-iconpick" title={FOLDER_ICON_NAMES[k]}>
                <input type="radio" name={`${group}-icon`} checked={icon === stored} onChange={() => setIcon(stored)} aria-label={FOLDER_ICON_NAMES[k]} />
                <span className="mv-iconpick__box">
                  <FolderGlyph icon={k} color={color} size={20} />
                </span>
              </label>
            );
          })}
        </div>
      </fieldset>
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}

export function EmptyFolder(props: { canManage: boolean; onMoveHere?: () => void; onAdd?: () => void }) {
  return props.canManage ? (
    <EmptyState
      icon="folder"
      title="Esta carpeta está vacía"
      text="Arrastra códigos aquí o agrega uno nuevo."
      actions={
        <>
          {props.onMoveHere ? <Button onClick={props.onMoveHere}>Mover códigos aquí</Button> : null}
          {props.onAdd ? (
            <Button variant="primary" icon="plus" onClick={props.onAdd}>
              Agregar código
            </Button>
          ) : null}
        </>
      }
    />
  ) : (
    <EmptyState icon="folder" title="Esta carpeta está vacía" text="Cuando alguien con permisos agregue códigos aquí, los verás en esta carpeta." />
  );
}
