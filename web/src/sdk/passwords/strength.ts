/** An estimate of how hard a password is to guess, and whether it may be a master password. */
export interface PasswordStrength {
  score: 0 | 1 | 2 | 3 | 4;
  bits: number;
  length: number;
  words: number;
  acceptable: boolean;
  label: string;
}

const WEAK = new Set([
  "password", "passw0rd", "contraseña", "contrasena", "123456", "12345678", "123456789", "1234567890", "qwerty",
  "qwertyuiop", "abc123", "iloveyou", "admin", "welcome", "letmein", "monkey", "dragon", "football", "baseball",
  "sunshine", "princess", "master", "shadow", "superman", "batman", "trustno1", "teamo", "tequiero", "mexico",
  "futbol", "america", "chivas", "morvalen", "tavimoro", "password1", "qwerty123", "contraseña123", "hola123",
]);

const SEQUENCES = ["abcdefghijklmnopqrstuvwxyz", "0123456789", "qwertyuiop", "asdfghjkl", "zxcvbnm", "1234567890", "qwertzuiop", "azertyuiop"];
// Written twice so a run that wraps from the end of a row to its start is found too.
const DOUBLED = SEQUENCES.flatMap((s) => [s + s, [...(s + s)].reverse().join("")]);
const VOWELS = new Set([..."aeiouáéíóúü"]);
const CAPITALS = /[A-ZÁÉÍÓÚÑ]/u;
const SEPARATORS = new Set(["-", "_", ".", " "]);
const NAMES = ["Muy débil", "Débil", "Aceptable", "Fuerte", "Muy fuerte"] as const;
const log2 = Math.log2;

function isSequence(lower: string[]): boolean {
  if (lower.length < 3) return false;
  const text = lower.join("");
  return DOUBLED.some((d) => d.includes(text));
}

function isRepeatedBlock(lower: string[]): boolean {
  const n = lower.length;
  if (n < 3) return false;
  for (let size = 1; size <= n / 2; size++) {
    if (n % size !== 0) continue;
    if (lower.every((ch, i) => ch === lower[i % size])) return true;
  }
  return false;
}

function isPronounceable(lower: string[]): boolean {
  if (lower.length < 3) return true;
  const vowels = lower.filter((ch) => VOWELS.has(ch)).length / lower.length;
  if (vowels < 0.25 || vowels > 0.7) return false;
  let consonants = 0;
  for (const ch of lower) {
    consonants = VOWELS.has(ch) || ch === "y" ? 0 : consonants + 1;
    if (consonants >= 4) return false;
  }
  return true;
}

type Run = { kind: "letters" | "digits" | "other"; chars: string[] };

function runsOf(chars: string[]): Run[] {
  const kindOf = (ch: string): Run["kind"] => (/\p{L}/u.test(ch) ? "letters" : /[0-9]/.test(ch) ? "digits" : "other");
  const runs: Run[] = [];
  for (const ch of chars) {
    const kind = kindOf(ch);
    const last = runs[runs.length - 1];
    if (last && last.kind === kind) last.chars.push(ch);
    else runs.push({ kind, chars: [ch] });
  }
  return runs;
}

function letterBits(run: string[]): number {
  const lower = run.map((ch) => ch.toLowerCase());
  const n = run.length;
  if (isRepeatedBlock(lower)) return log2(26 * n);
  if (isSequence(lower)) return log2(26 * n) + 1;
  if (WEAK.has(lower.join(""))) return 6;
  const c = run.slice(1).some((ch) => CAPITALS.test(ch)) ? 1 : 0;
  if (!isPronounceable(lower)) return n * log2(26) * 0.85 + c;
  if (n <= 2) return 5 + c;
  if (n === 3) return 9 + c;
  return 12.9 * Math.max(1, Math.ceil(n / 8)) + c;
}

function digitBits(run: string[]): number {
  const n = run.length;
  if (isRepeatedBlock(run) || isSequence(run)) return log2(10 * n);
  if (n === 4 && /^(19|20)\d\d$/.test(run.join(""))) return 7;
  return n * log2(10);
}

export function passwordStrength(password: string): PasswordStrength {
  const chars = [...(typeof password === "string" ? password : "")];
  const s = chars.length;
  const runs = runsOf(chars);
  const words = runs.filter((r) => r.kind === "letters" && r.chars.length >= 2 && isPronounceable(r.chars.map((ch) => ch.toLowerCase()))).length;
  const lowerAll = chars.map((ch) => ch.toLowerCase());
  let bits = 0;
  if (s > 0 && !WEAK.has(lowerAll.join(""))) {
    const separators = new Set<string>();
    for (const run of runs) {
      if (run.kind === "letters") bits += letterBits(run.chars);
      else if (run.kind === "digits") bits += digitBits(run.chars);
      else if (run.chars.length === 1 && SEPARATORS.has(run.chars[0]!)) separators.add(run.chars[0]!);
      else bits += 5 * run.chars.length;
    }
    bits += 2 * separators.size;
    if (isRepeatedBlock(lowerAll) || isSequence(lowerAll)) bits = Math.min(bits, log2(95 * s));
  }
  const score = (bits < 20 ? 0 : bits < 30 ? 1 : bits < 40 ? 2 : bits < 52 ? 3 : 4) as PasswordStrength["score"];
  const label =
    s > 0 && s < 12
      ? "Muy corta · usa al menos 12 caracteres"
      : `${NAMES[score]} · ${s} ${s === 1 ? "carácter" : "caracteres"}${words >= 2 ? `, ${words} palabras` : ""}`;
  return { score, bits: Math.round(bits * 10) / 10, length: s, words, acceptable: s >= 12 && score >= 3, label };
}
