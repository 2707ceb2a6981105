// What the front end sends and expects for every native command. Running the samples
// through a recording shell gives the calls that the native contract test replays
// against the real dispatcher (tests/contract/commands.json).
import * as commands from "./commands";
import { FakeShell } from "./fake_shell";
import { invokeNative } from "./native";
import type { WindowLabel } from "./shell";

// "bool", "true", "null", "string", "string|null", "none" (no answer: the process ends),
// or an object shape whose keys must all be present with those shapes.
export type Shape = string | { object: Record<string, Shape> };

export interface ContractSample {
  window: WindowLabel;
  result: Shape;
  call: () => Promise<unknown>;
}

export interface ContractCall {
  command: string;
  window: WindowLabel;
  args: Record<string, unknown>;
  result: Shape;
}

const updateStatus: Shape = { object: { state: "string" } };
const sshStatus: Shape = { object: { available: "bool", running: "bool", busy: "bool" } };

export const CONTRACT_SAMPLES: ContractSample[] = [
  { window: "main", result: "bool", call: () => commands.keychain.available() },
  { window: "main", result: "string|null", call: () => commands.keychain.get("tokens") },
  { window: "main", result: "null", call: () => commands.keychain.set("tokens", "AAAA") },
  { window: "main", result: "null", call: () => commands.keychain.delete("tokens") },
  { window: "main", result: "string|null", call: () => commands.secretKeys.get("contract@example.test") },
  { window: "main", result: "null", call: () => commands.secretKeys.set("contract@example.test", "AAAAAQECAwQ=") },
  { window: "main", result: "null", call: () => commands.secretKeys.delete("contract@example.test") },
  { window: "main", result: "bool", call: () => commands.biometric.available() },
  { window: "main", result: "null", call: () => commands.biometric.save("contract-user", "AAAA") },
  { window: "main", result: "string|null", call: () => commands.biometric.load("contract-user") },
  { window: "main", result: "null", call: () => commands.biometric.clear("contract-user") },
  { window: "main", result: "bool", call: () => commands.presenceKey.available() },
  { window: "main", result: { object: { alg: "string", publicKey: "string" } }, call: () => commands.presenceKey.ensure() },
  { window: "main", result: "string|null", call: () => commands.presenceKey.sign("AAAA", "contract") },
  { window: "main", result: "null", call: () => commands.presenceKey.remove() },
  // Its wrapper belongs to the desktop pages; the call is the same.
  { window: "main", result: "bool", call: () => invokeNative("verify_user_presence", { reason: "contract" }) },
  { window: "main", result: "null", call: () => commands.clipboard.copy("123456") },
  { window: "main", result: "null", call: () => commands.clipboard.clear() },
  { window: "main", result: "bool", call: () => commands.clipboard.holds() },
  { window: "main", result: "true", call: () => commands.capture.permission() },
  { window: "main", result: "null", call: () => commands.capture.start() },
  {
    window: "capture",
    result: { object: { kind: "string", issuer: "string|null", account: "string|null" } },
    call: () => commands.capture.region({ x: 0, y: 0, width: 1, height: 1 }),
  },
  { window: "capture", result: "null", call: () => commands.capture.confirm() },
  { window: "capture", result: "null", call: () => commands.capture.cancel() },
  { window: "main", result: "string|null", call: () => commands.capture.take() },
  { window: "main", result: { object: { accelerator: "string|null", preferred: "string" } }, call: () => commands.codesShortcut.get() },
  { window: "main", result: "null", call: () => commands.codesShortcut.set(commands.DEFAULT_CODES_SHORTCUT) },
  {
    window: "main",
    result: { object: { accelerator: "string|null", preferred: "string|null", available: "bool" } },
    call: () => commands.passwordsShortcut.get(),
  },
  { window: "main", result: "null", call: () => commands.passwordsShortcut.set(null) },
  { window: "main", result: "null", call: () => commands.reportSessionState(false) },
  { window: "main", result: "null", call: () => commands.reportPasswordsState(false, false) },
  { window: "main", result: "null", call: () => commands.windows.openQuick("codes") },
  { window: "quick", result: "null", call: () => commands.windows.hideQuick() },
  { window: "quick", result: "null", call: () => commands.windows.focusQuick() },
  { window: "quick", result: "null", call: () => commands.windows.resizeQuick(120) },
  { window: "quick", result: "null", call: () => commands.windows.showMain() },
  { window: "main", result: "null", call: () => commands.windows.openExternal("https://example.com/") },
  { window: "main", result: { object: { os: "string", version: "string" } }, call: () => commands.platformInfo() },
  { window: "quick", result: { object: { os: "string", version: "string" } }, call: () => commands.platformInfo() },
  { window: "capture", result: { object: { os: "string", version: "string" } }, call: () => commands.platformInfo() },
  { window: "main", result: updateStatus, call: () => commands.update.check() },
  { window: "main", result: updateStatus, call: () => commands.update.status() },
  { window: "main", result: "none", call: () => commands.update.install() },
  // The bridge and agent commands are wrapped with their pages; these are the calls they make.
  {
    window: "main",
    result: { object: { available: "bool", enabled: "bool", signinEnabled: "bool", pairings: "list" } },
    call: () => invokeNative("ext_pairings"),
  },
  { window: "main", result: "bool", call: () => invokeNative("ext_pair_answer", { requestId: 1, allow: false }) },
  { window: "main", result: "null", call: () => invokeNative("ext_pairing_revoke", { id: "contract" }) },
  { window: "main", result: "null", call: () => invokeNative("ext_unlock_set_enabled", { enabled: false }) },
  { window: "main", result: "null", call: () => invokeNative("ext_signin_set_enabled", { enabled: false }) },
  { window: "main", result: "null", call: () => invokeNative("ext_unlock_keys", { userId: null, codes: null, passwords: null }) },
  { window: "main", result: "bool", call: () => invokeNative("ext_signin_answer", { requestId: 1, grant: null, code: null }) },
  { window: "main", result: sshStatus, call: () => invokeNative("ssh_agent_status") },
  { window: "main", result: sshStatus, call: () => invokeNative("ssh_agent_set_enabled", { enabled: false }) },
  { window: "main", result: "null", call: () => invokeNative("ssh_agent_unlocked", { unlocked: false }) },
  { window: "main", result: "bool", call: () => invokeNative("ssh_agent_list_answer", { requestId: 1, identities: [] }) },
  {
    window: "main",
    result: "bool",
    call: () => invokeNative("ssh_agent_approve_answer", { requestId: 1, allow: false, remember: false }),
  },
  { window: "main", result: "bool", call: () => invokeNative("ssh_agent_sign_answer", { requestId: 1, signature: null }) },
  {
    window: "main",
    result: "bool",
    call: () => invokeNative("ssh_agent_answer_both", { listRequestId: 1, identities: [], requestId: 2, signature: null }),
  },
];

/** Runs every sample through a recording shell and returns the calls it made. */
export async function recordContractCalls(): Promise<ContractCall[]> {
  const out: ContractCall[] = [];
  for (const sample of CONTRACT_SAMPLES) {
    const shell = new FakeShell(sample.window);
    const seen: { command: string; args: Record<string, unknown> }[] = [];
    shell.invoke = async (command, args = {}) => {
      seen.push({ command, args });
      return command === "platform_info" ? { os: "other", version: "0.0.0" } : null;
    };
    const uninstall = shell.install();
    try {
      await sample.call().catch(() => undefined);
    } finally {
      uninstall();
    }
    if (seen.length !== 1) throw new Error(`a contract sample made ${seen.length} calls`);
    const [{ command, args }] = seen as [{ command: string; args: Record<string, unknown> }];
    out.push({ command, window: sample.window, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown>, result: sample.result });
  }
  return out;
}
