// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

import { decodeBase32, generateCode, newOtpItem, type OtpItem } from "../sdk/codes";
import { FakeShell } from "./fake_shell";
import { glueFixture, staticPrefs } from "./glue_fixture";
import { CodesListCache, QuickExchange, createQuickResponder, formatCode, type CodeEntry, type PasswordsQuickSide } from "./quick_responder";

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
});
const flush = () => new Promise((r) => setTimeout(r, 0));
const NOW = Date.UTC(2026, 0, 1, 12, 0, 10);

function entry(itemId: string, over: Partial<OtpItem> = {}, folderPath: string[] = []): CodeEntry {
  const item = newOtpItem({ issuer: "Acme", account: "ana", secret: decodeBase32("JBSWY3DPEHPK3PXP"), ...over }, NOW);
  return { ref: { vaultId: "v1", itemId }, item, folderPath };
}

function mount(entries: CodeEntry[], options: { passwords?: PasswordsQuickSide; clipboardClear?: boolean } = {}) {
  const shell = new FakeShell("main");
  cleanups.push(shell.install());
  const f = glueFixture();
  f.clock.now = NOW;
  const vaults = {
    listItems: vi.fn(async () => entries),
    advanceHotp: vi.fn(async () => "654321"),
  };
  f.client.wiring.slots.fill("vaults", vaults);
  const copy = vi.spyOn(f.client.clipboard!, "copy");
  const responder = createQuickResponder(f.client, {
    passwords: options.passwords ?? null,
    prefs: staticPrefs({ clipboardClear: options.clipboardClear ?? true }),
  });
  cleanups.push(() => responder.stop());
  return { ...f, shell, vaults, responder, copy };
}

describe("quick:query", () => {
  it("is answered to the quick window with its seq; a locked session gives no space and no items", async () => {
    const m = mount([entry("a")]);
    m.shell.dispatch("quick:query", { seq: 7, query: "", space: "codes" });
    await flush();
    expect(m.shell.emitted).toEqual([{ target: "quick", event: "quick:results", payload: { seq: 7, locked: true, items: [] } }]);
    expect(m.vaults.listItems).not.toHaveBeenCalled();
  });

  it("gives at most six code items, formatted, without mobile-only codes", async () => {
    const entries = [
      entry("mobile", { mobileOnly: true }),
      entry("hotp", { type: "hotp", issuer: "Hotp" }),
      entry("eight", { digits: 8, issuer: "", account: "" }),
      ...["c", "d", "e", "f", "g"].map((id) => entry(id)),
    ];
    const m = mount(entries);
    m.unlock();
    const r = await m.responder.answerQuery({ seq: 1, query: "", space: "codes" });
    expect(r).toMatchObject({ seq: 1, locked: false, space: "codes", passwordsAvailable: false });
    expect(r.items).toHaveLength(6);
    expect(r.items.map((i) => i.id)).toEqual(["v1/hotp", "v1/eight", "v1/c", "v1/d", "v1/e", "v1/f"]);
    const [hotp, eight, plain] = r.items;
    expect(hotp).toMatchObject({ label: "Hotp · ana", code: null, secondsLeft: null });
    expect(eight).toMatchObject({ label: "Sin nombre" });
    expect(eight!.code).toMatch(/^\d{4} \d{4}$/);
    const current = generateCode(entries[3]!.item, NOW);
    expect(plain).toMatchObject({ label: "Acme · ana", code: formatCode(current.current), secondsLeft: 20, initial: "A" });
  });

  it("matches by text first, then by folder name, without duplicates; long queries are cut", async () => {
    const m = mount([
      entry("bank", { issuer: "Banco" }, ["Trabajo"]),
      entry("mail", { issuer: "Correo" }, ["Trabajo", "Banca"]),
      entry("other", { issuer: "Otro" }),
    ]);
    m.unlock();
    const r = await m.responder.answerQuery({ seq: 2, query: "banc", space: "codes" });
    expect(r.items.map((i) => [i.id, i.folder])).toEqual([
      ["v1/bank", "Trabajo"],
      ["v1/mail", "Trabajo / Banca"],
    ]);
    const long = await m.responder.answerQuery({ seq: 3, query: `${"x".repeat(128)}banco`, space: "codes" });
    expect(long.items).toEqual([]);
  });

  it("the passwords space without its quick side answers as not enabled", async () => {
    const m = mount([]);
    m.unlock();
    expect(await m.responder.answerQuery({ seq: 4, query: "a", space: "passwords" })).toEqual({
      seq: 4,
      locked: false,
      items: [],
      space: "passwords",
      passwordsAvailable: false,
    });
  });

  it("hands passwords searches to the passwords side, cut to six, with its seq", async () => {
    const passwords: PasswordsQuickSide = {
      available: () => true,
      search: vi.fn(async (seq: number) => ({
        seq: seq + 100,
        locked: false,
        space: "passwords" as const,
        passwordsAvailable: true,
        items: Array.from({ length: 9 }, (_, i) => ({ id: `v/${i}`, label: "x", code: null, initial: "X", tint: "red", secondsLeft: null })),
      })),
      copy: vi.fn(async () => ({ ok: true })),
    };
    const m = mount([entry("a")], { passwords });
    m.unlock();
    const r = await m.responder.answerQuery({ seq: 5, query: "q".repeat(300), space: "passwords" });
    expect(r.seq).toBe(5);
    expect(r.items).toHaveLength(6);
    expect(vi.mocked(passwords.search).mock.calls[0]![1]).toHaveLength(128);
    expect((await m.responder.answerQuery({ seq: 6, query: "", space: "codes" })).passwordsAvailable).toBe(true);
  });
});

describe("quick:copy", () => {
  it.each([
    [true, 30_000],
    [false, 2_147_483_647],
  ])("copies the current code without blanks (clearing on: %s, after %i ms)", async (clipboardClear, ms) => {
    const e = entry("a");
    const m = mount([e], { clipboardClear });
    m.unlock();
    m.shell.dispatch("quick:copy", { seq: 9, id: "v1/a", space: "codes" });
    await flush();
    await flush();
    expect(m.shell.emitted).toEqual([{ target: "quick", event: "quick:copied", payload: { seq: 9, ok: true } }]);
    expect(m.copy).toHaveBeenCalledWith(generateCode(e.item, NOW).current, { clearAfterMs: ms });
    expect(m.touch).toHaveBeenCalled();
  });

  it("an HOTP code copies the next code by advancing the counter", async () => {
    const m = mount([entry("h", { type: "hotp" })]);
    m.unlock();
    expect(await m.responder.answerCopy({ seq: 1, id: "v1/h" })).toEqual({ seq: 1, ok: true });
    expect(m.vaults.advanceHotp).toHaveBeenCalledWith({ vaultId: "v1", itemId: "h" });
    expect(m.copy).toHaveBeenCalledWith("654321", expect.anything());
  });

  it.each([
    ["a mobile-only code", "v1/m", true],
    ["an unknown id", "v1/zz", true],
    ["a locked session", "v1/a", false],
  ])("fails for %s", async (_name, id, unlock) => {
    const m = mount([entry("a"), entry("m", { mobileOnly: true })]);
    if (unlock) m.unlock();
    expect(await m.responder.answerCopy({ seq: 2, id })).toEqual({ seq: 2, ok: false });
    expect(m.copy).not.toHaveBeenCalled();
  });

  it("passes passwords copies on with the field defaulting to the password and the re-prompt text cut", async () => {
    const passwords: PasswordsQuickSide = {
      available: () => true,
      search: vi.fn(),
      copy: vi.fn(async () => ({ ok: false, reprompt: true })),
    };
    const m = mount([], { passwords });
    expect(await m.responder.answerCopy({ seq: 3, id: "v/i", space: "passwords", reprompt: "p".repeat(2000) })).toEqual({
      seq: 3,
      ok: false,
      reprompt: true,
    });
    const [id, field, reprompt, ms] = vi.mocked(passwords.copy).mock.calls[0]!;
    expect([id, field, reprompt?.length, ms]).toEqual(["v/i", "password", 1024, 30_000]);
  });
});

describe("codes list cache", () => {
  it("reads once and again only after items or vaults change", async () => {
    const m = mount([entry("a")]);
    m.unlock();
    await m.responder.answerQuery({ seq: 1, query: "", space: "codes" });
    await m.responder.answerQuery({ seq: 2, query: "", space: "codes" });
    expect(m.vaults.listItems).toHaveBeenCalledTimes(1);
    m.client.events.emit("itemsChanged");
    await m.responder.answerQuery({ seq: 3, query: "", space: "codes" });
    m.client.events.emit("vaultsChanged");
    await m.responder.answerQuery({ seq: 4, query: "", space: "codes" });
    expect(m.vaults.listItems).toHaveBeenCalledTimes(3);
  });

  it("a lock wipes the secrets of every list it holds, the dropped ones too", async () => {
    const lists: CodeEntry[][] = [];
    const m = mount([]);
    m.vaults.listItems.mockImplementation(async () => {
      const list = [entry(`i${lists.length}`)];
      lists.push(list);
      return list;
    });
    m.unlock();
    await m.responder.answerQuery({ seq: 1, query: "", space: "codes" });
    m.client.events.emit("itemsChanged");
    await m.responder.answerQuery({ seq: 2, query: "", space: "codes" });
    expect(lists).toHaveLength(2);
    m.lock("manual");
    await flush();
    expect(lists.map((l) => l[0]!.item.secret.every((b) => b === 0))).toEqual([true, true]);
  });

  it("wipes a dropped list's secrets only after two more replacements", async () => {
    const lists: CodeEntry[][] = [];
    const cache = new CodesListCache(async () => {
      const list = [entry(`i${lists.length}`)];
      lists.push(list);
      return list;
    });
    const secretOf = (i: number) => lists[i]![0]!.item.secret;
    for (let i = 0; i < 2; i++) {
      await cache.list();
      cache.drop();
    }
    await flush();
    expect(secretOf(0).every((b) => b === 0)).toBe(false);
    await cache.list();
    cache.drop();
    await flush();
    expect(secretOf(0).every((b) => b === 0)).toBe(true);
    expect(secretOf(1).every((b) => b === 0)).toBe(false);
  });
});

describe("quick window exchange", () => {
  it("keeps only the answer to the latest question", async () => {
    const shell = new FakeShell("quick");
    cleanups.push(shell.install());
    const shown: number[] = [];
    const exchange = new QuickExchange((r) => shown.push(r.seq));
    cleanups.push(() => exchange.dispose());
    await flush();
    const first = exchange.query("a");
    const second = exchange.query("ab");
    expect(shell.emitted.map((e) => [e.target, e.event, (e.payload as { seq: number }).seq])).toEqual([
      ["main", "quick:query", 1],
      ["main", "quick:query", 2],
    ]);
    shell.dispatch("quick:results", { seq: 2, locked: false, items: [] });
    shell.dispatch("quick:results", { seq: 1, locked: false, items: [] });
    expect(await first).toBeNull();
    expect(await second).toMatchObject({ seq: 2 });
    expect(shown).toEqual([2]);
  });
});
