// Comma-separated files as password managers write them: quoted fields may hold commas, quotes and line breaks.

/** A record and the line of the file it starts on (from 1). */
export interface CsvRecord {
  line: number;
  cells: string[];
}

/**
 * A record that cannot be read as written: a quoted field whose quote never closes, or whose closing quote is
 * followed by something other than a comma or the end of the line. Reading goes on at the next line.
 */
export interface CsvInvalid {
  line: number;
  reason: "unterminated-quote" | "stray-quote";
}

export interface CsvRead {
  records: CsvRecord[];
  invalid: CsvInvalid[];
}

const QUOTE = 34;
const COMMA = 44;
const LF = 10;
const CR = 13;

/**
 * The records of a CSV text. A leading byte-order mark is dropped; a field that begins with a double quote runs to
 * the next lone double quote ("" stands for one), which must end the field; CR, LF or CR LF end a record outside
 * quotes; a record that is a single empty cell (a blank line) is dropped. Cells are never trimmed: a leading blank
 * is part of the value. A record that breaks the quoting is reported and skipped, and reading resumes at the line
 * after the one its bad field opened on, so one stray quote costs one record, not the rest of the file.
 * `records` stops after that many records, read or not (a header alone is one).
 */
export function readCsv(text: string, options: { records?: number } = {}): CsvRead {
  const max = options.records ?? Infinity;
  const records: CsvRecord[] = [];
  const invalid: CsvInvalid[] = [];
  const n = text.length;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  let line = 1;
  // Past the line break at or after `from`; the line count follows.
  const nextLine = (from: number): number => {
    for (let k = from; k < n; k++) {
      const c = text.charCodeAt(k);
      if (c === LF) return k + 1;
      if (c === CR) return text.charCodeAt(k + 1) === LF ? k + 2 : k + 1;
    }
    return n;
  };
  while (i < n && records.length + invalid.length < max) {
    const start = line;
    const cells: string[] = [];
    let bad: CsvInvalid["reason"] | null = null;
    let resume = n;
    for (;;) {
      let field = "";
      if (text.charCodeAt(i) === QUOTE) {
        const open = i;
        const openLine = line;
        let from = i + 1;
        let closed = false;
        for (let k = from; k < n; k++) {
          const c = text.charCodeAt(k);
          if (c === QUOTE) {
            field += text.slice(from, k);
            if (text.charCodeAt(k + 1) === QUOTE) {
              field += '"';
              from = k + 2;
              k++;
              continue;
            }
            i = k + 1;
            closed = true;
            break;
          }
          if (c === LF || (c === CR && text.charCodeAt(k + 1) !== LF)) line++;
        }
        const after = closed ? text.charCodeAt(i) : NaN;
        if (!closed || !(i >= n || after === COMMA || after === LF || after === CR)) {
          bad = closed ? "stray-quote" : "unterminated-quote";
          resume = nextLine(open);
          line = openLine + 1;
          break;
        }
      } else {
        let j = i;
        while (j < n) {
          const c = text.charCodeAt(j);
          if (c === COMMA || c === LF || c === CR) break;
          j++;
        }
        field = text.slice(i, j);
        i = j;
      }
      cells.push(field);
      if (i >= n) break;
      const c = text.charCodeAt(i);
      if (c === COMMA) {
        i++;
        if (i >= n) cells.push("");
        if (i >= n) break;
        continue;
      }
      i += c === CR && text.charCodeAt(i + 1) === LF ? 2 : 1;
      line++;
      break;
    }
    if (bad) {
      invalid.push({ line: start, reason: bad });
      i = resume;
      continue;
    }
    if (!(cells.length === 1 && cells[0] === "")) records.push({ line: start, cells });
  }
  return { records, invalid };
}

/** The cells of each readable record, for callers that need no line numbers. */
export function parseCsv(text: string): string[][] {
  return readCsv(text).records.map((r) => r.cells);
}

const NEEDS_QUOTES = /["\r\n,]|^\s|\s$/;

export function csvField(value: string): string {
  return NEEDS_QUOTES.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

/** Rows written back: quoted where a reader would otherwise split or trim them, every row ending with CR LF. */
export function writeCsv(rows: readonly (readonly string[])[]): string {
  let out = "";
  for (const r of rows) out += `${r.map(csvField).join(",")}\r\n`;
  return out;
}
