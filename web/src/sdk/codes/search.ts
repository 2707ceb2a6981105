import { isoTime, type OtpItem } from "./otp_item";

/** Accent-, case- and spacing-blind form used by every search and name comparison. */
export function normalizeSearch(text: string): string {
  return text.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase().replace(/\s+/g, " ").trim();
}

export interface SearchableEntry {
  item: Pick<OtpItem, "issuer" | "account" | "tags" | "notes">;
}

/** In-order match density: token length over the span the matched characters cover. */
function density(field: string, token: string): number {
  let first = -1;
  let pos = -1;
  for (const ch of token) {
    pos = field.indexOf(ch, pos + 1);
    if (pos < 0) return 0;
    if (first < 0) first = pos;
  }
  return token.length / (pos - first + 1);
}

function fieldScore(field: string, token: string): number {
  if (field.startsWith(token)) return 3;
  if (field.includes(token)) return 2;
  if (token.length >= 3) {
    const d = density(field, token);
    if (d >= 0.5) return d;
  }
  return 0;
}

/** Ranks entries by how well every token of the query matches; an entry missing a token is dropped. */
export function searchItems<T extends SearchableEntry>(entries: readonly T[], query: string): T[] {
  const q = normalizeSearch(query);
  if (q === "") return [...entries];
  const tokens = q.split(" ");
  const scored: { entry: T; score: number; i: number }[] = [];
  entries.forEach((entry, i) => {
    const fields: [string, number][] = [
      [normalizeSearch(entry.item.issuer), 4],
      [normalizeSearch(entry.item.account), 3],
      [normalizeSearch(entry.item.tags.join(" ")), 2],
      [normalizeSearch(entry.item.notes), 1],
    ];
    let total = 0;
    for (const token of tokens) {
      let best = 0;
      for (const [f, w] of fields) if (f !== "") best = Math.max(best, fieldScore(f, token) * w);
      if (best === 0) return;
      total += best;
    }
    scored.push({ entry, score: total, i });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.map((s) => s.entry);
}

/** Keeps entries that carry every selected tag. */
export function filterByTags<T extends { item: Pick<OtpItem, "tags"> }>(entries: readonly T[], tags: readonly string[]): T[] {
  const wanted = tags.map(normalizeSearch);
  return entries.filter((e) => {
    const have = new Set(e.item.tags.map(normalizeSearch));
    return wanted.every((t) => have.has(t));
  });
}

// Made at first use, not with the window's first screen.
let collator: Intl.Collator | undefined;

export function compareText(a: string, b: string): number {
  collator ??= new Intl.Collator("es-MX");
  return collator.compare(a, b);
}

/** Distinct tags, each in the first form it was written in. */
export function allTags(items: readonly Pick<OtpItem, "tags">[]): string[] {
  const seen = new Map<string, string>();
  for (const it of items) {
    for (const t of it.tags) {
      const n = normalizeSearch(t);
      if (!seen.has(n)) seen.set(n, t);
    }
  }
  return [...seen.values()].sort(compareText);
}

export function setTags(item: OtpItem, tags: readonly string[], now: Date | number = Date.now()): OtpItem {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of tags) {
    const t = raw.trim();
    const n = normalizeSearch(t);
    if (t === "" || seen.has(n)) continue;
    seen.add(n);
    out.push(t);
  }
  return { ...item, tags: out, updatedAt: isoTime(now) };
}
