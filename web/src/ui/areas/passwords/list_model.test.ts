// The list's rules on their own: the address's filter, the order, a row's badge and site, the bulk
// site edit and the folder texts.
import { describe, expect, it } from "vitest";

import type { LoginRecord } from "../../../sdk/passwords/login_record";
import type { LoginUrl } from "../../../sdk/passwords/login_urls";
import type { LoginEntry } from "../../../sdk/passwords/space_content";
import { dragPayload, folderNodes, mayMoveFolderTo, readDragPayload } from "./list_folders";
import { applyFilter, editedUrls, filterParam, parseFilter, rowBadge, rowTitle, siteToOpen, sortRows, type FolderInfo, type Row } from "./list_model";
import { deleteManyText, folderDeleteText, toReview } from "./list_texts";

const record = (over: Partial<LoginRecord>): LoginRecord => ({
  schema: 1,
  type: "login",
  title: "",
  username: "",
  password: "",
  urls: [],
  notes: "",
  fields: [],
  totp: null,
  passwordHistory: [],
  passwordChangedAt: null,
  folderId: null,
  tags: [],
  favorite: false,
  mobileOnly: false,
  reprompt: false,
  icon: null,
  androidApps: [],
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  deviceId: "d",
  extra: {},
  ...over,
});
const entry = (itemId: string, over: Partial<LoginEntry> = {}): LoginEntry =>
  ({ vaultId: "v1", itemId, version: 1, keyEpoch: 1, login: {}, pending: false, signature: { state: "valid" }, ...over }) as LoginEntry;
const row = (itemId: string, over: Partial<LoginRecord> = {}, e: Partial<LoginEntry> = {}): Row => ({ entry: entry(itemId, e), record: record(over) });

describe("the list's filter", () => {
  it.each([
    [null, { kind: "all" }],
    ["all", { kind: "all" }],
    ["favorites", { kind: "favorites" }],
    ["k:card", { kind: "kind", name: "card" }],
    ["k:login", { kind: "kind", name: "login" }],
    ["k:boat", { kind: "all" }],
    ["v:abc", { kind: "vault", vaultId: "abc" }],
    ["v:", { kind: "all" }],
    ["f:abc:f-1", { kind: "folder", vaultId: "abc", folderId: "f-1" }],
    ["f:abc:", { kind: "all" }],
    ["f::x", { kind: "all" }],
    ["t:banco", { kind: "tag", tag: "banco" }],
    ["t:", { kind: "all" }],
  ])("%j reads as %j and is written back the same", (text, filter) => {
    const parsed = parseFilter(text);
    expect(parsed).toEqual(filter);
    if (filter.kind !== "all") expect(filterParam(parsed)).toBe(text);
  });

  it("a folder takes in its subfolders, not its parent nor a sibling; a parent loop ends", () => {
    const folders: FolderInfo[] = [
      { folderId: "a", name: "A", parentId: null },
      { folderId: "b", name: "B", parentId: "a" },
      { folderId: "c", name: "C", parentId: "b" },
      { folderId: "s", name: "S", parentId: null },
      { folderId: "x", name: "X", parentId: "y" },
      { folderId: "y", name: "Y", parentId: "x" },
    ];
    const rows = ["a", "b", "c", "s", null].map((f, i) => row(`i${i}`, { folderId: f }));
    const ids = (filter: string) => applyFilter(rows, parseFilter(filter), () => folders).map((r) => r.record.folderId);
    expect(ids("f:v1:b")).toEqual(["b", "c"]);
    expect(ids("f:v1:a")).toEqual(["a", "b", "c"]);
    expect(ids("f:v2:a")).toEqual([]);
    expect(applyFilter([row("z", { folderId: "y" })], parseFilter("f:v1:x"), () => folders)).toHaveLength(1);
    // The tree counts the same way, and a folder cannot go under itself or below.
    const nodes = folderNodes(folders.slice(0, 4), ["a", "b", "c", "c", null]);
    expect(nodes.map((n) => [n.name, n.count])).toEqual([["A", 4], ["S", 0]]);
    expect(nodes[0]!.children!.map((n) => [n.name, n.count])).toEqual([["B", 3]]);
    expect([mayMoveFolderTo(folders, "a", "c"), mayMoveFolderTo(folders, "a", "a"), mayMoveFolderTo(folders, "b", "s"), mayMoveFolderTo(folders, "c", null)]).toEqual([false, false, true, true]);
  });

  it("the drag carries only references and a foreign drop gives nothing", () => {
    expect(readDragPayload(dragPayload([{ vaultId: "v", itemId: "i", extra: 1 } as never]))).toEqual([{ vaultId: "v", itemId: "i" }]);
    expect(readDragPayload("not json")).toEqual([]);
    expect(readDragPayload('{"vaultId":"v"}')).toEqual([]);
    expect(readDragPayload('[{"vaultId":1,"itemId":"i"},{"vaultId":"v","itemId":"j"}]')).toEqual([{ vaultId: "v", itemId: "j" }]);
  });
});

describe("the list's order and rows", () => {
  const rows = [
    row("1", { title: "zeta", updatedAt: "2026-03-01T00:00:00Z", createdAt: "2026-01-03T00:00:00Z" }),
    row("2", { title: "Ñandú", updatedAt: "2026-02-01T00:00:00Z", createdAt: "2026-01-05T00:00:00Z" }),
    row("3", { title: "árbol", favorite: true, updatedAt: "2026-02-01T00:00:00Z", createdAt: "2026-01-01T00:00:00Z" }),
    row("4", { title: "Nube", updatedAt: "2026-03-01T00:00:00Z", createdAt: "2026-01-05T00:00:00Z" }),
  ];
  it.each([
    ["name", ["árbol", "Nube", "Ñandú", "zeta"]],
    ["updated", ["Nube", "zeta", "árbol", "Ñandú"]],
    ["created", ["Nube", "Ñandú", "zeta", "árbol"]],
  ] as const)("by %s", (sort, titles) => {
    expect(sortRows(rows, sort).map((r) => r.record.title)).toEqual(titles);
  });

  it("shows the title, else the first site's host, else «Sin nombre»; one badge in order of preference", () => {
    expect([rowTitle(record({ title: " Banco " })), rowTitle(record({ urls: [{ url: "https://www.banco.mx/x", match: "host" }] })), rowTitle(record({}))]).toEqual([
      "Banco",
      "www.banco.mx",
      "Sin nombre",
    ]);
    const totp = { mode: "embedded", uri: "otpauth://totp/x?secret=AA" } as const;
    const invalid = { signature: { state: "invalid" } } as Partial<LoginEntry>;
    expect([
      rowBadge(entry("a", { ...invalid, pending: true }), record({ kind: "card" }), true),
      rowBadge(entry("a", { pending: true }), record({ kind: "card" }), true),
      rowBadge(entry("a"), record({ kind: "apiKey", totp }), true),
      rowBadge(entry("a"), record({ totp }), true),
      rowBadge(entry("a"), record({ totp }), false),
      rowBadge(entry("a"), record({}), false),
    ]).toEqual(["Firma no válida", "Pendiente", "Clave API", "Débil", "Con 2FA", null]);
  });

  it.each([
    ["banco.mx/entrar", "https://banco.mx/entrar"],
    ["http://intranet.local/", "http://intranet.local/"],
    ["javascript:alert(1)", null],
    ["ftp://files.example.com", null],
    ["", null],
  ])("the site %j opens as %j", (url, opened) => {
    expect(siteToOpen(record({ urls: url ? [{ url, match: "base-domain" }] : [] }))).toBe(opened);
  });
});

describe("the bulk site edit", () => {
  const urls: LoginUrl[] = [
    { url: "https://a.example.com", match: "host" },
    { url: "", match: "exact" },
    { url: "https://b.example.com", match: "starts-with" },
  ];
  it.each([
    ["a rule alone changes every address that is not empty", { rule: "base-domain", site: "" }, urls, [{ url: "https://a.example.com", match: "base-domain" }, { url: "", match: "exact" }, { url: "https://b.example.com", match: "base-domain" }]],
    ["a rule they all have already changes nothing", { rule: "host", site: "" }, [{ url: "https://a.example.com", match: "host" }, { url: "", match: "exact" }], null],
    ["a site replaces every address, with the chosen rule", { rule: "exact", site: " https://nuevo.example.com " }, urls, [{ url: "https://nuevo.example.com", match: "exact" }]],
    ["a site alone keeps the first address's rule", { rule: null, site: "nuevo.example.com" }, urls, [{ url: "nuevo.example.com", match: "host" }]],
    ["a site alone on a login without addresses takes «Dominio base»", { rule: null, site: "nuevo.example.com" }, [], [{ url: "nuevo.example.com", match: "base-domain" }]],
    ["the same single site changes nothing", { rule: null, site: "https://a.example.com" }, [{ url: "https://a.example.com", match: "host" }], null],
    ["neither changes nothing", { rule: null, site: "  " }, urls, null],
  ] as const)("%s", (_name, edit, before, after) => {
    expect(editedUrls(before, edit)).toEqual(after);
  });
});

describe("the list's sentences", () => {
  it.each([
    [3, 2, "«Trabajo»", "3 contraseñas y 2 subcarpetas se moverán a «Trabajo». No se borra ninguna contraseña."],
    [1, 0, "la raíz de Personal", "1 contraseña se moverá a la raíz de Personal. No se borra ninguna contraseña."],
    [0, 1, "la raíz de Personal", "1 subcarpeta se moverá a la raíz de Personal. No se borra ninguna contraseña."],
    [0, 0, "la raíz de Personal", "La carpeta está vacía. No se borra ninguna contraseña."],
  ])("deleting a folder with %i logins and %i subfolders", (logins, subfolders, dest, text) => {
    expect(folderDeleteText(logins, subfolders, dest)).toBe(text);
  });

  it("counts in the singular and the plural", () => {
    expect(deleteManyText(1, false)).toBe("Se elimina en todos tus dispositivos y no podrás recuperarla.");
    expect(deleteManyText(4, true)).toBe("Se eliminan en todos tus dispositivos y no podrás recuperarlas. Incluye contraseñas de bóvedas compartidas: desaparecen para todos sus miembros.");
    expect([toReview(1), toReview(3)]).toEqual(["1 contraseña por revisar: débiles o repetidas.", "3 contraseñas por revisar: débiles o repetidas."]);
  });
});
