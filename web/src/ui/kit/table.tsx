import { useMemo, useState, type ReactNode } from "react";

import { cx } from "./classes";
import { Icon } from "./icons";

export interface Column<T> {
  key: string;
  label: string;
  /** The value sorted by; numbers compare as numbers, texts by es-MX collation. */
  value?: (row: T) => string | number | null | undefined;
  render?: (row: T) => ReactNode;
  sortable?: boolean;
  align?: "start" | "end";
}

// Made at first use, not with the window's first screen.
let collator: Intl.Collator | undefined;

export function compareValues(a: string | number | null | undefined, b: string | number | null | undefined): number {
  if (a == null || a === "") return b == null || b === "" ? 0 : 1;
  if (b == null || b === "") return -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  collator ??= new Intl.Collator("es-MX", { sensitivity: "base", numeric: true });
  return collator.compare(String(a), String(b));
}

export function sortRows<T>(rows: readonly T[], value: (row: T) => string | number | null | undefined, dir: "asc" | "desc"): T[] {
  const sign = dir === "asc" ? 1 : -1;
  return rows
    .map((row, i) => ({ row, i, v: value(row) }))
    .sort((x, y) => {
      const c = compareValues(x.v, y.v);
      // Empty values stay last either way.
      if (x.v == null || x.v === "" || y.v == null || y.v === "") return c || x.i - y.i;
      return c * sign || x.i - y.i;
    })
    .map((e) => e.row);
}

export function SortableTable<T>(props: {
  label: string;
  columns: Column<T>[];
  rows: readonly T[];
  rowKey: (row: T) => string;
  initialSort?: { key: string; dir: "asc" | "desc" };
  empty?: ReactNode;
}) {
  const [sort, setSort] = useState(props.initialSort ?? null);
  const sorted = useMemo(() => {
    const col = sort ? props.columns.find((c) => c.key === sort.key) : undefined;
    if (!sort || !col?.value) return props.rows;
    return sortRows(props.rows, col.value, sort.dir);
  }, [props.rows, props.columns, sort]);
  return (
    <div className="mv-tablewrap">
      <table className="mv-table" aria-label={props.label}>
        <thead>
          <tr>
            {props.columns.map((c) => {
              const on = sort?.key === c.key;
              return (
                <th key={c.key} scope="col" className={cx(c.align === "end" && "mv-table__end")} aria-sort={on ? (sort!.dir === "asc" ? "ascending" : "descending") : undefined}>
                  {c.sortable && c.value ? (
                    <button
                      type="button"
                      className="mv-table__sort"
                      onClick={() => setSort(on && sort!.dir === "asc" ? { key: c.key, dir: "desc" } : { key: c.key, dir: "asc" })}
                    >
                      {c.label}
                      <Icon name={on ? "chevron-down" : "sort"} size={14} className={on && sort!.dir === "asc" ? "mv-flip" : undefined} />
                    </button>
                  ) : (
                    c.label
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {sorted.map((row) => (
            <tr key={props.rowKey(row)}>
              {props.columns.map((c) => (
                <td key={c.key} className={cx(c.align === "end" && "mv-table__end")}>
                  {c.render ? c.render(row) : (c.value?.(row) ?? "")}
                </td>
              ))}
            </tr>
          ))}
          {sorted.length === 0 && props.empty ? (
            <tr>
              <td colSpan={props.columns.length} className="mv-table__empty">
                {props.empty}
              </td>
            </tr>
          ) : null}
        </tbody>
      </table>
    </div>
  );
}
