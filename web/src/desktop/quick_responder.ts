// The main window answers the quick window's searches and copies; the quick window holds
// no client and no keys.
import type { Client } from "../sdk/client";
import { avatarFor, generateCode, normalizeSearch, searchItems, type OtpItem } from "../sdk/codes";
import { memzero } from "../sdk/crypto";
import { emitToWindow, onNativeEvent } from "./native";
import { clipboardClearMs, localPrefsSource, type PrefsSource } from "./prefs";

export const QUICK_MAX_ITEMS = 6;
export const QUICK_QUERY_MAX = 128;
export const QUICK_REPROMPT_MAX = 1_024;

export interface QuickItem {
  id: string;
  label: string;
  code: string | null;
  initial: string;
  tint: string;
  secondsLeft: number | null;
  folder?: string;
  reprompt?: boolean;
}

export interface QuickResults {
  seq: number;
  locked: boolean;
  items: QuickItem[];
  space?: "codes" | "passwords";
  passwordsAvailable?: boolean;
}

export interface QuickCopied {
  seq: number;
  ok: boolean;
  [key: string]: unknown;
}

/** The passwords space's half of the exchange; built with the passwords pages. */
export interface PasswordsQuickSide {
  /** Quick search enabled and the space configured. */
  available(): Promise<boolean> | boolean;
  search(seq: number, query: string): Promise<QuickResults>;
  copy(id: string, field: string, reprompt: string | undefined, clearAfterMs: number): Promise<{ ok: boolean; [key: string]: unknown }>;
  /** A new 20-character password, copied. */
  copyGenerated?(clearAfterMs: number): Promise<boolean>;
}

export interface CodeEntry {
  ref: { vaultId: string; itemId: string };
  item: OtpItem;
  folderPath?: string[];
}

interface CodesVaults {
  listItems(vaultId?: string): Promise<CodeEntry[]>;
  advanceHotp(ref: { vaultId: string; itemId: string }): Promise<string>;
}

const TINTS_BY_HUE = ["red", "amber", "lucero", "green", "blue", "indigo", "lavender", "neutral"] as const;

/** The avatar rule of a code without a catalogue icon. */
export function codeAvatar(item: Pick<OtpItem, "issuer" | "account">): { initial: string; tint: string } {
  const { initial, hue } = avatarFor(item.issuer, item.account);
  return { initial, tint: TINTS_BY_HUE[Math.floor(hue / 45) % 8]! };
}

export function formatCode(code: string): string {
  if (code.length === 6) return `${code.slice(0, 3)} ${code.slice(3)}`;
  if (code.length === 7) return `${code.slice(0, 3)} ${code.slice(3)}`;
  if (code.length === 8) return `${code.slice(0, 4)} ${code.slice(4)}`;
  return code;
}

function codeLabel(item: OtpItem): string {
  const parts = [item.issuer, item.account].filter((p) => p.trim() !== "");
  return parts.length ? parts.join(" · ") : "Sin nombre";
}

/**
 * The unlocked codes list, read once and dropped when items or vaults change. A dropped list
 * stays readable for two more replacements (a copy in flight may still use it) and is then wiped.
 */
export class CodesListCache {
  private current: Promise<CodeEntry[]> | null = null;
  private readonly retired: Promise<CodeEntry[]>[] = [];

  constructor(private readonly read: () => Promise<CodeEntry[]>) {}

  list(): Promise<CodeEntry[]> {
    if (!this.current) {
      const p = this.read();
      p.catch(() => {
        if (this.current === p) this.current = null;
      });
      this.current = p;
    }
    return this.current;
  }

  drop(): void {
    if (!this.current) return;
    this.retired.push(this.current);
    this.current = null;
    while (this.retired.length > 2) wipeList(this.retired.shift()!);
  }

  /** Forgets every list and wipes their secrets now (the session locked: no copy may use them). */
  wipe(): void {
    const all = [...this.retired.splice(0), ...(this.current ? [this.current] : [])];
    this.current = null;
    for (const list of all) wipeList(list);
  }
}

function wipeList(list: Promise<CodeEntry[]>): void {
  void list
    .then((entries) => {
      for (const e of entries) memzero(e.item.secret);
    })
    .catch(() => undefined);
}

export interface QuickResponderOptions {
  passwords?: PasswordsQuickSide | null;
  prefs?: PrefsSource;
  now?: () => number;
}

export interface QuickResponder {
  answerQuery(payload: unknown): Promise<QuickResults>;
  answerCopy(payload: unknown): Promise<QuickCopied>;
  stop(): void;
}

function asRecord(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

export function createQuickResponder(client: Client, options: QuickResponderOptions = {}): QuickResponder {
  const prefs = options.prefs ?? localPrefsSource();
  const now = options.now ?? client.wiring.now;
  const passwords = options.passwords ?? null;
  const vaults = () => client.wiring.slots.peek<CodesVaults>("vaults");
  const cache = new CodesListCache(async () => {
    const v = vaults();
    if (!v) return [];
    return v.listItems();
  });
  const unlocked = () => client.session.getSnapshot().status === "unlocked";
  const passwordsAvailable = async () => {
    try {
      return passwords ? (await passwords.available()) === true : false;
    } catch {
      return false;
    }
  };

  const codeItems = async (query: string): Promise<QuickItem[]> => {
    const entries = (await cache.list()).filter((e) => !e.item.mobileOnly);
    const matches = searchItems(entries, query);
    const q = normalizeSearch(query);
    if (q !== "") {
      for (const e of entries) {
        if (matches.includes(e)) continue;
        if ((e.folderPath ?? []).some((name) => normalizeSearch(name).includes(q))) matches.push(e);
      }
    }
    const t = now();
    return matches.slice(0, QUICK_MAX_ITEMS).map((e) => {
      let code: string | null = null;
      let secondsLeft: number | null = null;
      if (e.item.type !== "hotp") {
        try {
          const g = generateCode(e.item, t);
          code = formatCode(g.current);
          secondsLeft = g.remainingSeconds;
        } catch {
          code = null;
        }
      }
      const path = e.folderPath ?? [];
      return {
        id: `${e.ref.vaultId}/${e.ref.itemId}`,
        label: codeLabel(e.item),
        code,
        ...codeAvatar(e.item),
        secondsLeft,
        ...(path.length ? { folder: path.join(" / ") } : {}),
      };
    });
  };

  const answerQuery = async (payload: unknown): Promise<QuickResults> => {
    const p = asRecord(payload);
    const seq = Number(p.seq);
    const query = String(p.query ?? "").slice(0, QUICK_QUERY_MAX);
    if (p.space === "passwords") {
      if (!passwords) return { seq, locked: false, items: [], space: "passwords", passwordsAvailable: false };
      try {
        const r = await passwords.search(seq, query);
        return { ...r, seq, items: r.items.slice(0, QUICK_MAX_ITEMS) };
      } catch {
        return { seq, locked: false, items: [], space: "passwords", passwordsAvailable: await passwordsAvailable() };
      }
    }
    if (!unlocked()) return { seq, locked: true, items: [] };
    let items: QuickItem[] = [];
    try {
      items = await codeItems(query);
    } catch {
      items = [];
    }
    return { seq, locked: false, items, space: "codes", passwordsAvailable: await passwordsAvailable() };
  };

  const copyCode = async (id: string): Promise<boolean> => {
    const v = vaults();
    const guard = client.clipboard;
    if (!unlocked() || !v || !guard) return false;
    const entry = (await cache.list()).find((e) => `${e.ref.vaultId}/${e.ref.itemId}` === id);
    // Locked while the list was read: its secrets are being wiped.
    if (!entry || entry.item.mobileOnly || !unlocked()) return false;
    const code = entry.item.type === "hotp" ? await v.advanceHotp(entry.ref) : generateCode(entry.item, now()).current;
    client.session.touch();
    await guard.copy(code.replace(/\s+/g, ""), { clearAfterMs: clipboardClearMs(prefs.get()) });
    return true;
  };

  const answerCopy = async (payload: unknown): Promise<QuickCopied> => {
    const p = asRecord(payload);
    const seq = Number(p.seq);
    const clearAfterMs = clipboardClearMs(prefs.get());
    try {
      if (p.field === "generated") {
        return { seq, ok: passwords?.copyGenerated ? await passwords.copyGenerated(clearAfterMs) : false };
      }
      if (p.space === "passwords") {
        if (!passwords) return { seq, ok: false };
        const reprompt = typeof p.reprompt === "string" ? p.reprompt.slice(0, QUICK_REPROMPT_MAX) : undefined;
        const field = typeof p.field === "string" ? p.field : "password";
        return { ...(await passwords.copy(String(p.id ?? ""), field, reprompt, clearAfterMs)), seq };
      }
      return { seq, ok: await copyCode(String(p.id ?? "")) };
    } catch {
      return { seq, ok: false };
    }
  };

  const stops = [
    client.events.on("itemsChanged", () => cache.drop()),
    client.events.on("vaultsChanged", () => cache.drop()),
    // A locked session's codes are neither held for the next search nor left in memory.
    client.session.core.onChange((c) => {
      if (c.state === "locked") cache.wipe();
    }),
    onNativeEvent("quick:query", (payload) => {
      void answerQuery(payload).then((r) => emitToWindow("quick", "quick:results", r).catch(() => undefined));
    }),
    onNativeEvent("quick:copy", (payload) => {
      void answerCopy(payload).then((r) => emitToWindow("quick", "quick:copied", r).catch(() => undefined));
    }),
  ];

  return {
    answerQuery,
    answerCopy,
    stop() {
      for (const s of stops.splice(0)) s();
    },
  };
}

/** The quick window's side: each question gets a new seq, and only the answer to the latest one is kept. */
export class QuickExchange {
  private seq = 0;
  private readonly stopListening: () => void;
  private latest: ((r: QuickResults | null) => void) | null = null;

  constructor(private readonly onResults?: (r: QuickResults) => void) {
    this.stopListening = onNativeEvent<QuickResults>("quick:results", (r) => this.receive(r));
  }

  query(query: string, space: "codes" | "passwords" = "codes"): Promise<QuickResults | null> {
    const seq = ++this.seq;
    this.latest?.(null);
    return new Promise((resolve) => {
      this.latest = resolve;
      emitToWindow("main", "quick:query", { seq, query, space }).catch(() => resolve(null));
    });
  }

  private receive(r: QuickResults): void {
    if (!r || r.seq !== this.seq) return;
    const done = this.latest;
    this.latest = null;
    this.onResults?.(r);
    done?.(r);
  }

  dispose(): void {
    this.stopListening();
    this.latest?.(null);
    this.latest = null;
  }
}
