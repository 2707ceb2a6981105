import { describe, expect, it } from "vitest";
import { canonicalJsonBytes, loginBuckets } from "../crypto";
import { expiryState, expiryText, LOGIN_TEMPLATES, parseCardExpiry, templateFields } from "./login_kinds";
import {
  applyLoginChanges,
  fitLoginSize,
  loginPlaintext,
  loginTombstone,
  newLoginRecord,
  parseLoginRecord,
  type LoginRecord,
} from "./login_record";

const AT = "2026-03-01T10:00:00.000Z";
const base = (over: Partial<Parameters<typeof newLoginRecord>[0]> = {}) => newLoginRecord({ title: "GitHub", username: "ana", password: "p0", urls: [{ url: "github.com", match: "base-domain" }], ...over }, "dev1", AT);
const failsOn = (fn: () => unknown) => {
  try {
    fn();
  } catch (e) {
    return { code: (e as { code?: string }).code, field: (e as { field?: string }).field, message: (e as Error).message };
  }
  return null;
};
const long = (n: number, c = "a") => c.repeat(n);

describe("new login records", () => {
  it("fills defaults, normalises addresses and stamps the password time", () => {
    const r = base();
    expect(r).toMatchObject({ schema: 1, type: "login", title: "GitHub", notes: "", fields: [], totp: null, passwordHistory: [], passwordChangedAt: AT, folderId: null, favorite: false, createdAt: AT, updatedAt: AT, deviceId: "dev1" });
    expect(r.urls).toEqual([{ url: "https://github.com", match: "base-domain" }]);
    expect("kind" in r).toBe(false);
    expect("attachments" in r).toBe(false);
    expect(newLoginRecord({ title: "Nota", kind: "note" }, "d", AT)).toMatchObject({ kind: "note", password: "", passwordChangedAt: null });
  });

  // Counts are code points: a 200-emoji title is valid, 201 is not.
  it.each<[string, Partial<Parameters<typeof newLoginRecord>[0]>, string | null]>([
    ["title of 200 code points", { title: long(200, "😀") }, null],
    ["title of 201", { title: long(201) }, "title"],
    ["blank title", { title: "   " }, "title"],
    ["unknown kind", { kind: "wifi" as never }, "kind"],
    ["user name of 513", { username: long(513) }, "username"],
    ["password of 1025", { password: long(1025) }, "password"],
    ["21 urls", { urls: Array.from({ length: 21 }, () => ({ url: "a.com", match: "host" as const })) }, "urls"],
    ["bad match rule", { urls: [{ url: "a.com", match: "domain" as never }] }, "urls"],
    ["notes of 4001", { notes: long(4001) }, "notes"],
    ["field of an unknown kind", { fields: [{ name: "x", value: "y", kind: "secret" as never }] }, "fields"],
    ["totp that is not otpauth", { totp: { mode: "embedded", uri: "https://x" } }, "totp"],
    ["linked totp", { totp: { mode: "linked", vaultId: "v", itemId: "i" } }, null],
    ["51 tags", { tags: Array.from({ length: 51 }, () => "t") }, "tags"],
    ["tag of 51", { tags: [long(51)] }, "tags"],
    ["icon of an unknown kind", { icon: { kind: "emoji" as never, ref: "x" } }, "icon"],
    ["attachment with a short key", { attachments: [{ id: long(22), name: "a.txt", mime: "text/plain", size: 1, fileKey: "short" }] }, "attachments"],
    ["two attachments with one id", { attachments: [1, 2].map(() => ({ id: long(22), name: "a", mime: "", size: 0, fileKey: long(43) })) }, "attachments"],
    ["first failing field wins", { title: "", password: long(2000) }, "title"],
  ])("%s", (_name, input, field) => {
    const got = failsOn(() => base(input));
    expect(got && got.field).toBe(field);
    if (got) expect(got).toEqual({ code: "INVALID_LOGIN", field, message: `INVALID_LOGIN: ${field}` });
  });
});

describe("parsing decrypted logins", () => {
  it("keeps unknown members and failed optional members and writes them back under the known fields", () => {
    const plain = { ...loginPlaintext(base()), future: { a: 1 }, kind: "wifi", healthIgnore: { v: 2 }, title: "GitHub" };
    const r = parseLoginRecord(plain);
    expect(r.extra).toEqual({ future: { a: 1 }, kind: "wifi", healthIgnore: { v: 2 } });
    expect("kind" in r).toBe(false);
    expect(loginPlaintext(r)).toEqual(plain);
    // A known field always wins over an extra one of the same name.
    const forged = parseLoginRecord(plain);
    forged.extra.title = "forged";
    expect(loginPlaintext(forged).title).toBe("GitHub");
  });

  it("defaults loose members and fails on what cannot stand", () => {
    const r = parseLoginRecord({ schema: 1, type: "login", title: "x", favorite: "yes", passwordChangedAt: 5, icon: "x", createdAt: AT, updatedAt: AT, deviceId: "d" });
    expect(r).toMatchObject({ username: "", urls: [], favorite: false, passwordChangedAt: null, icon: null, totp: null });
    expect(failsOn(() => parseLoginRecord([]))?.field).toBe("root");
    expect(failsOn(() => parseLoginRecord(null))?.field).toBe("root");
    expect(failsOn(() => parseLoginRecord({ ...loginPlaintext(base()), schema: "1" }))?.field).toBe("schema");
    expect(failsOn(() => parseLoginRecord({ ...loginPlaintext(base()), type: "folder" }))?.field).toBe("type");
  });
});

describe("changing logins", () => {
  const withHistory = (n: number): LoginRecord => ({
    ...base(),
    password: "current",
    passwordChangedAt: "2026-02-01T00:00:00.000Z",
    passwordHistory: Array.from({ length: n }, (_, i) => ({ password: `old${i}`, changedAt: `2025-${String(12 - i).padStart(2, "0")}-01T00:00:00.000Z` })),
  });

  it("a password change with 10 entries keeps the 10 newest, the old password first", () => {
    const r = applyLoginChanges({ ...withHistory(10), healthIgnore: { v: 1, issues: ["weak"], pw: "x", at: AT } }, { password: "next" }, "dev2", "2026-03-02T00:00:00.000Z");
    expect(r.passwordHistory).toHaveLength(10);
    expect(r.passwordHistory[0]).toEqual({ password: "current", changedAt: "2026-02-01T00:00:00.000Z" });
    expect(r.passwordHistory.map((h) => h.password).slice(1)).toEqual(Array.from({ length: 9 }, (_, i) => `old${i}`));
    expect(r).toMatchObject({ password: "next", passwordChangedAt: "2026-03-02T00:00:00.000Z", updatedAt: "2026-03-02T00:00:00.000Z", deviceId: "dev2" });
    expect("healthIgnore" in r).toBe(false);
  });

  it.each([
    ["the limit is clamped to 20", 50, 20, 20],
    ["the limit is clamped to 1", 0, 20, 1],
    ["an unchanged password only cuts the history", 3, 10, 3],
  ])("%s", (_name, limit, had, kept) => {
    const r = applyLoginChanges(withHistory(had), limit === 3 ? { title: "T" } : { password: "new" }, "d", AT, limit);
    expect(r.passwordHistory).toHaveLength(kept);
  });

  it("the old time is the last update when no password time is known; an empty old password is not kept", () => {
    const r = applyLoginChanges({ ...base(), passwordChangedAt: null, updatedAt: "2025-01-01T00:00:00.000Z" }, { password: "n" }, "d", AT);
    expect(r.passwordHistory).toEqual([{ password: "p0", changedAt: "2025-01-01T00:00:00.000Z" }]);
    expect(applyLoginChanges(base({ password: "" }), { password: "n" }, "d", AT).passwordHistory).toEqual([]);
  });

  it("normalises changed urls and validates the result", () => {
    expect(applyLoginChanges(base(), { urls: [{ url: "x.org", match: "host" }] }, "d", AT).urls).toEqual([{ url: "https://x.org", match: "host" }]);
    expect(failsOn(() => applyLoginChanges(base(), { title: "" }, "d", AT))?.field).toBe("title");
  });

  it("a tombstone holds no secrets and no files", () => {
    const full = base({ notes: "n", fields: [{ name: "PIN", value: "1", kind: "hidden" }], attachments: [{ id: long(22), name: "a", mime: "", size: 0, fileKey: long(43) }] });
    const t = loginTombstone({ ...full, passwordHistory: [{ password: "x", changedAt: AT }] }, "d", "2026-04-01T00:00:00.000Z");
    expect(t).toMatchObject({ deleted: true, password: "", notes: "", fields: [], passwordHistory: [], updatedAt: "2026-04-01T00:00:00.000Z", title: "GitHub" });
    expect("attachments" in t).toBe(false);
  });
});

describe("fitLoginSize", () => {
  const bulky = (historyEntries: number): LoginRecord => ({
    ...base({ password: long(1000, "p"), notes: long(3000, "n") }),
    passwordHistory: Array.from({ length: historyEntries }, (_, i) => ({ password: `${i}`.padEnd(1000, "h"), changedAt: AT })),
  });
  const size = (r: LoginRecord) => canonicalJsonBytes(loginPlaintext(r)).length;

  it("drops the oldest history first and never the password", () => {
    const r = bulky(10);
    const fitted = fitLoginSize(r, 8192);
    const top = Math.max(...loginBuckets(8192));
    expect(size(fitted)).toBeLessThan(top);
    expect(fitted.passwordHistory.length).toBeGreaterThan(0);
    expect(fitted.passwordHistory).toEqual(r.passwordHistory.slice(0, fitted.passwordHistory.length));
    expect(size({ ...r, passwordHistory: r.passwordHistory.slice(0, fitted.passwordHistory.length + 1) })).toBeGreaterThanOrEqual(top);
    expect(fitted.password).toBe(r.password);
    expect(fitted.notes).toBe(r.notes);
  });

  it("leaves a small record alone and refuses one too large even without history", () => {
    const small = base();
    expect(fitLoginSize(small, 8192)).toBe(small);
    expect(failsOn(() => fitLoginSize(bulky(2), 1024))).toMatchObject({ code: "ITEM_TOO_LARGE", message: "El elemento es demasiado grande" });
  });
});

describe("kinds and card expiry", () => {
  it("templates store secret fields hidden", () => {
    expect(templateFields("card").filter((f) => f.kind === "hidden").map((f) => f.name)).toEqual(["CVV", "NIP"]);
    expect(templateFields("identity").filter((f) => f.kind === "hidden").map((f) => f.name)).toEqual(["RFC", "CURP", "Pasaporte", "Licencia"]);
    expect(LOGIN_TEMPLATES.card.fields.filter((f) => f.section === "Facturación")).toHaveLength(9);
    expect(templateFields(undefined)).toEqual([]);
  });

  it.each([
    ["07/29", { month: 7, year: 2029 }],
    ["7 - 2029", { month: 7, year: 2029 }],
    ["12.30", { month: 12, year: 2030 }],
    ["01 27", { month: 1, year: 2027 }],
    ["2031-3", { month: 3, year: 2031 }],
    ["13/29", null],
    ["00/29", null],
    ["07/2100", null],
    ["07/1999", null],
    ["0729", null],
    ["07/029", null],
  ])("%j", (text, expiry) => expect(parseCardExpiry(text)).toEqual(expiry));

  it("is soon two months ahead and expired from the next month on", () => {
    const e = { month: 5, year: 2027 };
    const local = (y: number, m: number, d: number) => new Date(y, m - 1, d, 0, 0, 0);
    expect(expiryState(e, local(2027, 2, 28))).toBe("ok");
    expect(expiryText(e, local(2027, 2, 28))).toBe("Aviso el 1 de marzo de 2027");
    expect(expiryState(e, local(2027, 3, 1))).toBe("soon");
    expect(expiryText(e, local(2027, 5, 31))).toBe("Vence pronto (05/2027)");
    expect(expiryText(e, local(2027, 6, 1))).toBe("Vencida (05/2027)");
    expect(expiryState({ month: 1, year: 2027 }, local(2026, 11, 1))).toBe("soon");
    expect(expiryState({ month: 12, year: 2027 }, local(2028, 1, 1))).toBe("expired");
  });
});
