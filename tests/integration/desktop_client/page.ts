// The desktop client in the real web view, driven by desktop_client_test: the client is the
// one the product builds, and the native stores, the clipboard and the lock events are the
// program's own.
import type { TokenSet } from "../../../web/src/sdk/api/api_client";
import { createClient, type Client } from "../../../web/src/sdk/client";
import { IndexedDbStore } from "../../../web/src/sdk/store/indexeddb_store";
import { createDesktopClient } from "../../../web/src/desktop/client";
import type { DesktopSecretKeyStore, DesktopTokenStore } from "../../../web/src/desktop/adapters";
import { bytesToBase64 } from "../../../web/src/desktop/native";
import { startMainWindowGlue } from "../../../web/src/desktop/provider";
import type { PasswordsSpace } from "../../../web/src/sdk/passwords/space";
import { LOCAL_STORAGE } from "../../../web/src/sdk/store/keys";
import { LOCAL_CONFIG_KEY } from "../../../web/fake-service/local_config_key";

const PASSWORD = "correct horse battery staple";
const EMAIL = "ana@example.com";
const SECRET = new TextEncoder().encode("12345678901234567890");

// Timers the test fires by hand: the clipboard clear needs no waiting, and the sync poll
// never runs unless fired, so a change that arrives came through the realtime socket.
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
  // The local service signs its configuration with the key the "local" profile pins.
  client = await createDesktopClient({
    settings: { apiOrigin: baseUrl, wsOrigin: baseUrl.replace(/^http/, "ws"), configKeyId: LOCAL_CONFIG_KEY.keyId, configKeySpki: LOCAL_CONFIG_KEY.spkiBase64Url },
    adapters: { scheduler },
  });
  await client.platform.refresh();
  space().events.on<{ reason: string }>("space.locked", ({ reason }) => void spaceLocks.push(reason));
  return client;
}

async function mailedCode(baseUrl: string, email: string): Promise<string> {
  const res = await fetch(`${baseUrl}/__control/mail?to=${encodeURIComponent(email)}`);
  const { mail } = (await res.json()) as { mail: { kind: string; code?: string }[] };
  return mail.filter((m) => m.kind === "verify" && m.code).pop()!.code!;
}

/** A new account made by the client itself, as the registration pages drive it. */
async function register(c: Client, baseUrl: string, email: string, secretKey: boolean): Promise<void> {
  const flow = await c.account.register({ email, password: PASSWORD, secretKey });
  await flow.verifyEmail(await mailedCode(baseUrl, email));
  await flow.finish({ kitConfirmation: flow.kitLastBlock });
}

const secretKeys = (c: Client) => c.session.secretKeys as DesktopSecretKeyStore;
const tokenStore = (c: Client) => c.wiring.options.adapters.tokenStore as DesktopTokenStore;

async function signUp(baseUrl: string): Promise<string> {
  const c = await open(baseUrl);
  await register(c, baseUrl, EMAIL, true);
  return JSON.stringify({
    status: c.session.getSnapshot().status,
    secretKey: secretKeys(c).memoryOnly ? "memory" : "stored",
    tokens: (await tokenStore(c).persistent()) ? "stored" : "memory",
  });
}

async function restart(baseUrl: string): Promise<string> {
  const c = await open(baseUrl);
  const tokens = await c.wiring.options.adapters.tokenStore.get();
  const key = await c.session.secretKeys.get(EMAIL);
  return JSON.stringify({
    status: c.session.getSnapshot().status,
    email: c.session.getSnapshot().email,
    tokens: tokens?.userId === c.session.getSnapshot().userId,
    secretKey: key ? { version: key.version, length: key.secretKey.length } : null,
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

const space = () => client!.passwords as PasswordsSpace;

async function unlockWithGlue(): Promise<string> {
  // What the main window mounts.
  startMainWindowGlue(client!);
  // Unlocks with the Secret Key the Secret Service gave back: the account needs it.
  await client!.session.unlockWithPassword(PASSWORD);
  return client!.session.getSnapshot().status;
}

async function unlock(): Promise<string> {
  await client!.session.unlockWithPassword(PASSWORD);
  return client!.session.getSnapshot().status;
}

const issuers = async (c: Client) => (await c.vaults.listItems()).map((e) => e.item.issuer).sort();

async function addCode(issuer: string): Promise<string> {
  const vaultId = (await client!.vaults.personalVaultId())!;
  await client!.vaults.createItem(vaultId, { issuer, account: EMAIL, secret: SECRET });
  await client!.sync.flush();
  return JSON.stringify({ pending: client!.session.getSnapshot().sync.pending, issuers: await issuers(client!) });
}

function realtimeConnected(): string {
  return String(client?.sync.realtimeConnected === true);
}

/** Another device of the account adds a code; this window must hear of it by itself. */
async function secondDeviceAdds(baseUrl: string): Promise<string> {
  const secretKey = (await client!.account.secretKeyText())!.text;
  let held: TokenSet | null = null;
  const other = await createClient({
    baseUrl,
    clientKind: "desktop",
    device: { name: "Second device", platform: "desktop" },
    sync: { realtime: false },
    adapters: { localStore: await IndexedDbStore.open("second-device"), tokenStore: { get: () => held, set: (t) => void (held = t) } },
  });
  try {
    await other.account.login({ email: EMAIL, password: PASSWORD, secretKey });
    const vaultId = (await other.vaults.personalVaultId())!;
    await other.vaults.createItem(vaultId, { issuer: "Banco Rojo", account: EMAIL, secret: SECRET });
    await other.sync.flush();
    return JSON.stringify({ pending: other.session.getSnapshot().sync.pending });
  } finally {
    other.dispose();
  }
}

async function codes(): Promise<string> {
  return JSON.stringify(await issuers(client!));
}

/** A separated space with the SSH agent switched on here; the bridge's key for it. */
async function setUpSpace(): Promise<string> {
  const userId = client!.session.getSnapshot().userId!;
  localStorage.setItem(LOCAL_STORAGE.sshAgent, JSON.stringify({ [userId]: { enabled: true, recent: [] } }));
  await space().setupSeparated({ password: "Luz-de-otoño en 7 caminos", codesPassword: PASSWORD });
  return bytesToBase64(space().deriveLocalKey("desktop-ext-unlock"));
}

async function enableSpaceBiometric(): Promise<string> {
  await space().enableBiometric();
  return "enabled";
}

function lockSpace(): string {
  space().lockSpace();
  return space().status().locked ? "locked" : "open";
}

async function unlockSpaceWithBiometric(): Promise<string> {
  await space().unlockWithBiometric();
  return space().unlockMethod ?? "none";
}

function state(): string {
  const s = client?.session.getSnapshot();
  return JSON.stringify({ status: s?.status ?? null, lockReason: s?.lockReason ?? null, spaceLocks });
}

/** With the keyring locked: a new account on this device, then a logout that wipes it. */
async function registerAndLogOut(baseUrl: string): Promise<string> {
  const c = await open(baseUrl);
  const email = "bea@example.com";
  // Without a Secret Key: the sign-in then clears any stored one, the first call to meet the lock.
  await register(c, baseUrl, email, false);
  const registered = {
    status: c.session.getSnapshot().status,
    tokens: (await tokenStore(c).persistent()) ? "stored" : "memory",
    secretKey: secretKeys(c).memoryOnly ? "memory" : "stored",
  };
  await c.account.logout();
  const store = c.wiring.store;
  return JSON.stringify({
    registered,
    afterLogout: {
      status: c.session.getSnapshot().status,
      account: await store.getAccount(),
      vaults: (await store.listVaults()).length,
      tokens: await c.wiring.options.adapters.tokenStore.get(),
    },
  });
}

declare global {
  interface Window {
    probe?: Record<string, (...args: string[]) => unknown>;
    probeLoaded?: boolean;
  }
}

window.probe = {
  signUp,
  restart,
  copyCode,
  fireTimers,
  unlockWithGlue,
  unlock,
  addCode,
  realtimeConnected,
  secondDeviceAdds,
  codes,
  setUpSpace,
  enableSpaceBiometric,
  lockSpace,
  unlockSpaceWithBiometric,
  state,
  registerAndLogOut,
};
window.probeLoaded = true;
