import { SdkError } from "../api/errors";
import { generateCode } from "../codes/generate";
import { tryParseOtpauthUri } from "../codes/otpauth_uri";
import type { OtpItem } from "../codes/otp_item";
import { isPlainLogin } from "./login_kinds";
import {
  applyLoginChanges,
  clearLoginHistory,
  fitLoginSize,
  loginPlaintext,
  loginTombstone,
  newLoginRecord,
  parseLoginRecord,
  validateLogin,
  type HealthIgnore,
  type LoginChanges,
  type LoginInput,
  type LoginRecord,
} from "./login_record";
import { matchIndex, matchPage, parseLoginUrls, proximityOf, proximityRank, registrableDomain, searchFold, urlParts, type MatchOptions, type ParsedLoginUrl, type Proximity } from "./login_urls";
import { ownVerdict, type BatchWrite, type ContentHost, type LoginEntry, type SpaceContent } from "./space_content";
import { loginLabel, type SpaceVaultOps } from "./space_vault_ops";

type Body = Record<string, unknown>;

export interface LoginRef {
  vaultId: string;
  itemId: string;
}
export interface LoginFailure extends LoginRef {
  code: string;
}
export interface MoveUndo {
  /** Each moved login where it is now and the folder it had; `fromVaultId` when it came from another vault. */
  moves: { vaultId: string; itemId: string; folderId: string | null; fromVaultId?: string }[];
}
export interface BulkOptions {
  signal?: AbortSignal;
  onProgress?: (done: number, total: number) => void;
}
export interface ListOptions {
  vaultId?: string;
  mobile?: boolean;
}
export type MatchForOptions = MatchOptions & { mobile?: boolean };

export type TotpState =
  | { status: "none" | "unavailable" | "codes-locked" }
  | { status: "ok"; current: string; next: string; remainingSeconds: number; period: number; embedded: boolean };

/** The code to show and copy: the next one in the last 3 seconds of a period. */
export function shownCode(state: Extract<TotpState, { status: "ok" }>): string {
  return state.remainingSeconds <= 3 && state.next ? state.next : state.current;
}

/** What the logins take from the codes side: its lock and its vault service. */
export interface CodesAccess {
  unlocked(): boolean;
  vaults(): {
    getItem(ref: LoginRef): Promise<{ item: OtpItem } | null>;
    createItem(vaultId: string, init: OtpItem): Promise<LoginRef>;
  } | null;
}

/** Copies a login with its files into another vault's root; the attachments service fills it. */
export type AttachmentCopier = (from: LoginEntry, targetVaultId: string, folderId: string | null) => Promise<LoginEntry>;

const err = (code: string, message: string) => new SdkError(code, message);
const codeOf = (e: unknown): string => (typeof (e as { code?: unknown })?.code === "string" ? (e as { code: string }).code : "FAILED");
const notFound = () => err("ITEM_NOT_FOUND", "Login not found");
// Made at first use, not with the window's first screen.
let collator: Intl.Collator | undefined;

/** A login on a site with its addresses read, so a page looks up nothing more per candidate. */
interface SiteCandidate {
  entry: LoginEntry;
  urls: ParsedLoginUrl[];
}

/** The logins of the passwords space: lists, search, site matches and every write. */
export class SpaceLogins {
  private index: { web: LoginEntry[]; mobile: LoginEntry[] } | null = null;
  /** Autofillable logins by the site key of each address, in list order: a page only looks at its own site. */
  private sites: { web: Map<string, SiteCandidate[]>; mobile: Map<string, SiteCandidate[]> } | null = null;
  private readonly parsed = new WeakMap<Body, LoginRecord>();
  private readonly folded = new WeakMap<Body, string[]>();
  private readonly sitesOf = new WeakMap<Body, ParsedLoginUrl[]>();
  copyWithFiles: AttachmentCopier | null = null;
  codes: CodesAccess = { unlocked: () => false, vaults: () => null };

  constructor(
    private readonly content: SpaceContent,
    private readonly ops: SpaceVaultOps,
    private readonly host: ContentHost,
    private readonly historyLimit: () => number,
  ) {
    const drop = () => {
      this.index = null;
      this.sites = null;
    };
    host.events.on("logins.changed", drop);
    host.events.on("folders.changed", drop);
    host.events.on("space.locked", drop);
    content.readLogin = (raw) => {
      const rec = parseLoginRecord(raw);
      const plain = loginPlaintext(rec);
      this.parsed.set(plain, rec);
      return plain;
    };
  }

  private iso(): string {
    return new Date(this.host.now()).toISOString();
  }

  private unlocked(): void {
    if (!this.host.secrets()) throw err("LOCKED", "Contraseñas está bloqueado");
  }

  /** The typed record behind an entry. */
  record(entry: LoginEntry): LoginRecord {
    let r = this.parsed.get(entry.login);
    if (!r) {
      r = parseLoginRecord(entry.login);
      this.parsed.set(entry.login, r);
    }
    return r;
  }

  // ---- lists, search and matches ----

  private parsedUrls(entry: LoginEntry): ParsedLoginUrl[] {
    let p = this.sitesOf.get(entry.login);
    if (!p) {
      p = parseLoginUrls(this.record(entry).urls);
      this.sitesOf.set(entry.login, p);
    }
    return p;
  }

  listLogins(opts: ListOptions = {}): LoginEntry[] {
    if (!this.index) {
      collator ??= new Intl.Collator("es", { sensitivity: "base", numeric: true });
      const by = collator;
      const all = this.content.logins().sort((a, b) => by.compare(String(a.login.title ?? ""), String(b.login.title ?? "")));
      this.index = { mobile: all, web: all.filter((e) => e.login.mobileOnly !== true) };
    }
    const list = opts.mobile ? this.index.mobile : this.index.web;
    return opts.vaultId === undefined ? list.slice() : list.filter((e) => e.vaultId === opts.vaultId);
  }

  getLogin(vaultId: string, itemId: string): LoginEntry | null {
    return this.content.login(vaultId, itemId);
  }

  private foldedOf(entry: LoginEntry): string[] {
    let f = this.folded.get(entry.login);
    if (!f) {
      const r = this.record(entry);
      f = [r.title, r.username, r.notes, ...r.tags, ...r.urls.map((u) => urlParts(u.url)?.hostname ?? u.url)].map(searchFold);
      this.folded.set(entry.login, f);
    }
    return f;
  }

  search(query: string, opts: ListOptions = {}): LoginEntry[] {
    const q = searchFold(query);
    const list = this.listLogins(opts);
    if (q === "") return list;
    return list.filter((e) => this.foldedOf(e).some((t) => t.includes(q)));
  }

  private siteIndex(mobile: boolean): Map<string, SiteCandidate[]> {
    if (!this.sites) {
      const build = (list: LoginEntry[]) => {
        const map = new Map<string, SiteCandidate[]>();
        for (const e of list) {
          if (!isPlainLogin(e.login) || e.signature.state === "invalid") continue;
          const urls = this.parsedUrls(e);
          for (const u of urls) {
            if (u.hostname === null) continue;
            const key = u.domain ?? u.hostname;
            const at = map.get(key);
            if (!at) map.set(key, [{ entry: e, urls }]);
            else if (at[at.length - 1]!.entry !== e) at.push({ entry: e, urls });
          }
        }
        return map;
      };
      this.sites = { web: build(this.listLogins()), mobile: build(this.listLogins({ mobile: true })) };
    }
    return mobile ? this.sites.mobile : this.sites.web;
  }

  matchesFor(url: string, opts: MatchForOptions = {}): LoginEntry[] {
    const parts = urlParts(url);
    const page = parts && matchPage(parts, opts);
    if (!page) return [];
    // Every rule needs the page's host or site in one of the login's addresses.
    const candidates = this.siteIndex(opts.mobile === true).get(page.domain ?? page.parts.hostname);
    const out: LoginEntry[] = [];
    if (candidates) for (const c of candidates) if (matchIndex(page, c.urls) >= 0) out.push(c.entry);
    return out;
  }

  groupedMatchesFor(url: string, opts: MatchForOptions = {}): { primary: LoginEntry[]; others: LoginEntry[]; baseDomain: string | null } {
    const ranked = this.ranked(url, opts);
    const host = urlParts(url)?.hostname;
    return {
      primary: ranked.filter((r) => r.p === "exact" || r.p === "www").map((r) => r.e),
      others: ranked.filter((r) => r.p === "chain" || r.p === "sibling").map((r) => r.e),
      baseDomain: host ? registrableDomain(host) : null,
    };
  }

  private ranked(url: string, opts: MatchForOptions): { e: LoginEntry; p: Proximity }[] {
    return this.matchesFor(url, opts)
      .map((e, i) => ({ e, i, p: proximityOf(url, this.record(e).urls, opts) }))
      .sort((a, b) => proximityRank(a.p) - proximityRank(b.p) || a.i - b.i);
  }

  soleMatchFor(url: string, opts: MatchForOptions = {}): LoginEntry | null {
    const ranked = this.ranked(url, opts);
    const primary = ranked.filter((r) => r.p === "exact" || r.p === "www");
    const group = primary.length > 0 ? primary : ranked.filter((r) => r.p === "chain");
    return group.length === 1 ? group[0]!.e : null;
  }

  // ---- single writes ----

  private existing(vaultId: string, itemId: string): LoginEntry {
    const e = this.content.login(vaultId, itemId);
    if (!e) throw notFound();
    return e;
  }

  private writeLogin(vaultId: string, itemId: string, baseVersion: number, record: LoginRecord): Promise<LoginEntry> {
    return this.writeRecord(vaultId, itemId, baseVersion, record);
  }

  /** Fits, seals and writes one login; `online` refuses to queue it when the service is out of reach. */
  async writeRecord(vaultId: string, itemId: string, baseVersion: number, record: LoginRecord, options: { online?: boolean } = {}): Promise<LoginEntry> {
    const fitted = fitLoginSize(record, this.host.blobMax());
    const plain = loginPlaintext(fitted);
    const label = await this.content.auditLabelFor(vaultId, itemId, loginLabel(plain));
    const r = await this.content.putRecord(vaultId, itemId, baseVersion, fitted.deleted === true, { kind: "login", record: plain }, { ...(label === undefined ? {} : { auditLabel: label }), ...(options.online ? { online: true } : {}) });
    // A later save of the login is queued already: the view keeps that one.
    if (r.superseded) return this.content.login(vaultId, itemId) ?? { vaultId, itemId, version: r.version, keyEpoch: r.keyEpoch, login: plain, pending: true, signature: r.signature };
    if (fitted.deleted) {
      this.content.releaseLogin(vaultId, itemId);
      return { vaultId, itemId, version: r.version, keyEpoch: r.keyEpoch, login: plain, pending: r.pending, signature: r.signature };
    }
    this.parsed.set(plain, fitted);
    const entry: LoginEntry = { vaultId, itemId, version: r.version, keyEpoch: r.keyEpoch, login: plain, pending: r.pending, signature: r.signature };
    this.content.holdLogin(entry);
    return entry;
  }

  async createLogin(vaultId: string, input: LoginInput): Promise<LoginEntry> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const record = newLoginRecord(input, this.host.deviceId(), this.iso());
    return this.writeLogin(vaultId, this.content.newId(), 0, record);
  }

  async updateLogin(vaultId: string, itemId: string, changes: LoginChanges): Promise<LoginEntry> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const e = this.existing(vaultId, itemId);
    const next = applyLoginChanges(this.record(e), changes, this.host.deviceId(), this.iso(), this.historyLimit());
    return this.writeLogin(vaultId, itemId, e.version, next);
  }

  async clearHistory(vaultId: string, itemId: string): Promise<LoginEntry> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const e = this.existing(vaultId, itemId);
    return this.writeLogin(vaultId, itemId, e.version, clearLoginHistory(this.record(e), this.host.deviceId(), this.iso()));
  }

  /** Sets or removes the login's health mark; nothing else of the record changes. */
  async setHealthIgnore(vaultId: string, itemId: string, mark: HealthIgnore | null): Promise<LoginEntry> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const e = this.existing(vaultId, itemId);
    const next: LoginRecord = { ...this.record(e), updatedAt: this.iso(), deviceId: this.host.deviceId() };
    if (mark) next.healthIgnore = mark;
    else delete next.healthIgnore;
    return this.writeLogin(vaultId, itemId, e.version, validateLogin(next));
  }

  async deleteLogin(vaultId: string, itemId: string): Promise<void> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const e = this.existing(vaultId, itemId);
    await this.writeLogin(vaultId, itemId, e.version, loginTombstone(this.record(e), this.host.deviceId(), this.iso()));
  }

  private passwordsTarget(vaultId: string): void {
    if (!this.content.vault(vaultId)) throw err("VAULT_NOT_FOUND", "Target is not a passwords vault");
    this.ops.writableVault(vaultId);
  }

  private copyInto(from: LoginRecord, folderId: string | null, at: string): LoginRecord {
    return { ...from, folderId, deviceId: this.host.deviceId(), updatedAt: at };
  }

  async moveLogin(vaultId: string, itemId: string, target: string): Promise<LoginEntry> {
    this.unlocked();
    const e = this.existing(vaultId, itemId);
    this.passwordsTarget(target);
    this.ops.writableVault(vaultId);
    const rec = this.record(e);
    let moved: LoginEntry;
    if (rec.attachments?.length) {
      if (!this.copyWithFiles) throw err("NOT_AVAILABLE", "Moving files between vaults is not available");
      moved = await this.copyWithFiles(e, target, null);
    } else {
      moved = await this.writeLogin(target, this.content.newId(), 0, this.copyInto(rec, null, this.iso()));
    }
    await this.deleteLogin(vaultId, itemId);
    return moved;
  }

  // ---- bulk writes ----

  /** De-duplicated references, each checked; the good ones grouped by vault. */
  private targets(refs: readonly LoginRef[]): { groups: Map<string, LoginEntry[]>; failed: LoginFailure[]; total: number } {
    const seen = new Set<string>();
    const groups = new Map<string, LoginEntry[]>();
    const failed: LoginFailure[] = [];
    for (const ref of refs) {
      const key = `${ref.vaultId}\u0000${ref.itemId}`;
      if (seen.has(key)) continue;
      seen.add(key);
      const v = this.content.vault(ref.vaultId);
      const code = !v ? "VAULT_NOT_FOUND" : v.role === "viewer" ? "ROLE" : this.content.login(ref.vaultId, ref.itemId) ? null : "ITEM_NOT_FOUND";
      if (code) {
        failed.push({ vaultId: ref.vaultId, itemId: ref.itemId, code });
        continue;
      }
      const list = groups.get(ref.vaultId) ?? [];
      list.push(this.content.login(ref.vaultId, ref.itemId)!);
      groups.set(ref.vaultId, list);
    }
    return { groups, failed, total: seen.size };
  }

  /** Writes one batch for a vault; the successes are held (or released, for tombstones). */
  async writeBatch(vaultId: string, writes: { itemId: string; baseVersion: number; record: LoginRecord }[], progress: () => void, signal?: AbortSignal): Promise<{ ok: LoginEntry[]; failed: LoginFailure[] }> {
    const ok: LoginEntry[] = [];
    const failed: LoginFailure[] = [];
    const sealed: (BatchWrite & { record: LoginRecord })[] = [];
    const blobMax = this.host.blobMax();
    for (const w of writes) {
      try {
        const fitted = fitLoginSize(w.record, blobMax);
        const plain = loginPlaintext(fitted);
        sealed.push({ itemId: w.itemId, baseVersion: w.baseVersion, deleted: fitted.deleted === true, seal: { kind: "login", record: plain }, label: loginLabel(plain), record: fitted });
      } catch (e) {
        failed.push({ vaultId, itemId: w.itemId, code: codeOf(e) });
        progress();
      }
    }
    let last = 0;
    const results = await this.content.putRecords(
      vaultId,
      sealed,
      (done) => {
        for (; last < done; last++) progress();
      },
      signal,
    );
    for (; last < sealed.length; last++) progress();
    const hold: LoginEntry[] = [];
    const release: string[] = [];
    results.forEach((r, i) => {
      const w = sealed[i]!;
      if (!r.ok) {
        failed.push({ vaultId, itemId: w.itemId, code: r.code });
        return;
      }
      const entry: LoginEntry = { vaultId, itemId: w.itemId, version: r.version, keyEpoch: r.keyEpoch, login: w.seal.record, pending: r.pending, signature: ownVerdict(this.host.place()?.userId ?? "", this.iso()) };
      const held = this.content.login(vaultId, w.itemId);
      if (w.deleted) release.push(w.itemId);
      else {
        if (held) entry.signature = held.signature;
        this.parsed.set(w.seal.record, w.record);
        hold.push(entry);
      }
      ok.push(entry);
    });
    this.content.holdLogins(vaultId, hold, release);
    return { ok, failed };
  }

  private counter(total: number, opts: BulkOptions): () => void {
    let done = 0;
    opts.onProgress?.(0, total);
    return () => opts.onProgress?.(++done, total);
  }

  async deleteLogins(refs: readonly LoginRef[], opts: BulkOptions = {}): Promise<{ deleted: LoginRef[]; failed: LoginFailure[] }> {
    this.unlocked();
    const { groups, failed, total } = this.targets(refs);
    const tick = this.counter(total, opts);
    for (let i = 0; i < failed.length; i++) tick();
    const at = this.iso();
    const device = this.host.deviceId();
    const deleted: LoginRef[] = [];
    for (const [vaultId, entries] of groups) {
      const r = await this.writeBatch(vaultId, entries.map((e) => ({ itemId: e.itemId, baseVersion: e.version, record: loginTombstone(this.record(e), device, at) })), tick, opts.signal);
      deleted.push(...r.ok.map(({ vaultId: v, itemId }) => ({ vaultId: v, itemId })));
      failed.push(...r.failed);
    }
    return { deleted, failed };
  }

  async moveLogins(refs: readonly LoginRef[], target: { vaultId: string; folderId?: string | null }, opts: BulkOptions = {}): Promise<{ moved: LoginRef[]; failed: LoginFailure[]; undo: MoveUndo }> {
    this.unlocked();
    this.passwordsTarget(target.vaultId);
    const folderId = target.folderId ?? null;
    if (folderId !== null && !this.content.folders(target.vaultId).has(folderId)) throw err("INVALID_INPUT", "Folder not in the target vault");
    const { groups, failed, total } = this.targets(refs);
    const tick = this.counter(total, opts);
    for (let i = 0; i < failed.length; i++) tick();
    const at = this.iso();
    const device = this.host.deviceId();
    const moved: LoginRef[] = [];
    const undo: MoveUndo = { moves: [] };
    for (const [vaultId, entries] of groups) {
      if (vaultId === target.vaultId) {
        const changing = entries.filter((e) => (this.record(e).folderId ?? null) !== folderId);
        for (const e of entries) if (!changing.includes(e)) {
          moved.push({ vaultId, itemId: e.itemId });
          tick();
        }
        const r = await this.writeBatch(vaultId, changing.map((e) => ({ itemId: e.itemId, baseVersion: e.version, record: { ...this.record(e), folderId, updatedAt: at, deviceId: device } })), tick, opts.signal);
        for (const ok of r.ok) {
          moved.push({ vaultId, itemId: ok.itemId });
          undo.moves.push({ vaultId, itemId: ok.itemId, folderId: this.record(changing.find((e) => e.itemId === ok.itemId)!).folderId ?? null });
        }
        failed.push(...r.failed);
        continue;
      }
      const withFiles = entries.filter((e) => (this.record(e).attachments?.length ?? 0) > 0);
      const plain = entries.filter((e) => !withFiles.includes(e));
      for (const e of withFiles) {
        try {
          if (!this.copyWithFiles) throw err("NOT_AVAILABLE", "Moving files between vaults is not available");
          const copy = await this.copyWithFiles(e, target.vaultId, folderId);
          moved.push({ vaultId: copy.vaultId, itemId: copy.itemId });
          undo.moves.push({ vaultId: copy.vaultId, itemId: copy.itemId, folderId: this.record(e).folderId ?? null, fromVaultId: vaultId });
          try {
            await this.deleteLogin(vaultId, e.itemId);
          } catch (d) {
            failed.push({ vaultId, itemId: e.itemId, code: `SOURCE_NOT_DELETED:${codeOf(d)}` });
          }
        } catch (c) {
          failed.push({ vaultId, itemId: e.itemId, code: codeOf(c) });
        }
        tick();
      }
      const copies = plain.map((e) => ({ from: e, itemId: this.content.newId() }));
      const written = await this.writeBatch(target.vaultId, copies.map((c) => ({ itemId: c.itemId, baseVersion: 0, record: this.copyInto(this.record(c.from), folderId, at) })), tick, opts.signal);
      const done = new Set(written.ok.map((w) => w.itemId));
      for (const f of written.failed) {
        const c = copies.find((x) => x.itemId === f.itemId)!;
        failed.push({ vaultId, itemId: c.from.itemId, code: f.code });
      }
      const landed = copies.filter((c) => done.has(c.itemId));
      for (const c of landed) {
        moved.push({ vaultId: target.vaultId, itemId: c.itemId });
        undo.moves.push({ vaultId: target.vaultId, itemId: c.itemId, folderId: this.record(c.from).folderId ?? null, fromVaultId: vaultId });
      }
      const tombs = await this.writeBatch(vaultId, landed.map((c) => ({ itemId: c.from.itemId, baseVersion: c.from.version, record: loginTombstone(this.record(c.from), device, at) })), () => undefined);
      for (const f of tombs.failed) failed.push({ vaultId, itemId: f.itemId, code: `SOURCE_NOT_DELETED:${f.code}` });
    }
    return { moved, failed, undo };
  }

  async undoMoveLogins(undo: MoveUndo, opts: BulkOptions = {}): Promise<{ restored: LoginRef[]; failed: LoginFailure[] }> {
    this.unlocked();
    const failed: LoginFailure[] = [];
    const tick = this.counter(undo.moves.length, opts);
    const groups = new Map<string, { e: LoginEntry; folderId: string | null }[]>();
    // Logins that came from another vault go back there, each group of one vault and folder in one move.
    const back = new Map<string, { vaultId: string; folderId: string | null; refs: LoginRef[] }>();
    for (const m of undo.moves) {
      if (m.fromVaultId === undefined || m.fromVaultId === m.vaultId) continue;
      const folderId = m.folderId !== null && this.content.folders(m.fromVaultId).has(m.folderId) ? m.folderId : null;
      const key = `${m.fromVaultId}\u0000${folderId ?? ""}`;
      const g = back.get(key) ?? { vaultId: m.fromVaultId, folderId, refs: [] };
      g.refs.push({ vaultId: m.vaultId, itemId: m.itemId });
      back.set(key, g);
    }
    const restored: LoginRef[] = [];
    for (const g of back.values()) {
      try {
        const r = await this.moveLogins(g.refs, { vaultId: g.vaultId, folderId: g.folderId }, { ...(opts.signal ? { signal: opts.signal } : {}) });
        restored.push(...r.moved);
        failed.push(...r.failed);
      } catch (e) {
        for (const x of g.refs) failed.push({ ...x, code: codeOf(e) });
      }
      for (let i = 0; i < g.refs.length; i++) tick();
    }
    for (const m of undo.moves) {
      if (m.fromVaultId !== undefined && m.fromVaultId !== m.vaultId) continue;
      let code: string | null = null;
      try {
        this.ops.writableVault(m.vaultId);
      } catch (e) {
        code = codeOf(e);
      }
      const e = code ? null : this.content.login(m.vaultId, m.itemId);
      if (!code && !e) code = "ITEM_NOT_FOUND";
      if (code || !e) {
        failed.push({ vaultId: m.vaultId, itemId: m.itemId, code: code ?? "ITEM_NOT_FOUND" });
        tick();
        continue;
      }
      const folderId = m.folderId !== null && this.content.folders(m.vaultId).has(m.folderId) ? m.folderId : null;
      const list = groups.get(m.vaultId) ?? [];
      list.push({ e, folderId });
      groups.set(m.vaultId, list);
    }
    const at = this.iso();
    const device = this.host.deviceId();
    for (const [vaultId, list] of groups) {
      const r = await this.writeBatch(vaultId, list.map(({ e, folderId }) => ({ itemId: e.itemId, baseVersion: e.version, record: { ...this.record(e), folderId, updatedAt: at, deviceId: device } })), tick, opts.signal);
      restored.push(...r.ok.map((x) => ({ vaultId, itemId: x.itemId })));
      failed.push(...r.failed);
    }
    return { restored, failed };
  }

  // ---- one-time codes ----

  private codeState(item: OtpItem, embedded: boolean): TotpState {
    try {
      const g = generateCode(item, this.host.now());
      return { status: "ok", current: g.current, next: g.next, remainingSeconds: g.remainingSeconds, period: g.period, embedded };
    } catch {
      return { status: "unavailable" };
    }
  }

  async totpFor(vaultId: string, itemId: string): Promise<TotpState> {
    this.unlocked();
    const totp = this.record(this.existing(vaultId, itemId)).totp;
    if (!totp) return { status: "none" };
    if (totp.mode === "embedded") {
      const parsed = tryParseOtpauthUri(totp.uri, this.host.now());
      return parsed.ok ? this.codeState(parsed.item, true) : { status: "unavailable" };
    }
    const service = this.codes.vaults();
    if (!this.codes.unlocked() || !service) return { status: "codes-locked" };
    let item: OtpItem | null = null;
    try {
      item = (await service.getItem({ vaultId: totp.vaultId, itemId: totp.itemId }))?.item ?? null;
    } catch {
      item = null;
    }
    if (!item || item.type !== "totp") return { status: "unavailable" };
    return this.codeState(item, false);
  }

  async moveTotpToCodes(vaultId: string, itemId: string, codesVaultId: string): Promise<LoginEntry> {
    this.unlocked();
    this.ops.writableVault(vaultId);
    const e = this.existing(vaultId, itemId);
    const totp = this.record(e).totp;
    if (!totp || totp.mode !== "embedded") throw err("INVALID_INPUT", "No embedded TOTP");
    const service = this.codes.vaults();
    if (!this.codes.unlocked() || !service) throw err("LOCKED", "Desbloquea Códigos");
    const parsed = tryParseOtpauthUri(totp.uri, this.host.now());
    if (!parsed.ok) throw err("INVALID_INPUT", parsed.error.message);
    const ref = await service.createItem(codesVaultId, parsed.item);
    return this.updateLogin(vaultId, itemId, { totp: { mode: "linked", vaultId: ref.vaultId, itemId: ref.itemId } });
  }
}
