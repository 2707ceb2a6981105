// Welcome, sign-in and registration, and the public documents.
import "./public.css";

import { KitRecoveryPage } from "../recovery/kit_recovery";
import { FirstCode } from "./first_code";
import { DownloadsPage, PrivacyNoticePage, TermsPage } from "./legal";
import { RegisterEmail } from "./register_email";
import { RegisterKit } from "./register_kit";
import { RegisterPasskey } from "./register_passkey";
import { RegisterPassword } from "./register_password";
import { RegisterRecovery } from "./register_recovery";
import { RegisterVerify } from "./register_verify";
import { SignIn } from "./sign_in";
import { Welcome } from "./welcome";

export const pages = {
  recoverKit: KitRecoveryPage,
  privacy: PrivacyNoticePage,
  downloads: DownloadsPage,
  terms: TermsPage,
  welcome: Welcome,
  register: RegisterEmail,
  registerPassword: RegisterPassword,
  registerVerify: RegisterVerify,
  registerRecovery: RegisterRecovery,
  registerKit: RegisterKit,
  registerPasskey: RegisterPasskey,
  registerFirstCode: FirstCode,
  signIn: SignIn,
};
