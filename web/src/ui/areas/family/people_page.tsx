// "Personas y plan": the user's families and teams with their members or vaults.
import { Link } from "react-router";

import type { Client } from "../../../sdk/client";
import type { OrgView } from "../../../sdk/orgs";
import { Avatar, Badge, Button, Card, EmptyState, ErrorState, List, ListRow, Skeleton } from "../../kit";
import { useClient } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { errorText } from "../codes/texts";
import { ORG_ROLE_LABEL, orgsOf, useOrgLoad } from "./org_data";
import { initials, personName } from "./people";

async function loadPeople(client: Client): Promise<{ org: OrgView; vaultNames: string[] }[]> {
  const refs = await orgsOf(client);
  const vaults = await client.vaults.list();
  return Promise.all(
    refs.map(async (ref) => ({
      org: await client.teams.get(ref.orgId),
      vaultNames: vaults.filter((v) => v.orgId === ref.orgId && v.type === "team").map((v) => v.name || "Bóveda"),
    })),
  );
}

export function PeopleSettingsPage() {
  const client = useClient();
  const loaded = useOrgLoad(client, () => loadPeople(client), []);
  const families = loaded.data?.filter((o) => o.org.kind === "family") ?? [];
  const teams = loaded.data?.filter((o) => o.org.kind === "team") ?? [];
  return (
    <SettingsLayout title="Personas y plan">
      <div className="mv-settings__stack">
        {loaded.loading && !loaded.data ? <Skeleton rows={3} /> : null}
        {loaded.error && !loaded.data ? <ErrorState text={errorText(loaded.error)} onRetry={() => void loaded.reload()} /> : null}
        {loaded.data && families.length === 0 ? (
          <Card title="Familia">
            <EmptyState icon="heart" text="Comparte una bóveda de códigos con las personas de tu casa." actions={<Link className="mv-link" to="/familia/crear">Crear familia</Link>} />
          </Card>
        ) : null}
        {families.map(({ org }) => (
          <Card key={org.orgId} title={org.name || "Familia"}>
            <List label="Miembros de la familia">
              {org.members.map((m) => (
                <ListRow key={m.userId} leading={<Avatar name={personName(m.email)} text={initials(personName(m.email))} circle />} title={personName(m.email)} subtitle={m.email ?? undefined} trailing={<Badge>{ORG_ROLE_LABEL[m.orgRole] ?? m.orgRole}</Badge>} />
              ))}
            </List>
            <List label="Administración de la familia">
              <ListRow title="Administrar familia" subtitle="Miembros, invitaciones y verificación" to="/familia/administrar" chevron />
            </List>
          </Card>
        ))}
        {teams.map(({ org, vaultNames }) => (
          <Card key={org.orgId} title={org.name} actions={<Link className="mv-link" to={`/console/${encodeURIComponent(org.orgId)}/bovedas`}>Abrir consola</Link>}>
            <List label="Bóvedas del equipo">
              {vaultNames.map((n) => (
                <ListRow key={n} title={n} />
              ))}
            </List>
            <p className="mv-muted">{org.members.filter((m) => m.status === "active").map((m) => `${personName(m.email)} · ${ORG_ROLE_LABEL[m.orgRole] ?? m.orgRole}`).join(", ")}</p>
          </Card>
        ))}
        {loaded.data ? (
          <Button variant="secondary" onClick={() => (window.location.hash = "#/console/crear")}>
            Crear equipo
          </Button>
        ) : null}
      </div>
    </SettingsLayout>
  );
}
