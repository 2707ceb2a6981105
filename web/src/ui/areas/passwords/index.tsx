// The passwords space: access, set-up, list, detail, editor, vaults and sharing.
import "./passwords.css";
import "./login_pages.css";

import { PasswordsArea, SpaceGate } from "./area";
import { LoginDetailPage } from "./detail_page";
import { LoginEditorPage } from "./editor_page";
import { PasswordsListPage } from "./list_page";
import { PasswordsVaultsPage } from "./vaults_page";
import { MergePage, SplitPage } from "./mode_change_pages";
import { KitRecoveryPage, RecoveryChooserPage } from "./recovery_pages";
import { ContactsRecoveryPage } from "./contacts_recovery_page";
import { RecoverySettingsPage, SpaceContactsSetupPage } from "./recovery_settings_page";
import { SetupPage } from "./setup_page";
import { SharedPasswordsPage, SharedVerifyPage } from "./shared_page";
import { SpaceUnlockPage } from "./unlock_page";

export const pages = {
  shared: SharedPasswordsPage,
  sharedVerify: SharedVerifyPage,
  recoverySettings: RecoverySettingsPage,
  recoveryContacts: SpaceContactsSetupPage,
  recoverContacts: ContactsRecoveryPage,
  list: PasswordsListPage,
  vaults: PasswordsVaultsPage,
  new: LoginEditorPage,
  item: LoginDetailPage,
  itemEdit: LoginEditorPage,
  area: PasswordsArea,
  gate: SpaceGate,
  activate: SetupPage,
  unlock: SpaceUnlockPage,
  recover: RecoveryChooserPage,
  recoverKit: KitRecoveryPage,
  separate: SplitPage,
  join: MergePage,
};
