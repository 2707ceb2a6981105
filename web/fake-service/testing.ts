import { startService, type RunningService, type ServiceOptions } from "./service";
import type { ScriptedFailure } from "./control";
import type { MailRecord } from "./state";

/** A service on a free loopback port with helpers over its control API. */
export interface TestService extends RunningService {
  control<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  lastCode(email: string, kind?: MailRecord["kind"]): Promise<string>;
  fail(failure: Omit<ScriptedFailure, "times"> & { times?: number }): Promise<void>;
  advance(ms: number): Promise<void>;
  hits(key: string): Promise<number>;
}

export async function startTestService(options: ServiceOptions = {}): Promise<TestService> {
  const running = await startService({ host: "127.0.0.1", port: 0, ...options });
  const control = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(running.url + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${path}: ${res.status}`);
    return (text ? JSON.parse(text) : undefined) as T;
  };
  return {
    ...running,
    control,
    async lastCode(email, kind = "verify") {
      const { mail } = await control<{ mail: MailRecord[] }>("GET", `/__control/mail?to=${encodeURIComponent(email)}`);
      const last = mail.filter((m) => m.kind === kind && m.code).pop();
      if (!last?.code) throw new Error(`no ${kind} code mailed`);
      return last.code;
    },
    async fail(failure) {
      await control("POST", "/__control/failures", failure);
    },
    async advance(ms) {
      await control("POST", "/__control/clock", { advanceMs: ms });
    },
    async hits(key) {
      const { hits } = await control<{ hits: Record<string, number> }>("GET", "/__control/hits");
      return hits[key] ?? 0;
    },
  };
}
