// Other devices of an account for the real-window tests: each is a client of the local service
// made as the product makes one. Commands come one JSON object a line on stdin; each answer is one
// JSON line on stdout ({"ok":true,...} or {"ok":false,"error":"..."}).
import "fake-indexeddb/auto";
import { createInterface } from "node:readline";
import { IDBFactory } from "fake-indexeddb";
import { WebSocket } from "ws";

import { LOCAL_CONFIG_KEY } from "../fake-service/local_config_key";
import { createClient, type Client } from "../src/sdk/client";
import { base64urlDecode, base64urlEncode, recoveryCodeWords } from "../src/sdk/crypto";
import type { PasswordsSpace } from "../src/sdk/passwords/space";
import type { RecoveryInbox, RecoveryService } from "../src/sdk/recovery/recovery_service";
import { createConfigVerifier } from "../src/sdk/platform/config_verifier";
import { IndexedDbStore } from "../src/sdk/store/indexeddb_store";
import { MemoryTokens } from "../src/sdk/sync/fixture";
import { pinIdentity } from "../src/sdk/trust/pins";

const SERVICE = process.env.MORVALEN_SERVICE ?? "http://localhost:8787";

interface Peer {
  client: Client;
  outcome: Promise<string> | null;
}

const peers = new Map<string, Peer>();
let dbs = 0;

async function newClient(name: string): Promise<Client> {
  const client = await createClient({
    baseUrl: SERVICE,
    wsUrl: `${SERVICE.replace(/^http/, "ws")}/v1`,
    clientKind: "desktop",
    device: { name, platform: "desktop" },
    sync: { realtime: false, pollIntervalMs: 3_600_000 },
    adapters: {
      localStore: await IndexedDbStore.open(`peer-${dbs++}`, new IDBFactory()),
      tokenStore: new MemoryTokens(),
      webSocket: (url) => new WebSocket(url),
      // The local service's configuration switches the device approvals on.
      configVerifier: createConfigVerifier({ pinnedKeys: [{ ...LOCAL_CONFIG_KEY }] }),
    },
  });
  await client.platform.refresh();
  return client;
}

const peer = (name: string): Peer => {
  const p = peers.get(name);
  if (!p) throw new Error(`no device ${name}`);
  return p;
};

const settle = (p: Promise<unknown>) =>
  p.then(
    () => "done",
    (e: { code?: string }) => e?.code ?? "failed",
  );

type Command = { op: string; name: string; orgId?: string; email?: string; password?: string; newPassword?: string; vault?: string; folder?: string; title?: string; count?: number };

const recoveryOf = (client: Client) => (client as unknown as { recovery: RecoveryService }).recovery;

async function mailed(email: string, kind: string): Promise<string> {
  const { mail } = (await (await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(email)}`)).json()) as { mail: { kind: string; code?: string }[] };
  const code = mail.filter((m) => m.kind === kind && m.code).pop()?.code;
  if (!code) throw new Error(`no ${kind} code mailed to ${email}`);
  return code;
}

async function registered(name: string, email: string, password: string): Promise<{ client: Client; kitCode: string }> {
  const client = await newClient(name);
  const flow = await client.account.register({ email, password });
  await flow.verifyEmail(await mailed(email, "verify"));
  await flow.finish({ kitConfirmation: flow.kitLastBlock });
  await client.wiring.afterUnlock();
  return { client, kitCode: flow.recoveryKitCode };
}

/**
 * The account's user forgot the password: two new accounts become its trusted contacts (from another
 * device of the account, signed in with the old password), a device that never saw the account asks
 * them for help, both approve after the six words, and the account comes back with `newPassword`
 * under new identity keys.
 */
async function recoverWithContacts(c: Command): Promise<Record<string, unknown>> {
  const email = c.email!;
  const owner = await newClient(`${c.name}-owner`);
  await owner.account.login({ email, password: c.password! });
  await owner.wiring.afterUnlock();
  const contacts: { client: Client; email: string }[] = [];
  for (const i of [1, 2]) {
    const at = `contacto${i}.${Date.now()}@example.com`;
    contacts.push({ client: (await registered(`${c.name}-contact${i}`, at, c.password!)).client, email: at });
  }
  for (const k of contacts) {
    await recoveryOf(owner).inviteContact(k.email);
    const { invitations } = await recoveryOf(k.client).listContacts();
    const inv = (invitations as { fromEmail: string; inviteId: string }[]).find((x) => x.fromEmail === email);
    if (!inv) throw new Error(`no invitation for ${k.email}`);
    await recoveryOf(k.client).acceptContactInvitation(inv.inviteId);
  }
  for (const k of (await recoveryOf(owner).listContacts()).contacts) await recoveryOf(owner).verifyContactIdentity(k, "words");
  const listed = (await recoveryOf(owner).listContacts()).contacts;
  await recoveryOf(owner).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: listed });

  const lost = await newClient(`${c.name}-lost`);
  const asker = recoveryOf(lost);
  await asker.startSession(email);
  const session = await asker.verifySession(email, await mailed(email, "recovery-session"));
  const pending = await asker.createRecoveryRequest({ ...session, email } as never, "Portátil");
  for (const k of contacts) {
    const box = (k.client as unknown as { recoveryInbox: RecoveryInbox }).recoveryInbox;
    await box.refresh();
    const request = box.latest().find((q) => q.requestId === pending.requestId);
    if (!request) throw new Error(`${k.email} sees no request`);
    // What the contact types is what the asking device reads out.
    const words = recoveryCodeWords(base64urlDecode(request.requestId), base64urlDecode(request.pkEphemeral));
    if (words.join(" ") !== recoveryCodeWords(base64urlDecode(pending.requestId), base64urlDecode(pending.pkEphemeral)).join(" ")) throw new Error("the words differ");
    const share = recoveryOf(k.client).findGuardedShare((await recoveryOf(k.client).listGuarding()).shares, request);
    if (!share) throw new Error(`${k.email} guards no share`);
    await recoveryOf(k.client).approveRecoveryRequest({ identity: k.client.session.core.getIdentity()!, userId: k.client.session.getSnapshot().userId! }, request, share);
  }
  await asker.completeRecovery(pending, c.newPassword!);
  for (const client of [owner, lost, ...contacts.map((k) => k.client)]) client.session.lock("manual");
  return {};
}

async function run(c: Command): Promise<Record<string, unknown>> {
  switch (c.op) {
    case "register": {
      const { client, kitCode } = await registered(c.name, c.email!, c.password!);
      peers.set(c.name, { client, outcome: null });
      // The kit as the user wrote it down: a window test types it where a page asks for it.
      return { kitCode, userId: client.session.getSnapshot().userId };
    }
    case "signIn": {
      const client = await newClient(c.name);
      const r = await client.account.login({ email: c.email!, password: c.password! });
      await client.wiring.afterUnlock();
      peers.set(c.name, { client, outcome: null });
      return { status: r.status };
    }
    case "teamVault": {
      // A team of this account with a passwords vault, one folder and one login in it, made on this
      // device with the space's own password: the window finds it when it syncs.
      const { client } = peer(c.name);
      const space = client.wiring.slots.get<PasswordsSpace>("passwords");
      await space.refresh();
      await space.unlockWithPassword(c.password!);
      const { orgId } = await client.teams.create("Equipo");
      const vaultId = await space.createSharedVault({ type: "team", orgId, nameBlobItem: c.vault!, newFoldersPrivate: false });
      const folderId = await space.createFolder(vaultId, c.folder!, null);
      await space.createLogin(vaultId, { title: c.title!, username: "ana", password: "Qw8#zL1@pX7!", folderId });
      return { vaultId };
    }
    case "setupPasswords": {
      // The passwords space in its own mode, `password` its own and `newPassword` the codes one.
      const space = peer(c.name).client.wiring.slots.get<PasswordsSpace>("passwords");
      await space.refresh();
      await space.setupSeparated({ password: c.password!, codesPassword: c.newPassword! });
      return {};
    }
    case "me": {
      // The identity as a grant names it.
      const self = (await peer(c.name).client.trust.self())!;
      return { userId: self.userId, identityVersion: self.identityVersion, pkX25519: base64urlEncode(self.x25519PublicKey), pkEd25519: base64urlEncode(self.ed25519PublicKey) };
    }
    case "accept": {
      // The invitation waiting from the organisation, accepted once the inviter's number was compared.
      const { client } = peer(c.name);
      const inv = (await client.teams.invitations()).find((i) => i.orgId === c.orgId);
      if (!inv) throw new Error(`no invitation from ${c.orgId}`);
      const inviter = { identityVersion: 1, pkX25519: "", pkEd25519: "", ...inv.inviter };
      await client.trust.verify(pinIdentity(inviter)!, { method: "numeric", context: "vault_member" });
      await client.teams.acceptInvitation(inv.inviteId, inviter);
      return {};
    }
    case "combinedSpace": {
      // The account's passwords space with one access for both, and one login in it, made on this device.
      const { client } = peer(c.name);
      const space = client.wiring.slots.get<PasswordsSpace>("passwords");
      await space.setupCombined({ warningAccepted: true });
      await space.createLogin(space.personalVaultId(), { title: c.title!, username: "ana", password: "Qw8#zL1@pX7!" });
      await space.flushOutbox();
      return {};
    }
    case "addCodes": {
      // `count` codes in the personal vault, written as an import writes them and sent a batch at a time.
      const { client } = peer(c.name);
      const vaultId = (await client.vaults.personalVaultId())!;
      for (let start = 0; start < c.count!; start += 250) {
        const batch = Array.from({ length: Math.min(250, c.count! - start) }, (_, k) => start + k);
        await client.vaults.createItems(
          vaultId,
          batch.map((i) => ({ issuer: `Servicio ${i}`, account: `persona${i}@example.com`, secret: crypto.getRandomValues(new Uint8Array(20)) })),
        );
        await client.sync.flush({ force: true });
        client.session.touch(); // a long import is not an idle device
      }
      return {};
    }
    case "recoverWithContacts":
      return recoverWithContacts(c);
    case "lock":
      peer(c.name).client.session.lock("manual");
      return {};
    case "askUnlock": {
      const p = peer(c.name);
      const request = await p.client.deviceApprovals.request();
      p.outcome = settle(request.wait());
      return { words: request.words, requestId: request.requestId };
    }
    case "askSignIn": {
      const client = await newClient(c.name);
      const request = await client.account.signInWithDevice(c.email!);
      peers.set(c.name, { client, outcome: settle(request.wait()) });
      return { words: request.words, requestId: request.requestId };
    }
    case "outcome": {
      const p = peer(c.name);
      return { outcome: await p.outcome, status: p.client.session.getSnapshot().status };
    }
    default:
      throw new Error(`unknown op ${c.op}`);
  }
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  void (async () => {
    let answer: Record<string, unknown>;
    try {
      answer = { ok: true, ...(await run(JSON.parse(line) as Command)) };
    } catch (e) {
      answer = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  })();
});
lines.on("close", () => process.exit(0));
