import { useRef, useState, type ReactNode } from "react";
import { Link, NavLink, useLocation, useNavigate } from "react-router";

import type { SessionSnapshot } from "../../sdk/session/snapshot";
import { Icon, LogoMark, Menu, StatusDot, cx, type IconName, type MenuEntry, type Point, type Tone } from "../kit";
import { FrameBanners } from "./banners";
import { isUnder } from "./paths";
import { usePasswordsView, type PasswordsView } from "./passwords_view";
import { useClient, useClientKind, useEnvironment, useMinWidth, useSession } from "./providers";
import { shortcutHint } from "./search_index";
import { useShellActions } from "./shell_actions";

export const WIDE_MIN_PX = 900;

export type SyncState =
  | { kind: "offline"; pending: number }
  | { kind: "pending"; pending: number }
  | { kind: "error" }
  | { kind: "synced" };

export function syncState(s: Pick<SessionSnapshot, "online" | "sync">): SyncState {
  if (!s.online) return { kind: "offline", pending: s.sync.pending };
  if (s.sync.pending > 0) return { kind: "pending", pending: s.sync.pending };
  if (s.sync.lastError) return { kind: "error" };
  return { kind: "synced" };
}

const pendingText = (n: number) => `${n} ${n === 1 ? "pendiente" : "pendientes"}`;

/** The indicator's text and link: integrity alerts take the place of "Al día" and of the pending count. */
export function syncIndicator(s: Pick<SessionSnapshot, "online" | "sync" | "alerts">): { text: string; to: string; tone: Tone } {
  const state = syncState(s);
  if (s.alerts > 0 && (state.kind === "synced" || state.kind === "pending")) {
    return { text: s.alerts === 1 ? "1 alerta" : `${s.alerts} alertas`, to: "/herramientas/estado#integridad", tone: "danger" };
  }
  switch (state.kind) {
    case "offline":
      return { text: state.pending > 0 ? `Sin conexión · ${pendingText(state.pending)}` : "Sin conexión", to: "/herramientas/estado", tone: "neutral" };
    case "pending":
      return { text: pendingText(state.pending), to: "/herramientas/estado", tone: "warning" };
    case "error":
      return { text: "Error al sincronizar", to: "/herramientas/estado", tone: "danger" };
    case "synced":
      return { text: "Al día", to: "/herramientas/estado", tone: "success" };
  }
}

function SyncIndicator(props: { compact?: boolean }) {
  const s = useSession();
  const view = syncIndicator(s);
  const offline = !s.online;
  return (
    <Link className={cx("mv-sync", props.compact && "mv-sync--compact", `mv-sync--${view.tone}`)} to={view.to} aria-label={props.compact ? view.text : undefined}>
      {offline ? <Icon name="wifi-off-sm" size={16} /> : view.tone === "danger" ? <Icon name="alert-circle" size={16} /> : <StatusDot tone={view.tone} />}
      {props.compact ? null : <span>{view.text}</span>}
    </Link>
  );
}

interface Section {
  label: string;
  to: string;
  icon: IconName;
  current: (path: string) => boolean;
  locked?: boolean;
}

function sections(passwords: PasswordsView, withSettings: boolean): Section[] {
  const list: Section[] = [{ label: "Códigos", to: "/codigos", icon: "shield", current: (p) => isUnder(p, "/codigos") }];
  if (passwords.enabled) {
    list.push({
      label: "Contraseñas",
      to: "/contrasenas",
      icon: "key",
      current: (p) => isUnder(p, "/contrasenas"),
      locked: passwords.mode === "separated" && !passwords.unlocked,
    });
  }
  list.push({ label: "Herramientas", to: "/herramientas", icon: "settings", current: (p) => isUnder(p, "/herramientas") });
  if (withSettings) {
    list.push({
      label: "Ajustes",
      to: "/ajustes",
      icon: "user",
      current: (p) => ["/ajustes", "/recuperacion", "/familia", "/console"].some((b) => isUnder(p, b)),
    });
  }
  return list;
}

function SectionLinks(props: { items: Section[]; className: string }) {
  const path = useLocation().pathname;
  return (
    <>
      {props.items.map((s) => {
        const current = s.current(path);
        return (
          <NavLink key={s.to} to={s.to} className={cx(props.className, current && `${props.className}--current`)} aria-current={current ? "page" : undefined}>
            <Icon name={s.icon} size={18} />
            <span className="mv-nav__label">{s.label}</span>
            {s.locked ? (
              <>
                <Icon name="lock" size={14} className="mv-nav__lock" />
                <span className="mv-visually-hidden"> (bloqueada)</span>
              </>
            ) : null}
          </NavLink>
        );
      })}
    </>
  );
}

function AccountMenu() {
  const session = useSession();
  const env = useEnvironment();
  const actions = useShellActions();
  const navigate = useNavigate();
  const button = useRef<HTMLButtonElement>(null);
  const [at, setAt] = useState<Point | null>(null);
  const letter = (session.email?.trim()[0] ?? "M").toLocaleUpperCase("es-MX");
  const go = (to: string) => () => navigate(to);
  const items: MenuEntry[] = [
    { label: "Ajustes", icon: "settings", onSelect: go("/ajustes") },
    { label: "Seguridad y recuperación", icon: "shield", onSelect: go("/ajustes/seguridad") },
    { label: "Contactos de confianza", icon: "users", onSelect: go("/ajustes/seguridad/contactos") },
    { label: "Familia y Equipos", icon: "heart", onSelect: go("/ajustes/personas") },
    { label: "Descargar apps", icon: "download", onSelect: go("/descargas") },
    { label: "Apoya a Morvalen", icon: "star", onSelect: go("/ajustes/apoyar") },
    "separator",
    { label: env.lockLabel ?? "Bloquear", icon: "lock", hint: shortcutHint("L"), onSelect: () => void actions.lock() },
    { label: "Cerrar sesión", icon: "arrow-right", danger: true, onSelect: () => void actions.signOut() },
  ];
  const open = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setAt({ x: r.right, y: r.bottom + 6 });
  };
  return (
    <>
      <button
        ref={button}
        type="button"
        className="mv-account"
        aria-label="Tu cuenta"
        aria-haspopup="menu"
        aria-expanded={at !== null}
        onClick={() => (at ? setAt(null) : open())}
      >
        {letter}
      </button>
      {at ? <Menu at={at} align="end" items={items} onClose={() => setAt(null)} label="Tu cuenta" header={session.email ?? undefined} /> : null}
    </>
  );
}

function SearchField() {
  const actions = useShellActions();
  return (
    <div className="mv-topsearch">
      <Icon name="search" size={16} />
      <input
        className="mv-topsearch__input"
        aria-label="Buscar en Códigos y Contraseñas"
        placeholder="Buscar en Códigos y Contraseñas"
        value=""
        onFocus={() => actions.openSearch("", { fromField: true })}
        onChange={(e) => actions.openSearch(e.target.value)}
      />
      <kbd className="mv-kbd">{shortcutHint("K")}</kbd>
    </div>
  );
}

function FrameMain(props: { children?: ReactNode }) {
  return (
    <main className="mv-content" id="contenido">
      <FrameBanners />
      {props.children}
    </main>
  );
}

export function Frame(props: { children?: ReactNode }) {
  const client = useClient();
  const kind = useClientKind();
  const wideWindow = useMinWidth(WIDE_MIN_PX);
  const passwords = usePasswordsView(client);
  const wide = wideWindow || kind === "desktop";
  const actions = useShellActions();
  if (wide) {
    return (
      <div className="mv-frame mv-frame--wide">
        <header className="mv-topbar">
          <div className="mv-topbar__inner">
            <Link className="mv-brand" to="/codigos" aria-label="Morvalen · inicio">
              <LogoMark size={28} />
              <span className="mv-brand__name" aria-hidden="true">
                Morvalen
              </span>
            </Link>
            <nav className="mv-sections" aria-label="Secciones">
              <SectionLinks items={sections(passwords, false)} className="mv-section" />
            </nav>
            <SearchField />
            <SyncIndicator />
            <AccountMenu />
          </div>
        </header>
        <FrameMain>{props.children}</FrameMain>
      </div>
    );
  }
  return (
    <div className="mv-frame mv-frame--narrow">
      <header className="mv-appbar mv-appbar--large mv-frame__appbar">
        <LogoMark size={28} />
        <span className="mv-appbar__title">Morvalen</span>
        <div className="mv-appbar__actions">
          <button type="button" className="mv-iconbtn" aria-label="Buscar todo" onClick={() => actions.openSearch("")}>
            <Icon name="search" size={20} />
          </button>
          <SyncIndicator compact />
          <AccountMenu />
        </div>
      </header>
      <FrameMain>{props.children}</FrameMain>
      <nav className="mv-bottomnav" aria-label="Secciones">
        <SectionLinks items={sections(passwords, true)} className="mv-tab" />
      </nav>
    </div>
  );
}

/** A page with the optional folder-and-filter sidebar of the wide layout. */
export function PageLayout(props: { sidebar?: ReactNode; children?: ReactNode }) {
  return (
    <div className={cx("mv-page", props.sidebar ? "mv-page--sidebar" : null)}>
      {props.sidebar ? <aside className="mv-page__side">{props.sidebar}</aside> : null}
      <div className="mv-page__main">{props.children}</div>
    </div>
  );
}
