// The desktop window's own screens: the lock screen, the sign-in entry, the extension and SSH agent settings.
import "./desktop.css";

import { ExtBridgeSettingsPage } from "./ext_bridge";
import { SignInEntry } from "./sign_in_entry";
import { SshAgentSettingsPage } from "./ssh_agent";
import { UnlockPage } from "./unlock_page";

export const pages = {
  extension: () => <ExtBridgeSettingsPage />,
  ssh: SshAgentSettingsPage,
  unlock: UnlockPage,
  signInEntry: SignInEntry,
};
