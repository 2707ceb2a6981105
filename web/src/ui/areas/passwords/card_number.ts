// Card numbers: the network named by the leading digits, and the number shown in groups while the
// digits alone are stored.

export type CardNetwork = "Visa" | "Mastercard" | "Amex" | "Discover" | "Diners" | "JCB" | "UnionPay";

type Range = [from: string, to: string];

const NETWORKS: readonly [CardNetwork, readonly Range[]][] = [
  ["Amex", [["34", "34"], ["37", "37"]]],
  ["Diners", [["300", "305"], ["3095", "3095"], ["36", "36"], ["38", "39"]]],
  ["JCB", [["3528", "3589"]]],
  ["Visa", [["4", "4"]]],
  ["Mastercard", [["51", "55"], ["2221", "2720"]]],
  ["Discover", [["6011", "6011"], ["644", "649"], ["65", "65"], ["622126", "622925"]]],
  ["UnionPay", [["62", "62"], ["81", "81"]]],
];

// Longer prefixes are more specific (622126–622925 is Discover inside UnionPay's 62); a stable sort
// keeps the listed order among prefixes of one length.
const BY_LENGTH = NETWORKS.flatMap(([network, ranges]) => ranges.map(([from, to]) => ({ network, from: Number(from), to: Number(to), length: from.length }))).sort(
  (a, b) => b.length - a.length,
);

export const digitsOf = (text: string): string => text.replace(/\D/g, "");

/** The network of a card number (separators allowed), or null when no listed prefix matches. */
export function cardNetwork(number: string): CardNetwork | null {
  const digits = digitsOf(number);
  for (const r of BY_LENGTH) {
    if (digits.length < r.length) continue;
    const head = Number(digits.slice(0, r.length));
    if (head >= r.from && head <= r.to) return r.network;
  }
  return null;
}

const GROUPED = /^[\d -]*$/;

function groupSizes(digits: string): number[] {
  const network = cardNetwork(digits);
  if (network === "Amex") return [4, 6, 5];
  if (network === "Diners" && digits.length <= 14) return [4, 6, 4];
  return [4, 4, 4, 4, 3];
}

/** The number in its network's groups; a text with anything but digits, blanks and hyphens stays as it is. */
export function formatCardNumber(text: string): string {
  if (!GROUPED.test(text)) return text;
  const digits = digitsOf(text);
  const sizes = groupSizes(digits);
  const groups: string[] = [];
  let at = 0;
  for (let i = 0; at < digits.length; i++) {
    const size = sizes[i] ?? 4;
    groups.push(digits.slice(at, at + size));
    at += size;
  }
  return groups.join(" ");
}

/** What is stored: the digits alone when the text is a plain grouped number, else the text. */
export function storedCardNumber(text: string): string {
  return GROUPED.test(text) ? digitsOf(text) : text;
}

/** Regroups a typed number; the caret stays after the same count of digits. */
export function regroupAtCaret(text: string, caret: number): { text: string; caret: number } {
  if (!GROUPED.test(text)) return { text, caret };
  const before = digitsOf(text.slice(0, caret)).length;
  const out = formatCardNumber(text);
  if (before === 0) return { text: out, caret: 0 };
  let seen = 0;
  for (let i = 0; i < out.length; i++) {
    if (/\d/.test(out[i]!)) seen++;
    if (seen === before) return { text: out, caret: i + 1 };
  }
  return { text: out, caret: out.length };
}
