// Tells the native SSH agent whether it may list and sign: only while the signed-in user has
// switched it on here and the passwords space is unlocked.
import type { Client } from "../sdk/client";
import type { PasswordsSpace } from "../sdk/passwords/space";
import { LOCAL_STORAGE } from "../sdk/store/keys";
import { invokeNative, isDesktop } from "./native";

export interface SshAgentPrefs {
  enabled: boolean;
  recent: string[];
}

/** The user's agent preferences from local storage; unreadable content counts as empty. */
export function readSshAgentPrefs(userId: string | null, storage: Pick<Storage, "getItem"> | null = globalThis.localStorage ?? null): SshAgentPrefs {
  const empty = { enabled: false, recent: [] };
  if (!userId || !storage) return empty;
  try {
    const all = JSON.parse(storage.getItem(LOCAL_STORAGE.sshAgent) ?? "{}") as Record<string, Partial<SshAgentPrefs>>;
    const mine = all?.[userId];
    return {
      enabled: mine?.enabled === true,
      recent: Array.isArray(mine?.recent) ? mine.recent.filter((f): f is string => typeof f === "string").slice(0, 64) : [],
    };
  } catch {
    return empty;
  }
}

export interface SshAgentUnlockBackend {
  setUnlocked(unlocked: boolean): Promise<unknown>;
}

export const sshAgentUnlockBackend: SshAgentUnlockBackend = {
  setUnlocked: async (unlocked) => (isDesktop() ? invokeNative("ssh_agent_unlocked", { unlocked }) : undefined),
};

export function startSshAgentLockFollower(
  client: Client,
  backend: SshAgentUnlockBackend = sshAgentUnlockBackend,
  storage?: Pick<Storage, "getItem"> | null,
): () => void {
  const { session } = client;
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  const send = () => {
    const userId = session.getSnapshot().userId;
    const unlocked = readSshAgentPrefs(userId, storage).enabled && space?.unlocked === true;
    void backend.setUnlocked(unlocked).catch(() => undefined);
  };
  let last: string | null = null;
  const stops = [
    // On every change of the session's status or user, not on every snapshot.
    session.subscribe((s) => {
      const key = `${s.status}/${s.userId ?? ""}`;
      if (key === last) return;
      last = key;
      send();
    }),
    ...(space ? ["space.unlocked", "space.locked", "space.reset", "space.modeChanged"].map((name) => space.events.on(name, send)) : []),
  ];
  last = `${session.getSnapshot().status}/${session.getSnapshot().userId ?? ""}`;
  send();
  return () => {
    for (const stop of stops) stop();
  };
}
