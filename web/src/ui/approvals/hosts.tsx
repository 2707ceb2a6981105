// The dialogs that may open over any page of the main window, and its system notifications.
import { useEffect } from "react";

import type { ShellNotification } from "../../desktop/shell";
import { useClient } from "../shell/providers";
import { startNotificationWatcher } from "./notifications";
import { SecretKeyChangedHost } from "./secret_key_changed";
import { SigninApprovalHost } from "./signin_approval";
import { UnlockApprovalHost } from "./unlock_approval";

export function ApprovalHosts(props: { notification?: ShellNotification | null }) {
  const client = useClient();
  const { notification } = props;
  useEffect(() => (notification ? startNotificationWatcher(client, notification) : undefined), [client, notification]);
  return (
    <>
      <SecretKeyChangedHost />
      <UnlockApprovalHost />
      <SigninApprovalHost />
    </>
  );
}
