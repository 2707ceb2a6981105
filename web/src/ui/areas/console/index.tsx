// The team console.
import { notYet } from "../../shell/not_available";

export const pages = notYet({
  create: "Crear equipo",
  org: "Consola del equipo",
  members: "Miembros",
  revoke: "Revocar acceso",
  vaults: "Bóvedas del equipo",
  vaultCodes: "Códigos de la bóveda",
  log: "Bitácora",
  settings: "Ajustes del equipo",
});
