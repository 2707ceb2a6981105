import { createHmac, randomBytes } from "node:crypto";
import { ed25519 } from "@noble/curves/ed25519.js";
import { p256 } from "@noble/curves/nist.js";
import type { BootstrapRequest } from "../src/sdk/api/schema";
import { startService, type RunningService, type ServiceOptions } from "./service";
import type { CallRecord, DroppedAnswer, ScriptedFailure } from "./core";
import type { MailRecord } from "./state";

/** A service on a free loopback port with helpers over its control API. */
export interface TestService extends RunningService {
  control<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  lastCode(email: string, kind?: MailRecord["kind"]): Promise<string>;
  fail(failure: Omit<ScriptedFailure, "times"> & { times?: number }): Promise<void>;
  advance(ms: number): Promise<void>;
  hits(key: string): Promise<number>;
  /** The service applies the matching call (the nth one, and `times` from it) and closes the connection unanswered. */
  dropAnswer(rule: LostAnswer | (Omit<DroppedAnswer, "nth" | "times" | "seen"> & { nth?: number; times?: number })): Promise<void>;
  /** Requests since the start or the last `forgetCalls`, oldest first. */
  calls(): Promise<CallRecord[]>;
  forgetCalls(): Promise<void>;
  /** The state-changing calls since the last `forgetCalls`, each as the rule that loses exactly its answer when the same steps run again. */
  writeCalls(): Promise<LostAnswer[]>;
  /** The key a client pins to verify this service's configuration. */
  configKey: { keyId: string; spkiBase64Url: string };
  /** Publishes newly signed configuration values (nested or dotted); the version moves on unless given. */
  setConfig(values: Record<string, unknown>, configVersion?: number): Promise<void>;
}

/** A rule losing one call's answer; `label` names it in a table of cases ("POST /v1/devices", "… #2" for a later one). */
export interface LostAnswer {
  label: string;
  method: string;
  path: string;
  target?: string;
  nth: number;
}

/** Every call but reads, each as the rule that loses its answer alone. */
export function lostAnswers(calls: CallRecord[]): LostAnswer[] {
  const seen = new Map<string, number>();
  const out: LostAnswer[] = [];
  for (const c of calls) {
    if (c.method === "GET" || c.method === "HEAD") continue;
    const path = c.route ?? c.path;
    const key = `${c.method} ${path}${c.target ? ` ${c.target}` : ""}`;
    const nth = (seen.get(key) ?? 0) + 1;
    seen.set(key, nth);
    out.push({ label: nth === 1 ? key : `${key} #${nth}`, method: c.method, path, ...(c.target ? { target: c.target } : {}), nth });
  }
  return out;
}

/** Tests start with a configuration that switches nothing on; each turns on what it exercises. */
export async function startTestService(options: ServiceOptions = {}): Promise<TestService> {
  const running = await startService({ host: "127.0.0.1", port: 0, configValues: {}, ...options });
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
    async dropAnswer(rule) {
      const { label: _label, ...body } = rule as LostAnswer;
      await control("POST", "/__control/drop-answers", body);
    },
    async calls() {
      return (await control<{ calls: CallRecord[] }>("GET", "/__control/calls")).calls;
    },
    async forgetCalls() {
      await control("DELETE", "/__control/calls");
    },
    async writeCalls() {
      return lostAnswers((await control<{ calls: CallRecord[] }>("GET", "/__control/calls")).calls);
    },
    configKey: { keyId: running.service.config.keyId, spkiBase64Url: running.service.config.spkiBase64Url },
    async setConfig(values, configVersion) {
      await control("POST", "/__control/config", { values, ...(configVersion === undefined ? {} : { configVersion }) });
    },
  };
}

// ---- keys and bodies the tests sign and send ----

const P256_SPKI_PREFIX = Buffer.from("3059301306072a8648ce3d020106082a8648ce3d030107034200", "hex");

/** An extension key: P-256, the public key as base64url SPKI DER, signatures raw r‖s. */
export function newExtensionKey(): { extPub: string; sign(message: Uint8Array): string } {
  const secret = p256.utils.randomSecretKey();
  const point = p256.getPublicKey(secret, false);
  return {
    extPub: Buffer.concat([P256_SPKI_PREFIX, point]).toString("base64url"),
    sign: (message) => Buffer.from(p256.sign(message, secret)).toString("base64url"),
  };
}

/** A kit's authentication key (Ed25519). */
export function newKitAuthKey(): { publicKey: string; sign(message: Uint8Array): string } {
  const { secretKey, publicKey } = ed25519.keygen();
  return {
    publicKey: Buffer.from(publicKey).toString("base64url"),
    sign: (message) => Buffer.from(ed25519.sign(message, secretKey)).toString("base64url"),
  };
}

const b64 = (n: number) => randomBytes(n).toString("base64url");

/** A well-formed first-keys body; the service checks shapes, not the keys themselves. */
export function bootstrapBody(kitAuthPublicKey: string, salt = b64(16)): BootstrapRequest {
  return {
    salt,
    kdfVersion: 1,
    pkX25519: b64(32),
    pkEd25519: b64(32),
    wrappedIdentity: b64(120),
    personalVault: { vaultId: b64(16), wrappedVaultKey: b64(80), manifest: b64(200), manifestSig: b64(64) },
    recoveryKit: { kitAuthPublicKey, kitWrappedVaultKey: b64(80), kitWrappedIdentity: b64(120) },
    device: { deviceId: b64(16), name: "Test desktop", platform: "windows" },
  };
}

/** The authenticator code of a base32 secret at a time (RFC 6238: SHA-1, 6 digits, 30 s). */
export function totp(secret: string, atMs: number): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g)!.map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(atMs / 30_000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const off = mac[19]! & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}
