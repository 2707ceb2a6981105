import { SPANISH_WORDLIST } from "../crypto/wordlist";
import { randomIndex, shuffleInPlace } from "../crypto/random_draw";

export type GeneratorErrorCode = "LENGTH_OUT_OF_RANGE" | "NO_CLASSES" | "LENGTH_TOO_SHORT" | "EMPTY_WORDLIST" | "WORDS_OUT_OF_RANGE";

export class GeneratorError extends Error {
  readonly code: GeneratorErrorCode;
  constructor(code: GeneratorErrorCode) {
    super(code);
    this.name = "GeneratorError";
    this.code = code;
  }
}

export interface RandomOptions {
  length?: number;
  upper?: boolean;
  lower?: boolean;
  digits?: boolean;
  symbols?: boolean;
  minPerClass?: number;
  excludeAmbiguous?: boolean;
}

export interface PassphraseOptions {
  wordlist?: readonly string[];
  words?: number;
  separator?: string;
  capitalize?: boolean;
  includeNumber?: boolean;
}

export type GeneratedKind = "password" | "passphrase" | "pin";

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => String.fromCharCode(from + i));
const SYMBOLS = range(0x21, 0x7e)
  .filter((c) => !/[A-Za-z0-9]/.test(c))
  .join("");

export const CHARACTER_CLASSES = {
  upper: "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  lower: "abcdefghijklmnopqrstuvwxyz",
  digits: "0123456789",
  symbols: SYMBOLS,
} as const;

export const AMBIGUOUS = "Il1O0";
const CLASS_ORDER = ["upper", "lower", "digits", "symbols"] as const;
const oneDecimal = (x: number) => Math.round(x * 10) / 10;

/** The chosen classes, each without the ambiguous characters when asked. */
function classesOf(o: RandomOptions): string[][] {
  const chosen = { upper: o.upper ?? true, lower: o.lower ?? true, digits: o.digits ?? true, symbols: o.symbols ?? true };
  return CLASS_ORDER.filter((c) => chosen[c]).map((c) => [...CHARACTER_CLASSES[c]].filter((ch) => !(o.excludeAmbiguous && AMBIGUOUS.includes(ch))));
}

function checkedRandom(o: RandomOptions): { length: number; classes: string[][]; min: number } {
  const length = o.length ?? 20;
  if (!Number.isInteger(length) || length < 8 || length > 128) throw new GeneratorError("LENGTH_OUT_OF_RANGE");
  const classes = classesOf(o);
  if (classes.length === 0) throw new GeneratorError("NO_CLASSES");
  const given = o.minPerClass ?? 1;
  const min = Number.isFinite(given) ? Math.max(0, Math.floor(given)) : 0;
  // The minimums must leave room for at least one free draw: 8 characters cannot hold 2 of each of 4 classes.
  if (classes.length * min >= length) throw new GeneratorError("LENGTH_TOO_SHORT");
  return { length, classes, min };
}

const draw = <T>(from: readonly T[]): T => from[randomIndex(from.length)]!;

export function generatePassword(options: RandomOptions = {}): string {
  const { length, classes, min } = checkedRandom(options);
  const out: string[] = [];
  for (const cls of classes) for (let i = 0; i < min; i++) out.push(draw(cls));
  const all = classes.flat();
  while (out.length < length) out.push(draw(all));
  return shuffleInPlace(out).join("");
}

export function passwordBits(options: RandomOptions = {}): number {
  const { length, classes } = checkedRandom(options);
  return oneDecimal(length * Math.log2(classes.flat().length));
}

function checkedPassphrase(o: PassphraseOptions): { list: readonly string[]; words: number } {
  const list = o.wordlist ?? SPANISH_WORDLIST;
  if (!Array.isArray(list) || list.length < 2) throw new GeneratorError("EMPTY_WORDLIST");
  const words = o.words ?? Math.max(3, Math.ceil(77 / Math.log2(list.length)));
  if (!Number.isInteger(words) || words < 3 || words > 20) throw new GeneratorError("WORDS_OUT_OF_RANGE");
  return { list, words };
}

export function generatePassphrase(options: PassphraseOptions = {}): string {
  const { list, words } = checkedPassphrase(options);
  const picked = Array.from({ length: words }, () => String(draw(list)));
  if (options.capitalize) for (let i = 0; i < picked.length; i++) picked[i] = capitalized(picked[i]!);
  if (options.includeNumber) {
    const at = randomIndex(words);
    picked[at] += String(randomIndex(10));
  }
  return picked.join(options.separator ?? "-");
}

function capitalized(word: string): string {
  const [first = "", ...rest] = [...word];
  return first.toUpperCase() + rest.join("");
}

export function passphraseBits(options: PassphraseOptions = {}): number {
  const { list, words } = checkedPassphrase(options);
  return oneDecimal(words * Math.log2(list.length) + (options.includeNumber ? Math.log2(10 * words) : 0));
}

// ---- PINs ----

export function pinLength(digits: number): number {
  const n = Math.round(Number(digits));
  return Number.isFinite(n) ? Math.min(12, Math.max(4, n)) : 4;
}

export function pinBits(digits: number): number {
  return oneDecimal(pinLength(digits) * Math.log2(10));
}

const FEBRUARY_LEAP = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const validDayMonth = (day: number, month: number) => month >= 1 && month <= 12 && day >= 1 && day <= FEBRUARY_LEAP[month - 1]!;
const isYear = (text: string) => /^(19|20)\d\d$/.test(text);
const num = (text: string) => Number(text);

function readsAsDate(pin: string): boolean {
  const a = pin.slice(0, 2);
  const b = pin.slice(2, 4);
  const dm = validDayMonth(num(a), num(b));
  const md = validDayMonth(num(b), num(a));
  if (pin.length === 4) return isYear(pin) || dm || md;
  if (pin.length === 6) return dm || md || validDayMonth(num(pin.slice(4, 6)), num(pin.slice(2, 4)));
  if (pin.length === 8) {
    return ((dm || md) && isYear(pin.slice(4))) || (isYear(pin.slice(0, 4)) && validDayMonth(num(pin.slice(6, 8)), num(pin.slice(4, 6))));
  }
  return false;
}

function hasStepRun(pin: string, step: 1 | -1): boolean {
  const need = Math.min(4, pin.length);
  let run = 1;
  for (let i = 1; i < pin.length; i++) {
    run = (num(pin[i - 1]!) + step + 10) % 10 === num(pin[i]!) ? run + 1 : 1;
    if (run >= need) return true;
  }
  return false;
}

function isRepeatedBlock(text: string): boolean {
  for (let size = 1; size <= text.length / 2; size++) {
    if (text.length % size === 0 && text.slice(0, size).repeat(text.length / size) === text) return true;
  }
  return false;
}

/** The patterns people pick: repeats, runs, repeated blocks, years and dates. */
export function isWeakPin(pin: string): boolean {
  return /(\d)\1\1/.test(pin) || hasStepRun(pin, 1) || hasStepRun(pin, -1) || isRepeatedBlock(pin) || readsAsDate(pin);
}

export function generatePin(digits: number, avoidPatterns = false): string {
  const n = pinLength(digits);
  const once = () => Array.from({ length: n }, () => String(randomIndex(10))).join("");
  let pin = once();
  for (let tries = 1; avoidPatterns && isWeakPin(pin) && tries < 10_001; tries++) pin = once();
  return pin;
}

// ---- meters and texts ----

export interface EntropyLevel {
  level: 1 | 2 | 3 | 4;
  name: "Débil" | "Aceptable" | "Fuerte" | "Muy fuerte";
}

export function entropyLevel(bits: number): EntropyLevel {
  if (bits >= 77) return { level: 4, name: "Muy fuerte" };
  if (bits >= 60) return { level: 3, name: "Fuerte" };
  if (bits >= 40) return { level: 2, name: "Aceptable" };
  return { level: 1, name: "Débil" };
}

export type CrackTime = "instant" | "seconds" | "minutes" | "hours" | "days" | "months" | "years" | "centuries" | "millions" | "universe";

const YEAR_S = 365.25 * 86_400;

/** At 10^10 guesses a second over half the space. */
export function crackTime(bits: number): CrackTime {
  const s = 2 ** (bits - 1) / 1e10;
  if (s < 1) return "instant";
  if (s < 60) return "seconds";
  if (s < 3_600) return "minutes";
  if (s < 86_400) return "hours";
  if (s < 30 * 86_400) return "days";
  if (s < YEAR_S) return "months";
  if (s < 100 * YEAR_S) return "years";
  if (s < 1e6 * YEAR_S) return "centuries";
  if (s < 1.38e10 * YEAR_S) return "millions";
  return "universe";
}

const UNITS: Record<Exclude<CrackTime, "instant" | "universe">, string> = {
  seconds: "segundos",
  minutes: "minutos",
  hours: "horas",
  days: "días",
  months: "meses",
  years: "años",
  centuries: "siglos",
  millions: "millones de años",
};

export function crackTimeText(bits: number, kind: GeneratedKind): string {
  const t = crackTime(bits);
  if (kind === "pin") {
    if (t === "instant") return "Sin límite de intentos, se adivina en segundos.";
    if (t === "universe") return "Sin límite de intentos, tomaría más que la edad del universo.";
    return `Sin límite de intentos, se adivina en ${UNITS[t]}.`;
  }
  if (t === "instant") return "Se adivina en segundos.";
  if (t === "universe") return "Adivinarla tomaría más tiempo que la edad del universo.";
  return `Adivinarla tomaría ${UNITS[t]}.`;
}

/** 10^digits spelled in Spanish, as the PIN meter shows it. */
export function pinCombinationsText(digits: number): string {
  const n = pinLength(digits);
  const q = Math.floor(n / 3);
  const d = 10 ** (n % 3);
  if (q === 0) return `${d} combinaciones`;
  if (q === 1) return `${d} mil combinaciones`;
  if (q === 2) return `${d} ${d === 1 ? "millón" : "millones"} de combinaciones`;
  if (q === 3) return d === 1 ? "mil millones de combinaciones" : `${d} mil millones de combinaciones`;
  return `${d} billón de combinaciones`;
}

/** The generator widget's line under the value. */
export function generatorBitsText(bits: number): string {
  return `${bits} bits de entropía${bits >= 77 ? " · muy fuerte" : bits >= 60 ? " · fuerte" : " · mejor súbele"}`;
}

export const PASSPHRASE_HINT = "Lista en español de 2048 palabras: usamos 7 o más para llegar a 77 bits.";

export function generatorErrorText(error: unknown): string {
  if (error instanceof GeneratorError) {
    if (error.code === "NO_CLASSES") return "Elige al menos un tipo de carácter.";
    if (error.code === "LENGTH_TOO_SHORT") return "La longitud no alcanza para los mínimos por tipo.";
    return "Revisa la configuración.";
  }
  return "No pudimos generar la contraseña.";
}
