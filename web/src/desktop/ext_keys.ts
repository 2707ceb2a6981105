// Keeps the desktop's copy of the space keys in step with the vault's lock state: the bridge
// holds exactly the local keys of the spaces that are unlocked here, for the signed-in user.
import type { Client } from "../sdk/client";
import { memzero } from "../sdk/crypto";
import type { PasswordsSpace } from "../sdk/passwords/space";
import { bytesToBase64, invokeNative, isDesktop } from "./native";

export const EXT_LOCAL_KEY_LABEL = "desktop-ext-unlock";

export interface ExtKeysBackend {
  keys(userId: string | null, codes: string | null, passwords: string | null): Promise<unknown>;
}

export const extKeysBackend: ExtKeysBackend = {
  keys: (userId, codes, passwords) => invokeNative("ext_unlock_keys", { userId, codes, passwords }),
};

function localKey(derive: () => Uint8Array): Uint8Array | null {
  try {
    return derive();
  } catch {
    return null;
  }
}

export function startExtKeySync(client: Client, backend: ExtKeysBackend = extKeysBackend): () => void {
  if (backend === extKeysBackend && !isDesktop()) return () => {};
  const { session } = client;
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  let last = "";
  const run = (force: boolean) => {
    const snapshot = session.getSnapshot();
    const codes = snapshot.status === "unlocked" ? localKey(() => session.deriveLocalKey(EXT_LOCAL_KEY_LABEL)) : null;
    const passwords = space?.unlocked ? localKey(() => space.deriveLocalKey(EXT_LOCAL_KEY_LABEL)) : null;
    try {
      const signature = `${snapshot.userId ?? ""}/${codes ? 1 : 0}/${passwords ? 1 : 0}`;
      if (!force && signature === last) return;
      last = signature;
      void backend.keys(snapshot.userId ?? null, codes && bytesToBase64(codes), passwords && bytesToBase64(passwords)).catch(() => undefined);
    } finally {
      memzero(codes, passwords);
    }
  };
  const stops = [
    session.subscribe(() => run(false)),
    ...(space
      ? [
          space.events.on("space.unlocked", () => run(false)),
          space.events.on("space.locked", () => run(false)),
          space.events.on("space.modeChanged", () => run(true)),
          space.events.on("space.reset", () => run(true)),
        ]
      : []),
  ];
  run(true);
  return () => {
    for (const stop of stops) stop();
  };
}
