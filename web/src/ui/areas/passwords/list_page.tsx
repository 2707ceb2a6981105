// The passwords list: the filter of the address, search, order, the health banner, rows drawn a
// few at a time, each row's actions, selection with bulk actions, and the tree beside it; on wide
// screens a row opens its login in a pane beside the rows, on narrow ones as its own page.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent, type ReactNode } from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router";

import { shownCode, type LoginRef } from "../../../sdk/passwords/space_logins";
import type { MatchRule } from "../../../sdk/passwords/login_urls";
import { templateFor } from "../../../sdk/passwords/login_kinds";
import {
  Avatar,
  Badge,
  Button,
  Checkbox,
  ConfirmDialog,
  Dialog,
  EmptyState,
  Icon,
  IconButton,
  Menu,
  NoticeBox,
  PageHead,
  ProgressBar,
  Select,
  SideNav,
  TextField,
  useToast,
  type MenuEntry,
  type Point,
  type SideNavItem,
} from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClientKind, useMinWidth } from "../../shell/providers";
import { useListData, type ListData } from "./list_data";
import { DRAG_TYPE, dragPayload, useFolderController } from "./list_folders";
import {
  KIND_ORDER,
  KIND_PLURAL,
  RULE_LABELS,
  SORT_LABELS,
  applyFilter,
  editedUrls,
  filterParam,
  kindOf,
  listPath,
  parseFilter,
  rememberListPlace,
  rowBadge,
  rowKey,
  rowSubtitle,
  rowTitle,
  secretNoun,
  sharedVault,
  siteToOpen,
  sortRows,
  vaultLabel,
  writableVault,
  type ListFilter,
  type Row,
  type SortName,
} from "./list_model";
import {
  DELETE_WORD_OVER,
  LIST_TEXTS,
  actionErrorText,
  deleteManyText,
  deleteManyTitle,
  deleteOneTitle,
  deletedMany,
  notUpdated,
  progressText,
  selectAll,
  selectedCount,
  toReview,
  updatedMany,
} from "./list_texts";
import { useSpace } from "./space_hooks";
import { getSpacePrefs, setSpacePrefs, subscribeSpacePrefs } from "./space_prefs";
import { useCopy, useReprompt } from "./widgets";
import { DETAIL_TEXTS } from "./login_texts";
import { ShareLinkDialog, canShareLink, loginShareSubject } from "./share_link_dialog";
import { LoginPane } from "./detail_page";

/** Rows drawn at once, then per animation frame. */
export const FIRST_ROWS = 40;
export const ROWS_PER_FRAME = 120;
/** The tree and the opened login's pane stay beside the list from this width (or always on the desktop). */
export const WIDE_LIST_PX = 1_100;

export const itemPath = (r: LoginRef): string => `/contrasenas/item/${encodeURIComponent(r.vaultId)}/${encodeURIComponent(r.itemId)}`;

function useListSort(): [SortName, (s: SortName) => void] {
  const [sort, setSort] = useState(() => getSpacePrefs().listSort);
  useEffect(() => subscribeSpacePrefs((p) => setSort(p.listSort)), []);
  return [sort, (s) => void setSpacePrefs({ listSort: s })];
}

/** `FIRST_ROWS` at once, then `ROWS_PER_FRAME` more each frame until every row is drawn. */
export function useProgressive(total: number, reset: unknown): number {
  const [shown, setShown] = useState(FIRST_ROWS);
  useEffect(() => setShown(FIRST_ROWS), [reset]);
  useEffect(() => {
    if (shown >= total) return undefined;
    const id = requestAnimationFrame(() => setShown((n) => n + ROWS_PER_FRAME));
    return () => cancelAnimationFrame(id);
  }, [shown, total]);
  return Math.min(shown, total);
}

type Progress = { verb: "Eliminando" | "Moviendo" | "Actualizando"; done: number; total: number } | null;

export function PasswordsListPage() {
  const space = useSpace();
  const data = useListData(space);
  const navigate = useNavigate();
  const location = useLocation();
  const toast = useToast();
  const copy = useCopy();
  const reprompt = useReprompt();
  const desktop = useClientKind() === "desktop";
  const wide = useMinWidth(WIDE_LIST_PX) || desktop;
  const [params, setParams] = useSearchParams();
  const filter = parseFilter(params.get("f"));
  const [query, setQuery] = useState("");
  const deferred = useDeferredValue(query);
  const [sort, setSort] = useListSort();
  const [selection, setSelection] = useState<Map<string, LoginRef> | null>(null);
  const anchor = useRef<string | null>(null);
  const [menu, setMenu] = useState<{ row: Row; at: Point } | null>(null);
  const [deleting, setDeleting] = useState<Row[] | null>(null);
  const [sharing, setSharing] = useState<Row | null>(null);
  const [opened, setOpened] = useState<LoginRef | null>(null);
  const [editingSite, setEditingSite] = useState(false);
  const [progress, setProgress] = useState<Progress>(null);

  useEffect(() => rememberListPlace(`${location.pathname}${location.search}`), [location.pathname, location.search]);

  const vaultsById = useMemo(() => new Map(data.vaults.map((v) => [v.vaultId, v] as const)), [data.vaults]);
  const foldersOf = useCallback((id: string) => data.folders.get(id) ?? [], [data.folders]);
  const found = useMemo(() => (deferred.trim() ? new Set(space.search(deferred).map(rowKey)) : null), [space, deferred, data]);
  const listed = useMemo(() => {
    const base = found ? data.rows.filter((r) => found.has(rowKey(r.entry))) : data.rows;
    return sortRows(applyFilter(base, filter, foldersOf), sort);
    // The filter is compared by its text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, found, filterParam(filter), sort, foldersOf]);
  const shown = useProgressive(listed.length, listed);
  const selectable = (r: Row) => writableVault(vaultsById.get(r.entry.vaultId));

  const folders = useFolderController({ space, data, filter, onMoved: () => setSelection((s) => (s ? new Map() : s)) });

  const selectedRefs = selection ? [...selection.values()] : [];
  const toggle = (r: Row, range: boolean) => {
    if (!selectable(r)) return;
    const key = rowKey(r.entry);
    setSelection((s) => {
      const next = new Map(s ?? []);
      if (range && anchor.current) {
        const keys = listed.map((x) => rowKey(x.entry));
        const a = keys.indexOf(anchor.current);
        const b = keys.indexOf(key);
        if (a >= 0 && b >= 0) {
          for (const x of listed.slice(Math.min(a, b), Math.max(a, b) + 1)) if (selectable(x)) next.set(rowKey(x.entry), { vaultId: x.entry.vaultId, itemId: x.entry.itemId });
          return next;
        }
      }
      if (next.has(key)) next.delete(key);
      else next.set(key, { vaultId: r.entry.vaultId, itemId: r.entry.itemId });
      return next;
    });
    anchor.current = key;
  };

  const setFilter = (f: ListFilter) => {
    const p = new URLSearchParams(params);
    const value = filterParam(f);
    if (value === null) p.delete("f");
    else p.set("f", value);
    setParams(p);
  };

  // ---- row actions ----

  const copyTotp = async (r: Row) => {
    try {
      const state = await space.totpFor(r.entry.vaultId, r.entry.itemId);
      if (state.status === "codes-locked") toast.show(LIST_TEXTS.totpCodesLocked, { icon: "lock" });
      else if (state.status !== "ok") toast.show(LIST_TEXTS.totpNone, { icon: "alert-circle" });
      else await copy(shownCode(state), "Código 2FA");
    } catch (e) {
      toast.show(actionErrorText(e), { icon: "alert-circle" });
    }
  };

  const toggleFavorite = async (r: Row) => {
    try {
      await space.updateLogin(r.entry.vaultId, r.entry.itemId, { favorite: !r.record.favorite });
    } catch (e) {
      toast.show(actionErrorText(e), { icon: "alert-circle" });
    }
  };

  const rowMenu = (r: Row): MenuEntry[] => {
    const items: MenuEntry[] = [];
    const site = siteToOpen(r.record);
    const noun = secretNoun(r.record);
    const writable = writableVault(vaultsById.get(r.entry.vaultId));
    const invalid = r.entry.signature.state === "invalid";
    if (site) items.push({ label: LIST_TEXTS.openSite, icon: "external", onSelect: () => void window.open(site, "_blank", "noopener,noreferrer") });
    if (r.record.username && !r.record.kind) items.push({ label: LIST_TEXTS.copyUser, icon: "copy", onSelect: () => void copy(r.record.username, "Usuario") });
    if (noun && r.record.password && !invalid) {
      const label = templateFor(r.record.kind).secretLabel ?? noun;
      items.push({ label: `Copiar ${noun}`, icon: "copy", onSelect: () => reprompt.guard(r.record.reprompt, () => void copy(r.record.password, label)) });
    }
    if (!r.record.kind && !invalid) items.push({ label: LIST_TEXTS.copyTotp, icon: "copy", onSelect: () => reprompt.guard(r.record.reprompt, () => void copyTotp(r)) });
    if (writable) {
      items.push({ label: LIST_TEXTS.moveTo, icon: "folder", onSelect: () => folders.openMove([{ vaultId: r.entry.vaultId, itemId: r.entry.itemId }]) });
      items.push({ label: r.record.favorite ? LIST_TEXTS.removeFavorite : LIST_TEXTS.addFavorite, icon: "star", onSelect: () => void toggleFavorite(r) });
    }
    if (!invalid && canShareLink(space, r.entry, r.record)) items.push({ label: DETAIL_TEXTS.share, icon: "external", onSelect: () => setSharing(r) });
    if (writable) items.push("separator", { label: LIST_TEXTS.delete, icon: "trash", danger: true, onSelect: () => setDeleting([r]) });
    return items;
  };

  // ---- bulk actions ----

  const runDelete = async () => {
    if (!deleting) return;
    const refs = deleting.map((r) => ({ vaultId: r.entry.vaultId, itemId: r.entry.itemId }));
    const one = deleting.length === 1 && selection === null;
    setProgress({ verb: "Eliminando", done: 0, total: refs.length });
    try {
      if (one) {
        await space.deleteLogin(refs[0]!.vaultId, refs[0]!.itemId);
        toast.show(LIST_TEXTS.deleted, { icon: "check" });
      } else {
        const r = await space.deleteLogins(refs, { onProgress: (done, total) => setProgress({ verb: "Eliminando", done, total }) });
        if (r.deleted.length) toast.show(deletedMany(r.deleted.length), { icon: "check" });
        if (r.failed.length) toast.show(actionErrorText(r.failed[0]), { icon: "alert-circle" });
        setSelection(new Map());
      }
      setDeleting(null);
    } catch (e) {
      toast.show(actionErrorText(e), { icon: "alert-circle" });
    } finally {
      setProgress(null);
    }
  };

  const runSiteEdit = async (rule: MatchRule | null, site: string): Promise<string | null> => {
    if (!rule && !site.trim()) return LIST_TEXTS.siteNothing;
    const rows = selectedRefs.map((ref) => data.rows.find((r) => rowKey(r.entry) === rowKey(ref))).filter((r): r is Row => !!r && templateFor(r.record.kind).sites);
    const changes = rows.flatMap((r) => {
      const urls = editedUrls(r.record.urls, { rule, site });
      return urls ? [{ r, urls }] : [];
    });
    let done = 0;
    let failed = 0;
    setProgress({ verb: "Actualizando", done: 0, total: changes.length });
    for (const c of changes) {
      try {
        await space.updateLogin(c.r.entry.vaultId, c.r.entry.itemId, { urls: c.urls });
        done++;
      } catch {
        failed++;
      }
      setProgress({ verb: "Actualizando", done: done + failed, total: changes.length });
    }
    setProgress(null);
    setEditingSite(false);
    const head = done > 0 ? updatedMany(done) : failed === 0 ? LIST_TEXTS.noChanges : "";
    toast.show([head, failed > 0 ? notUpdated(failed) : ""].filter(Boolean).join(" · "), { icon: failed ? "alert-circle" : "check" });
    return null;
  };

  // ---- the page ----

  const kindCounts = useMemo(() => {
    const m = new Map<string, number>();
    for (const r of data.rows) m.set(kindOf(r.record), (m.get(kindOf(r.record)) ?? 0) + 1);
    return m;
  }, [data.rows]);
  const tags = useMemo(() => [...new Set(data.rows.flatMap((r) => r.record.tags))].sort(new Intl.Collator("es").compare), [data.rows]);
  const current = filterParam(filter);
  const navItems: SideNavItem[] = [
    { to: listPath({ kind: "all" }), label: "Todas", count: data.rows.length, current: current === null, icon: "key" },
    { to: listPath({ kind: "favorites" }), label: LIST_TEXTS.favorites, count: data.rows.filter((r) => r.record.favorite).length, current: current === "favorites" },
    ...KIND_ORDER.filter((k) => (kindCounts.get(k) ?? 0) > 0).map((k) => ({ to: listPath({ kind: "kind", name: k }), label: KIND_PLURAL[k], count: kindCounts.get(k), current: current === `k:${k}` })),
    ...tags.map((t) => ({ to: listPath({ kind: "tag", tag: t }), label: `#${t}`, current: current === `t:${t}` })),
  ];
  const sidebar = wide ? (
    <div className="pw-side">
      <SideNav label="Filtrar contraseñas" items={navItems} />
      <h2 className="pw-side__title">{LIST_TEXTS.tree}</h2>
      {folders.tree}
      <Link className="pw-side__link" to="/ajustes/seguridad">
        {LIST_TEXTS.settings}
      </Link>
    </div>
  ) : null;

  const addPath = (() => {
    const q = new URLSearchParams();
    if (filter.kind === "vault" || filter.kind === "folder") q.set("vault", filter.vaultId);
    if (filter.kind === "folder") q.set("folder", filter.folderId);
    const s = q.toString();
    return s ? `/contrasenas/nueva?${s}` : "/contrasenas/nueva";
  })();
  const add = (
    <Button variant="primary" icon="plus" onClick={() => navigate(addPath)}>
      {LIST_TEXTS.add}
    </Button>
  );

  const filterOptions = [
    { value: "all", label: "Todas" },
    { value: "favorites", label: LIST_TEXTS.favorites },
    ...KIND_ORDER.map((k) => ({ value: `k:${k}`, label: KIND_PLURAL[k] })),
    ...data.vaults.map((v) => ({ value: `v:${v.vaultId}`, label: vaultLabel(v) })),
    ...data.vaults.flatMap((v) => foldersOf(v.vaultId).map((f) => ({ value: `f:${v.vaultId}:${f.folderId}`, label: `${vaultLabel(v)} › ${f.name}` }))),
    ...tags.map((t) => ({ value: `t:${t}`, label: `#${t}` })),
  ];

  const selectableListed = listed.filter(selectable);
  const selectionBar = selection ? (
    <div className="pw-selection" role="region" aria-label={LIST_TEXTS.selection}>
      <span role="status">{selectedCount(selectedRefs.length)}</span>
      <Button variant="ghost" size="sm" onClick={() => setSelection(new Map(selectableListed.map((r) => [rowKey(r.entry), { vaultId: r.entry.vaultId, itemId: r.entry.itemId }])))}>
        {selectAll(selectableListed.length)}
      </Button>
      <Button variant="secondary" size="sm" disabled={selectedRefs.length === 0} onClick={() => folders.openMove(selectedRefs)}>
        {LIST_TEXTS.moveTo}
      </Button>
      <Button variant="secondary" size="sm" disabled={selectedRefs.length === 0} onClick={() => setEditingSite(true)}>
        {LIST_TEXTS.editSite}
      </Button>
      <Button
        variant="danger-secondary"
        size="sm"
        disabled={selectedRefs.length === 0}
        onClick={() => setDeleting(selectedRefs.map((ref) => data.rows.find((r) => rowKey(r.entry) === rowKey(ref))).filter((r): r is Row => !!r))}
      >
        {LIST_TEXTS.delete}
      </Button>
      <Button variant="ghost" size="sm" onClick={() => setSelection(null)}>
        {LIST_TEXTS.cancel}
      </Button>
    </div>
  ) : null;

  const pane = wide && opened ? <LoginPane at={opened} openMove={folders.openMove} onClose={() => setOpened(null)} /> : null;
  const openedKey = pane && opened ? rowKey(opened) : null;
  const body = listBody({ data, listed, filter, query: deferred, add, navigate, vaultsById, writableHere: filter.kind === "folder" ? writableVault(vaultsById.get(filter.vaultId)) : true });

  const deleteShared = deleting?.some((r) => sharedVault(vaultsById.get(r.entry.vaultId))) === true;
  const bulkDelete = deleting !== null && (deleting.length !== 1 || selection !== null);

  return (
    <PageLayout sidebar={sidebar}>
      <section className="pw-list" aria-labelledby="pw-list-title">
        <PageHead
          title={<span id="pw-list-title">{LIST_TEXTS.title}</span>}
          actions={
            <>
              <Link className="mv-btn mv-btn--ghost" to="/herramientas/generador">
                {LIST_TEXTS.generator}
              </Link>
              <Link className="mv-btn mv-btn--ghost" to="/herramientas/salud">
                {LIST_TEXTS.health}
              </Link>
              {selection ? null : (
                <Button variant="secondary" onClick={() => setSelection(new Map())}>
                  {LIST_TEXTS.selection}
                </Button>
              )}
              {add}
            </>
          }
        />
        <div className="pw-controls">
          <TextField label={LIST_TEXTS.search} type="search" placeholder={LIST_TEXTS.searchHint} value={query} onChange={(e) => setQuery(e.target.value)} fieldClassName="pw-search" />
          {!wide ? (
            <Select
              label="Filtrar"
              value={current ?? "all"}
              options={filterOptions}
              onChange={(v) => setFilter(parseFilter(v))}
            />
          ) : null}
          <Select<SortName> label={LIST_TEXTS.sort} value={sort} options={(Object.keys(SORT_LABELS) as SortName[]).map((s) => ({ value: s, label: SORT_LABELS[s] }))} onChange={setSort} />
        </div>
        {data.toReview > 0 ? (
          <NoticeBox tone="warning" icon="shield-alert" actions={<Link to="/herramientas/salud">{LIST_TEXTS.reviewInHealth}</Link>}>
            {toReview(data.toReview)}
          </NoticeBox>
        ) : null}
        {selectionBar}
        {progress ? <ProgressBar value={progress.done} max={Math.max(1, progress.total)} label={progressText(progress.verb, progress.done, progress.total)} /> : null}
        <div className={pane ? "pw-split" : undefined}>
        {body ?? (
          <ul className="pw-rows" aria-label={LIST_TEXTS.title}>
            {listed.slice(0, shown).map((r) => (
              <LoginRow
                key={rowKey(r.entry)}
                row={r}
                weak={data.weak.has(rowKey(r.entry))}
                selecting={selection !== null}
                selectable={selectable(r)}
                selected={selection?.has(rowKey(r.entry)) === true}
                open={openedKey === rowKey(r.entry)}
                dragRefs={() => {
                  const key = rowKey(r.entry);
                  return selection?.has(key) ? selectedRefs : [{ vaultId: r.entry.vaultId, itemId: r.entry.itemId }];
                }}
                onOpen={(e) => {
                  if (selection) toggle(r, e.shiftKey);
                  else if (wide) setOpened({ vaultId: r.entry.vaultId, itemId: r.entry.itemId });
                  else navigate(itemPath(r.entry));
                }}
                onToggle={(range) => toggle(r, range)}
                onMenu={(at) => setMenu({ row: r, at })}
              />
            ))}
          </ul>
        )}
        {pane}
        </div>
      </section>
      {folders.dialogs}
      {menu ? <Menu at={menu.at} items={rowMenu(menu.row)} label={`Acciones de ${rowTitle(menu.row.record)}`} onClose={() => setMenu(null)} /> : null}
      {sharing ? <ShareLinkDialog {...loginShareSubject(space, sharing.entry, sharing.record)} onClose={() => setSharing(null)} /> : null}
      <ConfirmDialog
        open={deleting !== null}
        title={deleting ? (bulkDelete ? deleteManyTitle(deleting.length) : deleteOneTitle(rowTitle(deleting[0]!.record))) : ""}
        description={deleting ? (bulkDelete ? deleteManyText(deleting.length, deleteShared) : `${LIST_TEXTS.deleteOneText}${deleteShared ? LIST_TEXTS.deleteSharedText : ""}`) : undefined}
        confirmLabel={LIST_TEXTS.delete}
        confirmWord={deleting && bulkDelete && deleting.length > DELETE_WORD_OVER ? LIST_TEXTS.deleteWord : undefined}
        danger
        busy={progress !== null}
        onConfirm={() => void runDelete()}
        onCancel={() => setDeleting(null)}
      />
      {editingSite ? <SiteEditDialog count={selectedRefs.length} busy={progress !== null} onSave={runSiteEdit} onClose={() => setEditingSite(false)} /> : null}
    </PageLayout>
  );
}

function listBody(input: {
  data: ListData;
  listed: Row[];
  filter: ListFilter;
  query: string;
  add: ReactNode;
  navigate: (to: string) => void;
  vaultsById: Map<string, ListData["vaults"][number]>;
  writableHere: boolean;
}) {
  const { data, listed, filter } = input;
  if (data.rows.length === 0) {
    return (
      <EmptyState
        icon="key"
        title={LIST_TEXTS.emptyTitle}
        text={LIST_TEXTS.emptyText}
        actions={
          <>
            {input.add}
            <Button variant="secondary" onClick={() => input.navigate("/herramientas/importar-exportar/contrasenas")}>
              {LIST_TEXTS.importOther}
            </Button>
          </>
        }
      />
    );
  }
  if (listed.length > 0) return null;
  if (input.query.trim()) return <EmptyState icon="search" text={LIST_TEXTS.noMatch} />;
  if (filter.kind === "favorites") return <EmptyState icon="star" text={LIST_TEXTS.noFavorites} />;
  if (filter.kind === "vault") return <EmptyState icon="key" text={LIST_TEXTS.emptyVault} />;
  if (filter.kind === "folder") {
    return input.writableHere ? (
      <EmptyState icon="folder" title={LIST_TEXTS.emptyFolderTitle} text={LIST_TEXTS.emptyFolderText} actions={input.add} />
    ) : (
      <EmptyState icon="folder" title={LIST_TEXTS.emptyFolderTitle} text={LIST_TEXTS.emptyFolderViewer} />
    );
  }
  return <EmptyState icon="search" text={LIST_TEXTS.noMatch} />;
}

function LoginRow(props: {
  row: Row;
  weak: boolean;
  selecting: boolean;
  selectable: boolean;
  selected: boolean;
  open: boolean;
  dragRefs: () => LoginRef[];
  onOpen: (e: MouseEvent) => void;
  onToggle: (range: boolean) => void;
  onMenu: (at: Point) => void;
}) {
  const { entry, record } = props.row;
  const title = rowTitle(record);
  const badge = rowBadge(entry, record, props.weak);
  const onDragStart = (e: DragEvent) => {
    e.dataTransfer.setData(DRAG_TYPE, dragPayload(props.dragRefs()));
    e.dataTransfer.effectAllowed = "move";
  };
  return (
    <li className={props.selected ? "pw-row pw-row--selected" : props.open ? "pw-row pw-row--open" : "pw-row"} draggable={props.selectable} onDragStart={onDragStart}>
      {props.selecting ? (
        props.selectable ? (
          <span className="pw-row__check" onClick={(e) => e.shiftKey && (e.preventDefault(), props.onToggle(true))}>
            <Checkbox label={<span className="mv-visually-hidden">{`Seleccionar ${title}`}</span>} checked={props.selected} onChange={() => props.onToggle(false)} />
          </span>
        ) : (
          <span className="pw-row__readonly">{LIST_TEXTS.readOnly}</span>
        )
      ) : null}
      <button
        type="button"
        className="pw-row__main"
        onClick={props.onOpen}
        aria-label={props.selecting ? `Seleccionar ${title}` : undefined}
        aria-current={props.open && !props.selecting ? "true" : undefined}
      >
        <Avatar name={title} size={36} />
        <span className="pw-row__text">
          <span className="pw-row__title">
            {title}
            {record.favorite ? <Icon name="star" size={14} className="pw-row__star" aria-label="Favorita" /> : null}
          </span>
          <span className="pw-row__sub">{rowSubtitle(record)}</span>
        </span>
        {badge ? <Badge tone={badge === "Firma no válida" ? "danger" : badge === "Débil" ? "warning" : badge === "Pendiente" ? "accent" : "neutral"}>{badge}</Badge> : null}
      </button>
      <IconButton
        icon="more"
        label={`Acciones de ${title}`}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          props.onMenu({ x: r.left, y: r.bottom });
        }}
      />
    </li>
  );
}

function SiteEditDialog(props: { count: number; busy: boolean; onSave: (rule: MatchRule | null, site: string) => Promise<string | null>; onClose: () => void }) {
  const [rule, setRule] = useState<string>("");
  const [site, setSite] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setError(await props.onSave(rule === "" ? null : (rule as MatchRule), site));
  };
  return (
    <Dialog
      open
      onClose={props.onClose}
      closable={!props.busy}
      title={LIST_TEXTS.siteTitle}
      description={selectedCount(props.count)}
      onSubmit={() => void submit()}
      footer={
        <>
          <Button variant="secondary" onClick={props.onClose} disabled={props.busy}>
            {LIST_TEXTS.cancel}
          </Button>
          <Button type="submit" variant="primary" loading={props.busy}>
            Aplicar
          </Button>
        </>
      }
    >
      <Select
        label="Regla"
        value={rule}
        options={[{ value: "", label: LIST_TEXTS.keepRule }, ...(Object.keys(RULE_LABELS) as MatchRule[]).map((r) => ({ value: r, label: RULE_LABELS[r] }))]}
        onChange={setRule}
        hint={LIST_TEXTS.siteHint}
      />
      <TextField label={LIST_TEXTS.siteReplace} hint={LIST_TEXTS.siteReplaceHint} value={site} onChange={(e) => setSite(e.target.value)} />
      {error ? <NoticeBox tone="danger">{error}</NoticeBox> : null}
    </Dialog>
  );
}
