// Settings pages; each sits in the settings shell with its group's navigation.
import { settingsPages } from "../../shell/settings_shell";
import "../codes/codes.css";
import { CodesVaultSettingsPage, DataSettingsPage } from "../codes/vault_settings";
import { PasswordsVaultSettingsPage } from "../passwords/vault_settings_page";
import { PeopleSettingsPage } from "../family/people_page";
import { TrustedContactsPage } from "../recovery/contacts_page";
import { KitSettingsPage } from "./kit";
import { AppearancePage } from "./appearance";
import { DeleteAccountPage } from "./delete_account";
import { DevicesPage } from "./devices";
import { DonatePage } from "./donate";
import { SettingsHomePage } from "./home";
import { SignInPasskeys } from "./passkeys";
import { ChangePasswordPage } from "./password";
import { SecretKeyPage } from "./secret_key";
import { SecurityPage } from "./security";
import { TravelPage } from "./travel";
import { TwoFactorPage } from "./two_factor";
import "./settings.css";

const placeholders = settingsPages({
  home: "Ajustes",
  password: "Contraseña maestra",
  kit: "Kit de recuperación",
  deleteAccount: "Eliminar cuenta",
  security: "Seguridad y recuperación",
  twoFactor: "Verificación en dos pasos",
  secretKey: "Secret Key",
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

export const pages = {
  ...placeholders,
  home: SettingsHomePage,
  password: ChangePasswordPage,
  deleteAccount: DeleteAccountPage,
  appearance: AppearancePage,
  support: DonatePage,
  security: SecurityPage,
  twoFactor: TwoFactorPage,
  secretKey: SecretKeyPage,
  travel: TravelPage,
  devices: DevicesPage,
  passkeys: SignInPasskeys,
  kit: KitSettingsPage,
  contacts: TrustedContactsPage,
  data: DataSettingsPage,
  codesVault: CodesVaultSettingsPage,
  passwordsVault: PasswordsVaultSettingsPage,
  people: PeopleSettingsPage,
};
