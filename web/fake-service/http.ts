import type { IncomingMessage, ServerResponse } from "node:http";

/** An error answer in the account service's shape. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly extra: Record<string, unknown> = {},
    readonly retryAfterSec?: number,
  ) {
    super(message);
  }
}

export interface Reply {
  status: number;
  body?: unknown;
  /** Sent as is, for answers that are not JSON. */
  raw?: string;
  headers?: Record<string, string>;
}

export interface RequestContext {
  method: string;
  path: string;
  query: URLSearchParams;
  params: Record<string, string>;
  headers: IncomingMessage["headers"];
  body: unknown;
  rawBody: string;
}

export type Handler = (ctx: RequestContext) => Reply | Promise<Reply>;

interface Route {
  method: string;
  path: string;
  pattern: RegExp;
  names: string[];
  handler: Handler;
}

/** Paths written like "/v1/account/device-links/{grantId}". */
export class Router {
  private readonly routes: Route[] = [];

  add(method: string, path: string, handler: Handler): void {
    const names: string[] = [];
    const source = path
      .split(/(\{[a-zA-Z]+\})/)
      .map((part) => {
        const m = /^\{([a-zA-Z]+)\}$/.exec(part);
        if (m) {
          names.push(m[1]!);
          return "([^/]+)";
        }
        return part.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
      })
      .join("");
    this.routes.push({ method, path, pattern: new RegExp(`^${source}$`), names, handler });
  }

  /** The handler and its path parameters; `allowed` lists the verbs of a known path. */
  find(method: string, path: string): { handler?: Handler; route?: string; params: Record<string, string>; allowed: string[] } {
    const allowed: string[] = [];
    for (const r of this.routes) {
      const m = r.pattern.exec(path);
      if (!m) continue;
      allowed.push(r.method);
      if (r.method !== method) continue;
      const params: Record<string, string> = {};
      r.names.forEach((n, i) => (params[n] = decodeURIComponent(m[i + 1]!)));
      return { handler: r.handler, route: r.path, params, allowed };
    }
    return { params: {}, allowed };
  }
}

/** Typed by the schema the client reads, so the two cannot drift apart. */
export const json = <T = unknown>(body: T, status = 200, headers: Record<string, string> = {}): Reply => ({ status, body, headers });
export const noContent = (): Reply => ({ status: 204 });

export function errorReply(e: HttpError): Reply {
  const headers: Record<string, string> = {};
  const body: Record<string, unknown> = { error: { code: e.code, message: e.message }, ...e.extra };
  if (e.retryAfterSec !== undefined) {
    headers["retry-after"] = String(e.retryAfterSec);
    body.retryAfter = e.retryAfterSec;
  }
  return { status: e.status, body, headers };
}

export async function readBody(req: IncomingMessage, limit = 1 << 20): Promise<string> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    const b = chunk as Buffer;
    size += b.length;
    if (size > limit) throw new HttpError(413, "PAYLOAD_TOO_LARGE", "Request body too large");
    chunks.push(b);
  }
  return Buffer.concat(chunks).toString("utf8");
}

export function send(res: ServerResponse, reply: Reply, extraHeaders: Record<string, string>): void {
  const headers: Record<string, string> = { ...extraHeaders, ...(reply.headers ?? {}) };
  let payload = "";
  if (reply.raw !== undefined) payload = reply.raw;
  else if (reply.body !== undefined && reply.status !== 204) {
    payload = JSON.stringify(reply.body);
    headers["content-type"] ??= "application/json";
  }
  res.writeHead(reply.status, headers);
  res.end(payload);
}

// ---- input checks shared by the handlers ----

export function obj(body: unknown): Record<string, unknown> {
  if (typeof body !== "object" || body === null || Array.isArray(body)) {
    throw new HttpError(400, "VALIDATION_ERROR", "Body must be a JSON object");
  }
  return body as Record<string, unknown>;
}

export function str(o: Record<string, unknown>, name: string, max = 4096): string {
  const v = o[name];
  if (typeof v !== "string" || v === "" || v.length > max) throw new HttpError(400, "VALIDATION_ERROR", `${name} is required`);
  return v;
}

export function int(o: Record<string, unknown>, name: string): number {
  const v = o[name];
  if (typeof v !== "number" || !Number.isSafeInteger(v)) throw new HttpError(400, "VALIDATION_ERROR", `${name} must be an integer`);
  return v;
}

export function b64url(o: Record<string, unknown>, name: string, bytes?: number): string {
  const v = str(o, name, 1 << 16);
  if (!/^[A-Za-z0-9_-]+$/.test(v)) throw new HttpError(400, "VALIDATION_ERROR", `${name} must be base64url`);
  if (bytes !== undefined && Buffer.from(v, "base64url").length !== bytes) {
    throw new HttpError(400, "VALIDATION_ERROR", `${name} must be ${bytes} bytes`);
  }
  return v;
}

export function normalizeEmail(email: string): string {
  return email.trim().normalize("NFC").toLowerCase();
}

export function email(o: Record<string, unknown>, name = "email"): string {
  const e = normalizeEmail(str(o, name, 254));
  if (!/^[^\s@]+@[^\s@]+$/.test(e)) throw new HttpError(400, "VALIDATION_ERROR", "email is not an address");
  return e;
}
