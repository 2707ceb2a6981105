// The codes area's rules: what the list shows, how keys, domains and merges are read, what a scan
// is, the avatars and vault colours, the donation prompt's timing, and the shared data cache over a
// real client (one reload per burst, none applied over a newer one, everything wiped on lock).
import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { startTestService, type TestService } from "../../../../fake-service/testing";
import { buildFolderTree, hotpCode, listFoldersDepthFirst, newFolder, newOtpItem, totpCode, type OtpItem } from "../../../sdk/codes";
import type { CodeEntry, VaultSummary } from "../../../sdk/codes/vault_service";
import { LOCAL_STORAGE } from "../../../sdk/store/keys";
import { device, registerAccount, type TestAccount } from "../../../sdk/sync/fixture";
import { serviceAvatar } from "../../shell/services";
import { codeState, tickKey } from "./code_state";
import { CodesCache, RELOAD_DEBOUNCE_MS } from "./data";
import { donationDue, LATER_SNOOZE_MS } from "./donation";
import { mergedPatch, normalizeDomains } from "./edit_page";
import { chipLevel } from "./folders";
import { getScanned, setScanned } from "./handover";
import { listedEntries, setFolderChain } from "./list_page";
import { secretProblem } from "./review_form";
import { fnv1a, vaultColor, vaultLabel } from "./texts";

const KEY = new TextEncoder().encode("12345678901234567890");

function entry(id: string, init: Partial<OtpItem>, place: { vaultId?: string; folderId?: string | null; chain?: string[] } = {}): CodeEntry {
  const e: CodeEntry = {
    ref: { vaultId: place.vaultId ?? "v1", itemId: id },
    item: newOtpItem({ secret: KEY, ...init }, 0),
    version: 1,
    pending: false,
    folderId: place.folderId ?? null,
    folderPath: [],
  };
  if (place.chain) setFolderChain(e, place.chain);
  return e;
}

describe("the entries the list shows", () => {
  const prefs = { schema: 1 as const, type: "preferences" as const, favorites: [{ vaultId: "v1", itemId: "fav" }], order: [], sortMode: "alphabetical" as const, updatedAt: "" };
  const all = [
    entry("root", { issuer: "Banco raíz" }),
    entry("deep", { issuer: "Banco hondo", tags: ["Trabajo"] }, { folderId: "sub", chain: ["top", "sub"] }),
    entry("top", { issuer: "Banco arriba" }, { folderId: "top", chain: ["top"] }),
    entry("fav", { issuer: "Zeta" }),
    entry("other", { issuer: "Banco ajeno" }, { vaultId: "v2" }),
  ];
  const ids = (list: CodeEntry[]) => list.map((e) => e.ref.itemId);
  const vault = { kind: "vault" as const, vaultId: "v1" };
  it.each([
    ["everything, favourites first then by name", { kind: "all" as const }, null, false, [], "", ["fav", "other", "top", "deep", "root"]],
    ["favourites", { kind: "fav" as const }, null, false, [], "", ["fav"]],
    ["a folder holds its subfolders' codes", vault, "top", false, [], "", ["top", "deep"]],
    ["a query searches the whole vault, not the folder", vault, "sub", false, [], "banco", ["top", "deep", "root"]],
    ["unless «only in this folder» is ticked", vault, "sub", true, [], "banco", ["deep"]],
    ["tags are matched without case", { kind: "all" as const }, null, false, ["trabajo"], "", ["deep"]],
  ])("%s", (_name, filter, folderId, onlyFolder, tags, query, want) => {
    const got = ids(listedEntries({ entries: all, prefs, filter, folderId, onlyFolder, tags, query }));
    if (query) expect(got.sort()).toEqual([...want].sort());
    else expect(got).toEqual(want);
  });
});

describe("the narrow layout's folder chips", () => {
  // Casos: Trabajo ▸ (Clientes ▸ Norte), Casa; the private folders «Zeta» and «Alfa» sit in Trabajo, «Raíz» at the root.
  const folder = (id: string, name: string, parentId: string | null) => ({ id, folder: newFolder({ name, parentId, deviceId: "d" }, 0) });
  const tree = buildFolderTree({ folders: [folder("w", "Trabajo", null), folder("c", "Clientes", "w"), folder("n", "Norte", "c"), folder("h", "Casa", null)] });
  const view = { vaultId: "t", tree, folders: listFoldersDepthFirst(tree).map((n) => ({ ...n, vaultId: "t", pending: false })), liveCount: 4, limit: 100, maxDepth: 3, canManage: true };
  const vault = (vaultId: string, name: string, parent: { vaultId: string; folderId: string | null } | null = null): VaultSummary => ({
    vaultId, type: "team", role: "admin", keyEpoch: 1, state: null, orgId: "o", name, restricted: parent !== null,
    parentVaultId: parent?.vaultId ?? null, parentFolderId: parent?.folderId ?? null, newFoldersPrivate: false, rotationRequired: false,
    blocked: false, lastSyncAt: null, safeForTravel: false, requireVerifiedMembers: false, memberCount: 2,
  });
  const casos = vault("t", "Casos");
  const vaults = [casos, vault("z", "Zeta", { vaultId: "t", folderId: "w" }), vault("a", "Alfa", { vaultId: "t", folderId: "w" }), vault("r", "Raíz", { vaultId: "t", folderId: null }), vault("x", "Ajena", { vaultId: "otra", folderId: null })];
  it.each([
    ["the vault's root: its root folders and the private folder placed there; no way up", casos, null, ["Casa", "Trabajo"], ["r"], null],
    ["a folder: its subfolders, its private folders by name, up to the vault's root", casos, "w", ["Clientes"], ["a", "z"], { vaultId: "t", folderId: null }],
    ["the deepest folder: nothing under it, up to its parent", casos, "n", [], [], { vaultId: "t", folderId: "c" }],
    ["an unknown folder reads as the root", casos, "gone", ["Casa", "Trabajo"], ["r"], null],
    ["a private folder's root goes up to the folder it sits in", vaults[1]!, null, [], [], { vaultId: "t", folderId: "w" }],
    ["a private folder whose parent vault is not listed has no way up", vaults[4]!, null, [], [], null],
  ])("%s", (_name, at, folderId, folders, privates, up) => {
    const level = chipLevel(at === casos ? view : undefined, vaults, at, folderId);
    expect([level.folders.map((f) => f.name), level.privates.map((p) => p.vaultId), level.up]).toEqual([folders, privates, up]);
  });
});

describe("keys, domains and merges", () => {
  it.each([
    ["15 base32 characters are too short", "JBSWY3DPEHPK3PX", "Muy corta: necesita al menos 16 caracteres (A–Z, 2–7)."],
    ["the sixteenth clears it", "JBSWY3DPEHPK3PXP", null],
    ["blanks, hyphens, lower case and padding are forgiven", "jbsw y3dp-ehpk 3pxp==", null],
    ["a character outside A–Z and 2–7", "JBSWY3DPEHPK3PX1", "La clave tiene caracteres no válidos. Usa solo A–Z y 2–7."],
    ["a length base32 cannot have", "JBSWY3DPEHPK3PXPA", "La clave tiene caracteres no válidos. Usa solo A–Z y 2–7."],
    ["nothing typed yet", "", null],
  ])("%s", (_name, text, want) => {
    expect(secretProblem(text)).toBe(want);
  });

  it("domains are split at blanks and commas, lower-cased, and kept once", () => {
    expect(normalizeDomains(" Example.com, example.COM  login.example.com,,")).toEqual(["example.com", "login.example.com"]);
  });

  it("a merge keeps both tag lists, both notes once each, both domain lists and the larger counter", () => {
    const a = newOtpItem({ type: "hotp", secret: KEY, counter: 3, tags: ["Banco", "casa"], notes: "PIN aparte", domains: ["a.com"] }, 0);
    const b = newOtpItem({ type: "hotp", secret: KEY, counter: 9, tags: ["banco", "Trabajo"], notes: "PIN aparte", domains: ["A.com", "b.com"] }, 0);
    expect(mergedPatch(a, b)).toEqual({ tags: ["Banco", "casa", "Trabajo"], notes: "PIN aparte", domains: ["a.com", "b.com"], counter: 9 });
    expect(mergedPatch(b, newOtpItem({ ...a, notes: "otra nota" }, 0))).toMatchObject({ counter: 9, notes: "PIN aparte\notra nota" });
  });
});

describe("avatars, vault colours and labels", () => {
  it.each([
    ["a catalogue name", { issuer: "GitHub", account: "" }, { initial: "G", tint: "indigo", iconId: "github" }],
    ["a name of several words", { issuer: "Mercado  Pago", account: "" }, { initial: "M", tint: "amber", iconId: "mercadolibre" }],
    ["the first word of the issuer", { issuer: "GitHub·Enterprise", account: "" }, { initial: "G", tint: "indigo", iconId: "github" }],
    ["a domain, dropping labels from the left", { issuer: "Mi trabajo", account: "", domains: ["https://login.eu.github.com/x"] }, { iconId: "github" }],
    ["the item's own initial otherwise", { issuer: "ñandú", account: "" }, { initial: "N", iconId: null }],
  ])("%s", (_name, item, want) => {
    expect(serviceAvatar(item)).toMatchObject(want);
  });

  it("restricted folders take one of seven colours by the FNV-1a hash of their vault id", () => {
    expect(fnv1a("a")).toBe(0xe40c292c);
    const colour = vaultColor({ vaultId: "a", type: "team", restricted: true });
    expect(colour).toBe(`var(--mv-vault-c${(0xe40c292c % 7) + 1})`);
    expect(vaultColor({ vaultId: "x", type: "family", restricted: false })).toBe("var(--mv-vault-c4)");
    expect([vaultLabel({ type: "team", name: null }), vaultLabel({ type: "personal", name: "x" }), vaultLabel(null)]).toEqual(["Equipo", "Personal", "Bóveda"]);
  });
});

describe("what a card shows at a second", () => {
  it("an unused HOTP code shows nothing; after one use, the code of counter 0", () => {
    expect(codeState(newOtpItem({ type: "hotp", secret: KEY, counter: 0 }, 0), 0).code).toBe("");
    expect(codeState(newOtpItem({ type: "hotp", secret: KEY, counter: 1 }, 0), 0).code).toBe(hotpCode(KEY, 0));
  });

  it("the next code appears in the last 5 s, and a card changes only then and at the step (its ring ticks by itself)", () => {
    const item = newOtpItem({ secret: KEY, digits: 8, algorithm: "SHA256" }, 0);
    const t = 1_700_000_020; // 20 s left of its period
    expect(codeState(item, t)).toEqual({ code: totpCode(KEY, t, { digits: 8, algorithm: "SHA256" }), next: null, secondsLeft: 20, period: 30 });
    expect(codeState(item, t + 15).next).toBe(totpCode(KEY, t + 30, { digits: 8, algorithm: "SHA256" }));
    expect(tickKey(item, t)).toBe(tickKey(item, t + 14));
    expect(tickKey(item, t)).not.toBe(tickKey(item, t + 15));
    expect(tickKey(item, t + 19)).not.toBe(tickKey(item, t + 20));
  });
});

describe("the donation prompt's timing", () => {
  const stored = new Map<string, string>();
  beforeAll(() => {
    Object.assign(globalThis, {
      localStorage: { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v), removeItem: (k: string) => void stored.delete(k) },
    });
  });
  afterEach(() => stored.clear());
  it("never shows while donations are off, and after «En otro momento» only once 7 days have passed", () => {
    const now = 1_000_000;
    expect(donationDue(false, now)).toBe(false);
    expect(localStorage.getItem(LOCAL_STORAGE.donationsFirstSeenAt)).toBe(String(now));
    expect(donationDue(true, now)).toBe(true);
    localStorage.setItem(LOCAL_STORAGE.donationsSnoozeUntil, String(now + LATER_SNOOZE_MS));
    expect(donationDue(true, now + LATER_SNOOZE_MS - 1)).toBe(false);
    expect(donationDue(true, now + LATER_SNOOZE_MS)).toBe(true);
    localStorage.setItem(LOCAL_STORAGE.donationsOptOut, "true");
    expect(donationDue(true, now + 10 * LATER_SNOOZE_MS)).toBe(false);
  });
});

describe("the codes cache over a real client", () => {
  let service: TestService;
  let acct: TestAccount;
  beforeAll(async () => {
    service = await startTestService();
    acct = await registerAccount(service);
  }, 60_000);
  afterAll(async () => {
    await service?.close();
  });
  const settle = (ms: number) => new Promise((r) => setTimeout(r, ms));
  // Waits out the first load and any reload a sync finishing in the background asks for.
  const quiet = async (cache: CodesCache) => {
    let seen = -1;
    for (let i = 0; i < 50 && (cache.getSnapshot().loads === 0 || cache.getSnapshot().loads !== seen); i++) {
      seen = cache.getSnapshot().loads;
      await settle(4 * RELOAD_DEBOUNCE_MS);
    }
  };

  // A device whose vault holds one code, and a cache that has loaded it.
  const oneCode = async () => {
    const d = await device(service, acct);
    await d.client.vaults.createItem(acct.account.personalVaultId, { issuer: "Uno", secret: KEY });
    await d.client.sync.flush({ force: true });
    const cache = new CodesCache(d.client);
    await quiet(cache);
    return { d, cache };
  };

  it("a burst of events gives one reload, 80 ms after the last; a reload that ends after a newer one is not applied", async () => {
    const { d, cache } = await oneCode();
    try {
      expect(cache.getSnapshot().entries.map((e) => e.item.issuer)).toEqual(["Uno"]);
      const before = cache.getSnapshot().loads;
      for (let i = 0; i < 10; i++) d.client.events.emit("itemsChanged", { vaultId: "v", itemId: String(i) });
      await settle(RELOAD_DEBOUNCE_MS - 40);
      expect(cache.getSnapshot().loads).toBe(before);
      await settle(300);
      expect(cache.getSnapshot().loads).toBe(before + 1);

      // A slow first reload that ends after a quick second one is not applied.
      const vaults = d.client.vaults;
      const real = vaults.listItemsAndTrees.bind(vaults);
      let release: () => void = () => undefined;
      vaults.listItemsAndTrees = async () => {
        const got = await real();
        await new Promise<void>((r) => (release = r));
        return { ...got, entries: got.entries.map((e) => ({ ...e, item: { ...e.item, issuer: "viejo" } })) };
      };
      const slow = cache.reload();
      await settle(50);
      vaults.listItemsAndTrees = real;
      await cache.reload();
      release();
      await slow;
      expect(cache.getSnapshot().entries.map((e) => e.item.issuer)).toEqual(["Uno"]);

      // Reloads slower than the changes that ask for them: each one that ends is applied, or a big
      // vault would never be shown.
      const applied = cache.getSnapshot().loads;
      const releases: (() => void)[] = [];
      vaults.listItemsAndTrees = async () => {
        const got = await real();
        await new Promise<void>((r) => releases.push(r));
        return got;
      };
      const first = cache.reload();
      await settle(20);
      const second = cache.reload();
      await settle(20);
      releases.shift()!();
      await first;
      expect(cache.getSnapshot().loads).toBe(applied + 1);
      releases.shift()!();
      await second;
      expect(cache.getSnapshot().loads).toBe(applied + 2);
      vaults.listItemsAndTrees = real;
    } finally {
      cache.dispose();
    }
  });

  it("a reload holds one decrypted copy of each unchanged code; a changed code's old copy is overwritten two reloads on", async () => {
    const d = await device(service, acct);
    const refs = await d.client.vaults.createItems(acct.account.personalVaultId, [
      { issuer: "Quieto", secret: KEY },
      { issuer: "Cambia", secret: KEY },
    ]);
    await d.client.sync.flush({ force: true });
    const cache = new CodesCache(d.client);
    try {
      await quiet(cache);
      const byId = (id: string) => cache.getSnapshot().entries.find((e) => e.ref.itemId === id)!;
      const still = byId(refs[0]!.itemId);
      const changing = byId(refs[1]!.itemId);
      // What the vault service opens for the reload, kept to look at afterwards.
      const opened: CodeEntry[] = [];
      const vaults = d.client.vaults;
      const real = vaults.listItemsAndTrees.bind(vaults);
      vaults.listItemsAndTrees = async () => {
        const got = await real();
        opened.push(...got.entries);
        return got;
      };
      await cache.reload();
      expect(byId(refs[0]!.itemId)).toBe(still);
      const fresh = opened.find((e) => e.ref.itemId === refs[0]!.itemId)!;
      expect(fresh).not.toBe(still);
      expect(fresh.item.secret.every((b) => b === 0)).toBe(true);
      expect(still.item.secret).toEqual(KEY);

      // Counted in the loads the cache applies, since a sync may ask for one of its own at any time:
      // the load that shows the change, the next one, and the one after.
      let changedAt = 0;
      let keptAtNext: number[] | null = null;
      const stop = cache.subscribe(() => {
        const loads = cache.getSnapshot().loads;
        if (!changedAt && byId(refs[1]!.itemId)?.item.issuer === "Cambiado") changedAt = loads;
        if (changedAt && loads === changedAt + 1) keptAtNext = [...changing.item.secret];
      });
      try {
        await d.client.vaults.updateItem(refs[1]!, { issuer: "Cambiado" });
        await d.client.sync.flush({ force: true });
        await vi.waitFor(() => expect(changedAt).toBeGreaterThan(0));
        expect(byId(refs[0]!.itemId)).toBe(still);
        // A page may still read the replaced copy for two reloads; then it is overwritten.
        while (cache.getSnapshot().loads < changedAt + 2) await cache.reload();
      } finally {
        stop();
      }
      expect(keptAtNext).toEqual([...KEY]);
      expect(changing.item.secret.every((b) => b === 0)).toBe(true);
      expect(still.item.secret).toEqual(KEY);
    } finally {
      cache.dispose();
    }
  });

  it("a sync that changed no code reads the vaults and alerts again but opens no code; queued writes sent or added open them", async () => {
    const { d, cache } = await oneCode();
    try {
      const vaults = d.client.vaults;
      const calls = { codes: 0, vaults: 0 };
      const [codes, list] = [vaults.listItemsAndTrees.bind(vaults), vaults.list.bind(vaults)];
      vaults.listItemsAndTrees = () => (calls.codes++, codes());
      vaults.list = () => (calls.vaults++, list());
      const shown = cache.getSnapshot().entries;
      const sync = (patch: { lastSyncAt?: string; pending?: number }) => d.client.session.update({ sync: patch });
      const cases = [
        { patch: { lastSyncAt: "2026-05-01T10:00:00.000Z" }, codes: 0 },
        { patch: { lastSyncAt: "2026-05-01T10:01:00.000Z", pending: 1 }, codes: 1 },
        { patch: { pending: 0 }, codes: 1 },
      ];
      for (const c of cases) {
        const before = { ...calls };
        sync(c.patch);
        await settle(4 * RELOAD_DEBOUNCE_MS);
        expect([calls.codes - before.codes, calls.vaults - before.vaults], JSON.stringify(c.patch)).toEqual([c.codes, 1]);
      }
      // Unchanged codes stay the very entries shown.
      expect(cache.getSnapshot().entries[0]).toBe(shown[0]);
      // A burst asks for the codes when any of its changes does.
      const before = calls.codes;
      sync({ pending: 2 });
      sync({ lastSyncAt: "2026-05-01T10:02:00.000Z" });
      await settle(4 * RELOAD_DEBOUNCE_MS);
      expect(calls.codes - before).toBe(1);
    } finally {
      cache.dispose();
    }
  });

  it("a lock drops the list, overwrites the secrets it held and lets go of a scanned code", async () => {
    const d = await device(service, acct);
    const cache = new CodesCache(d.client);
    await settle(200);
    const held = cache.getSnapshot().entries.map((e) => e.item.secret);
    expect(held.length).toBeGreaterThan(0);
    const scanned = newOtpItem({ secret: new Uint8Array(KEY) }, 0);
    setScanned(scanned, "camera");
    await d.client.lockAll();
    expect(cache.getSnapshot().entries).toEqual([]);
    expect(held.every((s) => s.every((b) => b === 0))).toBe(true);
    expect(getScanned()).toBeNull();
    expect(scanned.secret.every((b) => b === 0)).toBe(true);
    cache.dispose();
  });
});
