// Typed wrappers of the native commands. Outside the desktop each has a harmless
// fallback; a wrapper without one makes the call anyway and fails with "unsupported".
import { invokeNative, isDesktop } from "./native";

export type PlatformOs = "windows" | "macos" | "other";

export interface PlatformInfo {
  os: PlatformOs;
  version: string;
}

export const DEFAULT_CODES_SHORTCUT = "CommandOrControl+Shift+T";
export const DEFAULT_PASSWORDS_SHORTCUT = "CommandOrControl+Shift+Space";
export const PASSWORDS_SHORTCUT_EVENT = "mv:passwords-shortcut";

export function osFromUserAgent(userAgent: string): PlatformOs {
  if (/Mac OS X|Macintosh/.test(userAgent)) return "macos";
  if (/Windows/.test(userAgent)) return "windows";
  return "other";
}

export type SystemName = "Windows" | "macOS" | "Linux";

/**
 * The system the program runs on, as the user knows it. The native side answers "windows" for
 * every protocol value; the web view's user agent names the real one.
 */
export function runningSystem(userAgent: string = globalThis.navigator?.userAgent ?? ""): SystemName | null {
  if (/Android|iPhone|iPad/.test(userAgent)) return null;
  if (/Mac OS X|Macintosh/.test(userAgent)) return "macOS";
  if (/Windows/.test(userAgent)) return "Windows";
  if (/Linux|X11/.test(userAgent)) return "Linux";
  return null;
}

function asOs(value: unknown): PlatformOs {
  return value === "windows" || value === "macos" ? value : "other";
}

let answered: PlatformInfo | null = null;

export async function platformInfo(): Promise<PlatformInfo> {
  if (!isDesktop()) return { os: osFromUserAgent(globalThis.navigator?.userAgent ?? ""), version: "0.0.0" };
  const info = await invokeNative<{ os?: unknown; version?: unknown }>("platform_info");
  answered = { os: asOs(info?.os), version: typeof info?.version === "string" ? info.version : "0.0.0" };
  return answered;
}

/** The native side's last answer to platformInfo(), if one came: a first screen drawn after it needs no second pass. */
export function answeredPlatformInfo(): PlatformInfo | null {
  return answered;
}

/** How a registered shortcut reaches the user: from every app; through the desktop, which
 * binds it with a trigger of its choosing (`trigger` in the accelerator grammar where it reads
 * so, `triggerText` as the desktop says it; none while unassigned); or only while a window of
 * the app has the focus, where the desktop offers no global shortcuts. Absent: from every app. */
export interface ShortcutReach {
  reach?: "global" | "desktop" | "window";
  trigger?: string | null;
  triggerText?: string | null;
}

export interface CodesShortcut extends ShortcutReach {
  accelerator: string | null;
  preferred: string;
}

export interface PasswordsShortcut extends ShortcutReach {
  accelerator: string | null;
  preferred: string | null;
  available: boolean;
}

export const codesShortcut = {
  async get(): Promise<CodesShortcut> {
    if (!isDesktop()) return { accelerator: DEFAULT_CODES_SHORTCUT, preferred: DEFAULT_CODES_SHORTCUT };
    return invokeNative<CodesShortcut>("shortcut_get");
  },
  async set(accelerator: string): Promise<void> {
    await invokeNative("shortcut_set", { accelerator });
  },
};

export const passwordsShortcut = {
  async get(): Promise<PasswordsShortcut> {
    if (!isDesktop()) return { accelerator: null, preferred: DEFAULT_PASSWORDS_SHORTCUT, available: false };
    return invokeNative<PasswordsShortcut>("passwords_shortcut_get");
  },
  async set(accelerator: string | null): Promise<void> {
    await invokeNative("passwords_shortcut_set", { accelerator });
  },
};

export async function reportPasswordsState(available: boolean, unlocked: boolean): Promise<void> {
  if (isDesktop()) await invokeNative("passwords_state", { available, unlocked }).catch(() => undefined);
  // The shortcut settings re-read their state on this, in the browser too.
  if (typeof window !== "undefined") window.dispatchEvent(new Event(PASSWORDS_SHORTCUT_EVENT));
}

export async function reportSessionState(unlocked: boolean): Promise<void> {
  if (isDesktop()) await invokeNative("session_state", { unlocked }).catch(() => undefined);
}

export interface UpdateStatus {
  state: string;
  [key: string]: unknown;
}

export const update = {
  async status(): Promise<UpdateStatus> {
    if (!isDesktop()) return { state: "idle" };
    return invokeNative<UpdateStatus>("update_status");
  },
  check: (): Promise<UpdateStatus> => invokeNative<UpdateStatus>("update_check"),
  install: (): Promise<void> => invokeNative<void>("update_install"),
};

export interface CaptureRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CaptureRegionResult {
  kind: string;
  issuer: string | null;
  account: string | null;
}

export const capture = {
  permission: (): Promise<boolean> => invokeNative<boolean>("capture_permission"),
  start: (): Promise<void> => invokeNative<void>("capture_start"),
  region: (rect: CaptureRect): Promise<CaptureRegionResult> =>
    invokeNative<CaptureRegionResult>("capture_region", { rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height } }),
  confirm: (): Promise<void> => invokeNative<void>("capture_confirm"),
  cancel: (): Promise<void> => invokeNative<void>("capture_cancel"),
  take: (): Promise<string | null> => invokeNative<string | null>("capture_take"),
};

export type QuickSpace = "codes" | "passwords";

export const windows = {
  hideQuick: (): Promise<void> => invokeNative<void>("quick_hide"),
  async focusQuick(): Promise<void> {
    if (isDesktop()) await invokeNative("quick_focus");
  },
  resizeQuick: (height: number): Promise<void> => invokeNative<void>("quick_resize", { height }),
  openQuick: (space: QuickSpace): Promise<void> => invokeNative<void>("quick_open", { space }),
  showMain: (): Promise<void> => invokeNative<void>("main_show"),
  openExternal: (url: string): Promise<void> => invokeNative<void>("open_external", { url }),
};

export const TOKENS_ITEM = "tokens";
/** The secret of a pending passwords recovery by trusted contacts. */
export const SPACE_RECOVERY_ITEM = "space-recovery";

export const keychain = {
  available: (): Promise<boolean> => invokeNative<boolean>("keychain_available"),
  get: (name: string): Promise<string | null> => invokeNative<string | null>("keychain_get", { name }),
  set: (name: string, value: string): Promise<void> => invokeNative<void>("keychain_set", { name, value }),
  delete: (name: string): Promise<void> => invokeNative<void>("keychain_delete", { name }),
};

export const biometric = {
  available: (): Promise<boolean> => invokeNative<boolean>("biometric_available"),
  save: (userId: string, wrapKey: string): Promise<void> => invokeNative<void>("biometric_save", { userId, wrapKey }),
  load: (userId: string): Promise<string | null> => invokeNative<string | null>("biometric_load", { userId }),
  clear: (userId: string): Promise<void> => invokeNative<void>("biometric_clear", { userId }),
};

export const clipboard = {
  copy: (text: string): Promise<void> => invokeNative<void>("clipboard_copy", { text }),
  clear: (): Promise<void> => invokeNative<void>("clipboard_clear"),
  holds: (): Promise<boolean> => invokeNative<boolean>("clipboard_holds"),
};

export const secretKeys = {
  get: (account: string): Promise<string | null> => invokeNative<string | null>("secret_key_get", { account }),
  set: (account: string, value: string): Promise<void> => invokeNative<void>("secret_key_set", { account, value }),
  delete: (account: string): Promise<void> => invokeNative<void>("secret_key_delete", { account }),
};

export interface PresencePublicKey {
  alg: string;
  publicKey: string;
}

export const presenceKey = {
  available: (): Promise<boolean> => invokeNative<boolean>("presence_key_available"),
  ensure: (): Promise<PresencePublicKey> => invokeNative<PresencePublicKey>("presence_key_ensure"),
  sign: (messageB64url: string, reason: string): Promise<string | null> =>
    invokeNative<string | null>("presence_key_sign", { messageB64url, reason }),
  remove: (): Promise<void> => invokeNative<void>("presence_key_delete"),
};
