// The rules behind the settings pages' texts.
import { describe, expect, it } from "vitest";

import { ApiError } from "../../../sdk/api/errors";
import {
  blockedByTeams,
  buildHashText,
  changePasswordFailure,
  codesLeftWarning,
  deleteAccountFailure,
  deviceActivity,
  longLockNotice,
  otherSessionsWarning,
  parseDonationAmount,
  passkeysText,
  passwordChangeProblem,
  personalDataText,
  recoveryCodesText,
  recoverySummary,
  safeCheckoutUrl,
  secretBlocks,
  shortDate,
  twoFactorFailure,
  twoFactorText,
  unlockMedium,
} from "./texts";

const api = (status: number, code: string, details: Record<string, unknown> = {}) => new ApiError(status, code, code, details);

describe("the master password change", () => {
  const ok = { current: "vieja", next: "nueva frase larga", repeat: "nueva frase larga", acceptable: true };
  it.each([
    [{ ...ok, current: "", acceptable: false, repeat: "x" }, "current", "Escribe tu contraseña actual."],
    [{ ...ok, acceptable: false, repeat: "x" }, "next", "La nueva debe tener al menos 12 caracteres y ser difícil de adivinar."],
    [{ ...ok, repeat: "nueva frase larg" }, "repeat", "La nueva contraseña no coincide."],
    [{ ...ok, current: "nueva frase larga" }, "next", "La nueva contraseña debe ser distinta de la actual."],
  ])("checks in order: %j", (input, field, text) => {
    expect(passwordChangeProblem(input)).toEqual({ field, text });
  });

  it("lets a sound form go", () => {
    expect(passwordChangeProblem(ok)).toBeNull();
  });

  it.each([
    [api(401, "INVALID_CREDENTIALS"), "La contraseña actual no coincide."],
    [api(429, "RATE_LIMITED"), "Demasiados intentos. Espera unos minutos."],
    [api(409, "KEYS_VERSION_CONFLICT"), "Tu contraseña cambió en otro dispositivo. Vuelve a entrar."],
    [new TypeError("fetch failed"), "No pudimos cambiar la contraseña. Revisa tu conexión e inténtalo de nuevo."],
  ])("a failure %s reads %s", (e, text) => {
    expect(changePasswordFailure(e).text).toBe(text);
  });

  it.each([
    [0, "Si tienes otros dispositivos, cerraremos su sesión; entrarás"],
    [1, "Cerraremos la sesión en tus otros 1 dispositivo; entrarás"],
    [3, "Cerraremos la sesión en tus otros 3 dispositivos; entrarás"],
  ])("warns about %i other sessions", (n, start) => {
    expect(otherSessionsWarning(n).startsWith(start)).toBe(true);
  });
});

describe("two-factor sign-in", () => {
  it.each([
    [0, "Ya no te quedan códigos de recuperación. Genera nuevos para no quedarte sin acceso si pierdes tu teléfono."],
    [1, "Te queda 1 código de recuperación. Genera nuevos para no quedarte sin acceso si pierdes tu teléfono."],
    [2, "Te quedan 2 códigos de recuperación. Genera nuevos para no quedarte sin acceso si pierdes tu teléfono."],
    [3, "Te quedan 3 códigos de recuperación. Genera nuevos para no quedarte sin acceso si pierdes tu teléfono."],
    [4, null],
    [10, null],
  ])("%i codes left: %s", (n, text) => {
    expect(codesLeftWarning(n)).toBe(text);
  });

  it("shows the secret in upper-case blocks of four", () => {
    expect(secretBlocks("jbswy3dpehpk3pxpab==")).toBe("JBSW Y3DP EHPK 3PXP AB");
  });

  it("writes the recovery codes file line by line, ending with an empty line", () => {
    const at = new Date(2026, 2, 3, 14, 5, 9);
    const text = recoveryCodesText({ email: "ana@example.com", generatedAt: at, codes: ["ABCDE-12345", "FGHIJ-67890"] });
    expect(text.split("\n")).toEqual([
      "Morvalen · Códigos de recuperación de la verificación en dos pasos",
      "Cuenta: ana@example.com",
      `Generados: ${at.toLocaleString("es-MX")}`,
      "",
      "Cada código sirve una sola vez si no tienes tu app de autenticación a la mano.",
      "Guárdalos fuera de Morvalen (impresos o en otro gestor).",
      "",
      "ABCDE-12345",
      "FGHIJ-67890",
      "",
    ]);
  });

  it.each([
    [api(401, "INVALID_CREDENTIALS"), "La contraseña maestra no coincide.", false],
    [api(410, "TWO_FACTOR_SETUP_EXPIRED"), "La configuración venció (dura 15 minutos). Empieza de nuevo.", true],
    [api(409, "TWO_FACTOR_ALREADY_ENABLED"), "La verificación en dos pasos ya estaba activa.", false],
    [api(423, "ACCOUNT_LOCKED", { retryAfter: 30 }), "Demasiados intentos. Espera 1 minutos.", false],
    [api(423, "ACCOUNT_LOCKED", { retryAfter: 121 }), "Demasiados intentos. Espera 3 minutos.", false],
    [api(401, "UNAUTHORIZED"), "Tu sesión expiró. Vuelve a entrar e inténtalo de nuevo.", true],
  ])("%s reads %s", (e, text, restart) => {
    expect(twoFactorFailure(e)).toEqual({ text, restart });
  });
});

describe("lock and sign-in", () => {
  it.each([
    [5, null],
    [479, null],
    [480, { kind: "line", text: "Bloqueo cada 8 h: úsalo solo en un dispositivo personal." }],
    [500, { kind: "line", text: "Bloqueo cada 500 min: úsalo solo en un dispositivo personal." }],
    [1439, { kind: "line", text: "Bloqueo cada 1439 min: úsalo solo en un dispositivo personal." }],
    [1440, { kind: "chip", text: "Bloqueo cada 24 h: menos seguro" }],
  ])("a lock after %i minutes shows %j", (minutes, notice) => {
    expect(longLockNotice(minutes)).toEqual(notice);
  });

  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", false, "Face ID"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", false, "tu huella"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", false, "Touch ID"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false, "Windows Hello"],
    ["Mozilla/5.0 (X11; Linux x86_64)", false, "passkey"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", true, "passkey"],
  ])("%s (wide %s) unlocks with %s", (ua, wide, medium) => {
    expect(unlockMedium(ua, wide)).toBe(medium);
  });

  it.each([
    [[], "Un equipo tuyo exige tenerlo apagado."],
    [["Acme"], "Tu equipo «Acme» exige tenerlo apagado."],
    [["Acme", "Beta"], "Tus equipos «Acme» y «Beta» exigen tenerlo apagado."],
    [["Acme", "", "Beta", "Gama"], "Tus equipos «Acme», «Beta» y «Gama» exigen tenerlo apagado."],
  ])("teams %j forbidding the switch: %s", (names, text) => {
    expect(blockedByTeams(names)).toBe(text);
  });

  it("sums up the recovery: the kit and ready contacts, or what is missing", () => {
    const now = new Date(2026, 5, 1).getTime();
    expect(recoverySummary({ kit: null, readyContacts: 0, now })).toEqual({
      complete: false,
      text: "Falta guardar tu kit y tener contactos de confianza listos",
      hasKit: false,
      kitText: null,
    });
    expect(recoverySummary({ kit: { version: 2, createdAt: new Date(2026, 2, 3).toISOString() }, readyContacts: 1, now })).toEqual({
      complete: true,
      text: "Todo en orden",
      hasKit: true,
      kitText: "Creado el 3 mar",
    });
    expect(recoverySummary({ kit: { savedAt: new Date(2025, 11, 24).toISOString() }, readyContacts: 0, now }).kitText).toBe("Guardado el 24 dic 2025");
    expect(shortDate("not a date")).toBe("");
  });
});

describe("how the user signs in", () => {
  it.each([
    [0, "Ninguna"],
    [1, "1 guardada"],
    [2, "2 guardadas"],
    [12, "12 guardadas"],
  ])("%i passkeys read %s", (n, text) => expect(passkeysText(n)).toBe(text));

  it.each([
    [true, [], "App de autenticación"],
    [true, [{ signIn: true }], "App de autenticación"],
    [false, [{ signIn: true }], "Con passkey"],
    // A passkey that only opens the vault is no second step at sign-in.
    [false, [{ signIn: false, vaultUnlock: true }], "Desactivada"],
    [false, [], "Desactivada"],
  ])("app %s with passkeys %j reads %s", (app, passkeys, text) => expect(twoFactorText(app, passkeys)).toBe(text));
});

describe("devices", () => {
  const now = Date.UTC(2026, 5, 30, 12);
  const ago = (ms: number) => ({ current: false, lastSeenAt: new Date(now - ms).toISOString() });
  const MIN = 60_000;
  const DAY = 86_400_000;
  it.each([
    [{ current: true, lastSeenAt: null }, "Este dispositivo", false],
    [ago(90_000), "Activo ahora", false],
    [ago(2 * MIN), "Activo hace 2 min", false],
    [ago(59 * MIN), "Activo hace 59 min", false],
    [ago(3 * 60 * MIN), "Activo hace 3 h", false],
    [ago(DAY + MIN), "Activo ayer", false],
    [ago(29 * DAY), "Activo hace 29 días", false],
    [ago(30 * DAY), "Sin actividad desde hace 30 días", true],
    [ago(45 * DAY), "Sin actividad desde hace 45 días", true],
  ])("%j shows %s", (device, text, inactive) => {
    expect(deviceActivity(device, now)).toEqual({ text, inactive });
  });
});

describe("appearance, deletion and donations", () => {
  it.each([
    ["a".repeat(64), "sha256 aaaa…aaaa"],
    ["0123456789abcdef".repeat(4), "sha256 0123…cdef"],
    ["build-7", "build-7"],
    ["", "dev"],
    [null, "dev"],
  ])("the build hash %j shows as %s", (meta, text) => {
    expect(buildHashText(meta)).toBe(text);
  });

  it("adds when and why to the personal data, as indented JSON", () => {
    const text = personalDataText({ email: "ana@example.com" }, new Date(Date.UTC(2026, 0, 2)));
    expect(JSON.parse(text)).toEqual({
      email: "ana@example.com",
      generatedAt: "2026-01-02T00:00:00.000Z",
      note: "Datos personales que Morvalen guarda de ti (LFPDPPP, derechos ARCO). Tus códigos están cifrados y no se incluyen.",
    });
    expect(text).toContain('\n  "email"');
  });

  it.each([
    [api(401, "INVALID_CREDENTIALS"), "La contraseña no coincide."],
    [
      api(409, "LAST_VAULT_ADMIN", { vaultIds: ["v1"] }),
      "Eres la única persona con rol admin en una bóveda de tu equipo. Antes de borrar tu cuenta, dale rol de admin a otra persona en esa bóveda desde la consola del equipo.",
    ],
    [
      api(409, "LAST_VAULT_ADMIN", { vaultIds: ["v1", "v2", "v3"] }),
      "Eres la única persona con rol admin en 3 bóvedas de tu equipo. Antes de borrar tu cuenta, dale rol de admin a otra persona en esas bóvedas desde la consola del equipo.",
    ],
    [
      api(409, "LAST_VAULT_ADMIN"),
      "Eres la única persona con rol admin en una bóveda de tu equipo. Antes de borrar tu cuenta, dale rol de admin a otra persona en esa bóveda desde la consola del equipo.",
    ],
    [api(409, "SOLE_OWNER"), "Aún hay personas que dependen de ti. Transfiere la organización primero."],
    [api(500, "INTERNAL"), "No pudimos eliminar tu cuenta. Revisa tu conexión e inténtalo de nuevo."],
  ])("deleting fails with %s: %s", (e, text) => {
    expect(deleteAccountFailure(e)).toBe(text);
  });

  it.each([
    ["1,500", { minor: 150_000 }],
    [" $ 2 000 ", { minor: 200_000 }],
    ["50", { minor: 5_000 }],
    ["150.50", { error: "Usa pesos enteros, sin centavos." }],
    ["-20", { error: "Usa pesos enteros, sin centavos." }],
    ["1234567", { error: "Usa pesos enteros, sin centavos." }],
    ["", { error: "Escribe un monto." }],
    ["  $ ", { error: "Escribe un monto." }],
    ["49", { error: "El mínimo es $50." }],
    ["20,001", { error: "El máximo es $20,000." }],
  ])("the amount %j reads as %j", (text, result) => {
    expect(parseDonationAmount(text, 5_000, 2_000_000)).toEqual(result);
  });

  it.each([
    ["checkout", "https://checkout.stripe.com/c/pay/cs_1", "https://checkout.stripe.com/c/pay/cs_1"],
    ["checkout", "http://checkout.stripe.com/c/pay/cs_1", null],
    ["checkout", "javascript:alert(1)", null],
    ["checkout", "https://user:pw@evil.example/", null],
    ["checkout", "/relative", null],
    ["checkout", 42, null],
    // https is not enough: the page must be the provider's own.
    ["checkout", "https://evil.example/c/pay/cs_1", null],
    ["checkout", "https://checkout.stripe.com.evil.example/c/pay/cs_1", null],
    ["checkout", "https://checkout.stripe.com:8443/c/pay/cs_1", null],
    ["checkout", "https://billing.stripe.com/p/session/x", null],
    ["portal", "https://billing.stripe.com/p/session/x", "https://billing.stripe.com/p/session/x"],
    ["portal", "https://checkout.stripe.com/c/pay/cs_1", null],
  ] as const)("a %s address %j opens as %j", (kind, url, opened) => {
    expect(safeCheckoutUrl(url, kind)).toBe(opened);
  });
});
