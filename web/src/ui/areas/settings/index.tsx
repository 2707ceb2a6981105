// Settings pages; each sits in the settings shell with its group's navigation.
import { settingsPages } from "../../shell/settings_shell";

export const pages = settingsPages({
  home: "Ajustes",
  password: "Contraseña maestra",
  kit: "Kit de recuperación",
  deleteAccount: "Eliminar cuenta",
  security: "Seguridad y recuperación",
  twoFactor: "Verificación en dos pasos",
  secretKey: "Secret Key",
  passkeys: "Passkeys",
  contacts: "Contactos de confianza",
  travel: "Modo viaje",
  people: "Personas y plan",
  data: "Datos y bóvedas",
  passwordsVault: "Bóveda de contraseñas",
  codesVault: "Bóveda de códigos",
  devices: "Dispositivos",
  appearance: "Apariencia y privacidad",
  support: "Apoya a Morvalen",
});
