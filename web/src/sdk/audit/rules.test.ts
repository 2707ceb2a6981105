import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto } from "../crypto";
import { chainVerdict, type AuditPin } from "./chain";
import { GENESIS_HASH, computeEventHash, requestCausesType, signedEventMessage, type AuditEvent } from "./events";
import { labelText, loginLabel } from "./labels";
import { requestIds } from "./signer";
import { devicePlatform, esMx, eventAction, eventObject, eventTime } from "./vocabulary";

beforeAll(async () => {
  await initCrypto();
});

const DAY = 24 * 3600 * 1000;
const T0 = Date.parse("2026-03-01T10:00:00Z");

/** A chain of `n` events of one organisation, one a minute, from `from` on. */
function chain(n: number, from = 1, prevHash = GENESIS_HASH): AuditEvent[] {
  const out: AuditEvent[] = [];
  for (let seq = from; seq < from + n; seq++) {
    const e = { eventId: `e${seq}`, orgId: "org", seq, prevHash: out[out.length - 1]?.hash ?? prevHash, serverTs: new Date(T0 + seq * 60_000).toISOString(), type: "vault.renamed", source: "member", v: 2, meta: {} } as AuditEvent;
    e.hash = computeEventHash(e);
    out.push(e);
  }
  return out;
}
const pinOf = (e: AuditEvent, retentionDays = 365): AuditPin => ({ orgId: "org", seq: e.seq, eventId: e.eventId, hash: e.hash, serverTs: e.serverTs, retentionDays, pinnedAt: T0 });
const rehash = (e: AuditEvent, changes: Partial<AuditEvent>): AuditEvent => {
  const next = { ...e, ...changes } as AuditEvent;
  return { ...next, hash: computeEventHash(next) };
};

describe("the chain verdict", () => {
  const full = chain(12);
  const pin = pinOf(full[8]!);
  const soon = T0 + DAY;
  const late = T0 + 400 * DAY;
  it.each<[string, AuditEvent[], AuditPin | null, number, object]>([
    ["a first load pins the last event", full, null, soon, { state: "verified", firstLoad: true, checked: 12, head: { seq: 12, hash: full[11]!.hash, retentionDays: 365, pinnedAt: soon } }],
    ["an empty first load has no head", [], null, soon, { state: "verified", head: null, checked: 0 }],
    ["event 1 must follow the genesis", [rehash(full[0]!, { prevHash: full[1]!.hash })], null, soon, { state: "tampered", reason: "broken_chain", atSeq: 1 }],
    ["a previous hash that does not decode never matches", [{ ...full[0]!, prevHash: "%%" }], null, soon, { state: "tampered", reason: "broken_chain", atSeq: 1 }],
    ["another organisation's event", [full[0]!, { ...full[1]!, orgId: "other" }], null, soon, { state: "tampered", reason: "malformed", atSeq: 2 }],
    ["a seq that is not a whole number", [{ ...full[0]!, seq: 1.5 }], null, soon, { state: "tampered", reason: "malformed" }],
    ["a seq that goes back", [full[0]!, full[1]!, full[1]!], null, soon, { state: "tampered", reason: "malformed", atSeq: 2 }],
    ["a seq that jumps", [full[0]!, full[2]!], null, soon, { state: "tampered", reason: "truncated", atSeq: 3 }],
    ["a link to another previous event", [full[0]!, rehash(full[1]!, { prevHash: GENESIS_HASH })], null, soon, { state: "tampered", reason: "broken_chain", atSeq: 2 }],
    ["the pinned event and later ones", full.slice(8), pin, soon, { state: "verified", firstLoad: false, reanchored: false, checked: 4, head: { seq: 12 } }],
    ["the pinned event now at another seq", [rehash(full[8]!, { seq: 10 })], pin, soon, { state: "tampered", reason: "rewritten", atSeq: 10 }],
    ["nothing at or after the pin within the retention", [], pin, soon, { state: "tampered", reason: "truncated", atSeq: 9 }],
    ["later events without the pinned one within the retention", chain(3, 10, full[8]!.hash), pin, soon, { state: "tampered", reason: "rewritten", atSeq: 9 }],
    ["an expired pin re-anchors on the oldest event left", chain(3, 10, full[8]!.hash), pin, late, { state: "verified", reanchored: true, head: { seq: 12 } }],
    ["an expired pin with nothing left keeps the pin", [], pin, late, { state: "verified", reanchored: true, head: pin }],
    ["an expired pin and an older event in its place", chain(2, 5), pin, late, { state: "tampered", reason: "rewritten", atSeq: 5 }],
  ])("%s", (_, events, p, now, want) => {
    expect(chainVerdict("org", events, p, 365, now)).toMatchObject(want);
  });

  it("keeps a pin for at least 30 days whatever the retention, and the shorter of the two otherwise", () => {
    const later = chain(2, 10, full[8]!.hash);
    for (const [pinDays, retention, days, state] of [
      [7, 7, 29, "tampered"],
      [7, 7, 31, "verified"],
      [365, 60, 59, "tampered"],
      [365, 60, 61, "verified"],
      [90, 365, 89, "tampered"],
      [90, 365, 91, "verified"],
    ] as const) {
      const now = Date.parse(pin.serverTs) + days * DAY;
      expect(chainVerdict("org", later, pinOf(full[8]!, pinDays), retention, now).state, `${pinDays}/${retention} after ${days} days`).toBe(state);
    }
  });
});

describe("what the signer reads of a request", () => {
  it.each<[string, string, string, boolean]>([
    ["vault.renamed", "PATCH", "/v1/vaults/V1", true],
    ["vault.settings_changed", "patch", "/v1/vaults/V1", true],
    ["vault.deleted", "PATCH", "/v1/vaults/V1", false],
    ["vault.renamed", "PATCH", "/v1/vaults/V1/members/U1", false],
    ["item.created", "POST", "/v1/vaults/V1/items:batch", true],
    ["item.created", "POST", "/v1/vaults/V1/itemsXbatch", false],
    ["item.updated", "PUT", "/v1/vaults/V1/items/I1", true],
    ["item.updated", "PUT", "/v1/vaults/V1/items/I1/signature", false],
    ["vault.access_removed", "POST", "/v1/orgs/O1/members/U1/revoke", true],
    ["item.code_copied", "POST", "/v1/orgs/O1/audit/events", true],
    ["share.opened", "POST", "/v1/orgs/O1/audit/events", false],
    ["made.up", "POST", "/v1/vaults", false],
  ])("%s from %s %s: %s", (type, method, path, want) => {
    expect(requestCausesType(type, method, path)).toBe(want);
  });

  it("takes the id-like texts of the path, the query and the body, but not of a label, nor beyond five levels", () => {
    const body = {
      vaultId: "vault-0001",
      short: "abc1234",
      long: "x".repeat(65),
      spaced: "has blank1",
      auditLabel: { to: { "label-user-1": { ct: "label-ct-0001" } } },
      deep: { a: { b: { c: { d: "level-five-id", e: { f: "level-six-id1" } } } } },
      list: [{ itemId: "item-in-list" }],
    };
    expect(requestIds("/v1/vaults/V%2Done-1234/items:batch-0001", { cursor: "cursor-id-1", limit: 20 }, body).sort()).toEqual(
      ["V-one-1234", "batch-0001", "cursor-id-1", "item-in-list", "level-five-id", "vault-0001"].sort(),
    );
  });

  it("stops after 2,000 body values", () => {
    const values = Array.from({ length: 2100 }, (_, i) => `value-${String(i).padStart(5, "0")}`);
    const ids = requestIds("/v1", undefined, { values });
    expect(ids).toHaveLength(2000);
    expect(ids).toContain("value-01999");
    expect(ids).not.toContain("value-02000");
  });

  it("signs the event without its hash, its signature or its absent members, and needs its ids", () => {
    const [e] = chain(1);
    const text = new TextDecoder().decode(signedEventMessage({ ...e!, sig: "x", itemId: undefined }));
    expect(text).toBe(`tavimoro/v1/audit-event\0{"eventId":"e1","meta":{},"orgId":"org","prevHash":"${GENESIS_HASH}","seq":1,"serverTs":"${e!.serverTs}","source":"member","type":"vault.renamed","v":2}`);
    expect(() => signedEventMessage({ ...e!, orgId: undefined } as unknown as AuditEvent)).toThrow(expect.objectContaining({ code: "INVALID_INPUT", message: "audit event needs eventId, orgId and prevHash" }));
  });
});

describe("label texts", () => {
  it.each([
    ["blanks made single and trimmed", "  Banco \n\t Azul  ", "Banco Azul"],
    ["100 characters stay", "a".repeat(100), "a".repeat(100)],
    ["150 characters are cut to 99 and …", "b".repeat(150), "b".repeat(99) + "…"],
    ["counted as code points", "🔑".repeat(101), "🔑".repeat(99) + "…"],
  ])("%s", (_, text, want) => {
    expect(labelText(text)).toBe(want);
  });

  it.each([
    ["title, user and host", { title: "Correo", username: "ana", urls: [{ url: "https://www.correo.example/entrar" }] }, "Correo · ana · correo.example"],
    ["an address without a scheme", { title: "Banco", username: "", urls: [{ url: "banco.example/login" }] }, "Banco · banco.example"],
    ["the host left out when it is the title", { title: "Shop.Example", username: "bea", urls: [{ url: "https://shop.example" }] }, "Shop.Example · bea"],
    ["only the first address", { title: "A", urls: [{ url: "https://uno.example" }, { url: "https://dos.example" }] }, "A · uno.example"],
  ])("a login: %s", (_, login, want) => {
    expect(loginLabel(login)).toBe(want);
  });
});

describe("the log in Spanish", () => {
  it.each<[Partial<AuditEvent>, string, string]>([
    [{ type: "item.code_copied" }, "Copió código", "copy"],
    [{ type: "vault.created", meta: { privateFolderOf: "v0" } }, "Creó carpeta privada", "add"],
    [{ type: "vault.key_rotated", meta: { trigger: "member_removed" } }, "Cambio de llave tras una baja", "rot"],
    [{ type: "vault.key_rotated", meta: { trigger: "periodic" } }, "Cambio de llave periódico", "rot"],
    [{ type: "vault.key_rotated", meta: {} }, "Cambio de llave", "rot"],
    [{ type: "share.burned" }, "Enlace quemado", "rev"],
    [{ type: "something.new" }, "something.new", "view"],
  ])("%o reads %s", (e, label, tone) => {
    expect(eventAction(e as AuditEvent)).toEqual({ label, tone });
  });

  const names = { person: (id: string) => ({ u1: "Bea Ruiz" })[id] ?? id, vault: (id: string) => ({ v1: "Clientes" })[id] ?? null, item: (_v: string, id: string) => ({ i1: "Banco" })[id] ?? null };
  it.each<[Partial<AuditEvent>, string | null, string]>([
    [{ type: "vault.role_changed", targetUserId: "u1", vaultId: "v1", meta: { role: "manager" } }, null, "Bea Ruiz → Edición"],
    [{ type: "member.org_role_changed", targetUserId: "u1", meta: { orgRole: "admin" } }, null, "Bea Ruiz → Administrador"],
    [{ type: "vault.access_granted", targetUserId: "u1", vaultId: "v1" }, null, "Bea Ruiz → Clientes"],
    [{ type: "vault.access_granted", targetUserId: "u1", vaultId: "gone" }, null, "Bea Ruiz → Bóveda"],
    [{ type: "member.revoked", targetUserId: "u1" }, null, "Bea Ruiz"],
    [{ type: "member.joined", targetUserId: "u1" }, null, "—"],
    [{ type: "item.code_copied", vaultId: "v1", itemId: "i1" }, "Banco · ana", "Banco · ana"],
    [{ type: "item.code_copied", vaultId: "v1", itemId: "i1" }, null, "Banco"],
    [{ type: "item.deleted", vaultId: "v1", itemId: "gone" }, null, "Elemento eliminado (sin nombre guardado)"],
    [{ type: "vault.renamed", vaultId: "v1" }, null, "Bóveda Clientes"],
    [{ type: "vault.renamed", vaultId: "v1" }, "Nuevo nombre", "Bóveda Nuevo nombre"],
    [{ type: "vault.deleted", vaultId: "gone" }, null, "Bóveda eliminada (sin nombre guardado)"],
    [{ type: "member.invited", meta: { role: "member" } }, null, "Lectura"],
    [{ type: "member.invited", meta: { role: "admin" } }, null, "Administración"],
    [{ type: "org.rotation_policy_changed", meta: { previous: 90, rotationIntervalDays: 0 } }, null, "Cada 90 días → Desactivada"],
    [{ type: "org.rotation_policy_changed", meta: { rotationIntervalDays: 30 } }, null, "— → Cada 30 días"],
    [{ type: "org.vault_admins_reconciled", meta: { grants: 1 } }, null, "1 acceso pendiente"],
    [{ type: "org.vault_admins_reconciled", meta: { grants: 4 } }, null, "4 accesos pendientes"],
    [{ type: "org.policy_changed" }, null, "—"],
  ])("the object of %o", (e, label, want) => {
    expect(eventObject(e as AuditEvent, { ...names, label })).toBe(want);
  });

  it("devices, times and numbers", () => {
    expect(["web", "extension", "android", "ios", "desktop", "tv", undefined].map(devicePlatform)).toEqual(["Web", "Extensión", "Android", "iPhone", "Escritorio", "tv", "—"]);
    const at = new Date(2026, 0, 5, 7, 3);
    expect(eventTime(at.toISOString())).toBe("05-01 07:03");
    expect(esMx(1234567)).toBe("1,234,567");
  });
});
