import { beforeAll, describe, expect, it } from "vitest";
import { initCrypto } from "../crypto/sodium";
import { SPANISH_WORDLIST } from "../crypto/wordlist";
import {
  AMBIGUOUS,
  CHARACTER_CLASSES,
  GeneratorError,
  crackTime,
  crackTimeText,
  entropyLevel,
  generatePassphrase,
  generatePassword,
  generatePin,
  generatorBitsText,
  generatorErrorText,
  isWeakPin,
  passphraseBits,
  passwordBits,
  pinBits,
  pinCombinationsText,
  type RandomOptions,
} from "./generator";

beforeAll(initCrypto);

// Each draw asks the library for fresh bytes; on a loaded machine the large samples need more than the default.
const LARGE_SAMPLE_MS = 180_000;

// The chi-square value that a fair draw exceeds with probability 1e-6 (Wilson–Hilferty).
function chiSquareLimit(df: number): number {
  const z = 4.7534;
  const a = 2 / (9 * df);
  return df * (1 - a + z * Math.sqrt(a)) ** 3;
}

const codeOf = (f: () => unknown): string | null => {
  try {
    f();
    return null;
  } catch (e) {
    expect(e).toBeInstanceOf(GeneratorError);
    expect((e as GeneratorError).message).toBe((e as GeneratorError).code);
    return (e as GeneratorError).code;
  }
};

describe("random passwords", () => {
  it("has the four classes, the symbols being the 32 ASCII punctuation marks in code order", () => {
    expect(CHARACTER_CLASSES.symbols).toBe("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    expect(generatePassword()).toHaveLength(20);
    expect(passwordBits()).toBe(Math.round(20 * Math.log2(94) * 10) / 10);
  });

  it.each<[RandomOptions, string | null]>([
    [{ length: 8, minPerClass: 2 }, "LENGTH_TOO_SHORT"],
    [{ length: 7 }, "LENGTH_OUT_OF_RANGE"],
    [{ length: 129 }, "LENGTH_OUT_OF_RANGE"],
    [{ length: 12.5 }, "LENGTH_OUT_OF_RANGE"],
    [{ upper: false, lower: false, digits: false, symbols: false }, "NO_CLASSES"],
    [{ length: 9, upper: false, minPerClass: 3 }, "LENGTH_TOO_SHORT"],
    [{ length: 10, upper: false, minPerClass: 3 }, null],
    [{ length: 128, minPerClass: -4 }, null],
  ])("options %j give %s", (options, code) => {
    expect(codeOf(() => generatePassword(options))).toBe(code);
    expect(codeOf(() => passwordBits(options))).toBe(code);
  });

  it("meets every class minimum", () => {
    for (let i = 0; i < 500; i++) {
      const pw = generatePassword({ length: 9, minPerClass: 2 });
      for (const cls of Object.values(CHARACTER_CLASSES)) expect([...pw].filter((c) => cls.includes(c)).length).toBeGreaterThanOrEqual(2);
    }
  });

  it("leaves out the ambiguous characters and counts the smaller alphabet", () => {
    const joined = Array.from({ length: 1000 }, () => generatePassword({ excludeAmbiguous: true, symbols: false })).join("");
    for (const ch of AMBIGUOUS) expect(joined).not.toContain(ch);
    expect(passwordBits({ excludeAmbiguous: true, symbols: false })).toBe(Math.round(20 * Math.log2(62 - 5) * 10) / 10);
  });

  it("draws every character equally often (chi-square over 100,000 draws)", () => {
    const alphabet = Object.values(CHARACTER_CLASSES).join("");
    const counts = new Map([...alphabet].map((c) => [c, 0]));
    for (let i = 0; i < 1000; i++) for (const c of generatePassword({ length: 100, minPerClass: 0 })) counts.set(c, counts.get(c)! + 1);
    const expected = 100_000 / alphabet.length;
    const chi = [...counts.values()].reduce((s, n) => s + (n - expected) ** 2 / expected, 0);
    expect(chi).toBeLessThan(chiSquareLimit(alphabet.length - 1));
  }, LARGE_SAMPLE_MS);

  it("shuffles the class minimums: every position holds each class equally often", () => {
    // Small alphabets make the minimums matter: two digits and a symbol among ten characters.
    const classes = ["upper", "digits", "symbols"] as const;
    const opts = { length: 10, lower: false, minPerClass: 3 };
    const table = Array.from({ length: 10 }, () => [0, 0, 0]);
    for (let i = 0; i < 10_000; i++) {
      [...generatePassword(opts)].forEach((c, pos) => table[pos]![classes.findIndex((k) => CHARACTER_CLASSES[k].includes(c))]!++);
    }
    const totals = [0, 1, 2].map((k) => table.reduce((s, row) => s + row[k]!, 0));
    let chi = 0;
    for (const row of table) for (let k = 0; k < 3; k++) chi += (row[k]! - totals[k]! / 10) ** 2 / (totals[k]! / 10);
    expect(chi).toBeLessThan(chiSquareLimit(9 * 2));
  }, LARGE_SAMPLE_MS);
});

describe("passphrases", () => {
  it("has 7 words from the Spanish list by default and reaches 77 bits; the number adds log2(70)", () => {
    const words = generatePassphrase().split("-");
    expect(words).toHaveLength(7);
    for (const w of words) expect(SPANISH_WORDLIST).toContain(w);
    expect(passphraseBits()).toBe(77);
    expect(passphraseBits({ includeNumber: true })).toBe(Math.round((77 + Math.log2(70)) * 10) / 10);
    expect(passphraseBits({ includeNumber: true })).toBe(83.1);
  });

  it("capitalises, adds one digit to one word and joins with the separator", () => {
    const list = ["ábaco", "ñandú"];
    for (let i = 0; i < 50; i++) {
      const text = generatePassphrase({ wordlist: list, words: 4, separator: " ", capitalize: true, includeNumber: true });
      const words = text.split(" ");
      expect(words).toHaveLength(4);
      expect(words.filter((w) => /\d$/.test(w))).toHaveLength(1);
      for (const w of words) expect(["Ábaco", "Ñandú"]).toContain(w.replace(/\d$/, ""));
    }
    expect(passphraseBits({ wordlist: list, words: 4 })).toBe(4);
  });

  it.each([
    [{ wordlist: ["solo"] }, "EMPTY_WORDLIST"],
    [{ wordlist: [] }, "EMPTY_WORDLIST"],
    [{ words: 2 }, "WORDS_OUT_OF_RANGE"],
    [{ words: 21 }, "WORDS_OUT_OF_RANGE"],
    [{ words: 4.5 }, "WORDS_OUT_OF_RANGE"],
    // Two words would need 77 passphrase words by default: beyond 20.
    [{ wordlist: ["a", "b"] }, "WORDS_OUT_OF_RANGE"],
    [{ words: 20 }, null],
  ])("%j gives %s", (options, code) => {
    expect(codeOf(() => generatePassphrase(options))).toBe(code);
  });
});

// The rules written out again, by brute force, to check the generator against.
function dayMonth(d: string, m: string): boolean {
  const day = Number(d);
  const month = Number(m);
  const days = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1]!;
}
function weakByHand(pin: string): string | null {
  if (/000|111|222|333|444|555|666|777|888|999/.test(pin)) return "triple";
  const up = "01234567890123";
  const down = "98765432109876";
  for (let i = 0; i + 4 <= pin.length; i++) if (up.includes(pin.slice(i, i + 4)) || down.includes(pin.slice(i, i + 4))) return "run";
  for (let k = 1; k < pin.length; k++) if (pin.length % k === 0 && pin === pin.slice(0, k).repeat(pin.length / k)) return "block";
  const year = (y: string) => Number(y) >= 1900 && Number(y) <= 2099;
  const [a, b, c, d] = [pin.slice(0, 2), pin.slice(2, 4), pin.slice(4, 6), pin.slice(6, 8)];
  if (pin.length === 4 && (year(pin) || dayMonth(a, b) || dayMonth(b, a))) return "date";
  if (pin.length === 6 && (dayMonth(a, b) || dayMonth(b, a) || dayMonth(c, b))) return "date";
  if (pin.length === 8 && (((dayMonth(a, b) || dayMonth(b, a)) && year(c + d)) || (year(a + b) && dayMonth(d, c)))) return "date";
  return null;
}

describe("PINs", () => {
  it.each([
    ["1234", true], ["9012", true], ["8765", true], ["1098", true], ["2111", true], ["4545", true], ["1987", true], ["2099", true],
    ["3112", true], ["1231", true], ["2902", true], ["3002", false], ["5831", false], ["2100", false],
    ["311299", true], ["123199", true], ["991231", true], ["993112", false], ["58316", false],
    ["31121999", true], ["12311999", true], ["19991231", true], ["18991231", false], ["31122100", false],
  ])("%s weak: %s", (pin, weak) => {
    expect(isWeakPin(pin)).toBe(weak);
    expect(weakByHand(pin) !== null).toBe(weak);
  });

  it("avoids every pattern over 10,000 draws of 4 to 8 digits", () => {
    for (let i = 0; i < 10_000; i++) {
      const digits = 4 + (i % 5);
      const pin = generatePin(digits, true);
      expect(pin).toMatch(new RegExp(`^\\d{${digits}}$`));
      expect(weakByHand(pin)).toBe(null);
    }
  }, LARGE_SAMPLE_MS);

  it("rounds and clamps the length to 4..12 and counts its bits", () => {
    expect(generatePin(2)).toHaveLength(4);
    expect(generatePin(5.6)).toHaveLength(6);
    expect(generatePin(40)).toHaveLength(12);
    expect(pinBits(6)).toBe(19.9);
    expect(pinBits(13)).toBe(39.9);
  });

  it.each([
    [4, "10 mil combinaciones"], [5, "100 mil combinaciones"], [6, "1 millón de combinaciones"], [7, "10 millones de combinaciones"],
    [8, "100 millones de combinaciones"], [9, "mil millones de combinaciones"], [10, "10 mil millones de combinaciones"],
    [11, "100 mil millones de combinaciones"], [12, "1 billón de combinaciones"],
  ])("%i digits: %s", (digits, text) => {
    expect(pinCombinationsText(digits)).toBe(text);
  });
});

describe("meters", () => {
  it.each([
    [34, "instant", "Se adivina en segundos.", "Sin límite de intentos, se adivina en segundos."],
    [35, "seconds", "Adivinarla tomaría segundos.", "Sin límite de intentos, se adivina en segundos."],
    [41, "minutes", "Adivinarla tomaría minutos.", "Sin límite de intentos, se adivina en minutos."],
    [47, "hours", "Adivinarla tomaría horas.", "Sin límite de intentos, se adivina en horas."],
    [52, "days", "Adivinarla tomaría días.", "Sin límite de intentos, se adivina en días."],
    [57, "months", "Adivinarla tomaría meses.", "Sin límite de intentos, se adivina en meses."],
    [62, "years", "Adivinarla tomaría años.", "Sin límite de intentos, se adivina en años."],
    [70, "centuries", "Adivinarla tomaría siglos.", "Sin límite de intentos, se adivina en siglos."],
    [85, "millions", "Adivinarla tomaría millones de años.", "Sin límite de intentos, se adivina en millones de años."],
    [93, "universe", "Adivinarla tomaría más tiempo que la edad del universo.", "Sin límite de intentos, tomaría más que la edad del universo."],
  ])("%i bits: %s", (bits, unit, text, pinText) => {
    expect(crackTime(bits)).toBe(unit);
    expect(crackTimeText(bits, "password")).toBe(text);
    expect(crackTimeText(bits, "passphrase")).toBe(text);
    expect(crackTimeText(bits, "pin")).toBe(pinText);
  });

  it("names the levels and the widget's advice at their thresholds", () => {
    expect([39.9, 40, 59.9, 60, 76.9, 77].map((b) => entropyLevel(b).name)).toEqual(["Débil", "Aceptable", "Aceptable", "Fuerte", "Fuerte", "Muy fuerte"]);
    expect(generatorBitsText(77)).toBe("77 bits de entropía · muy fuerte");
    expect(generatorBitsText(60)).toBe("60 bits de entropía · fuerte");
    expect(generatorBitsText(59.9)).toBe("59.9 bits de entropía · mejor súbele");
    expect(generatorErrorText(new GeneratorError("NO_CLASSES"))).toBe("Elige al menos un tipo de carácter.");
    expect(generatorErrorText(new GeneratorError("LENGTH_TOO_SHORT"))).toBe("La longitud no alcanza para los mínimos por tipo.");
    expect(generatorErrorText(new GeneratorError("EMPTY_WORDLIST"))).toBe("Revisa la configuración.");
    expect(generatorErrorText(new Error("x"))).toBe("No pudimos generar la contraseña.");
  });
});
