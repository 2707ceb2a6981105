// The app's main window as it ships, with a handle for the runner: the client the app made and
// its preferences store, and a sign-up through the account service.
import "../src/ui/app.css";
import type { FakeShell } from "../src/desktop/fake_shell";
import type { PasswordsSpace } from "../src/sdk/passwords/space";
import { installDefaultTrustedTypesPolicy } from "../src/ui/trusted_types";

installDefaultTrustedTypesPolicy();

/** The two shortcuts as the runner sets them (a desktop's own binding, or only the app's windows), else the scripted defaults. */
const shortcutAnswers: Record<"shortcut_get" | "passwords_shortcut_get", unknown> = { shortcut_get: null, passwords_shortcut_get: null };

// "?shell=scripted": the desktop window's pages in a browser, over a scripted native side (its stores
// in memory, an SSH agent that starts, a bridge with one pairing), installed before the app starts.
const scripted = new URLSearchParams(location.search).get("shell") === "scripted" ? await scriptedNative() : null;

async function scriptedNative() {
  const { newDisk, scriptedDesktopShell } = await import("../src/desktop/scripted_shell");
  const bridge = {
    available: true,
    enabled: true,
    signinEnabled: true,
    pairings: [{ id: "p1", browser: "Firefox", spaces: ["codes", "passwords"], createdAt: Date.parse("2026-03-04T12:00:00Z"), lastUsedAt: Date.parse("2026-12-01T12:00:00Z"), sameAccount: true }],
  };
  const disk = newDisk();
  const shell = scriptedDesktopShell(disk)
    .handle("ssh_agent_set_enabled", (a) => ({ available: true, running: a.enabled === true, busy: false }))
    .handle("ssh_agent_list_answer", () => true)
    .handle("ssh_agent_sign_answer", () => true)
    .handle("ssh_agent_answer_both", () => true)
    .handle("ssh_agent_approve_answer", () => true)
    .handle("ext_pairings", () => bridge)
    .handle("ext_unlock_set_enabled", (a) => ((bridge.enabled = a.enabled === true), null))
    .handle("ext_signin_set_enabled", (a) => ((bridge.signinEnabled = a.enabled === true), null))
    .handle("ext_pairing_revoke", (a) => ((bridge.pairings = bridge.pairings.filter((p) => p.id !== a.id)), null))
    .handle("ext_pair_answer", () => true)
    .handle("shortcut_get", () => shortcutAnswers.shortcut_get ?? { accelerator: "CommandOrControl+Shift+T", preferred: "CommandOrControl+Shift+T" })
    .handle("passwords_shortcut_get", () => shortcutAnswers.passwords_shortcut_get ?? { accelerator: null, preferred: "CommandOrControl+Shift+Space", available: false });
  if (new URLSearchParams(location.search).get("hello") === "1") await withScriptedHello(shell, disk);
  shell.install();
  return shell;
}

/** What the scripted user does when the system asks them to confirm: "granted", "cancelled" or "denied". */
const hello = { answer: "granted" as "granted" | "cancelled" | "denied", asked: 0, publicKey: "" };

/** "&hello=1": the system's user verification, answering as `hello.answer` says, with an RS256 presence key. */
async function withScriptedHello(shell: FakeShell, disk: { biometric: Map<string, string> }) {
  const { base64urlDecode, base64urlEncode } = await import("../src/sdk/crypto");
  let key: CryptoKeyPair | null = null;
  const confirm = () => {
    hello.asked++;
    if (hello.answer === "cancelled") throw "cancelled";
    if (hello.answer === "denied") throw "permission_denied";
  };
  shell
    .handle("biometric_available", () => true)
    .handle("biometric_save", (a) => (confirm(), disk.biometric.set(a.userId as string, a.wrapKey as string), null))
    .handle("biometric_load", (a) => {
      if (!disk.biometric.has(a.userId as string)) return null;
      confirm();
      return disk.biometric.get(a.userId as string)!;
    })
    .handle("verify_user_presence", () => {
      try {
        confirm();
        return true;
      } catch (e) {
        if (e === "cancelled") return false;
        throw e;
      }
    })
    .handle("presence_key_available", () => true)
    .handle("presence_key_ensure", async () => {
      key ??= await crypto.subtle.generateKey({ name: "RSASSA-PKCS1-v1_5", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" }, false, ["sign", "verify"]);
      hello.publicKey = base64urlEncode(new Uint8Array(await crypto.subtle.exportKey("spki", key.publicKey)));
      return { alg: "RS256", publicKey: hello.publicKey };
    })
    .handle("presence_key_sign", async (a) => {
      if (!key) throw "not_found";
      confirm();
      return base64urlEncode(new Uint8Array(await crypto.subtle.sign("RSASSA-PKCS1-v1_5", key.privateKey, base64urlDecode(a.messageB64url as string))));
    })
    .handle("presence_key_delete", () => ((key = null), null));
}

const [{ base64urlEncode }, { pinIdentity }, { safetyNumber }] = await Promise.all([import("../src/sdk/crypto"), import("../src/sdk/trust/pins"), import("../src/sdk/trust/safety_number")]);
const [{ StrictMode, createElement }, { createRoot }, { App }, { createDesktopClient }, { createPrefsStore }, codes, { codesCache }, importFlow] = await Promise.all([
  import("react"),
  import("react-dom/client"),
  import("../src/ui/App"),
  import("../src/desktop/client"),
  import("../src/ui/shell/prefs"),
  import("../src/sdk/codes"),
  import("../src/ui/areas/codes/data"),
  import("../src/ui/areas/codes/import_flow"),
]);
type Client = Awaited<ReturnType<typeof createDesktopClient>>;

interface Registration {
  verifyEmail(code: string): Promise<void>;
  recoveryKitCode: string;
  finish(input: { kitConfirmation?: string }): Promise<unknown>;
  kitLastBlock: string;
  secretKeyText: string | null;
}
interface Account {
  register(input: { email: string; password: string; secretKey?: boolean }): Promise<Registration>;
  logout(): Promise<void>;
  startTotpSetup(password: string): Promise<{ secret: string }>;
  enableTotp(code: string): Promise<{ recoveryCodes: string[] }>;
}

// The desktop window's test names its own service; the browser suite uses the usual one.
const SERVICE = (window as unknown as { __e2eService?: string }).__e2eService ?? "http://localhost:8787";
let client: Client | null = null;
const prefs = createPrefsStore();

interface PasswordsSpaceHandle {
  setupSeparated(input: { password: string; codesPassword: string }): Promise<unknown>;
  personalVaultId(): string;
  createFolder(vaultId: string, name: string, parentId: string | null): Promise<string>;
  createLogin(vaultId: string, input: { title: string; username?: string; password?: string; favorite?: boolean; folderId?: string | null }): Promise<unknown>;
  listVaults(): { vaultId: string; keyEpoch: number; orgId: string | null; name: string | null; rotationRequired?: true }[];
  vaultKey(vaultId: string, keyEpoch: number): Uint8Array | null;
  unlockWithPassword(password: string): Promise<void>;
  isContentReady(): boolean;
  syncAll(): Promise<void>;
  listFolders(vaultId: string): { folderId: string; name: string }[];
  listLogins(): { vaultId: string; itemId: string; login: Record<string, unknown> }[];
  updateLogin(vaultId: string, itemId: string, changes: { title?: string }): Promise<unknown>;
  flushOutbox(): Promise<number>;
  createSharedVault(options: { type: "team"; orgId: string; nameBlobItem: string; newFoldersPrivate?: boolean }): Promise<string>;
  createRestrictedFolder(parentVaultId: string, options: { name: string }): Promise<{ vaultId: string }>;
  memberSpaceIdentity(orgId: string, userId: string): Promise<{ safetyNumber: string | null }>;
}

const handle = {
  ready: () => client !== null,
  status: () => client?.session.getSnapshot().status ?? null,
  prefs: () => prefs.get(),
  setPrefs: (patch: Record<string, unknown>) => prefs.set(patch),
  async signUp(email: string, password: string, secretKey = false) {
    const account = client!.account as Account;
    const flow = await account.register({ email, password, secretKey });
    handle.lastSecretKey = flow.secretKeyText;
    handle.lastKit = flow.recoveryKitCode;
    const { mail } = (await (await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(email)}`)).json()) as { mail: { kind: string; code?: string }[] };
    const code = mail.filter((m) => m.kind === "verify" && m.code).pop()?.code;
    if (!code) throw new Error("no code mailed");
    await flow.verifyEmail(code);
    await flow.finish({ kitConfirmation: flow.kitLastBlock });
    return client!.session.getSnapshot().status;
  },
  /** Calls back with each session status; returns the unsubscribe. */
  onStatus: (listener: (status: string) => void) => client!.session.subscribe((s) => listener(s.status)),
  async unlock(password: string) {
    await client!.session.unlockWithPassword(password);
    return client!.session.getSnapshot().status;
  },
  lastSecretKey: null as string | null,
  /** The kit code of the last registration. */
  lastKit: null as string | null,
  /** The kit code the page shows, read from its groups. */
  shownKit: () => [...document.querySelectorAll(".mv-kit__groups .mv-kit__group")].map((g) => g.textContent).join("-") || null,
  recoveryConfig: () => (client!.recovery as { getConfig(): Promise<Record<string, unknown>> }).getConfig(),
  /** A sign-in with the password alone: its status, or the failure's code. */
  async signInCode(email: string, password: string) {
    try {
      return (await (client!.account as unknown as { login(i: object): Promise<{ status: string }> }).login({ email, password })).status;
    } catch (e) {
      return (e as { code?: string }).code ?? String(e);
    }
  },
  /** Recovers the account with a kit from this browser: "ok", or the failure's code. */
  async openWithKit(email: string, kit: string) {
    try {
      await client!.account.startKitRecovery(email);
      const { mail } = (await (await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(email)}`)).json()) as { mail: { kind: string; code?: string }[] };
      const code = mail.filter((m) => m.kind === "recovery" && m.code).pop()?.code ?? "";
      await client!.account.completeKitRecovery({ email, emailCode: code, recoveryKitCode: kit, newPassword: "otra frase larga de recuperación" });
      return "ok";
    } catch (e) {
      return (e as { code?: string }).code ?? String(e);
    }
  },
  async signOut() {
    await (client!.account as Account).logout();
    return client!.session.getSnapshot().status;
  },
  startTotp: (password: string) => (client!.account as Account).startTotpSetup(password).then((s) => s.secret),
  enableTotp: (code: string) => (client!.account as Account).enableTotp(code).then((r) => r.recoveryCodes),
  async codes() {
    const items = await client!.vaults.listItems();
    return items.map((e) => ({ issuer: e.item.issuer, pending: e.pending }));
  },
  /** The issuers of every code this account can read once a sync with the service is done. */
  async syncedIssuers() {
    await client!.sync.syncNow();
    return (await client!.vaults.listItems()).map((e) => e.item.issuer);
  },
  async refreshConfig() {
    await client!.platform.refresh();
  },
  async storedAccount() {
    return (await client!.wiring.store.getAccount()) !== null;
  },
  /** Stores a code from its otpauth link in the personal vault and sends it to the service. */
  async addCode(uri: string, extra: { counter?: number; mobileOnly?: boolean; tags?: string[] } = {}) {
    const parsed = codes.parseOtpauthUri(uri).item;
    const { schema: _schema, ...item } = { ...parsed, ...extra };
    const vaultId = await client!.vaults.personalVaultId();
    const ref = await client!.vaults.createItem(vaultId!, item);
    await client!.sync.flush({ force: true });
    return ref;
  },
  /** A new shared codes vault of this account (the codes area hears of it on its own); its id. */
  addSharedVault: (name: string, type: "family" | "team") => client!.vaults.createSharedVault({ name, type, orgId: `org-${name}` }),
  /** What the client's vault list says of one vault. */
  vaultSummary: async (vaultId: string) => (await client!.vaults.list()).find((v) => v.vaultId === vaultId) ?? null,
  /** `n` codes in the personal vault, sent to the service a hundred at a time. */
  /** n codes in the personal vault, written as an import writes them: in batches of 250, each sent once written. */
  async addMany(n: number) {
    const vaultId = (await client!.vaults.personalVaultId())!;
    for (let start = 0; start < n; start += 250) {
      const batch = Array.from({ length: Math.min(250, n - start) }, (_, k) => start + k);
      await client!.vaults.createItems(
        vaultId,
        batch.map((i) => ({ issuer: `Servicio ${i}`, account: `persona${i}@example.com`, secret: crypto.getRandomValues(new Uint8Array(20)) })),
      );
      await client!.sync.flush({ force: true });
    }
  },
  /** The codes read as the list reads them, drawn as plain rows; milliseconds to the frame after. */
  async plainRows() {
    const t0 = performance.now();
    const entries = await client!.vaults.listItems();
    const list = document.createElement("ul");
    for (const e of entries) {
      const li = document.createElement("li");
      li.textContent = `${e.item.issuer} · ${e.item.account}`;
      list.append(li);
    }
    document.body.append(list);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const ms = performance.now() - t0;
    list.remove();
    for (const e of entries) e.item.secret.fill(0);
    return ms;
  },
  lock: () => client!.lockAll(),
  /** The codes area's reloads so far. */
  loads: () => codesCache(client!).getSnapshot().loads,
  emit: (name: string, times: number) => {
    for (let i = 0; i < times; i++) client!.events.emit(name, { vaultId: "x", itemId: String(i) });
  },
  /** Keeps the secrets the codes area holds now, to look at them after a lock. */
  holdCachedSecrets() {
    held = codesCache(client!).getSnapshot().entries.map((e) => e.item.secret);
    return held.length;
  },
  codeCount: () => codesCache(client!).getSnapshot().entries.length,
  /** The codes vaults the codes area knows, with their names. */
  listedVaultNames: () => codesCache(client!).getSnapshot().vaults.map((v) => ({ vaultId: v.vaultId, name: v.name })),
  /** The vault of each code the codes area shows. */
  listedVaults: () => codesCache(client!).getSnapshot().entries.map((e) => e.ref.vaultId),
  /** Stores a code from its otpauth link in the given vault and sends it. */
  async addCodeTo(vaultId: string, uri: string) {
    const { schema: _schema, ...item } = codes.parseOtpauthUri(uri).item;
    const ref = await client!.vaults.createItem(vaultId, item);
    await client!.sync.flush({ force: true });
    return ref;
  },
  personalVaultId: () => client!.vaults.personalVaultId(),
  /** This account's identity as a grant names it. */
  async me() {
    const self = (await client!.trust.self())!;
    return { userId: self.userId, identityVersion: self.identityVersion, pkX25519: base64urlEncode(self.x25519PublicKey), pkEd25519: base64urlEncode(self.ed25519PublicKey) };
  },
  /** The 60 digits this account's screen shows for the other person. */
  async safetyNumberOf(other: { userId: string; identityVersion: number; pkX25519: string; pkEd25519: string }) {
    return safetyNumber((await client!.trust.self())!, pinIdentity(other)!);
  },
  /** Teams through the client; each side marks the other's keys verified where the app would compare numbers. */
  team: {
    create: async (name: string) => (await client!.teams.create(name)).orgId,
    async createVault(orgId: string, name: string, newFoldersPrivate = false) {
      const vaultId = await client!.teams.createVault(orgId, name, { newFoldersPrivate });
      // The vaults page that makes a vault reloads the list, as this does.
      await codesCache(client!).reload();
      return vaultId;
    },
    invite: (orgId: string, email: string, orgRole: "admin" | "member") => client!.teams.invite(orgId, { email, orgRole }).then(() => undefined),
    async accept(orgId: string) {
      const inv = (await client!.teams.invitations()).find((i) => i.orgId === orgId)!;
      const inviter = { identityVersion: 1, pkX25519: "", pkEd25519: "", ...inv.inviter };
      await client!.trust.verify(pinIdentity(inviter)!, { method: "numeric", context: "vault_member" });
      await client!.teams.acceptInvitation(inv.inviteId, inviter);
    },
    /** The invitations waiting for this account: id, organisation and its kind. */
    invitations: async () => (await client!.teams.invitations()).map((i) => ({ inviteId: i.inviteId, orgId: i.orgId, kind: i.kind })),
    orgs: async () => (await client!.teams.list()) as { orgId: string; kind: string; name: string }[],
    auditHead: async (orgId: string) => (await client!.teams.auditHeads(orgId)).head?.seq ?? 0,
    /** Every copied-code report of the team carries its signature at the service. */
    async copySigned(orgId: string) {
      const page = await client!.teams.audit(orgId, { type: "item.code_copied" });
      return (page.events ?? []).length > 0 && (page.events ?? []).every((e) => !!page.signatures?.[e.eventId]);
    },
    /** A family member taken out through the client, with no page to change the keys after. */
    removeFromFamily: (orgId: string, userId: string) => client!.family.removeMember(orgId, userId).then(() => undefined),
    async confirm(orgId: string, member: { userId: string; identityVersion: number; pkX25519: string; pkEd25519: string }) {
      await client!.trust.verify(pinIdentity(member)!, { method: "numeric", context: "vault_member" });
      await client!.teams.confirmMember(orgId, member);
    },
    /** A codes vault of the team given to a confirmed member. */
    grant: (vaultId: string, member: { userId: string; identityVersion: number; pkX25519: string; pkEd25519: string }, role: "admin" | "manager" | "viewer") =>
      client!.teams.grantVault(vaultId, member, role).then(() => undefined),
  },
  /** The passwords space set up in its own mode, with logins and folders made through it. */
  setupPasswords: (password: string, codesPassword: string) => (client!.passwords as PasswordsSpaceHandle).setupSeparated({ password, codesPassword }).then(() => undefined),
  async addLogins(logins: { title: string; username?: string; password?: string; folder?: string; favorite?: boolean }[], folders: string[] = []) {
    const space = client!.passwords as PasswordsSpaceHandle;
    const vault = space.personalVaultId();
    const ids = new Map<string, string>();
    for (const f of folders) ids.set(f, await space.createFolder(vault, f, null));
    for (const l of logins) await space.createLogin(vault, { title: l.title, username: l.username, password: l.password, favorite: l.favorite, folderId: l.folder ? (ids.get(l.folder) ?? null) : null });
  },
  /** A team of this account's with a shared passwords vault holding one folder and a login in it; the vault's id. */
  async addTeamLoginVault(vaultName: string, folder: string, title: string) {
    const space = client!.passwords as PasswordsSpaceHandle;
    const orgId = (await client!.teams.create("Equipo")).orgId;
    const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: vaultName, newFoldersPrivate: false });
    const folderId = await space.createFolder(vaultId, folder, null);
    await space.createLogin(vaultId, { title, username: "ana", password: "Qw8#zL1@pX7!", folderId });
    return vaultId;
  },
  /** A passwords vault of an existing team; its id. */
  addTeamPasswordsVault: (orgId: string, vaultName: string, newFoldersPrivate: boolean) =>
    (client!.passwords as PasswordsSpaceHandle).createSharedVault({ type: "team", orgId, nameBlobItem: vaultName, newFoldersPrivate }),
  /** A vault of the team holding one restricted folder that only this account can see yet; the folder vault's id. */
  async addRestrictedPasswordsFolder(orgId: string, vaultName: string, folder: string) {
    const space = client!.passwords as PasswordsSpaceHandle;
    const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: vaultName, newFoldersPrivate: false });
    return (await space.createRestrictedFolder(vaultId, { name: folder })).vaultId;
  },
  /** The passwords safety number this account's screen shows for a member of the organisation. */
  passwordsSafetyNumber: async (orgId: string, userId: string) => (await (client!.passwords as PasswordsSpaceHandle).memberSpaceIdentity(orgId, userId)).safetyNumber,
  /** The shared passwords vaults of an organisation, as the space lists them. */
  orgPasswordsVaults: (orgId: string) =>
    (client!.passwords as PasswordsSpaceHandle)
      .listVaults()
      .filter((v) => v.orgId === orgId)
      .map((v) => ({ vaultId: v.vaultId, name: v.name, keyEpoch: v.keyEpoch, rotationRequired: v.rotationRequired === true })),
  /** Whether this device's space, opened with its password if locked and synced, holds the key of a passwords vault at an epoch. */
  async holdsPasswordsKey(vaultId: string, keyEpoch: number, password?: string) {
    const space = client!.passwords as PasswordsSpaceHandle;
    if (!space.isContentReady() && password) await space.unlockWithPassword(password);
    await space.syncAll().catch(() => undefined);
    return space.vaultKey(vaultId, keyEpoch) !== null;
  },
  /** The key epoch of a passwords vault, as the space lists it. */
  passwordsPersonalVaultId: () => (client!.passwords as PasswordsSpaceHandle).personalVaultId(),
  passwordsKeyEpoch: (vaultId: string) => (client!.passwords as PasswordsSpaceHandle).listVaults().find((v) => v.vaultId === vaultId)?.keyEpoch ?? null,
  /** A login in the organisation's (first) shared passwords vault. */
  async addOrgLogin(orgId: string, title: string) {
    const space = client!.passwords as PasswordsSpaceHandle;
    const vault = space.listVaults().find((v) => v.orgId === orgId);
    if (!vault) throw new Error(`no passwords vault of ${orgId}`);
    await space.createLogin(vault.vaultId, { title, username: "casa", password: "Qw8#zL1@pX7!" });
  },
  /** Renames a login whose save is answered too late, and whose next try the service refuses for the role. */
  async renameLoginRefused(title: string, next: string) {
    const space = client!.passwords as PasswordsSpaceHandle;
    const e = space.listLogins().find((l) => l.login.title === title);
    if (!e) throw new Error(`no login ${title}`);
    const path = `/v1/vaults/${e.vaultId}/items/${e.itemId}`;
    const post = (to: string, body: unknown) => fetch(`${SERVICE}${to}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    // Both rules before the save, so the outbox's own retry cannot come between them: its first
    // try is refused with its answer lost on the way, the next is refused as the client sees it.
    await post("/__control/drop-answers", { method: "PUT", path });
    await post("/__control/failures", { path, method: "PUT", status: 403, code: "ROLE", times: 2 });
    await space.updateLogin(e.vaultId, e.itemId, { title: next });
    await space.flushOutbox();
  },
  /** Each login's title and its folder's name. */
  loginPlaces: () => {
    const space = client!.passwords as PasswordsSpaceHandle;
    const names = new Map<string, string>();
    for (const v of space.listVaults()) for (const f of space.listFolders(v.vaultId)) names.set(f.folderId, f.name);
    return space.listLogins().map((e) => ({ title: String(e.login.title), folder: typeof e.login.folderId === "string" ? (names.get(e.login.folderId) ?? "?") : null }));
  },
  /** The stored logins as the space reads them. */
  logins: () => (client!.passwords as PasswordsSpaceHandle).listLogins().map((e) => e.login),
  /** A folder made through the client; its id. */
  async addFolder(vaultId: string, name: string, parentId: string | null) {
    const made = await client!.vaults.addFolder(vaultId, { name, parentId });
    await client!.sync.flush({ force: true });
    return made.private ? made.vaultId : made.folderId;
  },
  /** Where each named code is now: its vault and folder name, as the client reads them. */
  async placeOf(issuers: string[]) {
    const items = await client!.vaults.listItems();
    return issuers.flatMap((issuer) =>
      items.filter((e) => e.item.issuer === issuer).map((e) => ({ issuer, vaultId: e.ref.vaultId, folder: e.folderPath.length ? e.folderPath[e.folderPath.length - 1]! : null })),
    );
  },
  async folderCount() {
    return (await client!.vaults.folderTrees()).reduce((n, t) => n + t.folders.length, 0);
  },
  /** Writes waiting in the outbox. */
  pendingWrites: async () => (await client!.wiring.store.listOutbox()).length,
  /** The writes waiting as the sync last said: no read of the outbox, so it can be asked often. */
  syncPending: () => client!.session.getSnapshot().sync.pending,
  /** The passwords space set up with the codes unlock, holding these logins in its personal vault. */
  async setUpPasswords(logins: { title: string; password: string; url?: string }[]) {
    const space = client!.wiring.slots.get<PasswordsSpace>("passwords");
    await space.setupCombined({ warningAccepted: true });
    for (const l of logins) await space.createLogin(space.personalVaultId(), { title: l.title, password: l.password, ...(l.url ? { urls: [{ url: l.url, match: "base-domain" as const }] } : {}) });
  },
  /** A one-account authenticator export, as its QR would carry it. */
  migrationText: () => {
    const item = codes.newOtpItem({ issuer: "Exportado", account: "ana", secret: crypto.getRandomValues(new Uint8Array(20)) });
    return codes.encodeMigrationPayload([item], { batchSize: 1, batchIndex: 0 });
  },
  /** The QR texts of one authenticator export of `n` parts, one account each. */
  migrationParts: (n: number) => {
    const batchId = BigInt(Math.floor(Math.random() * 1e9));
    return Array.from({ length: n }, (_, i) => {
      const item = codes.newOtpItem({ issuer: `Parte ${i + 1}`, account: "ana", secret: crypto.getRandomValues(new Uint8Array(20)) });
      return codes.encodeMigrationPayload([item], { batchSize: n, batchIndex: i, batchId });
    });
  },
  /** Fills the personal vault with folders until only `room` more fit. */
  async leaveFolderRoom(room: number) {
    const vaultId = (await client!.vaults.personalVaultId())!;
    const tree = await client!.vaults.folderTree(vaultId);
    for (let i = 0; i < tree.limit - tree.liveCount - room; i++) await client!.vaults.createFolder(vaultId, { name: `Relleno ${i + 1}` });
    await codesCache(client!).reload();
  },
  /** What the stored codes say of their place: issuer, tags and folder path. */
  async codeDetails() {
    const items = await client!.vaults.listItems();
    return items.map((e) => ({ issuer: e.item.issuer, tags: e.item.tags, folderPath: e.folderPath }));
  },
  /** A file dropped on the hub for an import page, as if `ageMs` ago. */
  handOver(target: string, name: string, text: string, ageMs: number) {
    importFlow.handOverFile(target, [new File([text], name, { type: "application/json" })], Date.now() - ageMs);
  },
  heldSecretsWiped: () => held.length > 0 && held.every((s) => s.every((b) => b === 0)),
  async signIn(email: string, password: string, secretKey?: string) {
    const result = await (client!.account as unknown as { login(i: object): Promise<{ status: string }> }).login({ email, password, secretKey });
    await client!.wiring.afterUnlock();
    return result.status;
  },
  /** Asks another device to unlock this one; the outcome is kept for `unlockOutcome`. */
  async askUnlock() {
    const request = await client!.deviceApprovals.request();
    handle.unlocking = request.wait().then(
      () => "unlocked",
      (e: { code?: string }) => e?.code ?? "failed",
    );
    return { requestId: request.requestId, words: request.words, expiresAt: request.expiresAt };
  },
  unlocking: null as Promise<string> | null,
  unlockOutcome: () => handle.unlocking,
  /** With the scripted native side: a native event to this window, and the commands it was sent. */
  dispatch: (event: string, payload: unknown) => scripted?.dispatch(event, payload),
  /** With "&hello=1": how the scripted user answers the system's next checks, and what it was asked. */
  hello,
  setShortcuts: (codes: unknown, passwords: unknown) => Object.assign(shortcutAnswers, { shortcut_get: codes, passwords_shortcut_get: passwords }),
  sent: (command: string) => scripted?.calls.filter((c) => c.command === command).map((c) => c.args) ?? [],
};
let held: Uint8Array[] = [];
(window as unknown as { __shell: typeof handle }).__shell = handle;

// The desktop window's test clears the clipboard after a shorter delay than the 30 s it would wait.
const clearMs = (window as unknown as { __e2eClipboardClearMs?: number }).__e2eClipboardClearMs;
const scheduler = clearMs
  ? {
      set: (fn: () => void, ms: number) => setTimeout(fn, ms === 30_000 ? clearMs : ms),
      clear: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    }
  : undefined;

async function create(): Promise<Client> {
  const made = await createDesktopClient({
    settings: { apiOrigin: SERVICE, wsOrigin: SERVICE.replace(/^http/, "ws") },
    ...(scheduler ? { adapters: { scheduler } } : {}),
  });
  client = made;
  return made;
}

// The capture and quick windows open this page too; each gets its own root, as the shipped entry gives it.
const role = (await import("../src/desktop/native")).windowRole();
const Root = role === "main" ? null : await (await import("../src/ui/entry")).ROOTS[role]();
createRoot(document.getElementById("root")!).render(createElement(StrictMode, null, Root ? createElement(Root) : createElement(App, { create, prefs })));
