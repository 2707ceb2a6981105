// The whole route tree: guards, redirects and the lazily loaded pages of every area.
import { Suspense, lazy, useEffect, useState, type ComponentType, type ReactElement, type ReactNode } from "react";
import { Navigate, Outlet, Route, Routes, useLocation } from "react-router";

import type { Client } from "../../sdk/client";
import { Skeleton } from "../kit";
import { RecoveryAlertPage } from "./banners";
import { afterFirstPaint } from "./after_paint";
import { Frame } from "./frame";
import type { AreaPages } from "./not_available";
import { usePasswordsView } from "./passwords_view";
import { HOME_PATH, LEGACY_REDIRECTS, SIGN_IN_ENTRY_PATH, START_PATH, UNLOCK_PATH, isPublicPath, isUnder, placeOf, returnAfterUnlock } from "./paths";
import { useClient, useClientKind, useEnvironment, useSession } from "./providers";

export type AreaName = "public" | "desktop" | "codes" | "recovery" | "family" | "console" | "settings" | "passwords" | "tools";

type Area = { pages: AreaPages; prepare?: (client: Client) => void };

const AREAS: Record<AreaName, () => Promise<Area>> = {
  public: () => import("../areas/public"),
  desktop: () => import("../areas/desktop"),
  codes: () => import("../areas/codes"),
  recovery: () => import("../areas/recovery"),
  family: () => import("../areas/family"),
  console: () => import("../areas/console"),
  settings: () => import("../areas/settings"),
  passwords: () => import("../areas/passwords"),
  tools: () => import("../areas/tools"),
};

const lazyPages = new Map<string, ComponentType>();
const loadedAreas = new Map<AreaName, AreaPages>();

function loadArea(area: AreaName): Promise<Area> {
  return AREAS[area]().then((loaded) => {
    loadedAreas.set(area, loaded.pages);
    return loaded;
  });
}

/** Starts loading an area's chunk ahead of its first page: the window's first screen is in one. */
export function preloadArea(area: AreaName): void {
  void loadArea(area).catch(() => undefined);
}

/** A page of an area, loaded with its area's chunk on first use. */
function page(area: AreaName, key: string): ReactElement {
  const id = `${area}/${key}`;
  let Page = lazyPages.get(id);
  if (!Page) {
    const pick = (pages: AreaPages) => {
      const found = pages[key];
      if (!found) throw new Error(`no page ${id}`);
      return { default: found };
    };
    Page = lazy(() => {
      const loaded = loadedAreas.get(area);
      // A thenable that answers at once: React renders the page of a loaded area without first
      // committing the fallback.
      if (loaded) {
        const ready = pick(loaded);
        return { then: (resolve: (value: typeof ready) => void) => resolve(ready) } as unknown as Promise<typeof ready>;
      }
      return loadArea(area).then(({ pages }) => pick(pages));
    });
    lazyPages.set(id, Page);
  }
  return <Page />;
}

function useFrom(): string {
  return placeOf(useLocation());
}

/** Where the index and unknown paths go. */
function StartRedirect() {
  const { status } = useSession();
  if (status === "unlocked") return <Navigate to={HOME_PATH} replace />;
  if (status === "locked") return <Navigate to={UNLOCK_PATH} replace />;
  return <Navigate to={START_PATH} replace />;
}

/** Signed out → the welcome page, locked → the lock screen, each remembering the place. */
function Unlocked(props: { children?: ReactNode }) {
  const { status } = useSession();
  const from = useFrom();
  if (status === "signed_out") return <Navigate to={START_PATH} replace state={{ from }} />;
  if (status === "locked") return <Navigate to={UNLOCK_PATH} replace state={{ from }} />;
  return <>{props.children ?? <Outlet />}</>;
}

function SignedIn(props: { children?: ReactNode }) {
  const { status } = useSession();
  const from = useFrom();
  if (status === "signed_out") return <Navigate to={START_PATH} replace state={{ from }} />;
  return <>{props.children ?? <Outlet />}</>;
}

/** The passwords area: only while the space is enabled. */
function PasswordsEnabled() {
  const client = useClient();
  const view = usePasswordsView(client);
  const { status } = useSession();
  const from = useFrom();
  if (status === "signed_out") return <Navigate to={START_PATH} replace state={{ from }} />;
  if (!view.enabled) return <Navigate to={HOME_PATH} replace />;
  return page("passwords", "area");
}

/** The space's gate: the page once the space is open, else its set-up or unlock. */
function SpaceUnlocked() {
  return page("passwords", "gate");
}

/** The lock screen: once unlocked, back to the remembered place. */
function UnlockRoute() {
  const { status } = useSession();
  const location = useLocation();
  const from = (location.state as { from?: unknown } | null)?.from;
  // Entered locked, the screen moves on by itself once it has finished (it may still enable the
  // biometric unlock after the password opened the session).
  const [enteredLocked] = useState(() => status !== "unlocked");
  const client = useClient();
  // The codes list, where an unlock usually leads, is loaded while the password is typed, once the
  // lock screen is drawn, and its codes as soon as the session unlocks, before the list is on its way.
  const next = returnAfterUnlock(from);
  useEffect(() => {
    const toCodes = isUnder(next.split(/[?#]/, 1)[0]!, HOME_PATH);
    return afterFirstPaint(() => void loadArea("codes").then((area) => toCodes && area.prepare?.(client)).catch(() => undefined)).cancel;
  }, [client, next]);
  if (status === "unlocked" && !enteredLocked) return <Navigate to={next} replace />;
  if (status === "signed_out") return <Navigate to="/" replace />;
  return page("desktop", "unlock");
}

function SignInEntryRoute() {
  const { status } = useSession();
  if (status === "unlocked") return <Navigate to={HOME_PATH} replace />;
  if (status === "locked") return <Navigate to={UNLOCK_PATH} replace />;
  return page("desktop", "signInEntry");
}

/** Every route: locked outside the lock screen and the passwords area goes to the lock screen; pages
 * outside the frame stand alone. */
function RootLayout() {
  const location = useLocation();
  const { status } = useSession();
  const { publicExtras } = useEnvironment();
  const path = location.pathname;
  const inPasswords = isUnder(path, "/contrasenas");
  const loading = <Skeleton rows={4} />;
  if (status === "locked" && path !== UNLOCK_PATH && !inPasswords) {
    return <Navigate to={UNLOCK_PATH} replace state={{ from: placeOf(location) }} />;
  }
  if (status === "signed_out" || isPublicPath(path) || (status !== "unlocked" && !inPasswords)) {
    // The lock screen and the desktop's sign-in entry carry the extras at their foot; the sign-in
    // page places them itself.
    const foot = status !== "unlocked" && (path === UNLOCK_PATH || path === SIGN_IN_ENTRY_PATH) ? (publicExtras ?? null) : null;
    return (
      <div className={foot ? "mv-bare mv-bare--foot" : "mv-bare"}>
        <Suspense fallback={loading}>
          <Outlet />
        </Suspense>
        {foot ? <footer className="mv-bare__foot">{foot}</footer> : null}
      </div>
    );
  }
  return (
    <Frame>
      <Suspense fallback={loading}>
        <Outlet />
      </Suspense>
    </Frame>
  );
}

type Entry = readonly [path: string, area: AreaName, key: string];

const routeOf = ([path, area, key]: Entry) => <Route key={path} path={path} element={page(area, key)} />;

const PUBLIC: Entry[] = [
  ["bienvenida", "public", "welcome"],
  ["crear-cuenta", "public", "register"],
  ["crear-cuenta/contrasena", "public", "registerPassword"],
  ["crear-cuenta/verificar", "public", "registerVerify"],
  ["crear-cuenta/recuperacion", "public", "registerRecovery"],
  ["crear-cuenta/kit", "public", "registerKit"],
  ["crear-cuenta/passkey", "public", "registerPasskey"],
  ["crear-cuenta/primer-codigo", "public", "registerFirstCode"],
  ["iniciar-sesion", "public", "signIn"],
  ["recuperar-kit", "public", "recoverKit"],
  ["aviso-de-privacidad", "public", "privacy"],
  ["descargas", "public", "downloads"],
  ["terminos", "public", "terms"],
];

const CODES: Entry[] = [
  ["agregar", "codes", "add"],
  ["agregar/manual", "codes", "addManual"],
  ["agregar/confirmar", "codes", "addConfirm"],
  ["item/:vaultId/:itemId", "codes", "item"],
  ["item/:vaultId/:itemId/editar", "codes", "itemEdit"],
  ["importar/google", "codes", "importGoogle"],
  ["importar/archivo/:source", "codes", "importFile"],
  ["importar/revisar", "codes", "importReview"],
  ["importar/resultado", "codes", "importResult"],
  ["importar/authy", "codes", "importAuthy"],
  ["exportar", "codes", "export"],
  ["exportar/sin-cifrar", "codes", "exportPlain"],
  ["bovedas", "codes", "vaults"],
];

const RECOVERY_UNLOCKED: Entry[] = [
  ["recuperacion/contactos/:contactId/verificar", "recovery", "contactVerify"],
  ["recuperacion/contactos/:contactId/llave", "recovery", "contactKey"],
  ["recuperacion/modo", "recovery", "mode"],
  ["recuperacion/repartir", "recovery", "split"],
  ["recuperacion/solicitudes", "recovery", "requests"],
  ["recuperacion/solicitudes/:requestId", "recovery", "request"],
  ["recuperacion/solicitudes/:requestId/palabras", "recovery", "requestWords"],
];

const RECOVERY_OPEN: Entry[] = [
  ["recuperacion/pedir-ayuda", "recovery", "askForHelp"],
  ["contacts/invitations/:inviteId", "recovery", "contactInvitation"],
  ["recovery/cancel", "recovery", "cancel"],
];

const FAMILY: Entry[] = [
  ["familia", "family", "home"],
  ["familia/crear", "family", "create"],
  ["familia/miembros", "family", "members"],
  ["familia/verificar/:userId", "family", "verify"],
  ["familia/administrar", "family", "manage"],
  ["invitations/:inviteId", "family", "invitation"],
];

const CONSOLE: Entry[] = [
  ["console/crear", "console", "create"],
  ["console/:orgId", "console", "org"],
  ["console/:orgId/miembros", "console", "members"],
  ["console/:orgId/miembros/:userId/revocar", "console", "revoke"],
  ["console/:orgId/bovedas", "console", "vaults"],
  ["console/:orgId/bovedas/:vaultId/codigos", "console", "vaultCodes"],
  ["console/:orgId/bitacora", "console", "log"],
  ["console/:orgId/ajustes", "console", "settings"],
];

const SETTINGS: Entry[] = [
  ["ajustes", "settings", "home"],
  ["ajustes/contrasena", "settings", "password"],
  ["ajustes/kit", "settings", "kit"],
  ["ajustes/eliminar-cuenta", "settings", "deleteAccount"],
  ["ajustes/seguridad", "settings", "security"],
  ["ajustes/seguridad/2fa", "settings", "twoFactor"],
  ["ajustes/seguridad/secret-key", "settings", "secretKey"],
  ["ajustes/seguridad/passkeys", "settings", "passkeys"],
  ["ajustes/seguridad/contactos", "settings", "contacts"],
  ["ajustes/seguridad/modo-viaje", "settings", "travel"],
  ["ajustes/personas", "settings", "people"],
  ["ajustes/datos", "settings", "data"],
  ["ajustes/datos/contrasenas/:vaultId", "settings", "passwordsVault"],
  ["ajustes/datos/codigos/:vaultId", "settings", "codesVault"],
  ["ajustes/dispositivos", "settings", "devices"],
  ["ajustes/apariencia", "settings", "appearance"],
  ["ajustes/apoyar", "settings", "support"],
];

const PASSWORDS_UNLOCKED: Entry[] = [
  ["nueva", "passwords", "new"],
  ["item/:vaultId/:itemId", "passwords", "item"],
  ["item/:vaultId/:itemId/editar", "passwords", "itemEdit"],
  ["bovedas", "passwords", "vaults"],
  ["ajustes/recuperacion", "passwords", "recoverySettings"],
  ["ajustes/recuperacion/contactos", "passwords", "recoveryContacts"],
  ["compartidas/:kind/:orgId", "passwords", "shared"],
  ["compartidas/:kind/:orgId/verificar/:userId", "passwords", "sharedVerify"],
  ["separar", "passwords", "separate"],
  ["unir", "passwords", "join"],
];

const PASSWORDS_OPEN: Entry[] = [
  ["activar", "passwords", "activate"],
  ["desbloquear", "passwords", "unlock"],
  ["recuperar", "passwords", "recover"],
  ["recuperar/kit", "passwords", "recoverKit"],
  ["recuperar/contactos", "passwords", "recoverContacts"],
];

const TOOLS_UNLOCKED: Entry[] = [
  ["importar-exportar", "tools", "importExport"],
  ["otro-dispositivo", "tools", "otherDevice"],
  ["estado", "tools", "status"],
];

const TOOLS_SPACE_UNLOCKED: Entry[] = [
  ["salud", "tools", "health"],
  ["correos-enmascarados", "tools", "maskedEmails"],
  ["importar-exportar/contrasenas", "tools", "importPasswords"],
  ["importar-exportar/env", "tools", "importEnv"],
  ["importar-exportar/exportar-contrasenas", "tools", "exportPasswords"],
];

export function AppRoutes() {
  const desktop = useClientKind() === "desktop";
  return (
    <Routes>
      <Route element={<RootLayout />}>
        <Route index element={<StartRedirect />} />
        <Route path="desbloquear" element={<UnlockRoute />} />
        <Route path="entrar" element={<SignInEntryRoute />} />
        {desktop ? (
          <>
            <Route path="ajustes/extension" element={<Unlocked>{page("desktop", "extension")}</Unlocked>} />
            <Route path="ajustes/ssh" element={<Unlocked>{page("desktop", "ssh")}</Unlocked>} />
          </>
        ) : null}
        {LEGACY_REDIRECTS.map(([from, to]) => (
          <Route key={from} path={from} element={<Navigate to={to} replace />} />
        ))}
        {PUBLIC.map(routeOf)}
        <Route path="recuperacion/alerta" element={<RecoveryAlertPage />} />
        {RECOVERY_OPEN.map(routeOf)}
        <Route element={<Unlocked />}>
          <Route path="codigos">
            <Route index element={page("codes", "list")} />
            {CODES.map(routeOf)}
            <Route path="*" element={<Navigate to={HOME_PATH} replace />} />
          </Route>
          {RECOVERY_UNLOCKED.map(routeOf)}
          {FAMILY.map(routeOf)}
          {CONSOLE.map(routeOf)}
          {SETTINGS.map(routeOf)}
        </Route>
        <Route path="contrasenas" element={<PasswordsEnabled />}>
          {PASSWORDS_OPEN.map(routeOf)}
          <Route element={<SpaceUnlocked />}>
            <Route index element={page("passwords", "list")} />
            {PASSWORDS_UNLOCKED.map(routeOf)}
          </Route>
          <Route path="*" element={<Navigate to="/contrasenas" replace />} />
        </Route>
        <Route path="herramientas" element={<SignedIn />}>
          <Route element={<Unlocked />}>
            <Route index element={page("tools", "home")} />
            {TOOLS_UNLOCKED.map(routeOf)}
          </Route>
          <Route element={<PasswordsEnabled />}>
            <Route path="generador" element={page("tools", "generator")} />
            <Route element={<SpaceUnlocked />}>{TOOLS_SPACE_UNLOCKED.map(routeOf)}</Route>
          </Route>
        </Route>
        <Route path="*" element={<StartRedirect />} />
      </Route>
    </Routes>
  );
}
