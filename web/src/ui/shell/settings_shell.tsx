import type { ReactNode } from "react";
import { useLocation } from "react-router";

import { EmptyState, PageHead, SideNav, type SideNavItem } from "../kit";
import type { AreaPages } from "./not_available";
import { isUnder } from "./paths";
import { useMinWidth } from "./providers";

export type SettingsGroup = "security" | "people" | "data" | "devices" | "appearance";

/** Which group of the settings a path belongs to; null for the settings home and the rest. */
export function settingsGroupOf(path: string): SettingsGroup | null {
  if (path.startsWith("/ajustes/seguridad") || path === "/ajustes/contrasena" || path === "/ajustes/kit" || isUnder(path, "/contrasenas/ajustes/recuperacion")) return "security";
  if (isUnder(path, "/ajustes/personas")) return "people";
  if (isUnder(path, "/ajustes/datos") || isUnder(path, "/ajustes/eliminar-cuenta")) return "data";
  if (isUnder(path, "/ajustes/dispositivos") || isUnder(path, "/ajustes/extension") || isUnder(path, "/ajustes/ssh")) return "devices";
  if (isUnder(path, "/ajustes/apariencia")) return "appearance";
  return null;
}

const GROUPS: { group: SettingsGroup; label: string; hint: string; to: string }[] = [
  { group: "security", label: "Seguridad y recuperación", hint: "Acceso, bloqueo, kit, contactos", to: "/ajustes/seguridad" },
  { group: "people", label: "Personas y plan", hint: "Familia y equipos", to: "/ajustes/personas" },
  { group: "data", label: "Datos y bóvedas", hint: "Bóvedas, espacios, eliminar cuenta", to: "/ajustes/datos" },
  { group: "devices", label: "Dispositivos", hint: "Sesiones, extensión, agente SSH", to: "/ajustes/dispositivos" },
  { group: "appearance", label: "Apariencia y privacidad", hint: "Tema, idioma, datos de uso", to: "/ajustes/apariencia" },
];

const SECURITY_LINKS = [
  { label: "Cómo entras", to: "/ajustes/seguridad#como-entras" },
  { label: "Bloqueo", to: "/ajustes/seguridad#bloqueo" },
  { label: "Kit de recuperación", to: "/ajustes/kit" },
  { label: "Contactos de confianza", to: "/ajustes/seguridad/contactos" },
  { label: "Modo viaje", to: "/ajustes/seguridad/modo-viaje" },
];

/** The group of the page stays marked on its sub-pages, unless one of its own links is the page. */
export function settingsNav(path: string, hash: string): SideNavItem[] {
  const current = settingsGroupOf(path);
  return GROUPS.map((g) => {
    const children = g.group === "security" && current === "security" ? SECURITY_LINKS.map((l) => ({ ...l, current: `${path}${hash}` === l.to })) : undefined;
    return { to: g.to, label: g.label, hint: g.hint, current: g.group === current && !children?.some((c) => c.current), children };
  });
}

/** Settings pages: the back link to their group (or the settings home) and, wide, the group navigation. */
export function SettingsLayout(props: { title: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  const { pathname, hash } = useLocation();
  const wide = useMinWidth(900);
  const group = settingsGroupOf(pathname);
  const groupHome = GROUPS.find((g) => g.group === group)?.to;
  const back = pathname === "/ajustes" ? undefined : { to: groupHome && groupHome !== pathname ? groupHome : "/ajustes" };
  return (
    <div className={wide ? "mv-page mv-page--sidebar" : "mv-page"}>
      {wide ? (
        <aside className="mv-page__side">
          <SideNav label="Ajustes" title="Ajustes" items={settingsNav(pathname, hash)} />
        </aside>
      ) : null}
      <div className="mv-page__main">
        <PageHead title={props.title} back={back} actions={props.actions} />
        {props.children}
      </div>
    </div>
  );
}

export function settingsPages(titles: Readonly<Record<string, string>>): AreaPages {
  return Object.fromEntries(
    Object.entries(titles).map(([key, title]) => [
      key,
      () => (
        <SettingsLayout title={title}>
          <EmptyState icon="clock" title="Aún no disponible" text="Esta pantalla llegará en una próxima versión de Morvalen." />
        </SettingsLayout>
      ),
    ]),
  );
}
