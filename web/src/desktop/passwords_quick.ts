// The passwords space's side of the quick window, run by the main window: its results and copies,
// the state the native side shows its shortcut by, and the unlock it asks for.
import type { Client } from "../sdk/client";
import { generatePassword } from "../sdk/passwords/generator";
import { repromptGrace } from "../sdk/passwords/reprompt_grace";
import type { LoginEntry } from "../sdk/passwords/space_content";
import type { PasswordsSpace } from "../sdk/passwords/space";
import { shownCode } from "../sdk/passwords/space_logins";
import { avatarInitial, avatarTint } from "../ui/kit/avatar";
import { ERROR_TEXTS, loginName } from "../ui/areas/passwords/texts";
import { reportPasswordsState, windows } from "./commands";
import { onNativeEvent } from "./native";
import { QUICK_MAX_ITEMS, type PasswordsQuickSide, type QuickItem, type QuickResults } from "./quick_responder";

export const REPORT_INTERVAL_MS = 30_000;
export const UNLOCK_DEADLINE_MS = 120_000;
export const UNLOCK_PATH = "/contrasenas/desbloquear";
const FOLDER_DEPTH = 16;

export const QUICK_COPY_TEXTS = {
  reauthFailed: "No pudimos verificar tu contraseña.",
  codesLocked: "Desbloquea Códigos para copiar el 2FA",
  totpUnavailable: "Código 2FA no disponible",
  noTotp: "Este inicio de sesión no tiene código.",
} as const;

type Space = Pick<
  PasswordsSpace,
  "events" | "flags" | "status" | "unlocked" | "touch" | "listLogins" | "search" | "getLogin" | "listFolders" | "reauthenticate" | "totpFor"
>;

// Made at first use, not with the window's first screen.
let collator: Intl.Collator | undefined;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function folderPaths(space: Space, vaultId: string): (folderId: string) => string | null {
  let byId: Map<string, { name: string; parentId: string | null }> | null = null;
  return (folderId) => {
    byId ??= new Map(space.listFolders(vaultId).map((f) => [f.folderId, f]));
    const names: string[] = [];
    let at: string | null = folderId;
    const seen = new Set<string>();
    while (at !== null && names.length < FOLDER_DEPTH && !seen.has(at)) {
      seen.add(at);
      const f = byId.get(at);
      if (!f) break;
      names.unshift(f.name);
      at = f.parentId;
    }
    return names.length ? names.join(" / ") : null;
  };
}

/** At most six logins for the quick window, with their folder paths read once per vault. */
export function loginItems(space: Space, query: string): QuickItem[] {
  const listed = query.trim() === "" ? favouritesFirst(space.listLogins()) : space.search(query);
  const chosen = listed.filter((e) => e.signature.state !== "invalid" && e.login.mobileOnly !== true).slice(0, QUICK_MAX_ITEMS);
  const paths = new Map<string, (folderId: string) => string | null>();
  return chosen.map((e) => {
    const name = loginName(e.login);
    const username = text(e.login.username);
    const item: QuickItem = {
      id: `${e.vaultId}/${e.itemId}`,
      label: [name, username].filter((p) => p.trim() !== "").join(" · "),
      code: null,
      initial: avatarInitial(name),
      tint: avatarTint(name),
      secondsLeft: null,
    };
    const folderId = typeof e.login.folderId === "string" ? e.login.folderId : null;
    if (folderId) {
      if (!paths.has(e.vaultId)) paths.set(e.vaultId, folderPaths(space, e.vaultId));
      const path = paths.get(e.vaultId)!(folderId);
      if (path) item.folder = path;
    }
    if (e.login.reprompt === true) item.reprompt = true;
    return item;
  });
}

function favouritesFirst(list: LoginEntry[]): LoginEntry[] {
  return list.slice().sort((a, b) => {
    const fa = a.login.favorite === true ? 0 : 1;
    const fb = b.login.favorite === true ? 0 : 1;
    collator ??= new Intl.Collator("es-MX", { sensitivity: "base" });
    return fa - fb || collator.compare(text(a.login.title), text(b.login.title));
  });
}

export interface PasswordsQuickBridge extends PasswordsQuickSide {
  stop(): void;
}

export interface BridgeOptions {
  now?: () => number;
  /** Moves the main window to a route; the hash router's address by default. */
  navigate?: (path: string) => void;
}

export function createPasswordsQuickBridge(client: Client, options: BridgeOptions = {}): PasswordsQuickBridge {
  const now = options.now ?? client.wiring.now;
  const navigate = options.navigate ?? ((path: string) => (window.location.hash = "#" + path));
  const scheduler = client.wiring.scheduler;
  const space = () => client.wiring.slots.peek<Space>("passwords") ?? null;
  const quickEnabled = () => {
    try {
      const f = space()?.flags();
      return f?.enabled === true && f.desktopQuickSearch === true;
    } catch {
      return false;
    }
  };
  const isUnlocked = () => space()?.unlocked === true;
  const available = () => {
    try {
      return quickEnabled() && space()!.status().configured === true;
    } catch {
      return false;
    }
  };

  let lastReport: string | null = null;
  const report = () => {
    const pair: [boolean, boolean] = [available(), isUnlocked()];
    const key = pair.join();
    if (key === lastReport) return;
    lastReport = key;
    void reportPasswordsState(...pair).catch(() => undefined);
  };

  let deadline: number | null = null;
  const requestUnlock = () => {
    deadline = now() + UNLOCK_DEADLINE_MS;
    navigate(UNLOCK_PATH);
  };

  const stops: (() => void)[] = [];
  let watched: Space | null = null;
  const watch = () => {
    const s = space();
    if (!s || s === watched) return;
    watched = s;
    stops.push(
      s.events.on("space.unlocked", () => {
        report();
        if (deadline !== null && now() <= deadline) void windows.openQuick("passwords").catch(() => undefined);
        deadline = null;
      }),
    );
    for (const name of ["space.locked", "space.reset", "space.modeChanged"]) stops.push(s.events.on(name, report));
  };
  watch();
  report();
  let timer: unknown = scheduler.set(function tick() {
    watch();
    report();
    timer = scheduler.set(tick, REPORT_INTERVAL_MS);
  }, REPORT_INTERVAL_MS);
  stops.push(() => scheduler.clear(timer));
  stops.push(client.session.subscribe(() => report()));
  stops.push(
    onNativeEvent("quick:unlock-passwords", () => {
      if (!quickEnabled()) return;
      if (isUnlocked()) void windows.openQuick("passwords").catch(() => undefined);
      else requestUnlock();
    }),
  );

  const search = async (seq: number, query: string): Promise<QuickResults> => {
    const s = space();
    if (!s || !quickEnabled()) return { seq, locked: false, items: [], space: "passwords", passwordsAvailable: false };
    if (!isUnlocked()) {
      requestUnlock();
      return { seq, locked: true, items: [], space: "passwords", passwordsAvailable: available() };
    }
    let items: QuickItem[] = [];
    try {
      items = loginItems(s, query);
    } catch {
      items = [];
    }
    s.touch();
    return { seq, locked: false, items, space: "passwords", passwordsAvailable: available() };
  };

  const totpValue = async (s: Space, vaultId: string, itemId: string): Promise<{ value: string } | { error: string }> => {
    try {
      const state = await s.totpFor(vaultId, itemId);
      if (state.status === "ok") return { value: shownCode(state) };
      if (state.status === "codes-locked") return { error: QUICK_COPY_TEXTS.codesLocked };
      if (state.status === "none") return { error: QUICK_COPY_TEXTS.noTotp };
      return { error: QUICK_COPY_TEXTS.totpUnavailable };
    } catch {
      return { error: QUICK_COPY_TEXTS.totpUnavailable };
    }
  };

  const copy = async (id: string, field: string, reprompt: string | undefined, clearAfterMs: number) => {
    const s = space();
    const guard = client.clipboard;
    if (!s || !isUnlocked() || !guard) return { ok: false };
    const slash = id.indexOf("/");
    const entry = slash > 0 ? s.getLogin(id.slice(0, slash), id.slice(slash + 1)) : null;
    if (!entry) return { ok: false };
    const grace = repromptGrace(s, now);
    if (entry.login.reprompt === true && field !== "username" && !grace.fresh()) {
      if (reprompt === undefined) return { ok: false, reprompt: true };
      try {
        await s.reauthenticate(reprompt);
      } catch (e) {
        const code = (e as { code?: unknown } | null)?.code;
        return { ok: false, reprompt: true, error: (typeof code === "string" && ERROR_TEXTS[code]) || QUICK_COPY_TEXTS.reauthFailed };
      }
      grace.mark();
    }
    let value: string;
    if (field === "username") value = text(entry.login.username);
    else if (field === "totp") {
      const got = await totpValue(s, entry.vaultId, entry.itemId);
      if ("error" in got) return { ok: false, error: got.error };
      value = got.value;
    } else value = text(entry.login.password);
    if (value === "") return { ok: false };
    // Locked while re-authenticating: the login is no longer ours to copy.
    if (!isUnlocked()) return { ok: false };
    await guard.copy(value, { clearAfterMs });
    s.touch();
    return { ok: true };
  };

  // A new password, copied without being kept anywhere else.
  const copyGenerated = async (clearAfterMs: number) => {
    const guard = client.clipboard;
    if (!guard) return false;
    await guard.copy(generatePassword({ length: 20 }), { clearAfterMs });
    return true;
  };

  return {
    available,
    search,
    copy,
    copyGenerated,
    stop() {
      for (const stop of stops.splice(0)) stop();
    },
  };
}

export { loginName };
