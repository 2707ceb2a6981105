// The rules the tools pages decide by: what a dropped file is, how sync is told, which advice comes first.
import { describe, expect, it } from "vitest";

import type { OtpItem } from "../../../sdk/codes";
import type { HealthReport } from "../../../sdk/passwords/health";
import { offeredChoices, recogniseFiles, recogniseName, type Recognised } from "./file_kinds";
import { healthAdvice } from "./health_page";
import { syncChip } from "./home_page";
import { affectedItems, CAUSES, describeConflict, expiresText, probableCause } from "./status_rules";

const what = (r: Recognised | null) =>
  r === null ? null : r.kind === "codes" ? `codes:${r.source}` : r.kind === "ambiguous" ? `ask:${r.choices.map((c) => c.label).join("|")}` : r.kind;

describe("recognising a file by its name", () => {
  it.each([
    ["export.1pux", "passwords"],
    ["Chrome Passwords.CSV", "passwords"],
    [".env", "env"],
    ["produccion.env", "env"],
    [".env.local", "env"],
    ["cuentas.2fas", "codes:2fas"],
    ["12345.maFile", "codes:steam"],
    ["otpauth.txt", "codes:morvalen"],
    ["copia.tavimoro", "ask:Son códigos|Son contraseñas"],
    ["aegis-export.JSON", "ask:Aegis|Bitwarden (códigos)|Ente Auth"],
    ["foto.png", null],
    ["json", null],
    ["notas.txt.pdf", null],
    ["", null],
  ])("%j is %s", (name, kind) => {
    expect(what(recogniseName(name))).toBe(kind);
  });

  it("takes Steam's files with their manifest, and otherwise goes by the first file", () => {
    expect(what(recogniseFiles(["1.maFile", "manifest.json", "2.mafile"]))).toBe("codes:steam");
    expect(what(recogniseFiles(["manifest.json", "1.maFile"]))).toBe("codes:steam");
    expect(what(recogniseFiles(["a.csv", "1.maFile"]))).toBe("passwords");
    expect(what(recogniseFiles(["manifest.json"]))).toBe("ask:Aegis|Bitwarden (códigos)|Ente Auth");
    expect(recogniseFiles([])).toBeNull();
  });

  it("offers the passwords choice only with the passwords space switched on", () => {
    const tavimoro = recogniseName("x.tavimoro") as Extract<Recognised, { kind: "ambiguous" }>;
    expect(offeredChoices(tavimoro, true).map((c) => c.label)).toEqual(["Son códigos", "Son contraseñas"]);
    expect(offeredChoices(tavimoro, false).map((c) => c.label)).toEqual(["Son códigos"]);
    const json = recogniseName("x.json") as Extract<Recognised, { kind: "ambiguous" }>;
    expect(offeredChoices(json, false)).toHaveLength(3);
  });
});

describe("the sync chip", () => {
  const s = (online: boolean, pending: number, lastError: string | null) => ({ online, sync: { pending, syncing: false, lastSyncAt: null, lastError } });
  it.each([
    [s(false, 3, "NETWORK"), "Sin conexión"],
    [s(true, 3, "NETWORK"), "3 por subir"],
    [s(true, 0, "NETWORK"), "Revisar"],
    [s(true, 0, null), "Todo al día"],
  ])("%j reads %s", (snapshot, text) => {
    expect(syncChip(snapshot).text).toBe(text);
  });
});

describe("the health advice", () => {
  const empty: HealthReport = { weak: [], reused: [], old: [], missing2fa: [], ignored: [], counts: { total: 1, weak: 0, reused: 0, old: 0, missing2fa: 0, ignored: 0 } };
  const ref = { vaultId: "v", itemId: "i" };
  it("names the most urgent problem present", () => {
    const all = { ...empty, weak: [{ ...ref, score: 0 }], reused: [{ count: 2, items: [ref, ref] }], old: [{ ...ref, days: 400 }], missing2fa: [{ ...ref, domain: "github.com" }] };
    expect(healthAdvice(all, 1)).toBe("Cambia primero las filtradas: ya circulan en internet.");
    expect(healthAdvice(all, 0)).toBe("Cambia primero las repetidas: si una se filtra, abre varias cuentas a la vez.");
    expect(healthAdvice({ ...all, reused: [] }, 0)).toBe("Cambia primero las débiles: son fáciles de adivinar.");
    expect(healthAdvice({ ...empty, old: all.old, missing2fa: all.missing2fa }, 0)).toBe("Renueva las que llevan más de un año sin cambiar.");
    expect(healthAdvice({ ...empty, missing2fa: all.missing2fa }, 0)).toBe("Agrega códigos de verificación donde el sitio los ofrece.");
    expect(healthAdvice(empty, 0)).toBe("No hay nada urgente que cambiar.");
  });
});

describe("integrity alerts", () => {
  it.each([
    [["contact_key_changed", "rollback", "bad_blob"], CAUSES.contact],
    [["manifest_gap"], CAUSES.gap],
    [["manifest_gap", "manifest_gap"], CAUSES.gap],
    [["item_signature_invalid"], CAUSES.signature],
    [["item_signature_invalid", "manifest_gap"], CAUSES.rollback],
    [["manifest_invalid"], CAUSES.members],
    [["unsigned_member", "bad_blob"], CAUSES.members],
    [["identity_changed"], CAUSES.members],
    [["vault_key_invalid", "rollback"], CAUSES.members],
    [["bad_blob"], CAUSES.tampered],
    [["fabricated_delete", "item_signature_invalid"], CAUSES.tampered],
    [["equivocation"], CAUSES.tampered],
    [["equivocation", "rollback"], CAUSES.rollback],
    [["rollback"], CAUSES.rollback],
    [["something_new"], CAUSES.rollback],
  ])("%j: %s", (kinds, cause) => {
    expect(probableCause(kinds)).toBe(cause);
  });

  it("names each affected item once", () => {
    const a = (kind: string, vaultId: string | null, itemId: string | null) => ({ id: `${kind}${itemId}`, at: "2026-12-01T00:00:00Z", kind, vaultId, itemId, detail: null });
    const names = affectedItems(
      [a("bad_blob", "v1", "i1"), a("rollback", "v1", "i1"), a("bad_blob", "v1", "gone"), a("manifest_gap", "v2", null), a("contact_key_changed", null, null), a("identity_changed", null, null)],
      (_v, i) => (i === "i1" ? "GitHub" : null),
      (v) => (v === "v2" ? "Familia" : null),
    );
    expect(names).toEqual(["GitHub", "Un código", "Bóveda Familia", "Un contacto de confianza", "Tus identidades verificadas"]);
  });
});

describe("a conflict's two sides", () => {
  const item = (patch: Partial<OtpItem> = {}): OtpItem => ({
    schema: 1, type: "totp", issuer: "GitHub", account: "ana@example.com", secret: new Uint8Array(10), algorithm: "SHA1", digits: 6, period: 30, counter: 0,
    iconId: null, tags: [], notes: "", domains: [], mobileOnly: false, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z", ...patch,
  });
  it.each([
    ["a discarded deletion", item(), { wasDeletion: true }, "GitHub · ana@example.com", "El código sigue en tu bóveda", "Eliminación del código", false],
    ["a deletion that stayed deleted", null, { wasDeletion: true }, "Código eliminado", "Eliminado", "Eliminación del código", false],
    ["a missing current item", null, { item: item({ issuer: "Banco" }) }, "Banco · ana@example.com", "Eliminado", "Versión de Banco", true],
    ["the issuer", item(), { item: item({ issuer: "GitHub Enterprise para equipos grandes" }) }, "GitHub · ana@example.com", "Nombre «GitHub»", "Nombre «GitHub Enterprise para equi…»", true],
    ["the account", item(), { item: item({ account: "ana@work.example" }) }, "GitHub · ana@example.com", "Cuenta «ana@example.com»", "Cuenta «ana@work.example»", true],
    ["one tag against none", item({ tags: ["trabajo"] }), { item: item() }, "GitHub · ana@example.com", "Etiqueta #trabajo", "sin etiquetas", true],
    ["several tags", item({ tags: ["a"] }), { item: item({ tags: ["a", "b"] }) }, "GitHub · ana@example.com", "Etiqueta #a", "Etiquetas #a #b", true],
    ["notes", item({ notes: "" }), { item: item({ notes: "clave de respaldo" }) }, "GitHub · ana@example.com", "Notas «—»", "Notas «clave de respaldo»", true],
    ["domains", item({ domains: ["github.com"] }), { item: item() }, "GitHub · ana@example.com", "Autollenado github.com", "Autollenado —", true],
    ["mobile only", item({ mobileOnly: true }), { item: item() }, "GitHub · ana@example.com", "Solo en móvil", "En todos tus dispositivos", true],
    ["the HOTP counter", item({ type: "hotp", counter: 7 }), { item: item({ type: "hotp", counter: 5 }) }, "GitHub · ana@example.com", "Contador 7", "Contador 5", true],
    ["nothing visible", item({ updatedAt: "2026-02-01T00:00:00Z" }), { item: item() }, "GitHub · ana@example.com", "Versión más reciente", "Versión anterior", true],
  ] as const)("%s", (_name, current, lost, title, kept, discarded, restorable) => {
    expect(describeConflict(current, lost)).toEqual({ title, kept, lost: discarded, restorable });
  });

  it.each([
    [30 * 86_400_000, "se borra en 30 días"],
    [86_400_000, "se borra en 1 día"],
    [3_600_000, "se borra en 1 día"],
    [86_400_000 + 1, "se borra en 2 días"],
  ])("%d ms before its end: %s", (left, text) => {
    expect(expiresText(new Date(1_000_000_000_000 + left).toISOString(), 1_000_000_000_000)).toBe(text);
  });
});
