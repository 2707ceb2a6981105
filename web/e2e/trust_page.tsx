// One user of the local service in a real browser, verifying another with the member dialog.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";

import "../src/ui/kit/kit.css";
import type { TokenSet, TokenStore } from "../src/sdk/api/api_client";
import { createClient, type Client } from "../src/sdk/client/client";
import { base64urlDecode, base64urlEncode, type PublicIdentity } from "../src/sdk/crypto";
import { IndexedDbStore } from "../src/sdk/store/indexeddb_store";
import { safetyQrPayload, type TrustPin, type TrustService } from "../src/sdk/trust";
import { MemberVerificationDialog } from "../src/ui/trust/member_verification";

const SERVICE = "http://localhost:8787";

/** A public identity as it crosses to the test runner. */
interface WireIdentity {
  userId: string;
  identityVersion: number;
  x25519: string;
  ed25519: string;
}

declare global {
  interface Window {
    __trust?: {
      register(email: string, password: string): Promise<void>;
      finish(code: string): Promise<WireIdentity>;
      show(name: string, other: WireIdentity): void;
      payload(other: WireIdentity): Promise<string>;
      pin(userId: string): Promise<TrustPin | null>;
      theme(t: "light" | "dark"): void;
    };
    __trustReady?: boolean;
  }
}

class MemoryTokens implements TokenStore {
  private tokens: TokenSet | null = null;
  get() {
    return this.tokens;
  }
  set(t: TokenSet | null) {
    this.tokens = t;
  }
}

const fromWire = (w: WireIdentity): PublicIdentity => ({
  userId: w.userId,
  identityVersion: w.identityVersion,
  x25519PublicKey: base64urlDecode(w.x25519),
  ed25519PublicKey: base64urlDecode(w.ed25519),
});

let client: Client;
let trust: TrustService;
let flow: Awaited<ReturnType<Client["account"]["register"]>> | null = null;
let setShown: (s: { name: string; identity: PublicIdentity } | null) => void = () => undefined;

function Host() {
  const [shown, set] = useState<{ name: string; identity: PublicIdentity } | null>(null);
  setShown = set;
  return (
    <main style={{ minHeight: "100vh" }}>
      {shown ? (
        <MemberVerificationDialog
          open
          firstName={shown.name}
          identity={shown.identity}
          trust={trust}
          fingerprints={client.wiring.fingerprints}
          onClose={() => set(null)}
        />
      ) : null}
    </main>
  );
}

async function start() {
  client = await createClient({
    baseUrl: SERVICE,
    clientKind: "web",
    device: { name: "Chromium", platform: "web" },
    adapters: { localStore: await IndexedDbStore.open("trust-e2e"), tokenStore: new MemoryTokens() },
  });
  trust = client.trust;
  window.__trust = {
    async register(email, password) {
      flow = await client.account.register({ email, password });
    },
    async finish(code) {
      await flow!.verifyEmail(code);
      await flow!.finish({ contactsOnly: true });
      const self = (await trust.self())!;
      return { userId: self.userId, identityVersion: self.identityVersion, x25519: base64urlEncode(self.x25519PublicKey), ed25519: base64urlEncode(self.ed25519PublicKey) };
    },
    show(name, other) {
      flushSync(() => setShown({ name, identity: fromWire(other) }));
    },
    async payload(other) {
      return safetyQrPayload((await trust.self())!, fromWire(other), client.wiring.fingerprints);
    },
    pin: (userId) => trust.get(userId),
    theme: (t) => document.documentElement.setAttribute("data-theme", t),
  };
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Host />
    </StrictMode>,
  );
  window.__trustReady = true;
}

void start();
