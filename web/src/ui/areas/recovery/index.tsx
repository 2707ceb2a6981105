// Trusted contacts and social recovery.
import "../codes/codes.css";
import "./recovery.css";

import { AskForHelpPage } from "./ask_help";
import { ContactKeyPage, RedistributePage } from "./circle_pages";
import { ModePage } from "./mode_page";
import { CancelRecoveryPage, ContactInvitationPage } from "./public_pages";
import { RequestPage, RequestsPage, RequestWordsPage } from "./requests";
import { ContactVerifyPage } from "./verify_page";

export const pages = {
  contactKey: ContactKeyPage,
  split: RedistributePage,
  contactVerify: ContactVerifyPage,
  mode: ModePage,
  requests: RequestsPage,
  request: RequestPage,
  requestWords: RequestWordsPage,
  askForHelp: AskForHelpPage,
  contactInvitation: ContactInvitationPage,
  cancel: CancelRecoveryPage,
};
