import { utf8Decode, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";

function typeName(value: unknown): string {
  if (value === null) return "null";
  if (typeof value !== "object") return typeof value;
  const ctor = (value as { constructor?: { name?: unknown } }).constructor;
  return typeof ctor?.name === "string" && ctor.name !== "" ? ctor.name : "object";
}

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

function unsupported(value: unknown): CryptoError {
  return new CryptoError("INVALID_INPUT", `unsupported JSON type: ${typeName(value)}`);
}

function write(value: unknown, open: Set<object>): string {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "number":
      if (!Number.isFinite(value)) throw new CryptoError("INVALID_INPUT", "non-finite number in JSON");
      // ECMAScript Number-to-String is the shortest round-trip form; -0 prints as "0".
      return String(value);
    case "string":
      // Well-formed JSON.stringify escapes exactly the canonical set: ", \, the short escapes,
      // other controls and lone surrogates as lowercase \u; everything else stands as itself.
      return JSON.stringify(value);
    case "object":
      break;
    default:
      throw unsupported(value);
  }
  const obj = value as object;
  if (open.has(obj)) throw new CryptoError("INVALID_INPUT", "cyclic value in JSON");
  open.add(obj);
  try {
    if (Array.isArray(obj)) {
      const parts: string[] = [];
      for (let i = 0; i < obj.length; i++) {
        const el: unknown = obj[i];
        if (el === undefined) throw unsupported(undefined);
        parts.push(write(el, open));
      }
      return `[${parts.join(",")}]`;
    }
    if (!isPlainObject(obj)) throw unsupported(obj);
    const record = obj as Record<string, unknown>;
    // Default sort compares UTF-16 code units, which is the canonical key order.
    const keys = Object.keys(record).sort();
    const parts: string[] = [];
    for (const k of keys) {
      const v = record[k];
      if (v === undefined) continue;
      parts.push(`${JSON.stringify(k)}:${write(v, open)}`);
    }
    return `{${parts.join(",")}}`;
  } finally {
    open.delete(obj);
  }
}

/** Sorted keys, no blanks; refuses anything that is not plain JSON data. */
export function canonicalJson(value: unknown): string {
  return write(value, new Set());
}

export function canonicalJsonBytes(value: unknown): Uint8Array {
  return utf8Encode(canonicalJson(value));
}

export function parseJsonPlaintext(bytes: Uint8Array): unknown {
  try {
    return JSON.parse(utf8Decode(bytes)) as unknown;
  } catch {
    throw new CryptoError("PAYLOAD_MISMATCH", "plaintext is not valid JSON");
  }
}
