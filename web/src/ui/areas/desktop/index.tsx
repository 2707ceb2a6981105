// The desktop window's own screens: the lock screen, the sign-in entry and its device settings.
import "./desktop.css";

import { notYet } from "../../shell/not_available";
import { SignInEntry } from "./sign_in_entry";
import { UnlockPage } from "./unlock_page";

export const pages = {
  ...notYet({
    extension: "Extensiones vinculadas",
    ssh: "Agente SSH",
  }),
  unlock: UnlockPage,
  signInEntry: SignInEntry,
};
