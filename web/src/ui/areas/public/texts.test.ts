import { describe, expect, it } from "vitest";

import { ApiError, SdkError } from "../../../sdk/api/errors";
import { CryptoError } from "../../../sdk/crypto";
import { secretKeyErrorText } from "../../approvals/secret_key_texts";
import { minutesSeconds, retryAfterSeconds } from "../../errors";
import { biometricMedium } from "./register_passkey";
import {
  appCode,
  deviceSignInRequestText,
  deviceSignInResult,
  isValidEmail,
  passkeySignInText,
  recoveryCode,
  twoFactorOutcome,
  verifyCodeText,
  waitMinutesText,
  wrongPasswordText,
} from "./texts";
import { slideOf } from "./welcome";

const api = (status: number, code: string, details: Record<string, unknown> = {}, retryAfterSec?: number) => new ApiError(status, code, code, details, retryAfterSec);

describe("sign-in texts", () => {
  it.each([
    [1, true, "No coincide. Te quedan 4 intentos antes de una pausa. Revisa Bloq Mayús."],
    [4, false, "No coincide. Te queda 1 intento antes de una pausa."],
    [5, false, "No coincide. Te quedan 0 intentos antes de una pausa."],
    [9, true, "No coincide. Te quedan 0 intentos antes de una pausa. Revisa Bloq Mayús."],
  ])("after %i wrong passwords (wide %s)", (count, wide, text) => {
    expect(wrongPasswordText(count, wide)).toBe(text);
  });

  it("a pause lasts the service's retryAfterSec, else the body's retryAfter, else 60 s, and at least 1 s", () => {
    expect(retryAfterSeconds(api(429, "ACCOUNT_LOCKED", { retryAfter: 900 }, 300))).toBe(300);
    expect(retryAfterSeconds(api(429, "ACCOUNT_LOCKED", { retryAfter: 900 }))).toBe(900);
    expect(retryAfterSeconds(api(429, "RATE_LIMITED"))).toBe(60);
    expect(retryAfterSeconds(api(429, "RATE_LIMITED", {}, 0))).toBe(1);
    expect(retryAfterSeconds(new SdkError("NETWORK", "down"))).toBe(60);
    expect([0, 5, 60, 61, 905].map(minutesSeconds)).toEqual(["0:00", "0:05", "1:00", "1:01", "15:05"]);
  });

  it.each([
    ["SECRET_KEY_CHECKSUM", "Esta Secret Key tiene un error de escritura. Revisa cada letra."],
    ["SECRET_KEY_VERSION", "Esta Secret Key es de una versión más nueva de Morvalen. Actualiza la app."],
    ["SECRET_KEY_FORMAT", "Eso no parece una Secret Key. Empieza con Q2-."],
  ] as const)("Secret Key %s", (code, text) => {
    expect(secretKeyErrorText(new CryptoError(code))).toBe(text);
  });

  it("wrong credentials, a missing key and a wrong password read the same; other failures are not Secret Key texts", () => {
    for (const e of [api(401, "INVALID_CREDENTIALS"), new SdkError("SECRET_KEY_REQUIRED", "x"), new CryptoError("WRONG_PASSWORD")]) {
      expect(secretKeyErrorText(e)).toBe("Contraseña o Secret Key incorrecta.");
    }
    expect(secretKeyErrorText(new SdkError("NETWORK", "x"))).toBeNull();
  });

  it.each([
    [new SdkError("PASSKEY_CANCELLED", "x"), "Se canceló la passkey. Inténtalo de nuevo o usa tu contraseña maestra."],
    [api(401, "INVALID_CREDENTIALS", { cognitoType: "NotAuthorizedException" }), "Tu passkey no fue aceptada. Usa tu contraseña maestra (código: NotAuthorizedException)."],
    [api(400, "PASSKEY_REJECTED"), "Tu passkey no fue aceptada. Usa tu contraseña maestra (código: PASSKEY_REJECTED)."],
    [new SdkError("NETWORK", "x"), "No pudimos conectar con Morvalen. Revisa tu conexión e inténtalo de nuevo."],
    [new TypeError("boom"), "No pudimos entrar con la passkey (código: TypeError). Usa tu contraseña maestra."],
    ["odd", "No pudimos entrar con la passkey (código: UNKNOWN). Usa tu contraseña maestra."],
  ])("passkey failure %#", (e, text) => {
    expect(passkeySignInText(e)).toBe(text);
  });

  it("device sign-in outcomes", () => {
    expect(deviceSignInResult(new SdkError("SIGNIN_EXPIRED", "x")).title).toBe("No se aprobó");
    expect(deviceSignInResult(new SdkError("SIGNIN_CANCELLED", "x")).title).toBe("Solicitud cancelada");
    expect(deviceSignInResult(new CryptoError("AUTH_FAILED")).title).toBe("No pudimos comprobar la aprobación");
    expect(deviceSignInResult(api(500, "INTERNAL")).title).toBe("No pudimos iniciar sesión");
    expect(deviceSignInRequestText(api(429, "RATE_LIMITED"))).toMatch(/^Pediste el inicio de sesión varias veces/);
    expect(deviceSignInRequestText(new SdkError("NETWORK", "x"))).toBe("Necesitas conexión para pedir la aprobación a otro dispositivo.");
  });
});

describe("two-factor", () => {
  it.each([
    ["123456", "123456"],
    [" 123 456 ", "123456"],
    ["12345", null],
    ["1234567", null],
    ["12a456", null],
  ])("app code %j", (typed, sent) => {
    expect(appCode(typed)).toBe(sent);
  });

  it.each([
    ["abcde-12345", "ABCDE-12345"],
    ["ABCDE 12345", "ABCDE-12345"],
    [" a b c d e 1 2 3 4 5 ", "ABCDE-12345"],
    ["abcde12345", "ABCDE-12345"],
    ["abcd-1234", null],
    ["abcde-12345-x", null],
    ["abcde_12345", null],
  ])("recovery code %j", (typed, sent) => {
    expect(recoveryCode(typed)).toBe(sent);
  });

  it("failures: attempts left, waits in whole minutes, an expired sign-in", () => {
    expect(twoFactorOutcome(api(401, "TWO_FACTOR_INVALID", { attemptsLeft: 1 }), "app")).toEqual({
      kind: "text",
      text: "El código no coincide. Usa el que muestra ahora tu app (cambia cada 30 s). Te queda 1 intento.",
    });
    expect(twoFactorOutcome(api(401, "TWO_FACTOR_INVALID", { attemptsLeft: 3 }), "recovery")).toEqual({
      kind: "text",
      text: "Ese código de recuperación no es válido o ya se usó. Te quedan 3 intentos.",
    });
    expect(twoFactorOutcome(api(401, "TWO_FACTOR_INVALID"), "app")).toEqual({ kind: "text", text: "El código no coincide. Usa el que muestra ahora tu app (cambia cada 30 s)." });
    expect(twoFactorOutcome(api(429, "TWO_FACTOR_LOCKED", {}, 61), "app")).toEqual({ kind: "locked", text: "Demasiados intentos. Espera 2 minutos.", seconds: 61 });
    expect(twoFactorOutcome(api(429, "RATE_LIMITED"), "app")).toEqual({ kind: "locked", text: "Demasiados intentos. Espera 1 minuto.", seconds: 60 });
    for (const e of [api(401, "UNAUTHORIZED"), api(403, "TWO_FACTOR_REQUIRED"), new SdkError("INVALID_INPUT", "done")]) expect(twoFactorOutcome(e, "app")).toEqual({ kind: "expired" });
    expect(twoFactorOutcome(api(409, "TWO_FACTOR_NOT_ENABLED"), "app")).toEqual({ kind: "text", text: "La verificación en dos pasos ya no está activa en esta cuenta." });
    expect(twoFactorOutcome(new SdkError("NETWORK", "x"), "app")).toEqual({ kind: "text", text: "No pudimos verificar el código. Revisa tu conexión e inténtalo de nuevo." });
    expect(waitMinutesText(1)).toBe("Demasiados intentos. Espera 1 minuto.");
  });
});

describe("registration", () => {
  it.each([
    ["ana@example.com", true],
    ["  ana.maria+mv@correo.com.mx  ", true],
    ["ana@ejemplo", false],
    ["ana@ejemplo.c", false],
    ["ana@@ejemplo.com", false],
    ["ana maria@ejemplo.com", false],
    ["@ejemplo.com", false],
    ["ana@.com", false],
    ["", false],
  ])("e-mail %j valid: %s", (text, valid) => {
    expect(isValidEmail(text)).toBe(valid);
  });

  it("the e-mail code's failures count down from five, then ask for a new code", () => {
    const wrong = api(400, "INVALID_CODE");
    expect([1, 4, 5].map((n) => verifyCodeText(wrong, n))).toEqual([
      "Ese código no coincide. Te quedan 4 intentos.",
      "Ese código no coincide. Te queda 1 intento.",
      "Ese código ya no es válido. Pide uno nuevo.",
    ]);
    expect(verifyCodeText(api(429, "RATE_LIMITED"), 1)).toBe("Demasiados intentos. Espera unos minutos e inténtalo de nuevo.");
    expect(verifyCodeText(new SdkError("NETWORK", "x"), 1)).toBe("No pudimos verificar el código. Revisa tu conexión.");
  });

  it("welcome slides: paso 1 to 3, anything else the first", () => {
    expect(["1", "2", "3", "7", "0", "x", null, "2.0"].map(slideOf)).toEqual([1, 2, 3, 1, 1, 1, 1, 1]);
  });

  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "Face ID"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Touch ID"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "tu huella"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows Hello"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "passkey"],
  ])("%s unlocks with %s", (ua, medium) => {
    expect(biometricMedium(ua)).toBe(medium);
  });
});
