// The code list: filters, search, order and view, notices, the cards and the donation prompt.
import { startTransition, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router";

import type { Client } from "../../../sdk/client";
import { allTags, filterByTags, isFavorite, normalizeSearch, searchItems, setSortMode, sortCodeEntries, type SortMode } from "../../../sdk/codes";
import type { CodeEntry, VaultSummary } from "../../../sdk/codes/vault_service";
import {
  Button,
  Checkbox,
  ConfirmDialog,
  EmptyState,
  FilterChips,
  Menu,
  NoticeBox,
  PageHead,
  ClockItem,
  LivePeriodBar,
  SegmentedControl,
  Select,
  SideNav,
  Skeleton,
  TextField,
  useToast,
  useWindowed,
  type MenuEntry,
  type OtpCardMode,
  type Point,
  type SideNavItem,
} from "../../kit";
import { PageLayout, WIDE_MIN_PX } from "../../shell/frame";
import { urls } from "../../shell/paths";
import { useClient, useClientKind, useMinWidth, usePrefs, useSession } from "../../shell/providers";
import { COPY_TEXTS, toggleFavorite, useCopyCode, useHotpNext } from "./actions";
import { useAddCode } from "./add_host";
import { CodeCard } from "./card";
import { codeState } from "./code_state";
import { codesCache, useCodesData, usePendingChanges, type CodesData } from "./data";
import { DonationPrompt } from "./donation";
import { DRAG_TYPE, listUrl, useFolderController } from "./folders";
import { lastSyncText } from "./format";
import { useCodesView, useHideCodesSetting } from "./local_settings";
import { rememberListPlace } from "./place";
import { count, displayName, sortVaults, vaultColor, vaultLabel } from "./texts";

export const REVEAL_MS = 30_000;
/** At most this many cards in the first frame; the rest follow without holding the page. */
const FIRST_CARDS = 48;

/**
 * The cards a window of this size shows at once, for the first frame: each card drawn beyond
 * them costs the unlock its time. Counted from the window less the side bar and the list's header
 * (a little less than both), so it errs towards one row too many.
 */
function firstCards(mode: OtpCardMode, width: number, height: number): number {
  const perRow = mode === "grid" ? Math.max(1, Math.floor((width - 240) / 280)) : 1;
  const rows = Math.max(1, Math.ceil((height - 200) / (mode === "compact" ? 48 : 180)));
  return Math.min(FIRST_CARDS, perRow * rows);
}
/** Longer lists draw only the cards near the screen. */
const WINDOWED_FROM = 150;

const SORT_LABELS: Record<SortMode, string> = {
  alphabetical: "Nombre (A–Z)",
  newest: "Más recientes primero",
  oldest: "Más antiguos primero",
  manual: "Manual",
};
const SORT_SHORT: Record<SortMode, string> = { alphabetical: "A–Z", newest: "Recientes", oldest: "Antiguos", manual: "manual" };
const SORT_ORDER: SortMode[] = ["alphabetical", "newest", "oldest", "manual"];

type Filter = { kind: "all" } | { kind: "fav" } | { kind: "vault"; vaultId: string };

function readFilter(f: string | null): Filter {
  if (f === "fav") return { kind: "fav" };
  if (f?.startsWith("v:") && f.length > 2) return { kind: "vault", vaultId: f.slice(2) };
  return { kind: "all" };
}

const refKey = (e: CodeEntry) => `${e.ref.vaultId}/${e.ref.itemId}`;

export interface ListInput {
  entries: readonly CodeEntry[];
  prefs: CodesData["prefs"];
  filter: Filter;
  folderId: string | null;
  onlyFolder: boolean;
  tags: readonly string[];
  query: string;
}

/** The entries shown: filter, folder, tags, then search or order. */
export function listedEntries(input: ListInput): CodeEntry[] {
  let list: CodeEntry[] = [...input.entries];
  if (input.filter.kind === "fav") list = list.filter((e) => isFavorite(input.prefs, e.ref));
  else if (input.filter.kind === "vault") {
    const id = input.filter.vaultId;
    list = list.filter((e) => e.ref.vaultId === id);
    if (input.folderId && (input.query.trim() === "" || input.onlyFolder)) {
      const folder = input.folderId;
      list = list.filter((e) => folderChain(e).includes(folder));
    }
  }
  if (input.tags.length) list = filterByTags(list, input.tags);
  return input.query.trim() ? searchItems(list, input.query) : sortCodeEntries(list, input.prefs);
}

// The entry's folder and its ancestors, as the vault service placed it.
const chains = new WeakMap<CodeEntry, string[]>();
export function setFolderChain(entry: CodeEntry, ids: string[]): void {
  chains.set(entry, ids);
}
function folderChain(entry: CodeEntry): string[] {
  return chains.get(entry) ?? (entry.folderId ? [entry.folderId] : []);
}

export function CodeListPage() {
  const client = useClient();
  const data = useCodesData(client);
  const session = useSession();
  const kind = useClientKind();
  const wide = useMinWidth(WIDE_MIN_PX) || kind === "desktop";
  const [appPrefs] = usePrefs();
  const [view, setView] = useCodesView();
  const mode: OtpCardMode = view === "compact" ? "compact" : wide ? "grid" : "expanded";
  const [hideSetting] = useHideCodesSetting();
  const hidden = hideSetting || appPrefs.hideCodes;
  const [params, setParams] = useSearchParams();
  const location = useLocation();
  const navigate = useNavigate();
  const toast = useToast();
  const addCode = useAddCode();
  const filter = readFilter(params.get("f"));
  const folderId = filter.kind === "vault" ? params.get("carpeta") : null;
  const tags = params.getAll("t");
  const [query, setQuery] = useState("");
  const [onlyFolder, setOnlyFolder] = useState(false);
  const [revealed, setRevealed] = useState<ReadonlySet<string>>(() => new Set());
  const revealTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const [menu, setMenu] = useState<{ entry: CodeEntry; at: Point } | null>(null);
  const [deleting, setDeleting] = useState<CodeEntry | null>(null);
  const [busyDelete, setBusyDelete] = useState(false);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => rememberListPlace(`${location.pathname}${location.search}`), [location.pathname, location.search]);
  useEffect(() => {
    const timers = revealTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);
  // "/" focuses the search while no field has the focus.
  useEffect(() => {
    if (!wide) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target instanceof HTMLElement ? e.target : null;
      if (t && (t.closest("input, textarea, select, [contenteditable='true']") || t.isContentEditable)) return;
      e.preventDefault();
      search.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [wide]);

  const vaultsById = useMemo(() => new Map(data.vaults.map((v) => [v.vaultId, v] as const)), [data.vaults]);
  const writable = (v: VaultSummary | undefined) => !!v && v.role !== "viewer" && !v.blocked;
  const alertItems = useMemo(() => new Set(data.alerts.filter((a) => a.itemId).map((a) => `${a.vaultId}/${a.itemId}`)), [data.alerts]);
  const folderNames = useMemo(() => {
    const out: { vaultId: string; id: string; name: string; path: string[] }[] = [];
    for (const t of data.folderTrees) for (const f of t.folders) out.push({ vaultId: t.vaultId, id: f.id, name: f.name, path: f.path });
    return out;
  }, [data.folderTrees]);
  useMemo(() => {
    const byVault = new Map(data.folderTrees.map((t) => [t.vaultId, t.tree] as const));
    for (const e of data.entries) {
      const tree = byVault.get(e.ref.vaultId);
      const node = e.folderId ? tree?.folders.get(e.folderId) : undefined;
      if (node) setFolderChain(e, node.pathIds);
    }
  }, [data.entries, data.folderTrees]);

  const deferredQuery = useDeferredValue(query);
  const listed = useMemo(
    () => listedEntries({ entries: data.entries, prefs: data.prefs, filter, folderId, onlyFolder, tags, query: deferredQuery }),
    // The filter and tags come from the address, compared by their text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [data.entries, data.prefs, params.toString(), onlyFolder, deferredQuery],
  );

  // The first cards in the first frame, the rest right after; a long list only near the screen.
  const cards = useRef<HTMLUListElement>(null);
  const windowed = useWindowed(cards, listed.length, { from: WINDOWED_FROM, first: FIRST_CARDS });
  const [shown, setShown] = useState(() => firstCards(mode, window.innerWidth, window.innerHeight));
  useEffect(() => {
    if (windowed.on || shown >= listed.length) return undefined;
    const t = setTimeout(() => startTransition(() => setShown((n) => n * 4)), 0);
    return () => clearTimeout(t);
  }, [windowed.on, shown, listed.length]);
  const drawn = windowed.on ? { start: windowed.start, end: windowed.end } : { start: 0, end: Math.min(shown, listed.length) };

  const copy = useCopyCode(client);
  const next = useHotpNext(client, copy);
  const onCopy = useCallback((e: CodeEntry, code: string) => copy(code, e.item.issuer.trim()), [copy]);
  const onNext = useCallback((e: CodeEntry) => next(e.ref, e.item.issuer.trim()), [next]);
  const onOpen = useCallback((e: CodeEntry) => navigate(urls.code(e.ref.vaultId, e.ref.itemId)), [navigate]);
  const onMenu = useCallback((e: CodeEntry, at: Point) => setMenu({ entry: e, at }), []);
  const onReveal = useCallback((e: CodeEntry) => {
    const key = refKey(e);
    setRevealed((s) => new Set(s).add(key));
    const timers = revealTimers.current;
    const old = timers.get(key);
    if (old) clearTimeout(old);
    timers.set(
      key,
      setTimeout(() => {
        timers.delete(key);
        setRevealed((s) => {
          const n = new Set(s);
          n.delete(key);
          return n;
        });
      }, REVEAL_MS),
    );
  }, []);

  const setFilter = (f: string | null) => {
    const p = new URLSearchParams(params);
    if (f) p.set("f", f);
    else p.delete("f");
    p.delete("carpeta");
    setParams(p, { replace: true });
  };
  const toggleTag = (tag: string) => {
    const p = new URLSearchParams(params);
    const now = p.getAll("t");
    p.delete("t");
    for (const t of now.includes(tag) ? now.filter((x) => x !== tag) : [...now, tag]) p.append("t", t);
    setParams(p, { replace: true });
  };
  const setSort = async (mode: SortMode) => {
    const cache = codesCache(client);
    const next = setSortMode(data.prefs, mode);
    cache.setPrefs(next);
    try {
      cache.setPrefs(await client.vaults.savePreferences(next));
    } catch {
      cache.setPrefs(data.prefs);
    }
  };

  const vaults = useMemo(() => sortVaults(data.vaults.filter((v) => !v.blocked)), [data.vaults]);
  const vaultOptionLabel = (v: VaultSummary) => (v.restricted ? `${vaultLabel(v)} · privada` : vaultLabel(v));
  const folders = useFolderController({ client, data, vaults, selectedVault: filter.kind === "vault" ? filter.vaultId : null, selectedFolder: folderId });
  const favCount = data.entries.filter((e) => isFavorite(data.prefs, e.ref)).length;
  const tagList = useMemo(() => allTags(data.entries.map((e) => e.item)), [data.entries]);
  const tagCounts = useMemo(() => {
    const m = new Map<string, number>();
    for (const t of tagList) m.set(t, filterByTags(data.entries, [t]).length);
    return m;
  }, [tagList, data.entries]);
  const title = !wide
    ? "Códigos"
    : filter.kind === "fav"
      ? "Favoritos"
      : filter.kind === "vault"
        ? folderId
          ? (folderNames.find((f) => f.id === folderId)?.name ?? vaultLabel(vaultsById.get(filter.vaultId)))
          : vaultLabel(vaultsById.get(filter.vaultId))
        : "Todos";
  const sharedBar = mode !== "grid" && listed.some((e) => !e.item.mobileOnly && e.item.type !== "hotp" && (e.item.type === "steam" || e.item.period === 30));
  const mobileOnly = data.entries.filter((e) => e.item.mobileOnly).length;
  const pendingRows = usePendingChanges(client, data, !session.online);
  const showVaultLabels = data.vaults.length > 1;
  const matchingFolders =
    data.foldersEnabled && query.trim() ? folderNames.filter((f) => normalizeSearch(f.name).includes(normalizeSearch(query))) : [];

  const menuItems = (e: CodeEntry): MenuEntry[] => {
    const v = vaultsById.get(e.ref.vaultId);
    const canWrite = writable(v);
    const fav = isFavorite(data.prefs, e.ref);
    const items: MenuEntry[] = [];
    if (e.item.type !== "hotp" && !e.item.mobileOnly) {
      items.push({ label: "Copiar código", icon: "copy", onSelect: () => void onCopy(e, codeOf(e, Math.floor(Date.now() / 1000))) });
    }
    items.push({ label: "Detalles", icon: "info", onSelect: () => onOpen(e) });
    const folderItems = folders.cardMenu(e);
    const moveItem = folderItems.find((i) => i !== "separator" && i.label === "Mover a…");
    if (moveItem) items.push(moveItem);
    if (canWrite) items.push({ label: "Editar", icon: "edit", onSelect: () => navigate(urls.codeEditor(e.ref.vaultId, e.ref.itemId)) });
    items.push({
      label: fav ? "Quitar de favoritos" : "Favorito",
      icon: "star",
      onSelect: () => void toggleFavorite(client, data.prefs, e.ref),
    });
    if (canWrite) {
      items.push({ label: "Etiquetas…", onSelect: () => navigate(`${urls.codeEditor(e.ref.vaultId, e.ref.itemId)}#etiquetas`) });
    }
    items.push(...folderItems.filter((i) => i !== moveItem));
    if (canWrite) {
      items.push("separator", { label: "Eliminar", icon: "trash", danger: true, onSelect: () => setDeleting(e) });
    }
    return items;
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    setBusyDelete(true);
    try {
      await client.vaults.deleteItem(deleting.ref);
      setDeleting(null);
      codesCache(client).schedule();
    } catch {
      toast.show(COPY_TEXTS.deleteFailed, { icon: "alert-circle" });
    } finally {
      setBusyDelete(false);
    }
  };

  const placeholder = `Buscar en ${count(data.entries.length, "código", "códigos")}`;
  const searchField = (
    <TextField
      ref={search}
      label="Buscar códigos"
      type="search"
      placeholder={placeholder}
      value={query}
      onChange={(e) => setQuery(e.target.value)}
      end={wide ? <kbd className="cd-kbd" aria-hidden="true">/</kbd> : undefined}
      fieldClassName="cd-search"
    />
  );
  const sortMenu = (
    <div className="cd-toolbar" role="group" aria-label="Vista y orden">
      <Select<SortMode>
        label={wide ? `Orden: ${SORT_SHORT[data.prefs.sortMode]}` : "Orden"}
        value={data.prefs.sortMode}
        options={SORT_ORDER.map((m) => ({ value: m, label: SORT_LABELS[m] }))}
        onChange={(m) => void setSort(m)}
        hint="Tus favoritos siempre van primero."
      />
      <SegmentedControl<"expanded" | "compact">
        label="Vista"
        value={view}
        options={[
          { value: "expanded", label: "Tarjetas" },
          { value: "compact", label: wide ? "Lista" : "Compacta" },
        ]}
        onChange={setView}
      />
    </div>
  );

  const sideItems: SideNavItem[] = [
    { to: "/codigos", label: "Todos", count: data.entries.length, current: filter.kind === "all", icon: "shield" },
    { to: "/codigos?f=fav", label: "Favoritos", count: favCount, current: filter.kind === "fav", icon: "star" },
  ];
  const vaultItems: SideNavItem[] = vaults.map((v) => ({
    to: listUrl(v.vaultId),
    label: vaultOptionLabel(v),
    count: data.entries.filter((e) => e.ref.vaultId === v.vaultId).length,
    current: filter.kind === "vault" && filter.vaultId === v.vaultId && !folderId,
    children: data.foldersEnabled
      ? (data.folderTrees.find((t) => t.vaultId === v.vaultId)?.folders ?? []).map((f) => ({
          to: listUrl(v.vaultId, f.id),
          label: `${"· ".repeat(Math.max(0, f.depth - 1))}${f.name}`,
          count: f.totalItemCount,
          current: folderId === f.id,
        }))
      : undefined,
  }));
  const sidebar = wide ? (
    <div className="cd-side">
      <SideNav label="Filtrar códigos" items={sideItems} />
      {data.foldersEnabled ? folders.sidebar : vaultItems.length ? <SideNav label="Bóvedas y carpetas" title="Bóvedas y carpetas" items={vaultItems} /> : null}
      {tagList.length ? (
        <FilterChips
          label="Etiquetas"
          options={tagList.map((t) => ({ value: t, label: `#${t}`, count: tagCounts.get(t) }))}
          selected={tags}
          onToggle={toggleTag}
        />
      ) : null}
    </div>
  ) : null;

  const addButton = (
    <Button icon="plus" onClick={() => addCode()}>
      Agregar código
    </Button>
  );
  const headButton = folders.selecting ? (
    <Button variant="primary" onClick={folders.stopSelecting}>
      Listo
    </Button>
  ) : (
    addButton
  );

  let body;
  if (data.status === "loading") {
    body = (
      <div role="status" aria-label="Cargando códigos">
        <Skeleton rows={4} variant="card" />
      </div>
    );
  } else if (data.status === "error") {
    body = <NoticeBox tone="danger" title="Algo salió mal. Inténtalo de nuevo." />;
  } else if (data.entries.length === 0) {
    body = (
      <EmptyState
        icon="shield"
        title="Tu bóveda está vacía"
        text="Agrega tu primer código y Morvalen lo cuidará en todos tus dispositivos."
        actions={
          <>
            {addButton}
            <Button variant="secondary" icon="camera" onClick={() => navigate("/codigos/agregar")}>
              Escanear un QR
            </Button>
            <Button variant="ghost" onClick={() => navigate("/herramientas/importar-exportar")}>
              Importar desde otra app
            </Button>
          </>
        }
      />
    );
  } else if (listed.length === 0) {
    body = (
      <EmptyState
        icon="search"
        text={
          query.trim()
            ? `Sin resultados para «${query.trim()}».`
            : filter.kind === "fav"
              ? "Aún no marcas favoritos. Abre un código y toca ★."
              : "No hay códigos en esta bóveda."
        }
      />
    );
  } else {
    body = (
      <>
        {sharedBar ? <LivePeriodBar period={30} /> : null}
        <ul
          ref={cards}
          className={`cd-cards cd-cards--${mode}`}
          aria-label="Códigos"
          style={windowed.style}
          onFocus={windowed.onFocus}
          onBlur={windowed.onBlur}
        >
          {listed.slice(drawn.start, drawn.end).map((e, i) => {
            const v = vaultsById.get(e.ref.vaultId);
            const key = refKey(e);
            return (
              <ClockItem
                key={key}
                position={windowed.on ? { index: drawn.start + i + 1, of: listed.length } : undefined}
                className={folders.selecting ? "cd-cards__item cd-cards__item--selecting" : "cd-cards__item"}
                draggable={folders.dragData(e) !== null}
                onDragStart={(ev) => {
                  const payload = folders.dragData(e);
                  if (!payload) return;
                  ev.dataTransfer.setData(DRAG_TYPE, payload);
                  ev.dataTransfer.effectAllowed = "move";
                }}
              >
                {folders.selecting ? <Checkbox label={`Seleccionar ${displayName(e.item)}`} checked={folders.isSelected(e)} onChange={() => folders.toggle(e)} /> : null}
                <CodeCard
                  entry={e}
                  mode={mode}
                  sharedBar={sharedBar}
                  favorite={isFavorite(data.prefs, e.ref)}
                  hidden={hidden}
                  revealed={revealed.has(key)}
                  alert={alertItems.has(key)}
                  vaultName={showVaultLabels ? (e.folderPath.length ? e.folderPath[e.folderPath.length - 1]! : vaultLabel(v)) : null}
                  vaultColor={showVaultLabels ? vaultColor(v) : null}
                  onCopy={onCopy}
                  onNext={onNext}
                  onReveal={onReveal}
                  onOpen={onOpen}
                  onMenu={onMenu}
                />
              </ClockItem>
            );
          })}
        </ul>
        <DonationPrompt client={client} />
      </>
    );
  }

  return (
    <PageLayout sidebar={sidebar}>
      <section className="cd-list" aria-labelledby="cd-list-title">
        <PageHead title={<span id="cd-list-title">{title}</span>} actions={headButton} />
        {folders.selectionBar}
        <div className="cd-controls">
          {searchField}
          {data.foldersEnabled && folderId && query.trim() ? (
            <Checkbox label="Solo en esta carpeta (incluye subcarpetas)" checked={onlyFolder} onChange={setOnlyFolder} />
          ) : null}
          {!wide ? (
            <Select
              label="Filtrar"
              value={filter.kind === "all" ? "all" : filter.kind === "fav" ? "fav" : `v:${filter.vaultId}`}
              options={[
                { value: "all", label: "Todos" },
                { value: "fav", label: "★ Favoritos" },
                ...vaults.map((v) => ({ value: `v:${v.vaultId}`, label: vaultOptionLabel(v) })),
              ]}
              onChange={(value) => setFilter(value === "all" ? null : value)}
            />
          ) : null}
          {sortMenu}
        </div>
        {!wide ? folders.chips : null}
        {!wide && tagList.length ? (
          <FilterChips label="Etiquetas" options={tagList.map((t) => ({ value: t, label: `#${t}` }))} selected={tags} onToggle={toggleTag} />
        ) : null}
        {!session.online ? <NoticeBox tone="neutral" icon="wifi-off" title="Sin conexión · los códigos siguen funcionando" /> : null}
        {data.alerts.length > 0 ? (
          <NoticeBox tone="danger" icon="shield-alert" title="Detectamos datos alterados o antiguos" actions={<Link to="/herramientas/estado#integridad">Ver qué pasó</Link>}>
            No los aplicamos; tus códigos siguen iguales.
          </NoticeBox>
        ) : null}
        {mobileOnly > 0 ? (
          <NoticeBox tone="info" icon="smartphone">
            {mobileOnly === 1
              ? "1 código está marcado «Solo en móvil»: aquí no mostramos su código. Ábrelo en tu teléfono."
              : `${mobileOnly} códigos están marcados «Solo en móvil»: aquí no mostramos sus códigos. Ábrelos en tu teléfono.`}
          </NoticeBox>
        ) : null}
        {!session.online && pendingRows.length > 0 ? (
          <NoticeBox tone="warning" title="Cambios por subir">
            <p>Se sincronizan solos en cuanto vuelva la red. Última sincronización: {lastSyncText(session.sync.lastSyncAt)}</p>
            <ul className="cd-pending">
              {pendingRows.map((r) => (
                <li key={r.key}>
                  <strong>{r.kind}</strong> {r.name}
                </li>
              ))}
            </ul>
          </NoticeBox>
        ) : null}
        {matchingFolders.length ? (
          <section aria-label="Carpetas" className="cd-folders">
            <h2 className="cd-subtitle">Carpetas</h2>
            <ul>
              {matchingFolders.map((f) => (
                <li key={`${f.vaultId}/${f.id}`}>
                  <Link to={listUrl(f.vaultId, f.id)}>{f.path.join(" / ")}</Link>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {body}
      </section>
      {folders.dialogs}
      {menu ? <Menu at={menu.at} items={menuItems(menu.entry)} label={`Acciones de ${displayName(menu.entry.item)}`} onClose={() => setMenu(null)} /> : null}
      <ConfirmDialog
        open={deleting !== null}
        title={`¿Eliminar ${deleting?.item.issuer.trim() || "este código"}?`}
        description="Se elimina en todos tus dispositivos. Antes, desactiva la verificación en dos pasos en el servicio o perderás el acceso."
        confirmLabel="Eliminar código"
        danger
        busy={busyDelete}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setDeleting(null)}
      />
    </PageLayout>
  );
}

const codeOf = (e: CodeEntry, second: number): string => codeState(e.item, second).code;
