export { InvitationService, type InvitationView, type OrgMemberView, type OrgView } from "./invitation_service";
export { FamilyService } from "./family_service";
export { TeamService, dueVaults, serviceUrl, type AuditExport, type AuditExportRequest, type AuditHead, type MaintenanceResult, type OwnerAccess, type PasswordsVaultMaintenance } from "./team_service";
export { installOrganisations } from "./install";
export * from "./vault_meta";
