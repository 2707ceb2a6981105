import { describe, expect, it } from "vitest";
import { passwordStrength } from "./strength";

describe("passwordStrength", () => {
  it.each([
    // The weak list in any letter case scores nothing.
    ["Contraseña123", { score: 0, bits: 0, acceptable: false, label: "Muy débil · 13 caracteres" }],
    ["", { score: 0, bits: 0, length: 0, acceptable: false, label: "Muy débil · 0 caracteres" }],
    ["a", { length: 1, label: "Muy corta · usa al menos 12 caracteres" }],
    ["Tr0mb0n3!xyz", { length: 12 }],
    // Sequences and repeated blocks are capped at log2(95 × length).
    ["abcdefghijklmnop", { score: 0, bits: 9.7, acceptable: false }],
    ["qwertyuiopqwertyuiop", { score: 0, acceptable: false }],
    ["xyzxyzxyzxyzxyz", { score: 0 }],
    // Two pronounceable words, a year and separators.
    ["casa-perro-1987", { bits: 12.9 + 12.9 + 7 + 2, score: 2, words: 2, acceptable: false, label: "Aceptable · 15 caracteres, 2 palabras" }],
    ["Luz-de-otoño en 7 caminos", { score: 4, words: 5, acceptable: true, label: "Muy fuerte · 25 caracteres, 5 palabras" }],
    // The registration page's own example of a good phrase passes its rule.
    ["nopal-trueno-azul-faro", { score: 4, words: 4, acceptable: true, label: "Muy fuerte · 22 caracteres, 4 palabras" }],
    // Letters that cannot be read aloud count as random.
    ["qzxwvkjhgfdspl", { score: 4, bits: 55.9, words: 0, acceptable: true }],
    ["🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑", { length: 12, score: 0 }],
  ])("%j", (password, expected) => {
    expect(passwordStrength(password)).toMatchObject(expected);
  });

  it("a capital after the first letter adds a bit; a leading one does not", () => {
    expect(passwordStrength("casaPerro").bits - passwordStrength("casaperro").bits).toBe(1);
    expect(passwordStrength("Casaperro").bits).toBe(passwordStrength("casaperro").bits);
  });
});
