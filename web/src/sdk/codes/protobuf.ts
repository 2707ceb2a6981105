import { OtpError } from "./otp_error";

/** One field of a protobuf message: a varint (wire 0) or a length-delimited view (wire 2). */
export type ProtoField =
  | { field: number; wire: 0; value: bigint }
  | { field: number; wire: 2; value: Uint8Array };

function corrupt(message: string): OtpError {
  return new OtpError("CORRUPT_PAYLOAD", message);
}

function readVarint(data: Uint8Array, pos: number): [bigint, number] {
  let value = 0n;
  let shift = 0n;
  for (let n = 0; n < 10; n++) {
    if (pos >= data.length) throw corrupt("Truncated varint");
    const b = data[pos++] as number;
    value |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [value, pos];
    shift += 7n;
  }
  throw corrupt("Varint too long");
}

/**
 * Reads every field of a message. Fixed-width fields are skipped; length-delimited values are
 * views into `data`, so copy what must outlive it.
 */
export function readProtoFields(data: Uint8Array): ProtoField[] {
  const out: ProtoField[] = [];
  let pos = 0;
  while (pos < data.length) {
    const [key, afterKey] = readVarint(data, pos);
    pos = afterKey;
    const field = key >> 3n;
    const wire = Number(key & 7n);
    if (field === 0n) throw corrupt("Invalid field number");
    const f = Number(field);
    switch (wire) {
      case 0: {
        const [v, p] = readVarint(data, pos);
        pos = p;
        out.push({ field: f, wire: 0, value: v });
        break;
      }
      case 2: {
        const [len, p] = readVarint(data, pos);
        if (len > BigInt(data.length - p)) throw corrupt("Truncated length-delimited field");
        const end = p + Number(len);
        out.push({ field: f, wire: 2, value: data.subarray(p, end) });
        pos = end;
        break;
      }
      case 1:
        if (pos + 8 > data.length) throw corrupt("Truncated fixed64");
        pos += 8;
        break;
      case 5:
        if (pos + 4 > data.length) throw corrupt("Truncated fixed32");
        pos += 4;
        break;
      default:
        throw corrupt("Unsupported wire type");
    }
  }
  return out;
}

/** The last varint occurrence of a field, if any. */
export function lastVarint(fields: ProtoField[], field: number): bigint | undefined {
  let v: bigint | undefined;
  for (const f of fields) if (f.field === field && f.wire === 0) v = f.value;
  return v;
}

export function lastBytes(fields: ProtoField[], field: number): Uint8Array | undefined {
  let v: Uint8Array | undefined;
  for (const f of fields) if (f.field === field && f.wire === 2) v = f.value;
  return v;
}

/** Minimal writer: varints (negative values as 64-bit two's complement) and length-delimited fields. */
export class ProtoWriter {
  private chunks: number[] = [];

  private varint(v: bigint): void {
    let x = BigInt.asUintN(64, v);
    while (x >= 0x80n) {
      this.chunks.push(Number(x & 0x7fn) | 0x80);
      x >>= 7n;
    }
    this.chunks.push(Number(x));
  }

  uint(field: number, value: bigint | number): this {
    this.varint(BigInt(field) << 3n);
    this.varint(BigInt(value));
    return this;
  }

  bytes(field: number, value: Uint8Array): this {
    this.varint((BigInt(field) << 3n) | 2n);
    this.varint(BigInt(value.length));
    for (const b of value) this.chunks.push(b);
    return this;
  }

  finish(): Uint8Array {
    const out = Uint8Array.from(this.chunks);
    this.chunks.fill(0);
    this.chunks = [];
    return out;
  }
}
