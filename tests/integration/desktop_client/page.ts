// The desktop client in the real web view, driven by desktop_client_test: the native
// stores, the clipboard and the lock events are the program's own.
import { ApiClient, type TokenSet } from "../../../web/src/sdk/api/api_client";
import type { Client } from "../../../web/src/sdk/client";
import { base64urlEncode, deriveAccountKeys, encodeAuthKey, initCrypto, newKdfSalt, newRandomKey, wipeAccountKeys } from "../../../web/src/sdk/crypto";
import { accountRecord, member, personalListed } from "../../../web/src/sdk/store/directory_fixture";
import { vaultRecord } from "../../../web/src/sdk/store/store_suite";
import { createDesktopClient } from "../../../web/src/desktop/client";
import { startDesktopSessionGlue } from "../../../web/src/desktop/session_glue";

const PASSWORD = "correct horse battery staple";
const EMAIL = "ana@example.com";
const SECRET_KEY = new Uint8Array(26).fill(5);

// Timers the test fires by hand, so the clipboard clear needs no waiting.
const timers = new Map<number, () => void>();
let nextTimer = 1;
const scheduler = {
  set: (fn: () => void, _ms: number) => {
    const id = nextTimer++;
    timers.set(id, fn);
    return id;
  },
  clear: (h: unknown) => void timers.delete(h as number),
};

let client: Client | null = null;
const spaceLocks: string[] = [];

async function open(baseUrl: string): Promise<Client> {
  client = await createDesktopClient({
    settings: { apiOrigin: baseUrl, wsOrigin: baseUrl.replace(/^http/, "ws") },
    adapters: { scheduler },
  });
  client.wiring.slots.fill("passwords", { lock: async (reason: string) => void spaceLocks.push(reason) });
  return client;
}

async function signUp(baseUrl: string): Promise<string> {
  await initCrypto();
  let held: TokenSet | null = null;
  const api = new ApiClient({ baseUrl, clientKind: "desktop", tokenStore: { get: () => held, set: (t) => void (held = t) } });
  const salt = newKdfSalt();
  const keys = deriveAccountKeys(PASSWORD, salt, { kdfVersion: 1 });
  try {
    await api.register(EMAIL, encodeAuthKey(keys.authKey));
    const res = await fetch(`${baseUrl}/__control/mail?to=${encodeURIComponent(EMAIL)}`);
    const { mail } = (await res.json()) as { mail: { kind: string; code?: string }[] };
    const code = mail.filter((m) => m.kind === "verify" && m.code).pop()!.code!;
    await api.verifyEmail(EMAIL, code);
    await api.setTokens(await api.login(EMAIL, encodeAuthKey(keys.authKey), base64urlEncode(newRandomKey().slice(0, 16))));
    const self = member((await api.getTokens())!.userId);
    const listed = personalListed(self, keys.wrapKey, "personal-1", newRandomKey());
    const account = { ...accountRecord(self, keys.wrapKey, "personal-1", EMAIL), salt: base64urlEncode(salt) };
    await api.bootstrap({
      salt: account.salt,
      kdfVersion: 1,
      pkX25519: account.pkX25519,
      pkEd25519: account.pkEd25519,
      wrappedIdentity: account.wrappedIdentity,
      personalVault: { vaultId: listed.vaultId, wrappedVaultKey: listed.wrappedVaultKey, manifest: listed.manifest!, manifestSig: listed.manifestSig! },
      recoveryKit: { kitAuthPublicKey: base64urlEncode(newRandomKey()), kitWrappedVaultKey: "AAAA", kitWrappedIdentity: "AAAA" },
      device: { deviceId: base64urlEncode(newRandomKey().slice(0, 16)), name: "Test", platform: "windows" },
    });
    const personal = vaultRecord(listed.vaultId, {
      type: "personal",
      role: "owner",
      wrappedVaultKey: listed.wrappedVaultKey,
      wrappedBy: self.userId,
      manifest: listed.manifest!,
      manifestSig: listed.manifestSig!,
    });
    // What a sign-in leaves on the device: the account, its vault, the tokens and the Secret Key.
    const c = await open(baseUrl);
    await c.wiring.store.putAccount(account);
    await c.wiring.store.putVault(personal);
    await c.wiring.options.adapters.tokenStore.set((await api.getTokens())!);
    await c.session.secretKeys.set(EMAIL, SECRET_KEY, 1);
    return c.session.secretKeys.memoryOnly ? "secret key in memory only" : "stored";
  } finally {
    wipeAccountKeys(keys);
  }
}

async function restart(baseUrl: string): Promise<string> {
  const c = await open(baseUrl);
  const tokens = await c.wiring.options.adapters.tokenStore.get();
  const key = await c.session.secretKeys.get(EMAIL);
  return JSON.stringify({
    status: c.session.getSnapshot().status,
    email: c.session.getSnapshot().email,
    tokens: tokens?.userId === c.session.getSnapshot().userId,
    secretKey: key ? { version: key.version, same: key.secretKey.every((b, i) => b === SECRET_KEY[i]) } : null,
  });
}

async function copyCode(text: string): Promise<string> {
  await client!.clipboard!.copy(text, { clearAfterMs: 30_000 });
  return "copied";
}

function fireTimers(): string {
  const due = [...timers.values()];
  timers.clear();
  for (const fn of due) fn();
  return String(due.length);
}

async function unlockWithGlue(): Promise<string> {
  startDesktopSessionGlue(client!);
  await client!.session.unlockWithPassword(PASSWORD);
  return client!.session.getSnapshot().status;
}

function state(): string {
  const s = client?.session.getSnapshot();
  return JSON.stringify({ status: s?.status ?? null, lockReason: s?.lockReason ?? null, spaceLocks });
}

declare global {
  interface Window {
    probe?: Record<string, (...args: string[]) => unknown>;
    probeLoaded?: boolean;
  }
}

window.probe = { signUp, restart, copyCode, fireTimers, unlockWithGlue, state };
window.probeLoaded = true;
