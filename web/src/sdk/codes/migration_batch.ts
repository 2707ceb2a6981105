import { OtpError, type Warning } from "./otp_error";
import type { OtpItem } from "./otp_item";
import { decodeMigrationPayload, type EntryError, type MigrationPayload } from "./migration";

export interface BatchProgress {
  batchId: bigint;
  batchSize: number;
  received: number[];
  missing: number[];
  complete: boolean;
}

export interface BatchImportResult {
  source: "google-authenticator";
  items: OtpItem[];
  warnings: (Warning & { index?: number })[];
  errors: (EntryError | { code: string; message: string })[];
}

interface Batch {
  size: number;
  parts: Map<number, MigrationPayload>;
}

function wipe(part: MigrationPayload): void {
  for (const it of part.items) it.secret.fill(0);
}

/** Gathers the numbered QR codes of one authenticator export. */
export class GoogleMigrationBatch {
  private batches = new Map<bigint, Batch>();

  constructor(private readonly now: () => Date | number = Date.now) {}

  add(text: string): BatchProgress {
    const part = decodeMigrationPayload(text, this.now());
    const known = this.batches.get(part.batchId);
    if (known && known.size !== part.batchSize) {
      wipe(part);
      throw new OtpError("CORRUPT_PAYLOAD", "Inconsistent batch size for the same batch_id");
    }
    const batch = known ?? { size: part.batchSize, parts: new Map<number, MigrationPayload>() };
    this.batches.set(part.batchId, batch);
    const old = batch.parts.get(part.batchIndex);
    if (old) wipe(old);
    batch.parts.set(part.batchIndex, part);
    return this.progress(part.batchId);
  }

  progress(batchId: bigint): BatchProgress {
    const batch = this.batches.get(batchId);
    const batchSize = batch?.size ?? 0;
    const received = batch ? [...batch.parts.keys()].sort((a, b) => a - b) : [];
    const missing: number[] = [];
    for (let i = 0; i < batchSize; i++) if (!batch?.parts.has(i)) missing.push(i);
    return { batchId, batchSize, received, missing, complete: batchSize > 0 && missing.length === 0 };
  }

  /** The items of a complete batch, in part order. Items are copies with their own secret buffers. */
  result(batchId: bigint): BatchImportResult {
    const p = this.progress(batchId);
    const batch = this.batches.get(batchId);
    if (!p.complete || !batch) {
      const list = p.missing.map((i) => String(i + 1)).join(", ");
      return {
        source: "google-authenticator",
        items: [],
        warnings: [],
        errors: [{ code: "INCOMPLETE_BATCH", message: `Missing QR codes ${list} of ${p.batchSize}` }],
      };
    }
    const out: BatchImportResult = { source: "google-authenticator", items: [], warnings: [], errors: [] };
    for (let i = 0; i < p.batchSize; i++) {
      const part = batch.parts.get(i) as MigrationPayload;
      for (const it of part.items) out.items.push({ ...it, secret: it.secret.slice(), tags: [...it.tags] });
      out.warnings.push(...part.warnings);
      out.errors.push(...part.errors);
    }
    return out;
  }

  /** Forgets every batch and wipes the secrets it held. */
  clear(): void {
    for (const b of this.batches.values()) for (const part of b.parts.values()) wipe(part);
    this.batches.clear();
  }
}
