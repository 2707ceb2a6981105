// Tools: import and export, another device, sync status, and the passwords tools.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  home: "Herramientas",
  importExport: "Importar y exportar",
  otherDevice: "Configurar otro dispositivo",
  status: "Estado de sincronización",
  generator: "Generador",
  health: "Salud",
  maskedEmails: "Correos enmascarados",
  importPasswords: "Importar contraseñas",
  importEnv: "Importar archivo .env",
  exportPasswords: "Exportar contraseñas",
});
