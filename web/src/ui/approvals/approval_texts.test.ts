import { describe, expect, it } from "vitest";

import { ApiError, SdkError } from "../../sdk/api/errors";
import { CryptoError } from "../../sdk/crypto";
import { wordLines } from "../kit";
import {
  adoptErrorText,
  deviceType,
  passwordErrorText,
  sameEmail,
  signinAnswerError,
  signinApprovalError,
  signinMeansNote,
  unlockApprovalError,
  unlockApprovalNote,
  unlockRequestErrorText,
  unlockWaitFailure,
} from "./approval_texts";
import { unlockDeadline } from "./unlock_from_device";

const api = (status: number, code: string) => new ApiError(status, code, code);
const sdk = (code: string) => new SdkError(code, code);
const offline = sdk("NETWORK");

const GONE = "La solicitud ya expiró o se respondió en otro dispositivo.";

describe("answering another device's unlock", () => {
  it.each([
    [api(410, "UNLOCK_EXPIRED"), GONE, true],
    [api(409, "UNLOCK_REQUEST_CLOSED"), GONE, true],
    [api(404, "NOT_FOUND"), GONE, true],
    [sdk("UNLOCK_EXPIRED"), GONE, true],
    [api(403, "REQUESTER_REVOKED"), "Ese dispositivo ya no tiene acceso a tu cuenta.", true],
    [sdk("UNLOCK_NOT_ENROLLED"), "Ese dispositivo tiene que desbloquearse una vez con la contraseña maestra antes de usar esta opción.", false],
    [offline, "Necesitas conexión para aprobar.", false],
    [api(500, "INTERNAL"), "No pudimos aprobar la solicitud. Inténtalo de nuevo.", false],
  ])("%s → %s (closes: %s)", (e, text, closes) => {
    expect(unlockApprovalError(e)).toEqual({ text, closes });
  });

  it("the note names the window's check, else the passkey, else the master password", () => {
    expect(unlockApprovalNote("Windows Hello", true)).toBe("Te pediremos Windows Hello o tu contraseña maestra antes de aprobar.");
    expect(unlockApprovalNote(null, true)).toBe("Confirma con tu passkey (o con tu contraseña maestra) antes de aprobar.");
    expect(unlockApprovalNote(null, false)).toBe("Te pediremos tu contraseña maestra antes de aprobar.");
  });
});

describe("answering a new device's sign-in", () => {
  it.each([
    [sdk("SIGNIN_WRONG_WORDS"), "Esas no eran las palabras del dispositivo nuevo. Rechazamos la solicitud por seguridad.", true],
    [sdk("REAUTH_CANCELLED"), "No se aprobó: falta confirmar que eres tú. Toca de nuevo las palabras para intentarlo.", false],
    [sdk("SIGNIN_PASSWORDS_LOCKED"), "Desbloquea Contraseñas en este equipo para incluirlas, o quita la casilla.", false],
    [sdk("SIGNIN_EXPIRED"), GONE, true],
    [api(409, "SOMETHING_ELSE"), GONE, true],
    [api(404, "NOT_FOUND"), GONE, true],
    [offline, "Necesitas conexión para aprobar.", false],
    [api(500, "INTERNAL"), "No pudimos aprobar la solicitud. Inténtalo de nuevo.", false],
  ])("approval: %s", (e, text, closes) => {
    expect(signinApprovalError(e)).toEqual({ text, closes });
  });

  it.each([
    [api(409, "SIGNIN_REQUEST_CLOSED"), GONE, true],
    [offline, "Necesitas conexión para responder.", false],
    [api(500, "INTERNAL"), "No pudimos responder la solicitud. Inténtalo de nuevo.", false],
  ])("refusal or report: %s", (e, text, closes) => {
    expect(signinAnswerError(e)).toEqual({ text, closes });
  });

  it.each([
    [["tu contraseña maestra"], "Te pediremos tu contraseña maestra después de elegir."],
    [["tu passkey", "tu contraseña maestra"], "Te pediremos tu passkey o tu contraseña maestra después de elegir."],
    [["Windows Hello", "tu passkey", "tu contraseña maestra"], "Te pediremos Windows Hello, tu passkey o tu contraseña maestra después de elegir."],
  ])("means %j", (means, text) => {
    expect(signinMeansNote(means)).toBe(text);
  });
});

describe("devices and words", () => {
  it.each([
    ["browser", "Navegador", "globe"],
    ["desktop", "App de escritorio", "monitor"],
    ["extension", "Extensión", "puzzle"],
    ["phone", "Teléfono", "smartphone"],
    ["tablet", "Dispositivo", "devices"],
    ["toString", "Dispositivo", "devices"],
    [null, "Dispositivo", "devices"],
  ])("type %s", (type, label, icon) => {
    expect(deviceType(type)).toEqual({ label, icon });
  });

  it("words go in lines of three", () => {
    expect(wordLines(["uno", "dos", "tres", "cuatro", "cinco"])).toEqual(["uno · dos · tres", "cuatro · cinco"]);
  });
});

describe("asking another device to unlock this one", () => {
  it.each([
    [api(409, "NO_OTHER_DEVICE"), "No hay otro dispositivo con tu cuenta que pueda aprobar. Usa tu contraseña maestra."],
    [api(429, "RATE_LIMITED"), "Pediste el desbloqueo varias veces. Espera unos minutos o usa tu contraseña maestra."],
    [sdk("UNLOCK_FROM_DEVICE_UNAVAILABLE"), "Desbloquea este dispositivo una vez con tu contraseña maestra para usar esta opción."],
    [offline, "Necesitas conexión para pedir el desbloqueo a otro dispositivo."],
    [api(500, "INTERNAL"), "No pudimos pedir el desbloqueo. Usa tu contraseña maestra."],
  ])("request refused: %s", (e, text) => {
    expect(unlockRequestErrorText(e)).toBe(text);
  });

  it("denied and expired waits read «No se aprobó»; anything else sends back to the password", () => {
    const notApproved = { title: "No se aprobó", text: "La solicitud se rechazó o pasaron 2 minutos sin respuesta. Morvalen sigue bloqueado." };
    expect(unlockWaitFailure(sdk("UNLOCK_DENIED"))).toEqual(notApproved);
    expect(unlockWaitFailure(sdk("UNLOCK_EXPIRED"))).toEqual(notApproved);
    expect(unlockWaitFailure(offline)).toEqual({ text: "No pudimos desbloquear con el otro dispositivo. Usa tu contraseña maestra." });
  });

  it("the wait ends at the service's expiry or after two minutes, whichever is first", () => {
    const now = Date.parse("2026-03-01T10:00:00Z");
    expect(unlockDeadline("2026-03-01T10:01:00Z", now)).toBe(now + 60_000);
    expect(unlockDeadline("2026-03-01T10:10:00Z", now)).toBe(now + 120_000);
    expect(unlockDeadline("not a date", now)).toBe(now + 120_000);
  });
});

describe("the master password and the changed Secret Key", () => {
  it.each([
    [api(401, "INVALID_CREDENTIALS"), "La contraseña maestra no es correcta."],
    [api(429, "ACCOUNT_LOCKED"), "Demasiados intentos. Espera unos minutos."],
    [offline, "Necesitas conexión para confirmar tu contraseña."],
    [api(500, "INTERNAL"), "No pudimos confirmar tu contraseña. Inténtalo de nuevo."],
  ])("confirming: %s", (e, text) => {
    expect(passwordErrorText(e)).toBe(text);
  });

  it.each([
    [new CryptoError("SECRET_KEY_CHECKSUM"), "Esta Secret Key tiene un error de escritura. Revisa cada letra."],
    [new CryptoError("SECRET_KEY_FORMAT"), "Eso no parece una Secret Key. Empieza con Q2-."],
    [sdk("SECRET_KEY_REQUIRED"), "Esa Secret Key no corresponde a tu cuenta."],
    [api(401, "INVALID_CREDENTIALS"), "Esa Secret Key no corresponde a tu cuenta."],
    [offline, "Sin conexión con Morvalen. Revisa tu red e inténtalo de nuevo."],
  ])("adopting: %s", (e, text) => {
    expect(adoptErrorText(e)).toBe(text);
  });

  it("a scanned e-mail is compared trimmed and lower-cased", () => {
    expect(sameEmail(" Lucia@Example.com ", "lucia@example.com")).toBe(true);
    expect(sameEmail("lucia@example.com", "lucia@example.org")).toBe(false);
  });
});
