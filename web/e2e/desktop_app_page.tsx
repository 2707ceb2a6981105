// The app's three windows as they ship, for the real-window test. The quick and capture windows
// render the product's roots unchanged; the main window is the product's App with a handle for the
// runner: the client it made, a sign-up through the account service, the codes it holds, an SSH
// key in the passwords space, and the shortcut settings section mounted beside the app.
import "../src/ui/app.css";
import { startPage } from "../src/ui/entry";

// The runner names its service once (it survives in local storage across runs of the program).
const SERVICE = localStorage.getItem("e2e.service") ?? "http://localhost:8787";

async function mainWithHandle() {
  const [{ createElement }, { createRoot }, { App }, { createDesktopClient }, { createPrefsStore }, codes, { addCodeFromQrText }, { capture }, { GlobalShortcutsSection }, sshKeys] =
    await Promise.all([
      import("react"),
      import("react-dom/client"),
      import("../src/ui/App"),
      import("../src/desktop/client"),
      import("../src/ui/shell/prefs"),
      import("../src/sdk/codes"),
      import("../src/desktop/capture_responder"),
      import("../src/desktop/commands"),
      import("../src/ui/areas/desktop/shortcuts"),
      import("../src/sdk/passwords/ssh_keys"),
    ]);
  type Client = Awaited<ReturnType<typeof createDesktopClient>>;
  interface Registration {
    verifyEmail(code: string): Promise<void>;
    finish(input: { kitConfirmation?: string }): Promise<unknown>;
    kitLastBlock: string;
  }
  interface Vaults {
    listItems(): Promise<{ item: { issuer: string; account: string; type: string } & Record<string, unknown> }[]>;
  }
  let client: Client | null = null;
  const prefs = createPrefsStore();
  const notices: string[] = [];
  let extra: { unmount(): void } | null = null;
  interface Space {
    unlocked: boolean;
    currentSpaceId(): string | null;
    setupSeparated(input: { password: string; codesPassword: string }): Promise<unknown>;
    personalVaultId(): string;
    createLogin(vaultId: string, input: Record<string, unknown>): Promise<unknown>;
    lockSpace(): void;
  }
  const space = () => client!.passwords as unknown as Space;

  const handle = {
    ready: () => client !== null,
    service: () => SERVICE,
    status: () => client?.session.getSnapshot().status ?? null,
    setPrefs: (patch: Record<string, unknown>) => prefs.set(patch),
    notices: () => notices.slice(),
    async signUp(email: string, password: string) {
      const account = client!.account as unknown as { register(i: { email: string; password: string }): Promise<Registration> };
      const flow = await account.register({ email, password });
      const { mail } = (await (await fetch(`${SERVICE}/__control/mail?to=${encodeURIComponent(email)}`)).json()) as { mail: { kind: string; code?: string }[] };
      const code = mail.filter((m) => m.kind === "verify" && m.code).pop()?.code;
      if (!code) throw new Error("no code mailed");
      await flow.verifyEmail(code);
      await flow.finish({ kitConfirmation: flow.kitLastBlock });
      return client!.session.getSnapshot().status;
    },
    async unlock(password: string) {
      await client!.session.unlockWithPassword(password);
      return client!.session.getSnapshot().status;
    },
    addCode: (uri: string) => addCodeFromQrText(client!, uri, () => undefined),
    /** Issuer, account and the current code of every code in the vaults. */
    async codes() {
      const list = await (client!.vaults as unknown as Vaults).listItems();
      return list.map(({ item }) => ({
        issuer: item.issuer,
        account: item.account,
        code: item.type === "hotp" ? null : codes.generateCode(item as never, Date.now()).current,
      }));
    },
    startCapture: () => capture.start().then(() => "started", (e: { code?: string }) => `error: ${e?.code}`),
    showShortcuts() {
      extra?.unmount();
      const host = document.createElement("div");
      host.id = "test-shortcuts";
      document.body.append(host);
      const root = createRoot(host);
      root.render(createElement(GlobalShortcutsSection));
      extra = { unmount: () => (root.unmount(), host.remove()) };
    },
    /** The passwords space set up (once) and unlocked, for the pages that need it. */
    async setUpSpace(accountPassword: string) {
      if (!space().currentSpaceId()) await space().setupSeparated({ password: "Contraseñas del escritorio 2026", codesPassword: accountPassword });
      return space().unlocked ? "ok" : "locked";
    },
    /** An SSH key in the passwords space (set up on first use), new or read from OpenSSH text; its public line. */
    async addSshKey(title: string, comment: string, accountPassword: string, privateKey?: string) {
      if (!space().currentSpaceId()) await space().setupSeparated({ password: "Contraseñas del escritorio 2026", codesPassword: accountPassword });
      const material = privateKey ? sshKeys.importSshKey(privateKey) : sshKeys.generateSshKey(comment);
      await space().createLogin(space().personalVaultId(), { kind: "sshKey", title, ...sshKeys.sshKeyLoginFields(material) });
      return material.publicKey;
    },
    lockSpace() {
      space().lockSpace();
      return String(space().unlocked);
    },
    hideShortcuts() {
      extra?.unmount();
      extra = null;
    },
  };
  (window as unknown as { __app: typeof handle }).__app = handle;

  const create = async () => {
    const made = await createDesktopClient({ settings: { apiOrigin: SERVICE, wsOrigin: SERVICE.replace(/^http/, "ws") } });
    made.events.on<{ text: string }>("notice", (n) => void notices.push(n.text));
    client = made;
    return made;
  };
  return function Main() {
    return createElement(App, { create, prefs });
  };
}

await startPage({ main: mainWithHandle });
