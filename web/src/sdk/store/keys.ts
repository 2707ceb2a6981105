/**
 * Every key the client keeps in the local store's `kv` and in the page's web storage, in one
 * place so that no two services pick the same name for different things.
 */
export const KV = {
  deviceId: "deviceId",
  fingerprintMemo: "identity.fingerprintMemo",
  lockCounters: "session.lockCounters",
  biometricEnabled: "session.biometricEnabled",
  cognitoDevice: "cognito.device",
  pendingRegistration: "account.pendingRegistration",
  pendingKeyChange: "account.pendingKeyChange",
  spaceFollow: "account.spaceFollow",
  twoFactorDevice: "twoFactor.device",
  unlockDevice: "unlock.device",
  deviceRegistrationPending: "devices.registrationPending",
  platformConfig: "platform.config",
  secretKeyActivation: "secretKey.activation",
  secretKeyFollowUp: "secretKey.followUp",
  decoderVersion: "sync.decoderVersion",
  trustAlerted: "trust.alerted",
  trustImported: "trust.imported",
  trustUnsynced: "trust.unsynced",
  auditSignJournal: "audit-sign:journal",
  auditSignOrgs: "audit-sign:orgs",
  travelState: "travel.state",
  generatorRecents: "generator.recents",
  maskedEmailNoticeAccepted: "maskedEmail.noticeAccepted",
  maskedEmailProvider: "maskedEmail.provider",
} as const;

/** Per-vault kv keys of item signatures: removed with the vault. */
export const itemSigSignedKey = (vaultId: string): string => "itemsig.signed." + vaultId;
export const itemSigRosterKey = (vaultId: string): string => "itemsig.roster." + vaultId;

/** The members a key rotation this device started boxes the new key to; removed with the vault. */
export const rotationMembersKey = (vaultId: string): string => "codes.rotation." + vaultId;

/** The passwords space keeps its own kv entries under this prefix. */
export const SPACE_KV_PREFIX = "space.";

export const LOCAL_STORAGE = {
  prefs: "mv.prefs",
  updateLastGateCheck: "mv.update.lastGateCheck",
  sshAgent: "mv-ssh-agent",
  spacePrefs: "mv-space-prefs",
  hideCodes: "morvalen.hideCodes",
  codesView: "morvalen.codes.view",
  pwFoldersCollapsed: "morvalen.pw.folders.collapsed",
  donationsFirstSeenAt: "morvalen.donations.firstSeenAt",
  donationsLastPromptAt: "morvalen.donations.lastPromptAt",
  donationsSnoozeUntil: "morvalen.donations.snoozeUntil",
  donationsPromptCount: "morvalen.donations.promptCount",
  donationsOptOut: "morvalen.donations.optOut",
  // Local, not session, storage: a pending social recovery must survive a restart.
  socialRecovery: "tavimoro.socialRecovery",
  socialRecoveryPasswords: "tavimoro.socialRecovery.passwords",
} as const;

export const SESSION_STORAGE = {
  recoveryNudgesDismissed: "mv.recoveryNudges.dismissed",
  recoveryAlertDismissed: "tavimoro.recoveryAlert.dismissed",
  pendingContactInvite: "morvalen.pendingContactInvite",
} as const;
