// The team console.
import type { AreaPages } from "../../shell/not_available";
import { ConsoleLogPage } from "./console_log";
import { ConsoleMembersPage, ConsoleRevokePage } from "./console_members";
import { ConsoleCreatePage, ConsoleOrgPage, ConsoleSettingsPage, ConsoleVaultCodesPage, ConsoleVaultsPage } from "./console_pages";

export const pages: AreaPages = {
  create: ConsoleCreatePage,
  org: ConsoleOrgPage,
  members: ConsoleMembersPage,
  revoke: ConsoleRevokePage,
  vaults: ConsoleVaultsPage,
  vaultCodes: ConsoleVaultCodesPage,
  log: ConsoleLogPage,
  settings: ConsoleSettingsPage,
};
