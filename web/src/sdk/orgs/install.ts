import type { ClientWiring } from "../client/wiring";
import type { CodesVaultService } from "../codes/vault_service";
import type { TrustService } from "../trust/trust_service";
import { FamilyService } from "./family_service";
import type { OrgPasswordsSpace } from "./invitation_service";
import { TeamService, type PasswordsVaultMaintenance } from "./team_service";

/** Builds the family and team services over the codes vaults and fills their slots. */
export function installOrganisations(w: ClientWiring, vaults: CodesVaultService): { family: FamilyService; teams: TeamService } {
  const options = {
    api: w.api,
    store: w.store,
    directory: w.directory,
    vaults,
    trust: () => w.slots.peek<TrustService>("trust"),
    // The upkeep and removals reach the passwords vaults too, while the space is open.
    passwords: () => w.slots.peek<OrgPasswordsSpace & PasswordsVaultMaintenance>("passwords"),
    now: w.now,
  };
  const family = new FamilyService(options);
  const teams = new TeamService(options);
  w.slots.fill("family", family);
  w.slots.fill("teams", teams);
  return { family, teams };
}
