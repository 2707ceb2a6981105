// Tools: import and export, another device, sync status, and the passwords tools.
import "./tools.css";

import { notYet } from "../../shell/not_available";
import { OtherDevicePage } from "./device_page";
import { GeneratorPage } from "./generator_page";
import { HealthPage } from "./health_page";
import { ToolsHomePage } from "./home_page";
import { HubPage } from "./hub_page";
import { MaskedEmailPage } from "./masked_page";
import { StatusPage } from "./status_page";

export const pages = {
  ...notYet({
    importPasswords: "Importar contraseñas",
    importEnv: "Importar archivo .env",
    exportPasswords: "Exportar contraseñas",
  }),
  home: ToolsHomePage,
  importExport: HubPage,
  status: StatusPage,
  otherDevice: OtherDevicePage,
  generator: GeneratorPage,
  health: HealthPage,
  maskedEmails: MaskedEmailPage,
};
