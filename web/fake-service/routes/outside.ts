import type { ServiceCore } from "../core";
import { HttpError, json, noContent, obj, type Reply, type RequestContext } from "../http";
import { outsideOf, randomHex, sha1Hex, type FastmailAccess, type FastmailMode, type RangeMode, type SeenRequest } from "../outside_world";

// Stand-ins for the breach range API and the masked-e-mail provider's JMAP API, served beside the
// account service so the "local" profile can point both bases at it.

const CORE = "urn:ietf:params:jmap:core";
const MASKED = "https://www.fastmail.com/dev/maskedemail";
const RANGE_MODES: readonly RangeMode[] = ["honest", "malformed", "zero-counts", "error", "timeout", "redirect", "huge"];
const FASTMAIL_MODES: readonly FastmailMode[] = ["honest", "foreign-api-url", "malformed", "error", "timeout"];

const text = (status: number, body: string, headers: Record<string, string> = {}): Reply => ({ status, raw: body, headers: { "content-type": "text/plain", ...headers } });

function seen(ctx: RequestContext): SeenRequest {
  const headers: Record<string, string> = {};
  for (const [k, v] of Object.entries(ctx.headers)) if (typeof v === "string") headers[k] = v;
  return { method: ctx.method, path: ctx.path, query: ctx.query.toString(), headers, body: ctx.rawBody };
}

/** An answer that never comes while the test runs; the server's close ends it. */
const never = (): Promise<Reply> => new Promise((resolve) => setTimeout(() => resolve(text(504, "")), 120_000).unref());

/** The real service pads every answer to 800–1,000 lines with random suffixes of count 0. */
function paddingLines(real: number): string[] {
  const want = 800 + Math.floor(Math.random() * 201);
  return Array.from({ length: Math.max(0, want - real) }, () => `${randomHex(18).slice(0, 35)}:0`);
}

function shuffle<T>(items: T[]): T[] {
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j]!, items[i]!];
  }
  return items;
}

export function registerOutsideRoutes(service: ServiceCore): void {
  const r = service.router;

  // ---- the breach range API ----

  r.add("GET", "/range/{prefix}", async (ctx) => {
    const w = outsideOf(service);
    w.rangeRequests.push(seen(ctx));
    const prefix = ctx.params.prefix!;
    if (!/^[0-9A-Fa-f]{5}$/.test(prefix)) return text(400, "The hash prefix was not in a valid format");
    const mode = w.rangeMode;
    if (mode === "error") return text(503, "Service Unavailable");
    if (mode === "timeout") return never();
    if (mode === "redirect") return { status: 302, headers: { location: `http://127.0.0.1:9/range/${prefix}` } };
    if (mode === "huge") return text(200, `${"0".repeat(35)}:1\r\n`.repeat(80_000));
    const upper = prefix.toUpperCase();
    const real = [...w.breached].filter(([h]) => h.startsWith(upper)).map(([h, n]) => `${h.slice(5)}:${mode === "zero-counts" ? 0 : n}`);
    let lines = real;
    if (mode === "malformed") {
      // Short, long, signed and unreadable lines around the real ones, lower-case and with trailing blanks.
      lines = [...real.map((l) => `${l.toLowerCase()}  `), "<html>oops</html>", `${"A".repeat(34)}:5`, `${"B".repeat(36)}:5`, `${"C".repeat(35)}:-3`, `${"D".repeat(35)}:x`, `${"E".repeat(35)}`];
    }
    const padded = ctx.headers["add-padding"] === "true" ? shuffle([...lines, ...paddingLines(lines.length)]) : lines;
    return text(200, padded.join("\r\n"), { "cache-control": "public, max-age=2678400", "access-control-allow-origin": "*" });
  });

  // ---- the masked-e-mail provider (JMAP) ----

  const bearer = (ctx: RequestContext): { token: string; access: FastmailAccess } => {
    const m = /^Bearer (.+)$/.exec(String(ctx.headers.authorization ?? ""));
    const access = m ? outsideOf(service).fastmailTokens.get(m[1]!) : undefined;
    if (!m || !access) throw new HttpError(401, "UNAUTHORIZED", "Authorization failed");
    if (access === "forbidden") throw new HttpError(403, "FORBIDDEN", "Token not allowed");
    return { token: m[1]!, access };
  };
  const accountOf = (token: string) => `u${sha1Hex(token).slice(0, 8).toLowerCase()}`;

  r.add("GET", "/jmap/session", async (ctx) => {
    const w = outsideOf(service);
    w.fastmailRequests.push(seen(ctx));
    if (w.fastmailMode === "timeout") return never();
    if (w.fastmailMode === "error") return text(500, "Internal Server Error");
    const { token, access } = bearer(ctx);
    const accountId = accountOf(token);
    const origin = `http://${String(ctx.headers.host ?? "localhost")}`;
    const apiUrl = w.fastmailMode === "foreign-api-url" ? "https://jmap.evil.test/api/" : `${origin}/jmap/api/`;
    const primaryAccounts: Record<string, string> = { [CORE]: accountId };
    const capabilities: Record<string, unknown> = { [CORE]: { maxSizeRequest: 10_000_000, maxCallsInRequest: 16 } };
    if (access === "full") {
      primaryAccounts[MASKED] = accountId;
      capabilities[MASKED] = {};
    }
    return json({
      capabilities,
      accounts: { [accountId]: { name: "ana@example.com", isPersonal: true, isReadOnly: false, accountCapabilities: capabilities } },
      primaryAccounts,
      username: "ana@example.com",
      apiUrl,
      downloadUrl: `${origin}/jmap/download/{accountId}/{blobId}/{name}?type={type}`,
      uploadUrl: `${origin}/jmap/upload/{accountId}/`,
      eventSourceUrl: `${origin}/jmap/event/`,
      state: "cyrus-0",
    });
  });

  r.add("POST", "/jmap/api/", async (ctx) => {
    const w = outsideOf(service);
    w.fastmailRequests.push(seen(ctx));
    if (w.fastmailMode === "timeout") return never();
    if (w.fastmailMode === "error") return text(500, "Internal Server Error");
    const { token, access } = bearer(ctx);
    const body = obj(ctx.body);
    const using = Array.isArray(body.using) ? body.using : [];
    if (!using.includes(CORE) || !Array.isArray(body.methodCalls)) {
      return json({ type: "urn:ietf:params:jmap:error:notRequest", status: 400, detail: "Not a JMAP request" }, 400);
    }
    const responses: unknown[] = [];
    for (const call of body.methodCalls as unknown[]) {
      const [name, args, tag] = Array.isArray(call) ? call : [];
      const a = obj(args ?? {});
      if (name !== "MaskedEmail/set" || !using.includes(MASKED) || access !== "full") {
        responses.push(["error", { type: "unknownMethod" }, tag]);
        continue;
      }
      if (a.accountId !== accountOf(token)) {
        responses.push(["error", { type: "accountNotFound" }, tag]);
        continue;
      }
      const created: Record<string, unknown> = {};
      for (const [key, spec] of Object.entries(obj(a.create ?? {}))) {
        const s = obj(spec);
        const email = `${randomHex(5).toLowerCase()}.${randomHex(3).toLowerCase()}@fastmail.com`;
        const forDomain = typeof s.forDomain === "string" ? s.forDomain : null;
        w.fastmailCreated.set(email, forDomain);
        created[key] = { id: `masked-${randomHex(6).toLowerCase()}`, email, state: s.state ?? "pending", forDomain: forDomain ?? "", createdAt: new Date(service.now()).toISOString() };
      }
      responses.push(["MaskedEmail/set", { accountId: a.accountId, created, updated: null, destroyed: null, notCreated: null, newState: "1" }, tag]);
    }
    if (w.fastmailMode === "malformed") return json({ methodResponses: [["MaskedEmail/set", { created: { k1: { email: 42 } } }, "c0"]], sessionState: "cyrus-0" });
    return json({ methodResponses: responses, sessionState: "cyrus-0" });
  });

  // ---- control (tests only) ----

  r.add("GET", "/__control/outside", () => {
    const w = outsideOf(service);
    return json({ rangeRequests: w.rangeRequests, fastmailRequests: w.fastmailRequests, fastmailCreated: Object.fromEntries(w.fastmailCreated) });
  });

  r.add("POST", "/__control/outside", (ctx) => {
    const w = outsideOf(service);
    const body = obj(ctx.body);
    if (body.rangeMode !== undefined) {
      if (!RANGE_MODES.includes(body.rangeMode as RangeMode)) throw new HttpError(400, "VALIDATION_ERROR", "Unknown range mode");
      w.rangeMode = body.rangeMode as RangeMode;
    }
    if (body.fastmailMode !== undefined) {
      if (!FASTMAIL_MODES.includes(body.fastmailMode as FastmailMode)) throw new HttpError(400, "VALIDATION_ERROR", "Unknown Fastmail mode");
      w.fastmailMode = body.fastmailMode as FastmailMode;
    }
    for (const b of Array.isArray(body.breached) ? body.breached : []) {
      const e = obj(b);
      const hash = typeof e.sha1 === "string" ? e.sha1.toUpperCase() : typeof e.password === "string" ? sha1Hex(e.password) : "";
      if (!/^[0-9A-F]{40}$/.test(hash) || typeof e.count !== "number") throw new HttpError(400, "VALIDATION_ERROR", "A breached entry needs sha1 or password and a count");
      w.breached.set(hash, e.count);
    }
    for (const t of Array.isArray(body.fastmailTokens) ? body.fastmailTokens : []) {
      const e = obj(t);
      if (typeof e.token !== "string" || !["full", "no-masked", "forbidden"].includes(String(e.access))) throw new HttpError(400, "VALIDATION_ERROR", "A token needs token and access");
      w.fastmailTokens.set(e.token, e.access as FastmailAccess);
    }
    if (body.forget === true) {
      w.rangeRequests = [];
      w.fastmailRequests = [];
    }
    return noContent();
  });
}
