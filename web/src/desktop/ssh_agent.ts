// Serves the native SSH agent from the passwords space: it may list and sign only while the
// signed-in user has switched it on here and the space is unlocked.
import { base64Std, base64StdDecode } from "../sdk/api/random";
import type { Client } from "../sdk/client";
import type { PasswordsSpace } from "../sdk/passwords/space";
import type { HeldSshKey } from "../sdk/passwords/ssh_key_cache";
import { LOCAL_STORAGE } from "../sdk/store/keys";
import { invokeNative, isDesktop, onNativeEvent } from "./native";

export interface SshAgentPrefs {
  enabled: boolean;
  recent: string[];
}

const RECENT_MAX = 64;
export const SSH_AGENT_RESYNC_MS = 900_000;

type PrefsStorage = Pick<Storage, "getItem" | "setItem">;

function defaultStorage(): PrefsStorage | null {
  return globalThis.localStorage ?? null;
}

function readAll(storage: Pick<Storage, "getItem">): Record<string, unknown> {
  try {
    const all = JSON.parse(storage.getItem(LOCAL_STORAGE.sshAgent) ?? "{}") as unknown;
    return all && typeof all === "object" && !Array.isArray(all) ? (all as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The user's agent preferences from local storage; unreadable content counts as empty. */
export function readSshAgentPrefs(userId: string | null, storage: Pick<Storage, "getItem"> | null = defaultStorage()): SshAgentPrefs {
  if (!userId || !storage) return { enabled: false, recent: [] };
  const mine = readAll(storage)[userId] as Partial<SshAgentPrefs> | undefined;
  return {
    enabled: mine?.enabled === true,
    recent: Array.isArray(mine?.recent) ? mine.recent.filter((f): f is string => typeof f === "string").slice(0, RECENT_MAX) : [],
  };
}

export function writeSshAgentPrefs(userId: string, change: Partial<SshAgentPrefs>, storage: PrefsStorage | null = defaultStorage()): void {
  if (!storage) return;
  const all = readAll(storage);
  all[userId] = { ...readSshAgentPrefs(userId, storage), ...change };
  try {
    storage.setItem(LOCAL_STORAGE.sshAgent, JSON.stringify(all));
  } catch {
    /* a full or refused storage keeps the old preferences */
  }
}

export interface SshAgentStatus {
  available: boolean;
  running: boolean;
  busy: boolean;
}

export interface SshIdentityAnswer {
  blob: string;
  title: string;
}

export interface SshAgentBackend {
  status(): Promise<SshAgentStatus>;
  setEnabled(enabled: boolean): Promise<SshAgentStatus>;
  setUnlocked(unlocked: boolean): Promise<unknown>;
  listAnswer(requestId: number, identities: SshIdentityAnswer[]): Promise<unknown>;
  approveAnswer(requestId: number, allow: boolean, remember: boolean): Promise<unknown>;
  signAnswer(requestId: number, signature: string | null): Promise<unknown>;
  /** The list and the signature asked for beside it, in one call. */
  bothAnswer(listRequestId: number, identities: SshIdentityAnswer[], requestId: number, signature: string | null): Promise<unknown>;
}

const OFF: SshAgentStatus = { available: false, running: false, busy: false };

export const sshAgentBackend: SshAgentBackend = {
  status: async () => (isDesktop() ? invokeNative<SshAgentStatus>("ssh_agent_status") : OFF),
  setEnabled: async (enabled) => (isDesktop() ? invokeNative<SshAgentStatus>("ssh_agent_set_enabled", { enabled }) : OFF),
  setUnlocked: async (unlocked) => (isDesktop() ? invokeNative("ssh_agent_unlocked", { unlocked }) : undefined),
  listAnswer: (requestId, identities) => invokeNative("ssh_agent_list_answer", { requestId, identities }),
  approveAnswer: (requestId, allow, remember) => invokeNative("ssh_agent_approve_answer", { requestId, allow, remember }),
  signAnswer: (requestId, signature) => invokeNative("ssh_agent_sign_answer", { requestId, signature }),
  bothAnswer: (listRequestId, identities, requestId, signature) => invokeNative("ssh_agent_answer_both", { listRequestId, identities, requestId, signature }),
};

export interface SshAgentSnapshot {
  enabled: boolean;
  status: SshAgentStatus;
}

export type SshAgentEnableResult = "enabled" | "busy" | "error";

interface AgentKey {
  blob: string;
  fingerprint: string;
  title: string;
  key: HeldSshKey;
}

export interface SshAgentResponderOptions {
  backend?: SshAgentBackend;
  storage?: PrefsStorage | null;
}

export class SshAgentResponder {
  private readonly backend: SshAgentBackend;
  private readonly storage: PrefsStorage | null;
  private snapshot: SshAgentSnapshot = { enabled: false, status: OFF };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly client: Client,
    options: SshAgentResponderOptions = {},
  ) {
    this.backend = options.backend ?? sshAgentBackend;
    this.storage = options.storage === undefined ? defaultStorage() : options.storage;
  }

  private space(): PasswordsSpace | null {
    return this.client.wiring.slots.peek<PasswordsSpace>("passwords") ?? null;
  }

  private userId(): string | null {
    return this.client.session.getSnapshot().userId;
  }

  private prefs(): SshAgentPrefs {
    return readSshAgentPrefs(this.userId(), this.storage);
  }

  /** Unlocked for the native side: switched on by this user, with the passwords space open. */
  unlocked(): boolean {
    return this.prefs().enabled && this.space()?.unlocked === true;
  }

  private sendUnlocked(): void {
    void this.backend.setUnlocked(this.unlocked()).catch(() => undefined);
  }

  private tell(): void {
    this.snapshot = { enabled: this.prefs().enabled, status: this.snapshot.status };
    for (const l of [...this.listeners]) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): SshAgentSnapshot => this.snapshot;

  private setStatus(status: SshAgentStatus): void {
    const s = this.snapshot.status;
    if (s.available !== status.available || s.running !== status.running || s.busy !== status.busy) this.snapshot = { ...this.snapshot, status };
  }

  async sync(): Promise<void> {
    const on = this.userId() !== null && this.prefs().enabled;
    try {
      this.setStatus(await this.backend.setEnabled(on));
    } catch {
      this.setStatus(OFF);
    }
    this.sendUnlocked();
    this.tell();
  }

  async refresh(): Promise<void> {
    await this.sync();
  }

  async enable(): Promise<SshAgentEnableResult> {
    const userId = this.userId();
    if (!userId) return "error";
    let status: SshAgentStatus;
    try {
      status = await this.backend.setEnabled(true);
    } catch {
      return "error";
    }
    this.setStatus(status);
    if (status.running) {
      writeSshAgentPrefs(userId, { enabled: true }, this.storage);
      this.sendUnlocked();
      this.tell();
      return "enabled";
    }
    this.tell();
    return status.busy ? "busy" : "error";
  }

  async disable(): Promise<void> {
    const userId = this.userId();
    if (userId) writeSshAgentPrefs(userId, { enabled: false }, this.storage);
    await this.sync();
  }

  /** The keys the agent may offer, most recently used first. */
  keys(): AgentKey[] {
    const space = this.space();
    if (!space || !this.unlocked()) return [];
    const keys: AgentKey[] = [];
    for (const entry of space.logins.listLogins()) {
      const login = entry.login as { kind?: unknown; mobileOnly?: unknown; title?: unknown };
      if (login.kind !== "sshKey" || login.mobileOnly === true || entry.signature.state === "invalid") continue;
      // Read once and kept by the space while unlocked; a key that does not read is left out.
      const key = space.sshKey(entry);
      if (key) keys.push({ blob: key.blob, fingerprint: key.fingerprint, title: String(login.title ?? ""), key });
    }
    const recent = this.prefs().recent;
    const rank = (k: AgentKey) => {
      const at = recent.indexOf(k.fingerprint);
      return at < 0 ? recent.length : at;
    };
    return keys.map((k, i) => ({ k, i })).sort((a, b) => rank(a.k) - rank(b.k) || a.i - b.i).map(({ k }) => k);
  }

  private static identities(keys: AgentKey[]): SshIdentityAnswer[] {
    return keys.map(({ blob, title }) => ({ blob, title }));
  }

  private answerList(requestId: number): void {
    void this.backend.listAnswer(requestId, SshAgentResponder.identities(this.keys())).catch(() => undefined);
  }

  private answerSign(requestId: number, blob: string, data: string): void {
    void this.backend.signAnswer(requestId, this.signature(this.keys(), blob, data)).catch(() => undefined);
  }

  // The signature with the listed key: signed only with a key of that very list.
  private answerBoth(listRequestId: number, requestId: number, blob: string, data: string): void {
    const keys = this.keys();
    void this.backend.bothAnswer(listRequestId, SshAgentResponder.identities(keys), requestId, this.signature(keys, blob, data)).catch(() => undefined);
  }

  /** Standard Base64 of the signature with the listed key of that blob, or null. */
  private signature(keys: AgentKey[], blob: string, data: string): string | null {
    let signature: string | null = null;
    try {
      const key = keys.find((k) => k.blob === blob);
      if (key) {
        signature = base64Std(key.key.sign(base64StdDecode(data)));
        const userId = this.userId();
        const before = this.prefs().recent;
        if (userId && before[0] !== key.fingerprint) {
          const recent = [key.fingerprint, ...before.filter((f) => f !== key.fingerprint)].slice(0, RECENT_MAX);
          writeSshAgentPrefs(userId, { recent }, this.storage);
        }
      }
    } catch {
      signature = null;
    }
    return signature;
  }

  /** Starts answering the agent; the returned function stops it. */
  start(): () => void {
    const { session } = this.client;
    const space = this.space();
    let last = `${session.getSnapshot().status}/${session.getSnapshot().userId ?? ""}`;
    const stops = [
      session.subscribe((s) => {
        const key = `${s.status}/${s.userId ?? ""}`;
        if (key === last) return;
        last = key;
        void this.sync();
      }),
      ...(space ? ["space.unlocked", "space.locked", "space.reset", "space.modeChanged"].map((name) => space.events.on(name, () => this.sendUnlocked())) : []),
      onNativeEvent<{ requestId: number }>("ssh:list-request", (p) => this.answerList(p.requestId)),
      onNativeEvent<{ requestId: number; blob: string; data: string }>("ssh:sign-request", (p) => this.answerSign(p.requestId, String(p.blob), String(p.data))),
      onNativeEvent<{ listRequestId: number; requestId: number; blob: string; data: string }>("ssh:list-sign-request", (p) =>
        this.answerBoth(p.listRequestId, p.requestId, String(p.blob), String(p.data)),
      ),
    ];
    const timer = setInterval(() => void this.sync(), SSH_AGENT_RESYNC_MS);
    void this.sync();
    return () => {
      clearInterval(timer);
      for (const stop of stops) stop();
    };
  }
}

const responders = new WeakMap<Client, SshAgentResponder>();

/** The client's one responder, made on first use. */
export function sshAgentResponder(client: Client, options?: SshAgentResponderOptions): SshAgentResponder {
  let responder = responders.get(client);
  if (!responder) {
    responder = new SshAgentResponder(client, options);
    responders.set(client, responder);
  }
  return responder;
}
