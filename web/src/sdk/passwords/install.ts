import { labelSealer, type AuditLabelService } from "../audit/labels";
import type { ApiClient, FetchFn } from "../api/api_client";
import { outsideServices, type OutsideServices } from "./outside_services";
import type { Slots } from "../client/slots";
import type { Scheduler } from "../session/core";
import type { Session } from "../session/session";
import type { LocalStore } from "../store/local_store";
import type { PlatformConfigService } from "../platform/platform_config";
import { PasswordsSpace, type SpaceBiometricStore, type SpacePasskeys, type SpaceRecoveryAccess } from "./space";
import { fetchAttachmentTransport, type AttachmentTransport } from "./space_attachments";
import type { CodesPins } from "./space_sharing";
import type { CodesAccess } from "./space_logins";

/** What the space takes from the client's assembly. */
export interface SpaceWiring {
  options: { adapters: { fetch?: FetchFn; passwords?: { biometric?: unknown; passkey?: unknown; attachmentTransport?: unknown; pwnedFetch?: FetchFn; fastmailFetch?: FetchFn } }; services?: Partial<OutsideServices> };
  api: ApiClient;
  store: LocalStore;
  session: Session;
  slots: Slots;
  platform: PlatformConfigService;
  scheduler: Scheduler;
  now: () => number;
  idle: (task: () => void) => void;
  deviceId(): string | null;
  ensureDeviceId(): Promise<string>;
}

/** Builds the space over the client's wiring, fills the `passwords` slot and couples it to the codes session. */
export async function installPasswordsSpace(w: SpaceWiring): Promise<PasswordsSpace> {
  const { session } = w;
  const adapters = w.options.adapters.passwords ?? {};
  const space = new PasswordsSpace({
    api: w.api,
    store: w.store,
    session,
    platform: () => w.platform.get().values,
    deviceId: w.deviceId,
    ensureDeviceId: w.ensureDeviceId,
    now: w.now,
    scheduler: w.scheduler,
    adapters: {
      biometric: (adapters.biometric as SpaceBiometricStore | undefined) ?? null,
      passkey: (adapters.passkey as SpacePasskeys | undefined) ?? null,
      pwnedFetch: adapters.pwnedFetch ?? null,
      fastmailFetch: adapters.fastmailFetch ?? null,
    },
    services: outsideServices(w.options.services),
    recovery: () => w.slots.peek<SpaceRecoveryAccess>("recovery"),
    reauthCodes: (password) => w.slots.get<{ reauthenticate(password: string): Promise<void> }>("account").reauthenticate(password),
    changeCodesPassword: async (currentPassword, newPassword) => {
      await w.slots.get<{ changePassword(input: { currentPassword: string; newPassword: string }): Promise<unknown> }>("account").changePassword({ currentPassword, newPassword });
    },
    adoptCodesKeys: (password) =>
      w.slots.get<{ adoptRemoteKeys(password: string): Promise<"unchanged" | "offline" | "secret_key_required" | "updated"> }>("account").adoptRemoteKeys(password),
    // A kit recovery, new codes kit or password change made here that the space has yet to follow.
    followCodes: async () => (await w.slots.peek<{ followSpace?(): Promise<"followed" | "none" | "lost"> }>("account")?.followSpace?.()) ?? "none",
  });
  await space.init();
  w.slots.fill("passwords", space);
  // Object transfers go through the client's fetch like every other call, unless a transport is given.
  const fetchFn = w.options.adapters.fetch;
  if (adapters.attachmentTransport) space.attachments.transport = adapters.attachmentTransport as AttachmentTransport;
  else if (fetchFn) space.attachments.transport = fetchAttachmentTransport(fetchFn);
  // Members' space identities are checked against the account's codes identity pins.
  space.sharing.codesPins = () => w.slots.peek<CodesPins>("trust");
  // The audit service fills its slot later; it is read on each labelled write.
  space.auditLabelSource = () => {
    const labels = w.slots.peek<AuditLabelService>("auditLabels");
    return labels ? labelSealer(labels) : null;
  };
  // A login's linked code lives in the codes vaults, behind the codes session.
  space.logins.codes = { unlocked: () => session.isUnlocked(), vaults: () => w.slots.peek<ReturnType<CodesAccess["vaults"]>>("vaults") ?? null };

  // Writes queued while the service was out of reach go as soon as it answers again.
  let online = session.getSnapshot().online !== false;
  session.subscribe((snap) => {
    const now = snap.online !== false;
    if (now && !online && space.unlocked) void space.flushOutbox().catch(() => 0);
    online = now;
  });

  // A combined space idles with the codes session: its idle lock takes the session with it.
  space.events.on<{ reason: string }>("space.locked", ({ reason }) => {
    if (reason === "idle" && session.isUnlocked() && space.currentMode() === "combined") session.lock("idle");
  });
  // A codes kit recovery unlocks with new codes keys while a combined space is still sealed under the old ones:
  // opening it from the new keys would only fail, and raise a wrong-wrapper alert.
  const kitRecovery = () => w.slots.peek<{ isRecoveringWithKit?(): boolean }>("account")?.isRecoveringWithKit?.() === true;
  const unlocking = session.onUnlocking;
  session.onUnlocking = async () => {
    await unlocking?.();
    if (!kitRecovery()) space.beginOpenFromCodes();
  };
  const unlocked = session.onUnlocked;
  session.onUnlocked = async (result) => {
    await unlocked?.(result);
    const enabledBefore = space.flags().enabled;
    const recovering = kitRecovery();
    if (!recovering) void space.openFromCodes();
    // The switch may only turn on with the fresh configuration: then open once more.
    w.idle(() => {
      void w.platform
        .refresh()
        .catch(() => undefined)
        .then(() => {
          if (!recovering && !enabledBefore && space.flags().enabled) void space.openFromCodes();
        });
    });
  };
  return space;
}
