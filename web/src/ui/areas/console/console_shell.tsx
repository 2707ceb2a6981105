// The team console's frame: the organisation loaded once per page, its navigation, the admins-only
// guard, the console's error texts and the upkeep run when an admin opens it.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { Navigate, useLocation, useParams } from "react-router";

import type { Client } from "../../../sdk/client";
import type { MaintenanceResult, OrgView } from "../../../sdk/orgs";
import { Button, EmptyState, ErrorState, NoticeBox, PageHead, SideNav, Skeleton } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient, useSession } from "../../shell/providers";
import { errorCode } from "../codes/texts";
import { isOrgAdmin, useOrgLoad, type Loaded } from "../family/org_data";
import { personName } from "../family/people";

import "../family/family.css";

const CONSOLE_ERRORS: Readonly<Record<string, string>> = {
  ALREADY_MEMBER: "Esa persona ya es miembro de la organización.",
  TOO_MANY_INVITATIONS: "Demasiadas invitaciones por hoy. Intenta más tarde.",
  RATE_LIMITED: "Demasiadas invitaciones por hoy. Intenta más tarde.",
  MEMBER_NOT_VERIFIED: "Pendiente de verificar: esta bóveda pide comparar el número de seguridad antes de dar acceso.",
  IDENTITY_NOT_VERIFIED: "Pendiente de verificar: esta bóveda pide comparar el número de seguridad antes de dar acceso.",
  KEY_EPOCH_STALE: "La bóveda cambió mientras tanto. Vuelve a intentarlo.",
  MANIFEST_CONFLICT: "La bóveda cambió mientras tanto. Vuelve a intentarlo.",
  KEY_CHANGED: "La llave de esta persona cambió. Verifiquen de nuevo el número de seguridad.",
  ROLE: "Tu rol no permite esta acción.",
  TEAM_2FA_REQUIRED: "Este equipo exige 2FA a owners y admins: activa los códigos 2FA (o una passkey de inicio de sesión) en Ajustes › Seguridad para administrarlo.",
  LAST_OWNER: "La organización necesita al menos un propietario.",
  LAST_VAULT_ADMIN: "Es la última persona que administra esa bóveda. Da administración a alguien más (o elimina la bóveda) antes de continuar.",
  MANIFEST_UNVERIFIED: "La lista de miembros de esta bóveda todavía no está firmada. Un administrador debe abrir la bóveda para firmarla.",
  UNSIGNED_MEMBERS: "El servidor muestra en esta bóveda a personas que nadie agregó con una firma válida. Revísalas antes de continuar.",
  ROTATION_IN_PROGRESS: "Hay un cambio de llave en curso para esta bóveda. Inténtalo en unos minutos.",
  NETWORK: "Sin conexión. Revisa tu red e intenta de nuevo.",
  LOCKED: "Desbloquea Morvalen para continuar.",
  NOT_FOUND: "No encontramos lo que buscas o ya no tienes acceso.",
  ORG_NOT_FOUND: "No encontramos lo que buscas o ya no tienes acceso.",
  VAULT_NOT_FOUND: "No encontramos lo que buscas o ya no tienes acceso.",
  MEMBER_NOT_FOUND: "No encontramos lo que buscas o ya no tienes acceso.",
};

export function consoleError(e: unknown): string {
  return CONSOLE_ERRORS[errorCode(e) ?? ""] ?? "Algo salió mal. Intenta de nuevo.";
}

export interface ConsoleOrg {
  org: OrgView;
  admin: boolean;
  /** Codes vaults of the team this device knows, with their names. */
  vaults: { vaultId: string; name: string; role: string; keyEpoch: number; blocked: boolean }[];
}

async function loadConsole(client: Client, orgId: string, userId: string | null): Promise<ConsoleOrg> {
  const [org, vaults] = await Promise.all([client.teams.get(orgId), client.vaults.list()]);
  return {
    org,
    admin: isOrgAdmin(org, userId),
    vaults: vaults
      .filter((v) => v.orgId === orgId && v.type === "team")
      .map((v) => ({ vaultId: v.vaultId, name: v.name || "Bóveda", role: v.role, keyEpoch: v.keyEpoch, blocked: v.blocked })),
  };
}

const Ctx = createContext<Loaded<ConsoleOrg> | null>(null);

export function useConsole(): Loaded<ConsoleOrg> & { data: ConsoleOrg } {
  const c = useContext(Ctx);
  if (!c?.data) throw new Error("useConsole outside the console frame");
  return c as Loaded<ConsoleOrg> & { data: ConsoleOrg };
}

export const memberName = (org: OrgView, userId: string) => personName(org.members.find((m) => m.userId === userId)?.email);

const maintained = new WeakMap<Client, Set<string>>();

/** The upkeep's outcome as the notices above the console say it. */
export function maintenanceNotices(r: MaintenanceResult, org: OrgView, vaultName: (id: string) => string): { tone: "success" | "warning"; text: string }[] {
  const out: { tone: "success" | "warning"; text: string }[] = [];
  const pendingOwners = [...new Set(r.ownerAccess.pending.concat(r.ownerAccess.needsVerification).map((p) => memberName(org, p.userId)))];
  if (pendingOwners.length) out.push({ tone: "warning", text: "Para que " + pendingOwners.join(", ") + " administre todas las bóvedas como propietario, compara su número de seguridad. Mientras tanto, su acceso queda pendiente." });
  const rotations = r.rotations;
  for (const b of rotations.blocked) {
    if (b.code === "MEMBER_NOT_VERIFIED" || b.code === "KEY_CHANGED" || b.code === "IDENTITY_NOT_VERIFIED") out.push({ tone: "warning", text: consoleError({ code: b.code }) });
    else out.push({ tone: "warning", text: "No pudimos cambiar la llave de " + vaultName(b.vaultId) + ". Lo intentaremos la próxima vez que abras la consola." });
  }
  const granted = r.ownerAccess.granted.length;
  const rotated = rotations.rotated.length;
  const parts = [
    granted ? "dimos acceso de administración a " + (granted === 1 ? "un propietario" : granted + " accesos de propietarios") : "",
    rotated ? "cambiamos la llave de " + (rotated === 1 ? "una bóveda" : rotated + " bóvedas") : "",
  ].filter((p) => p !== "");
  if (parts.length) out.push({ tone: "success", text: "Listo: " + parts.join(" y ") + "." });
  return out;
}

function TwoFactorGate() {
  return (
    <NoticeBox
      tone="warning"
      title="Activa 2FA para administrar el equipo."
      actions={
        <>
          <Button size="sm" onClick={() => (window.location.hash = "#/ajustes/seguridad/2fa")}>
            Activar códigos 2FA
          </Button>
          <Button size="sm" variant="ghost" onClick={() => (window.location.hash = "#/ajustes/seguridad/passkeys")}>
            Usar una passkey
          </Button>
        </>
      }
    />
  );
}

/** Wraps a console page of an organisation; `adminOnly` pages show the admins-only notice to others. */
export function ConsoleFrame(props: { title: (c: ConsoleOrg) => string; adminOnly?: boolean; children: () => ReactNode }) {
  const client = useClient();
  const { userId } = useSession();
  const { orgId = "" } = useParams();
  const location = useLocation();
  const loaded = useOrgLoad(client, () => loadConsole(client, orgId, userId), [orgId, userId]);
  const [notices, setNotices] = useState<{ tone: "success" | "warning"; text: string }[]>([]);
  const [gate, setGate] = useState(false);
  const admin = loaded.data?.admin ?? false;

  useEffect(() => {
    if (!admin || !loaded.data) return;
    let done = maintained.get(client);
    if (!done) maintained.set(client, (done = new Set()));
    if (done.has(orgId)) return;
    done.add(orgId);
    const data = loaded.data;
    void client.teams
      .runVaultMaintenance(orgId)
      .then((r) => {
        if (r.twoFactorRequired) setGate(true);
        setNotices(maintenanceNotices(r, data.org, (id) => data.vaults.find((v) => v.vaultId === id)?.name ?? "una bóveda"));
      })
      .catch((e: unknown) => {
        if (errorCode(e) === "TEAM_2FA_REQUIRED") setGate(true);
      });
  }, [admin, client, orgId, loaded.data]);

  if (loaded.loading && !loaded.data) {
    return (
      <PageLayout>
        <Skeleton rows={4} />
      </PageLayout>
    );
  }
  if (!loaded.data) {
    return (
      <PageLayout>
        <ErrorState text={consoleError(loaded.error)} onRetry={() => void loaded.reload()} />
      </PageLayout>
    );
  }
  if (loaded.data.org.kind !== "team") return <Navigate to="/familia" replace />;
  const base = `/console/${encodeURIComponent(orgId)}`;
  const items = [
    { to: `${base}/bovedas`, label: "Bóvedas", icon: "key" as const },
    ...(admin
      ? [
          { to: `${base}/miembros`, label: "Miembros", icon: "users" as const },
          { to: `${base}/bitacora`, label: "Bitácora", icon: "clock" as const },
          { to: `${base}/ajustes`, label: "Ajustes", icon: "settings" as const },
        ]
      : []),
  ].map((it) => ({ ...it, current: location.pathname.startsWith(it.to) }));
  return (
    <Ctx.Provider value={loaded}>
      <PageLayout sidebar={<SideNav label="Consola del equipo" title={loaded.data.org.name} items={items} />}>
        <section className="fm-page" aria-label={props.title(loaded.data)}>
          <PageHead title={props.title(loaded.data)} />
          {gate ? <TwoFactorGate /> : null}
          {notices.map((n) => (
            <NoticeBox key={n.text} tone={n.tone}>
              {n.text}
            </NoticeBox>
          ))}
          {props.adminOnly && !admin ? <EmptyState icon="lock" title="Solo para administradores" text="Pide a un propietario o administrador del equipo que lo haga." /> : props.children()}
        </section>
      </PageLayout>
    </Ctx.Provider>
  );
}
