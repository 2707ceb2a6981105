import { randomBytes } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { APP_ORIGINS } from "./config";

// Object storage of attachments on an origin of its own: opaque objects, posted as forms against a
// one-time token the service hands out, read back through a signed address.

export interface StoredObject {
  key: string;
  userId: string;
  vaultId: string;
  itemId: string;
  attachmentId: string;
  /** Encrypted length announced when the upload was granted. */
  size: number;
  bytes: Buffer | null;
  complete: boolean;
}

/**
 * What a lying store or service does: "truncate" serves objects one byte short, "refuse_upload"
 * answers every upload with 403, "swap" makes the next download address point at another object.
 */
export type ObjectLie = "truncate" | "refuse_upload" | "swap";

const MAX_FORM = 27 * 1024 * 1024;

export class ObjectStore {
  readonly objects = new Map<string, StoredObject>();
  private readonly uploads = new Map<string, string>(); // token → key
  private readonly reads = new Map<string, string>(); // read token → key
  lie: ObjectLie | null = null;
  /** For "swap": the object whose address is handed out instead. */
  swapTo: string | null = null;
  url = "";
  private server: Server | null = null;

  static keyOf(vaultId: string, itemId: string, attachmentId: string): string {
    return `${vaultId}/${itemId}/${attachmentId}`;
  }

  grantUpload(o: Omit<StoredObject, "key" | "bytes" | "complete">): { url: string; fields: Record<string, string> } {
    const key = ObjectStore.keyOf(o.vaultId, o.itemId, o.attachmentId);
    this.objects.set(key, { ...o, key, bytes: null, complete: false });
    const token = randomBytes(24).toString("base64url");
    this.uploads.set(token, key);
    return { url: `${this.url}/upload`, fields: { key, token, "content-type": "application/octet-stream" } };
  }

  downloadUrl(key: string): string {
    let target = key;
    if (this.lie === "swap" && this.swapTo) {
      target = this.swapTo;
      this.lie = null;
    }
    const token = randomBytes(24).toString("base64url");
    this.reads.set(token, target);
    return `${this.url}/objects/${token}`;
  }

  remove(key: string): boolean {
    return this.objects.delete(key);
  }

  /** Drops the objects of a deleted login, or of every login of a deleted vault. */
  removeOf(vaultId: string, itemId?: string): void {
    for (const [key, o] of this.objects) if (o.vaultId === vaultId && (itemId === undefined || o.itemId === itemId)) this.objects.delete(key);
  }

  usedBy(userId: string): number {
    let used = 0;
    for (const o of this.objects.values()) if (o.userId === userId) used += o.size;
    return used;
  }

  start(host: string, port = 0): Promise<void> {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch(() => {
        if (!res.headersSent) res.writeHead(500);
        res.end();
      });
    });
    return new Promise((resolve, reject) => {
      this.server!.once("error", reject);
      this.server!.listen(port, host, () => {
        const port = (this.server!.address() as AddressInfo).port;
        this.url = `http://${host.includes(":") ? `[${host}]` : host}:${port}`;
        resolve();
      });
    });
  }

  close(): Promise<void> {
    const s = this.server;
    if (!s) return Promise.resolve();
    return new Promise((done) => {
      s.closeAllConnections();
      s.close(() => done());
    });
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    // Simple cross-origin requests from the app; no cookies are ever involved.
    const origin = req.headers.origin;
    const cors: Record<string, string> = origin && APP_ORIGINS.includes(origin) ? { "access-control-allow-origin": origin, vary: "Origin" } : {};
    const end = (status: number, body?: Buffer | string, headers: Record<string, string> = {}) => {
      res.writeHead(status, { ...cors, ...headers });
      res.end(body);
    };
    const url = new URL(req.url ?? "/", "http://store");
    if (req.method === "OPTIONS") {
      return end(204, undefined, cors["access-control-allow-origin"] ? { "access-control-allow-methods": "GET, POST", "access-control-allow-headers": "content-type" } : {});
    }
    if (req.method === "POST" && url.pathname === "/upload") {
      const body = await readAll(req, MAX_FORM);
      if (!body) return end(413, "EntityTooLarge");
      const form = parseForm(req.headers["content-type"] ?? "", body);
      if (!form) return end(400, "MalformedPOSTRequest");
      const key = this.uploads.get(form.fields.token ?? "");
      const o = key === undefined ? undefined : this.objects.get(key);
      if (this.lie === "refuse_upload" || !o || form.fields.key !== key || !form.file) return end(403, "AccessDenied");
      if (form.file.length !== o.size) return end(400, "EntityTooSmallOrLarge");
      this.uploads.delete(form.fields.token!);
      o.bytes = form.file;
      return end(204);
    }
    const read = /^\/objects\/([A-Za-z0-9_-]+)$/.exec(url.pathname);
    if (req.method === "GET" && read) {
      const o = this.objects.get(this.reads.get(read[1]!) ?? "");
      if (!o?.bytes) return end(404, "NoSuchKey");
      const bytes = this.lie === "truncate" ? o.bytes.subarray(0, o.bytes.length - 1) : o.bytes;
      return end(200, bytes, { "content-type": "application/octet-stream", "content-length": String(bytes.length) });
    }
    return end(404, "NoSuchKey");
  }
}

async function readAll(req: IncomingMessage, limit: number): Promise<Buffer | null> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > limit) return null;
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks);
}

/** A multipart/form-data body: text fields, and the bytes of the part named "file". */
export function parseForm(contentType: string, body: Buffer): { fields: Record<string, string>; file: Buffer | null } | null {
  const m = /^multipart\/form-data;.*boundary="?([^";]+)"?/i.exec(contentType);
  if (!m) return null;
  const delim = Buffer.from(`--${m[1]}`);
  const fields: Record<string, string> = {};
  let file: Buffer | null = null;
  let at = body.indexOf(delim);
  if (at < 0) return null;
  for (;;) {
    at += delim.length;
    if (body.subarray(at, at + 2).toString() === "--") return { fields, file };
    at += 2; // CRLF after the delimiter
    const headEnd = body.indexOf("\r\n\r\n", at);
    const next = body.indexOf(Buffer.concat([Buffer.from("\r\n"), delim]), headEnd);
    if (headEnd < 0 || next < 0) return null;
    const head = body.subarray(at, headEnd).toString("utf8");
    const name = /name="([^"]*)"/i.exec(head)?.[1];
    const value = body.subarray(headEnd + 4, next);
    if (name === "file") file = Buffer.from(value);
    else if (name !== undefined) fields[name] = value.toString("utf8");
    at = next + 2;
  }
}
