import { createHmac, randomInt } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { APP_ORIGINS } from "./config";
import { HttpError, Router, errorReply, readBody, send, type Reply, type RequestContext } from "./http";
import { ObjectStore } from "./object_store";
import { OrgWorld } from "./org_world";
import { SignedConfig } from "./platform_config";
import { ServiceState, type CodeRecord } from "./state";
import { VaultWorld } from "./vault_world";

export interface ServiceOptions {
  host?: string;
  /** 0 picks a free port (tests); 8787 by default. */
  port?: number;
  /** The object store's port: 0 (the default) picks a free one; the desktop's local profile expects 8788. */
  objectsPort?: number;
  persist?: string;
  mode?: "local" | "cognito";
  kdfVersion?: number;
  /** Signs the platform configuration; without it the service makes a fresh test key at start. */
  configKey?: { keyId: string; privateKeyPem: string };
  /** The configuration's first values (nested); the product's switches by default. */
  configValues?: Record<string, unknown>;
}

const ALLOW_HEADERS =
  "authorization, content-type, x-device-id, x-audit-nonce, x-poll-secret, x-space-grant, x-amz-target, x-amz-user-agent, cache-control, add-padding";
const EXPOSE_HEADERS = "retry-after, x-audit-sign, x-amzn-errortype, x-amzn-requestid";

const CODE_TTL_MS = 15 * 60 * 1000;
const CODE_ATTEMPTS = 5;
const LOCK_AFTER = 5;
const LOCK_STEPS_SEC = [60, 300, 900];

/** One scripted answer for matching requests, used `times` times. */
export interface ScriptedFailure {
  /** The path; a "*" segment stands for any one segment (an id the test does not know yet). */
  path: string;
  method?: string;
  /** identity-provider operation, such as "InitiateAuth" */
  target?: string;
  status: number;
  code?: string;
  message?: string;
  retryAfter?: number;
  extra?: Record<string, unknown>;
  /** a body that is not JSON, sent with `contentType` */
  raw?: string;
  contentType?: string;
  /** answer in the identity provider's error shape */
  cognitoType?: string;
  times: number;
}

/** "Apply, then drop the answer": the handler runs and its changes stay; the connection closes unanswered. */
export interface DroppedAnswer {
  /** The path; a "*" or "{name}" segment stands for any one segment. */
  path: string;
  method?: string;
  target?: string;
  /** The first matching call to lose, counted from 1 (the earlier ones are answered). */
  nth: number;
  /** How many matching calls from the nth on lose their answer. */
  times: number;
  /** The request is lost instead: the connection closes before anything is applied, as if it never arrived. */
  unapplied?: boolean;
  /** Matching calls seen so far. */
  seen: number;
}

/** One request as the service took it, for tests that lose each answer of a flow in turn. */
export interface CallRecord {
  method: string;
  path: string;
  /** The route it reached, as written in the route files ("/v1/devices/{deviceId}"); null without one. */
  route: string | null;
  /** The identity provider's operation, for its JSON API. */
  target?: string;
  status: number;
  dropped: boolean;
}

const CALLS_KEPT = 5000;

function samePath(pattern: string, path: string): boolean {
  if (!pattern.includes("*") && !pattern.includes("{")) return pattern === path;
  const a = pattern.split("/");
  const b = path.split("/");
  return a.length === b.length && a.every((seg, i) => seg === "*" || /^\{[a-zA-Z]+\}$/.test(seg) || seg === b[i]);
}

const targetOf = (ctx: RequestContext): string =>
  String(ctx.headers["x-amz-target"] ?? "").replace(/^AWSCognitoIdentityProviderService\./, "");

/** The state, clock and request handling that every route file builds on; routes are added by `Service`. */
export class ServiceCore {
  readonly state: ServiceState;
  readonly vaults = new VaultWorld();
  readonly orgs = new OrgWorld();
  /** Attachment objects, served on an origin of their own once the service listens. */
  readonly objects = new ObjectStore();
  readonly router = new Router();
  readonly config: SignedConfig;
  readonly mode: "local" | "cognito";
  readonly kdfVersion: number;
  failures: ScriptedFailure[] = [];
  drops: DroppedAnswer[] = [];
  /** Set by the listening server: closes the kept-alive connections that carry no request now. */
  closeIdleConnections: () => void = () => undefined;
  /** Every request outside the control API, oldest first (the last few thousand). */
  calls: CallRecord[] = [];
  /** Run before every handler; a check refuses by throwing. */
  readonly checks: ((ctx: RequestContext) => void)[] = [];
  /** Wrapped around every handler, first outermost: sees the request before and the answer after. */
  readonly around: ((ctx: RequestContext, next: () => Promise<Reply>) => Promise<Reply>)[] = [];
  clockOffsetMs = 0;
  frozenAt: number | null = null;

  constructor(options: ServiceOptions = {}) {
    this.state = new ServiceState(options.persist);
    this.mode = options.mode ?? "local";
    this.kdfVersion = options.kdfVersion ?? 1;
    this.config = new SignedConfig(() => this.now(), options.configKey, options.configValues);
  }

  now(): number {
    return (this.frozenAt ?? Date.now()) + this.clockOffsetMs;
  }

  /** A stable salt for an address without an account: same form, same answer every time. */
  decoySalt(email: string): string {
    return createHmac("sha256", this.state.secret).update(`decoy-salt\0${email}`).digest().subarray(0, 16).toString("base64url");
  }

  sendCode(email: string, kind: CodeRecord["kind"]): string {
    const code = String(randomInt(0, 1_000_000)).padStart(6, "0");
    this.state.codes.set(`${kind}:${email}`, { email, kind, code, expiresAt: this.now() + CODE_TTL_MS, attempts: 0 });
    this.state.mail.push({ to: email, kind, code, at: this.now() });
    return code;
  }

  /** "ok", or why the code does not count; a code dies after its last allowed attempt. */
  checkCode(email: string, kind: CodeRecord["kind"], code: unknown): "ok" | "invalid" | "expired" {
    const key = `${kind}:${email}`;
    const rec = this.state.codes.get(key);
    if (!rec) return "invalid";
    if (rec.expiresAt <= this.now()) {
      this.state.codes.delete(key);
      return "expired";
    }
    if (typeof code !== "string" || code.trim() !== rec.code) {
      if (++rec.attempts >= CODE_ATTEMPTS) this.state.codes.delete(key);
      return "invalid";
    }
    this.state.codes.delete(key);
    return "ok";
  }

  /** Throws ACCOUNT_LOCKED while an address is paused after repeated wrong passwords. */
  checkLock(email: string): void {
    const lock = this.state.locks.get(email);
    if (lock && lock.lockedUntil > this.now()) {
      const wait = Math.ceil((lock.lockedUntil - this.now()) / 1000);
      throw new HttpError(429, "ACCOUNT_LOCKED", "Too many failed attempts", {}, wait);
    }
  }

  /** Counted per address whether or not an account exists, so the pause reveals nothing. */
  recordFailure(email: string): void {
    const lock = this.state.locks.get(email) ?? { failures: 0, lockedUntil: 0 };
    lock.failures++;
    if (lock.failures >= LOCK_AFTER) {
      const step = LOCK_STEPS_SEC[Math.min(lock.failures - LOCK_AFTER, LOCK_STEPS_SEC.length - 1)]!;
      lock.lockedUntil = this.now() + step * 1000;
    }
    this.state.locks.set(email, lock);
  }

  clearFailures(email: string): void {
    this.state.locks.delete(email);
  }

  private corsHeaders(origin: string | undefined): Record<string, string> {
    if (!origin || !APP_ORIGINS.includes(origin)) return {};
    return {
      "access-control-allow-origin": origin,
      "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
      "access-control-allow-headers": ALLOW_HEADERS,
      "access-control-expose-headers": EXPOSE_HEADERS,
      "access-control-max-age": "600",
      vary: "origin",
    };
  }

  private matches(rule: { path: string; method?: string; target?: string }, ctx: RequestContext): boolean {
    return samePath(rule.path, ctx.path) && (!rule.method || rule.method === ctx.method) && (!rule.target || rule.target === targetOf(ctx));
  }

  /** Counts the call against every drop rule it matches; what one of them loses, if any. */
  private dropsAnswer(ctx: RequestContext): "answer" | "request" | null {
    let drop: "answer" | "request" | null = null;
    for (const d of this.drops) {
      if (!this.matches(d, ctx)) continue;
      d.seen++;
      if (d.seen >= d.nth && d.seen < d.nth + d.times) drop = d.unapplied ? "request" : (drop ?? "answer");
    }
    this.drops = this.drops.filter((d) => d.seen < d.nth + d.times - 1);
    return drop;
  }

  private scripted(ctx: RequestContext): Reply | null {
    const i = this.failures.findIndex((f) => this.matches(f, ctx));
    if (i < 0) return null;
    const f = this.failures[i]!;
    if (--f.times <= 0) this.failures.splice(i, 1);
    if (f.raw !== undefined) return { status: f.status, raw: f.raw, headers: { "content-type": f.contentType ?? "text/html" } };
    if (f.cognitoType) {
      return {
        status: f.status,
        body: { __type: f.cognitoType, message: f.message ?? f.cognitoType },
        headers: { "x-amzn-errortype": `${f.cognitoType}:http://internal.amazon.com/coral/` },
      };
    }
    return errorReply(new HttpError(f.status, f.code ?? `HTTP_${f.status}`, f.message ?? "Scripted failure", f.extra ?? {}, f.retryAfter));
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const cors = this.corsHeaders(req.headers.origin);
    const url = new URL(req.url ?? "/", "http://localhost");
    const method = (req.method ?? "GET").toUpperCase();
    if (method === "OPTIONS") {
      // A preflight's connection would carry the request it clears.
      send(res, { status: 204 }, this.drops.length ? { ...cors, connection: "close" } : cors);
      return;
    }
    let reply: Reply;
    let drop: "answer" | "request" | null = null;
    let route: string | null = null;
    let target: string | undefined;
    const outside = !url.pathname.startsWith("/__control/");
    try {
      const rawBody = await readBody(req);
      let body: unknown = undefined;
      if (rawBody !== "") {
        try {
          body = JSON.parse(rawBody);
        } catch {
          throw new HttpError(400, "VALIDATION_ERROR", "Body is not JSON");
        }
      }
      const ctx: RequestContext = { method, path: url.pathname, query: url.searchParams, params: {}, headers: req.headers, body, rawBody };
      const hitKey = `${method} ${url.pathname}`;
      this.state.hits.set(hitKey, (this.state.hits.get(hitKey) ?? 0) + 1);
      if (outside) {
        target = targetOf(ctx) || undefined;
        drop = this.dropsAnswer(ctx);
      }
      const found = this.router.find(method, url.pathname);
      route = found.route ?? null;
      if (drop === "request") {
        this.calls.push({ method, path: url.pathname, route, ...(target ? { target } : {}), status: 0, dropped: true });
        if (this.calls.length > CALLS_KEPT) this.calls.splice(0, this.calls.length - CALLS_KEPT);
        res.destroy();
        return;
      }
      const scripted = outside ? this.scripted(ctx) : null;
      if (scripted) reply = scripted;
      else {
        if (!found.handler) {
          if (found.allowed.length) throw new HttpError(405, "METHOD_NOT_ALLOWED", "Method not allowed");
          // Never 404 or NOT_FOUND: a path this service lacks must not pass for a record the client may drop.
          console.error(`fake-service: no route for ${method} ${url.pathname}`);
          throw new HttpError(501, "NO_ROUTE", "The local service has no route for this path");
        }
        ctx.params = found.params;
        for (const check of this.checks) check(ctx);
        const handler = found.handler;
        const run = this.around.reduceRight<() => Promise<Reply>>((next, wrap) => () => wrap(ctx, next), async () => handler(ctx));
        reply = await run();
        if (method !== "GET") this.state.save();
      }
    } catch (e) {
      if (e instanceof HttpError) reply = errorReply(e);
      else {
        // Never echo internals (or a token inside them) to the client or the log.
        console.error(`fake-service: ${method} ${url.pathname} failed: ${(e as Error)?.name ?? "error"}`);
        reply = errorReply(new HttpError(500, "INTERNAL", "Internal error"));
      }
    }
    if (outside) {
      this.calls.push({ method, path: url.pathname, route, ...(target ? { target } : {}), status: reply.status, dropped: drop !== null });
      if (this.calls.length > CALLS_KEPT) this.calls.splice(0, this.calls.length - CALLS_KEPT);
    }
    if (drop) {
      // What the request changed is kept (and saved above); the client only sees the connection end.
      res.destroy();
      return;
    }
    // While an answer is to be lost, no connection is reused: a browser sends a request again by itself
    // when a reused connection closes unanswered, which would hide the loss.
    send(res, reply, this.drops.length ? { ...cors, connection: "close" } : cors);
  }
}

