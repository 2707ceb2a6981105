import { describe, expect, it } from "vitest";

import { COPY_TEXTS } from "./texts";

describe("the copy notice", () => {
  it.each([
    ["Contraseña", "Contraseña copiada · se borra en 30 s"],
    ["Frase", "Frase copiada · se borra en 30 s"],
    ["Dirección de correo", "Dirección de correo copiada · se borra en 30 s"],
    ["Clave del router", "Clave del router copiada · se borra en 30 s"],
    ["Usuario", "Usuario copiado · se borra en 30 s"],
    ["Código 2FA", "Código 2FA copiado · se borra en 30 s"],
    ["PIN", "PIN copiado · se borra en 30 s"],
    ["Número de tarjeta", "Número de tarjeta copiado · se borra en 30 s"],
    ["Correo", "Correo copiado · se borra en 30 s"],
    ["Sistema", "Sistema copiado · se borra en 30 s"],
  ])("agrees with «%s»", (label, text) => {
    expect(COPY_TEXTS.copied(label, true)).toBe(text);
  });

  it("says nothing of the clipboard when it is not cleared", () => {
    expect(COPY_TEXTS.copied("Contraseña", false)).toBe("Contraseña copiada");
  });
});
