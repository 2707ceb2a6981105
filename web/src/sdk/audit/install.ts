import type { ClientWiring } from "../client/wiring";
import type { CodesVaultService } from "../codes/vault_service";
import type { TeamService } from "../orgs/team_service";
import type { TrustService } from "../trust/trust_service";
import { AuditChainVerifier } from "./chain";
import { AuditLabelService, labelSealer } from "./labels";
import { AuditSignatureVerifier } from "./signatures";
import { AuditSigner } from "./signer";

/** The audit log's services over the teams service; the API client's audit hook records into the signer. */
export function installAudit(w: ClientWiring, teams: TeamService, vaults: CodesVaultService) {
  const trust = () => w.slots.peek<TrustService>("trust");
  const self = () => {
    const userId = w.directory.self();
    return userId && w.directory.isUnlocked() ? { userId, identity: w.directory.identity() } : null;
  };
  const chain = new AuditChainVerifier({ teams: () => teams, store: w.store, now: w.now });
  const signer = new AuditSigner({
    teams: () => teams,
    store: w.store,
    signer: () => {
      const me = self();
      const deviceId = w.deviceId();
      return me && deviceId ? { ...me, deviceId } : null;
    },
    now: w.now,
  });
  w.api.onAuditSign = (record) => signer.record(record);
  const signatures = new AuditSignatureVerifier({
    store: w.store,
    trust,
    self: () => {
      const me = self();
      return me ? { userId: me.userId, identityVersion: me.identity.identityVersion, ed25519PublicKey: me.identity.ed25519PublicKey } : null;
    },
    now: w.now,
  });
  const labels = new AuditLabelService({
    org: (orgId) => teams.get(orgId),
    trust,
    self,
    enabled: () => w.platform.get().values["flags.auditLabels.enabled"] === true,
    now: w.now,
  });
  vaults.auditLabels = labelSealer(labels);
  teams.auditLabels = labels;
  w.slots.fill("auditChain", chain);
  w.slots.fill("auditSigner", signer);
  w.slots.fill("auditSignatures", signatures);
  w.slots.fill("auditLabels", labels);
  return { chain, signer, signatures, labels };
}
