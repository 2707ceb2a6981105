// Other devices of an account for the real-window tests: each is a client of the local service
// made as the product makes one. Commands come one JSON object a line on stdin; each answer is one
// JSON line on stdout ({"ok":true,...} or {"ok":false,"error":"..."}).
import "fake-indexeddb/auto";
import { createInterface } from "node:readline";
import { IDBFactory } from "fake-indexeddb";
import { WebSocket } from "ws";

import { LOCAL_CONFIG_KEY } from "../fake-service/local_config_key";
import { createClient, type Client } from "../src/sdk/client";
import type { PasswordsSpace } from "../src/sdk/passwords/space";
import { createConfigVerifier } from "../src/sdk/platform/config_verifier";
import { IndexedDbStore } from "../src/sdk/store/indexeddb_store";
import { MemoryTokens } from "../src/sdk/sync/fixture";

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

type Command = { op: string; name: string; email?: string; password?: string; vault?: string; folder?: string; title?: string };

async function run(c: Command): Promise<Record<string, unknown>> {
  switch (c.op) {
    case "register": {
      const client = await newClient(c.name);
      const flow = await client.account.register({ email: c.email!, password: c.password! });
      const mail = (await (await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(c.email!)}`)).json()) as { mail: { kind: string; code?: string }[] };
      await flow.verifyEmail(mail.mail.filter((m) => m.kind === "verify" && m.code).pop()!.code!);
      await flow.finish({ kitConfirmation: flow.kitLastBlock });
      await client.wiring.afterUnlock();
      peers.set(c.name, { client, outcome: null });
      // The kit as the user wrote it down: a window test types it where a page asks for it.
      return { kitCode: flow.recoveryKitCode, userId: client.session.getSnapshot().userId };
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
