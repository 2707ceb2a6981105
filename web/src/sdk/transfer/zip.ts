import { Inflate } from "fflate";
import { SdkError } from "../api/errors";

// A ZIP reader for archives handed to us: each entry is inflated in small steps and stopped as soon as it grows
// past what it declares or past the cap, so a crafted archive costs neither memory nor time. The directory is
// checked as a whole too: entries may not share bytes (many names for one stream would inflate it many times),
// their local headers must name them as the directory does, and what they declare is capped in total and
// against what they take in the archive.

export interface ZipEntry {
  name: string;
  method: number;
  flags: number;
  crc: number;
  compressedSize: number;
  size: number;
  headerOffset: number;
  /** Where the name's bytes sit in the central directory. */
  nameAt: number;
  nameLength: number;
}

/** What a listing accepts: the sum of the entries' sizes, and how far an entry may inflate past its compressed size. */
export const ZIP_LIMITS = { totalBytes: 1_073_741_824, ratio: 100, ratioFrom: 1_048_576 } as const;

export class ZipError extends SdkError {
  constructor(message: string) {
    super("INVALID_ARCHIVE", message);
  }
}

const u16 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8);
const u32 = (b: Uint8Array, at: number) => (b[at]! | (b[at + 1]! << 8) | (b[at + 2]! << 16) | (b[at + 3]! << 24)) >>> 0;
const names = new TextDecoder("utf-8", { fatal: false });

/** A path that could leave the folder it is unpacked into. */
export function unsafeEntryName(name: string): boolean {
  if (name.includes("\\") || name.includes("\u0000") || name.startsWith("/") || /^[A-Za-z]:/.test(name)) return true;
  return name.split("/").some((s) => s === "..");
}

const sameBytes = (b: Uint8Array, a1: number, a2: number, n: number) => {
  for (let i = 0; i < n; i++) if (b[a1 + i] !== b[a2 + i]) return false;
  return true;
};

/** Where an entry's data starts, after its local header; the header must name the entry as the directory does. */
function dataStart(bytes: Uint8Array, entry: ZipEntry): number {
  const h = entry.headerOffset;
  if (h + 30 > bytes.length || u32(bytes, h) !== 0x04034b50) throw new ZipError("Damaged ZIP entry");
  const nameLen = u16(bytes, h + 26);
  if (nameLen !== entry.nameLength || h + 30 + nameLen > bytes.length || !sameBytes(bytes, h + 30, entry.nameAt, nameLen)) {
    throw new ZipError(`The local header of ${entry.name.slice(0, 100)} names another file`);
  }
  return h + 30 + nameLen + u16(bytes, h + 28);
}

/** The entries of the central directory; refuses archives it cannot read safely. */
export function listZip(bytes: Uint8Array, limits: { totalBytes: number } = ZIP_LIMITS): ZipEntry[] {
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 0xffff); i--) {
    if (u32(bytes, i) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new ZipError("Not a ZIP archive");
  const count = u16(bytes, end + 10);
  const dirSize = u32(bytes, end + 12);
  let at = u32(bytes, end + 16);
  if (count === 0xffff || at === 0xffffffff || at + dirSize > end) throw new ZipError("Unsupported ZIP archive");
  const dirStart = at;
  let total = 0;
  const entries: ZipEntry[] = [];
  for (let k = 0; k < count; k++) {
    if (at + 46 > end || u32(bytes, at) !== 0x02014b50) throw new ZipError("Damaged ZIP directory");
    const nameLen = u16(bytes, at + 28);
    const extraLen = u16(bytes, at + 30);
    const commentLen = u16(bytes, at + 32);
    if (at + 46 + nameLen > end) throw new ZipError("Damaged ZIP directory");
    const entry: ZipEntry = {
      name: names.decode(bytes.subarray(at + 46, at + 46 + nameLen)),
      flags: u16(bytes, at + 8),
      method: u16(bytes, at + 10),
      crc: u32(bytes, at + 16),
      compressedSize: u32(bytes, at + 20),
      size: u32(bytes, at + 24),
      headerOffset: u32(bytes, at + 42),
      nameAt: at + 46,
      nameLength: nameLen,
    };
    if (unsafeEntryName(entry.name)) throw new ZipError(`Unsafe path in the archive: ${entry.name.slice(0, 100)}`);
    if (entry.compressedSize === 0xffffffff || entry.size === 0xffffffff || entry.headerOffset === 0xffffffff) throw new ZipError("Unsupported ZIP archive");
    total += entry.size;
    if (total > limits.totalBytes) throw new ZipError(`The archive expands to more than ${limits.totalBytes} bytes`);
    entries.push(entry);
    at += 46 + nameLen + extraLen + commentLen;
  }
  // Each entry's header and data take bytes of their own, all before the directory.
  const spans = entries.map((e) => ({ from: e.headerOffset, to: dataStart(bytes, e) + e.compressedSize, name: e.name })).sort((a, b) => a.from - b.from);
  for (let k = 0; k < spans.length; k++) {
    const s = spans[k]!;
    if (s.to > dirStart) throw new ZipError("Damaged ZIP entry");
    if (k > 0 && s.from < spans[k - 1]!.to) throw new ZipError(`Entries of the archive overlap: ${s.name.slice(0, 100)}`);
  }
  return entries;
}

let crcTable: Uint32Array | null = null;
function crc32(data: Uint8Array, crc = 0): number {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = ~crc >>> 0;
  for (let i = 0; i < data.length; i++) c = crcTable[(c ^ data[i]!) & 0xff]! ^ (c >>> 8);
  return ~c >>> 0;
}

const STEP = 16_384;

/** One entry's content; larger than `cap`, or than it declares, is refused before it is inflated further. */
export function readZipEntry(bytes: Uint8Array, entry: ZipEntry, cap: number): Uint8Array {
  if (entry.flags & 1) throw new ZipError(`${entry.name} is encrypted`);
  if (entry.size > cap) throw new ZipError(`${entry.name} is larger than ${cap} bytes`);
  if (entry.size > ZIP_LIMITS.ratioFrom && entry.size > ZIP_LIMITS.ratio * entry.compressedSize) throw new ZipError(`${entry.name} expands too far to be an export`);
  const start = dataStart(bytes, entry);
  if (start + entry.compressedSize > bytes.length) throw new ZipError("Damaged ZIP entry");
  const data = bytes.subarray(start, start + entry.compressedSize);
  let out: Uint8Array;
  if (entry.method === 0) {
    if (entry.compressedSize !== entry.size) throw new ZipError("Damaged ZIP entry");
    out = data.slice();
  } else if (entry.method === 8) {
    out = new Uint8Array(entry.size);
    let filled = 0;
    const inflater = new Inflate((chunk) => {
      if (filled + chunk.length > entry.size) throw new ZipError(`${entry.name} is larger than it declares`);
      out.set(chunk, filled);
      filled += chunk.length;
    });
    try {
      for (let i = 0; i < data.length; i += STEP) inflater.push(data.subarray(i, Math.min(data.length, i + STEP)), i + STEP >= data.length);
      if (data.length === 0) inflater.push(new Uint8Array(0), true);
    } catch (e) {
      if (e instanceof ZipError) throw e;
      throw new ZipError(`${entry.name} cannot be inflated`);
    }
    if (filled !== entry.size) throw new ZipError(`${entry.name} is shorter than it declares`);
  } else {
    throw new ZipError(`${entry.name} uses an unsupported compression`);
  }
  if (crc32(out) !== entry.crc) throw new ZipError(`${entry.name} is damaged`);
  return out;
}
