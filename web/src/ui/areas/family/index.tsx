// The family plan and its invitations.
import type { AreaPages } from "../../shell/not_available";
import { FamilyCreatePage, FamilyHomePage, FamilyManagePage, FamilyMembersPage, FamilyVerifyPage } from "./family_pages";
import { InvitationPage } from "./invitation_page";

export const pages: AreaPages = {
  home: FamilyHomePage,
  create: FamilyCreatePage,
  members: FamilyMembersPage,
  verify: FamilyVerifyPage,
  manage: FamilyManagePage,
  invitation: InvitationPage,
};
