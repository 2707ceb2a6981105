// Tools: import and export, another device, sync status, and the passwords tools.
import "./tools.css";

import { OtherDevicePage } from "./device_page";
import { EnvImportPage } from "./env_import_page";
import { GeneratorPage } from "./generator_page";
import { HealthPage } from "./health_page";
import { ToolsHomePage } from "./home_page";
import { HubPage } from "./hub_page";
import { MaskedEmailPage } from "./masked_page";
import { PasswordExportPage } from "./password_export_page";
import { PasswordImportPage } from "./password_import_page";
import { StatusPage } from "./status_page";

export const pages = {
  importPasswords: PasswordImportPage,
  importEnv: EnvImportPage,
  exportPasswords: PasswordExportPage,
  home: ToolsHomePage,
  importExport: HubPage,
  status: StatusPage,
  otherDevice: OtherDevicePage,
  generator: GeneratorPage,
  health: HealthPage,
  maskedEmails: MaskedEmailPage,
};
