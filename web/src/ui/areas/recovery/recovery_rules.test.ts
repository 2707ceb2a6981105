import { describe, expect, it } from "vitest";

import { ApiError, SdkError } from "../../../sdk/api/errors";
import { mismatchedWordPositions } from "../../../sdk/crypto/device_words";
import { deviceName, PENDING_KEY, readPending } from "./ask_help";
import { circlePlan, reachText } from "./circle_pages";
import { kitMissing, kitRecoveryErrorText } from "./kit_recovery";
import { waitBounds } from "./mode_page";
import { mismatchText, spreadWords } from "./requests";
import { contactProgress, joinNames, progressText, recoveryErrorText, requestState, shortName, waitText } from "./texts";

const store = (value: string | null) => ({ getItem: (k: string) => (k === PENDING_KEY ? value : null) });

describe("recovery display rules", () => {
  it("names, lists of names and waiting times", () => {
    const names: [string | null, string][] = [
      ["ana.maria@example.com", "Ana"],
      ["beto_ruiz@example.com", "Beto"],
      ["carla+recu@example.com", "Carla"],
      ["dani-lo@example.com", "Dani"],
      ["ñandu@example.com", "Ñandu"],
      ["@example.com", "Contacto"],
      [null, "Contacto"],
    ];
    for (const [email, want] of names) expect([email, shortName(email)]).toEqual([email, want]);
    expect([joinNames(["Ana"]), joinNames(["Ana", "Beto"]), joinNames(["Ana", "Beto", "Cruz"])]).toEqual(["Ana", "Ana y Beto", "Ana, Beto y Cruz"]);
    expect([24, 36, 48, 72, 100, 168].map(waitText)).toEqual(["24 h", "36 h", "2 días", "3 días", "100 h", "7 días"]);
  });

  it("the request's state for the one who asked", () => {
    const cases: [string, number, number, string][] = [
      ["ready", 0, 2, "ready"],
      ["pending", 1, 2, "approvals"],
      ["pending", 2, 2, "waiting"],
      ["cancelled", 2, 2, "cancelled"],
      ["completed", 2, 2, "completed"],
    ];
    for (const [status, approvals, k, want] of cases) expect(requestState(status, approvals, k)).toBe(want);
  });

  it("each contact's progress by number, from what the service says; entries that do not read are left out", () => {
    const answer = [{ index: 3, state: "declined" }, { index: 1, state: "approved" }, { index: 2, state: "pending" }, { index: 0, state: "approved" }, { index: 4, state: "gone" }, { index: 1.5, state: "pending" }, null, "x", { state: "locked" }, { index: 5, state: "locked" }];
    expect(contactProgress(answer).map((c) => [`Contacto ${c.index}`, ...progressText(c.state)])).toEqual([
      ["Contacto 1", "Aprobó", "Aprobó tu solicitud"],
      ["Contacto 2", "Esperando", "Notificado"],
      ["Contacto 3", "Rechazó", "Rechazó la solicitud"],
      ["Contacto 5", "Bloqueado", "Se agotaron los intentos del código"],
    ]);
    expect([contactProgress(undefined), contactProgress({ index: 1, state: "approved" })]).toEqual([[], []]);
  });

  it("updating the circle: who still counts, who is taken out, and the threshold kept where it can be", () => {
    const c = (contactId: string, status = "verified", keys = true) => ({ contactId, email: `${contactId}@example.com`, status, ...(keys ? { pkX25519: "x" } : {}) });
    const contacts = [c("ana"), c("beto", "key_changed"), c("cruz"), c("dani", "unverified"), c("eva", "verified", false)];
    const config = (ids: string[], k: number, mode = "circle") => ({ mode, k, waitHours: 72, contacts: ids.map((contactId, i) => ({ contactId, index: ids.length - i })) });
    const cases: [string, ReturnType<typeof config>, string[], { after: string[]; nextK: number; possible: boolean; changed: string[]; unverified: string[] }][] = [
      ["all verified stay, by index", config(["cruz", "ana"], 2), [], { after: ["ana", "cruz"], nextK: 2, possible: true, changed: [], unverified: [] }],
      ["a changed key and an unverified one drop out; k follows the rest", config(["ana", "beto", "cruz", "dani"], 3), [], { after: ["cruz", "ana"], nextK: 2, possible: true, changed: ["beto"], unverified: ["dani"] }],
      ["one taken out leaves one: no circle", config(["ana", "cruz"], 2), ["cruz"], { after: ["ana"], nextK: 1, possible: false, changed: [], unverified: [] }],
      ["a contact without keys or gone from the list does not count", config(["ana", "eva", "zoe"], 2), [], { after: ["ana"], nextK: 1, possible: false, changed: [], unverified: ["zoe", "eva"] }],
      ["an emergency contact taken out leaves nobody", config(["ana"], 1, "emergency"), ["ana"], { after: [], nextK: 1, possible: false, changed: [], unverified: [] }],
    ];
    for (const [name, cfg, removed, want] of cases) {
      const plan = circlePlan(cfg, contacts, removed);
      const ids = (list: readonly { contactId: string }[]) => list.map((x) => x.contactId);
      expect([name, { after: ids(plan.after), nextK: plan.nextK, possible: plan.possible, changed: ids(plan.changed), unverified: ids(plan.unverified) }]).toEqual([name, want]);
    }
    expect([reachText(3, 2), reachText(2, 2), reachText(1, 2)]).toEqual([
      "Todavía alcanzan para recuperar tu cuenta.",
      "Todavía alcanzan para recuperar tu cuenta, pero si pierdes uno más, ya no.",
      "Ya no alcanzan para recuperar tu cuenta: actualiza tu círculo.",
    ]);
  });

  it("using the kit: the characters still missing, blanks and hyphens aside, and the failure texts", () => {
    expect([kitMissing(""), kitMissing("ABCD-EFGH"), kitMissing("abcd efgh ijkl mnop qrst uvwx yz1"), kitMissing("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ12")]).toEqual([27, 19, 0, 0]);
    const cases: [unknown, string][] = [
      [new ApiError(401, "INVALID_CODE", "x"), "El código del correo no coincide o venció. Pide uno nuevo."],
      [new SdkError("KIT_RECOVERY_FAILED" as never, "x"), "Ese kit no abre esta cuenta. Revisa el código o usa otro método."],
      [new SdkError("INVALID_KIT_CODE" as never, "x"), "Ese kit no abre esta cuenta. Revisa el código o usa otro método."],
      [new ApiError(429, "RATE_LIMITED", "x"), "Demasiados intentos con el kit. Por seguridad, espera 24 horas."],
      [new ApiError(429, "ACCOUNT_LOCKED", "x"), "Demasiados intentos con el kit. Por seguridad, espera 24 horas."],
      [new SdkError("NETWORK" as never, "x"), "No pudimos completar la recuperación. Revisa tu conexión e inténtalo de nuevo."],
    ];
    for (const [e, text] of cases) expect(kitRecoveryErrorText(e)).toBe(text);
  });

  it("error texts: the SDK's before the service's, the network, anything else", () => {
    expect(recoveryErrorText(new SdkError("CONTACT_NOT_VERIFIED" as never, "x"))).toBe("Una persona de tu círculo no está verificada en tu cuenta. Compara su número de seguridad primero.");
    expect(recoveryErrorText(new ApiError(409, "CONTACT_NOT_VERIFIED", "x"))).toBe("Una persona de tu círculo no está verificada para su llave actual. Verifícala de nuevo.");
    expect(recoveryErrorText(new ApiError(409, "TERMINAL", "x"))).toBe("Esta solicitud ya terminó.");
    expect(recoveryErrorText(new SdkError("NETWORK", "x"))).toBe("Sin conexión. Revisa tu red e inténtalo de nuevo.");
    expect(recoveryErrorText(new ApiError(500, "KEY_CHANGED", "x"))).toBe("Algo salió mal. Inténtalo de nuevo.");
    expect(recoveryErrorText(new Error("boom"))).toBe("Algo salió mal. Inténtalo de nuevo.");
  });

  it("the waiting slider: bounds and step from the configuration; a stored wait outside them falls back to the default", () => {
    const values = { "security.recovery.minWaitHours": 24, "security.recovery.maxWaitHours": 168, "security.recovery.defaultWaitHours": 72 };
    expect(waitBounds(values, 48)).toEqual({ min: 24, max: 168, def: 72, step: 24, start: 48 });
    expect(waitBounds(values, 12).start).toBe(72);
    expect(waitBounds(values, 200).start).toBe(72);
    expect(waitBounds(values, "48").start).toBe(72);
    expect(waitBounds({ ...values, "security.recovery.maxWaitHours": 100 }, undefined)).toMatchObject({ step: 1, start: 72 });
    expect(waitBounds({}, undefined)).toEqual({ min: 24, max: 168, def: 72, step: 24, start: 72 });
  });

  it("the six words: a pasted list fills the following inputs; accents and capitals match; a swapped pair marks both", () => {
    expect(spreadWords(["", "", "", "", "", ""], 1, "uno dos tres")).toEqual(["", "uno", "dos", "tres", "", ""]);
    expect(spreadWords(["a", "b", "", "", "", ""], 4, "x y z")).toEqual(["a", "b", "", "", "x", "y"]);
    expect(spreadWords(["a", "", "", "", "", ""], 0, "abe")).toEqual(["abe", "", "", "", "", ""]);
    const words = ["ábaco", "canción", "dedo", "ñandú", "ola", "pie"];
    expect(mismatchedWordPositions(words, ["ABACO", "Cancion", "dedo", "ÑANDU", "ola", "pie"])).toEqual([]);
    const swapped = mismatchedWordPositions(words, ["ábaco", "dedo", "canción", "ñandú", "ola", "pie"]);
    expect(swapped).toEqual([2, 3]);
    expect(mismatchText(swapped)).toBe("Las palabras 2, 3 no coinciden.");
    expect(mismatchText([5])).toBe("La palabra 5 no coincide.");
  });

  it("a stored pending recovery without its request or its secret, or not JSON, is absent", () => {
    const good = { requestId: "r", skEphemeral: "s", token: "t" };
    expect(readPending(store(JSON.stringify(good)))).toMatchObject(good);
    for (const bad of [null, "", "{", "null", "[]", JSON.stringify({ skEphemeral: "s" }), JSON.stringify({ requestId: "r" }), JSON.stringify({ requestId: "", skEphemeral: "s" })]) {
      expect([bad, readPending(store(bad))]).toEqual([bad, null]);
    }
  });

  it("the device name of a request", () => {
    const cases: [string, string][] = [
      ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0", "Edge · Windows"],
      ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", "Chrome · Linux"],
      ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "Safari · macOS"],
      ["Mozilla/5.0 (Android 14; Mobile; rv:120.0) Gecko/120.0 Firefox/120.0", "Firefox · Android"],
      ["curl/8.0", "Navegador · dispositivo"],
    ];
    for (const [ua, want] of cases) expect(deviceName(ua)).toBe(want);
  });
});
