// The native side of the desktop window where no program can stand behind the page (the page
// tests and the browser suite): the stores in memory and every command the client calls at start.
import { FakeShell } from "./fake_shell";

export interface NativeDisk {
  /** The sealed item "tokens". */
  sealed: string | null;
  /** The page's other sealed items, by name. */
  items?: Map<string, string>;
  credentials: Map<string, string>;
  biometric: Map<string, string>;
}

/** The items the native side lets the page reach; any other name is refused as it refuses it. */
function pageItem(name: unknown): string {
  if (name !== "tokens" && name !== "space-recovery") throw "invalid_input";
  return name;
}

/** The native side: the stores outlive one run; `handle` overrides a command for one test. */
export function scriptedDesktopShell(disk: NativeDisk): FakeShell {
  return new FakeShell("main")
    .handle("platform_info", () => ({ os: "windows", version: "0.1.69" }))
    .handle("keychain_available", () => true)
    .handle("keychain_get", (a) => (pageItem(a.name) === "tokens" ? disk.sealed : ((disk.items ??= new Map()).get(a.name as string) ?? null)))
    .handle("keychain_set", (a) => (pageItem(a.name) === "tokens" ? (disk.sealed = a.value as string) : (disk.items ??= new Map()).set(a.name as string, a.value as string), null))
    .handle("keychain_delete", (a) => (pageItem(a.name) === "tokens" ? (disk.sealed = null) : (disk.items ??= new Map()).delete(a.name as string), null))
    .handle("secret_key_get", (a) => disk.credentials.get(a.account as string) ?? null)
    .handle("secret_key_set", (a) => (disk.credentials.set(a.account as string, a.value as string), null))
    .handle("secret_key_delete", (a) => (disk.credentials.delete(a.account as string), null))
    .handle("biometric_available", () => {
      throw "unsupported";
    })
    .handle("biometric_clear", (a) => (disk.biometric.delete(a.userId as string), null))
    .handle("presence_key_available", () => false)
    .handle("session_state", () => null)
    .handle("passwords_state", () => null)
    .handle("update_status", () => ({ state: "idle" }))
    .handle("update_check", () => ({ state: "idle" }))
    .handle("clipboard_copy", () => null)
    .handle("clipboard_clear", () => null)
    .handle("clipboard_holds", () => false)
    .handle("shortcut_get", () => ({ accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T" }))
    .handle("passwords_shortcut_get", () => ({ accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false }))
    .handle("ext_unlock_keys", () => null)
    .handle("ext_lock", () => null)
    .handle("ssh_agent_unlocked", () => null);
}

export const newDisk = (): NativeDisk => ({ sealed: null, credentials: new Map(), biometric: new Map() });
