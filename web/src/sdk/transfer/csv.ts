// Comma-separated files as password managers write them: quoted fields may hold commas, quotes and line breaks.

/**
 * The rows of a CSV text. A leading byte-order mark is dropped; a field that begins with a double quote runs to
 * the next lone double quote ("" stands for one); CR, LF or CR LF end a row outside quotes; a row that is a
 * single empty cell (a blank line) is dropped. Cells are never trimmed: a leading blank is part of the value.
 */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const n = text.length;
  const endRow = () => {
    if (!(row.length === 1 && row[0] === "")) rows.push(row);
    row = [];
  };
  while (i < n) {
    // One field, starting at i.
    let field = "";
    if (text[i] === '"') {
      i++;
      for (;;) {
        const q = text.indexOf('"', i);
        if (q < 0) {
          // An unterminated quote takes the rest of the text.
          field += text.slice(i);
          i = n;
          break;
        }
        field += text.slice(i, q);
        if (text[q + 1] === '"') {
          field += '"';
          i = q + 2;
        } else {
          i = q + 1;
          break;
        }
      }
    }
    // Unquoted text, or what follows a closing quote, runs to the next comma or line break.
    let j = i;
    while (j < n) {
      const c = text.charCodeAt(j);
      if (c === 44 || c === 10 || c === 13) break;
      j++;
    }
    field += text.slice(i, j);
    row.push(field);
    i = j;
    if (i >= n) break;
    const c = text.charCodeAt(i);
    if (c === 44) {
      i++;
      if (i >= n) row.push("");
      continue;
    }
    i += c === 13 && text.charCodeAt(i + 1) === 10 ? 2 : 1;
    endRow();
  }
  if (row.length > 0) endRow();
  return rows;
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
