import { SdkError, isApiError } from "../api/errors";
import type { SetupResult, SetupStarted, SetupView } from "../api/schema";
import type { ClientWiring } from "../client/wiring";
import {
  base64urlDecode,
  base64urlEncode,
  constantTimeEqual,
  disposeSetupKeyPair,
  formatSecretKey,
  memzero,
  newSetupKeyPair,
  openSetupPayload,
  sealSetupPayload,
  setupCode,
  type SetupKeyPair,
} from "../crypto";
import { normalizeAccountEmail } from "../session/adapters";

export const SETUP_PREFIX = "morvalen://setup?";
const POLL_MS = 2_000;
const SETUP_ID = /^[A-Za-z0-9_-]{43}$/;

export type ScannedSetup = { kind: "request"; setupId: string; epk: string } | { kind: "key"; email: string; secretKeyText: string };

const notSetup = () => new SdkError("INVALID_INPUT", "Not a Morvalen setup code");
const enc = encodeURIComponent;

/** The request a new device shows, or the key a signed-in device shows for a new phone. */
export function requestUri(setupId: string, epk: string): string {
  return `${SETUP_PREFIX}v=1&id=${enc(setupId)}&k=${enc(epk)}`;
}

export function keyUri(email: string, secretKeyText: string): string {
  return `${SETUP_PREFIX}v=1&e=${enc(email)}&sk=${enc(secretKeyText)}`;
}

/** Reads a scanned setup code; the first value of a repeated parameter counts. */
export function parseSetupUri(text: string): ScannedSetup {
  if (typeof text !== "string" || !text.startsWith(SETUP_PREFIX)) throw notSetup();
  const params = new Map<string, string>();
  for (const part of text.slice(SETUP_PREFIX.length).split("&")) {
    const at = part.indexOf("=");
    const name = at < 0 ? part : part.slice(0, at);
    let value: string;
    try {
      value = decodeURIComponent(at < 0 ? "" : part.slice(at + 1));
    } catch {
      throw notSetup();
    }
    if (!params.has(name)) params.set(name, value);
  }
  if (params.get("v") !== "1") throw new SdkError("INVALID_INPUT", "Setup code from a newer version: update the app");
  const id = params.get("id");
  if (id !== undefined) {
    const k = params.get("k") ?? "";
    let epk: Uint8Array;
    try {
      epk = base64urlDecode(k);
    } catch {
      throw notSetup();
    }
    if (!SETUP_ID.test(id) || epk.length !== 32) throw notSetup();
    return { kind: "request", setupId: id, epk: k };
  }
  const email = params.get("e");
  const secretKeyText = params.get("sk");
  if (!email || !secretKeyText) throw notSetup();
  return { kind: "key", email, secretKeyText };
}

export interface WaitOptions {
  signal?: AbortSignal;
  intervalMs?: number;
  /** Waits between polls; the client's timers by default. */
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

/** A new device's setup, shown as a QR code until a signed-in device approves it. */
export class PendingSetup {
  readonly qr: string;
  readonly code: string;
  private cancelled = false;
  private wakeUp: (() => void) | null = null;

  constructor(
    private readonly w: ClientWiring,
    readonly setupId: string,
    readonly expiresAt: string,
    private readonly pollToken: string,
    private readonly keyPair: SetupKeyPair,
  ) {
    this.qr = requestUri(setupId, base64urlEncode(keyPair.publicKey));
    this.code = setupCode(setupId, keyPair.publicKey);
  }

  private path(action = ""): string {
    return `/v1/device-setup/${encodeURIComponent(this.setupId)}${action}`;
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = this.w.scheduler.set(() => {
        this.wakeUp = null;
        resolve();
      }, ms);
      this.wakeUp = () => {
        this.w.scheduler.clear(timer);
        this.wakeUp = null;
        resolve();
      };
    });
  }

  /** The e-mail and Secret Key text the approving device sealed to this one. */
  async waitForApproval(options: WaitOptions = {}): Promise<{ email: string; secretKeyText: string }> {
    const { signal } = options;
    const intervalMs = options.intervalMs ?? POLL_MS;
    const stop = () => this.cancelled || signal?.aborted === true;
    const onAbort = () => this.wakeUp?.();
    signal?.addEventListener("abort", onAbort);
    try {
      for (;;) {
        if (stop()) throw new SdkError("SETUP_EXPIRED", "Setup cancelled");
        let answer: SetupResult | undefined;
        try {
          answer = await this.w.api.request<SetupResult>("POST", this.path("/result"), { auth: "none", body: { pollToken: this.pollToken } });
        } catch (e) {
          if (isApiError(e, "NOT_FOUND")) throw new SdkError("SETUP_EXPIRED", "The setup code expired or was already used");
          throw e;
        }
        if (stop()) throw new SdkError("SETUP_EXPIRED", "Setup cancelled");
        if (answer?.state === "approved" && typeof answer.sealed === "string") {
          const secret = openSetupPayload(this.keyPair, base64urlDecode(answer.sealed));
          try {
            return { email: secret.email, secretKeyText: formatSecretKey(secret.secretKey) };
          } finally {
            memzero(secret.secretKey);
          }
        }
        if (options.sleep) await options.sleep(intervalMs, signal);
        else await this.sleep(intervalMs);
      }
    } finally {
      signal?.removeEventListener("abort", onAbort);
      // The key serves one wait: a new attempt is a new setup.
      disposeSetupKeyPair(this.keyPair);
    }
  }

  /** Ends the setup here and at the service (whose refusal is ignored). */
  async cancel(): Promise<void> {
    if (this.cancelled) return;
    this.cancelled = true;
    disposeSetupKeyPair(this.keyPair);
    this.wakeUp?.();
    await this.w.api.request("DELETE", this.path(), { auth: "none", body: { pollToken: this.pollToken } }).catch(() => undefined);
  }
}

/** The client's `deviceSetup`: carries the account's Secret Key from a signed-in device to a new one. */
export class DeviceSetupService {
  constructor(private readonly w: ClientWiring) {}

  parse(text: string): ScannedSetup {
    return parseSetupUri(text);
  }

  async start(platform: string): Promise<PendingSetup> {
    const keyPair = newSetupKeyPair();
    try {
      const answer = await this.w.api.request<SetupStarted>("POST", "/v1/device-setup", {
        auth: "none",
        body: { epk: base64urlEncode(keyPair.publicKey), platform },
      });
      if (!answer || typeof answer.setupId !== "string" || !SETUP_ID.test(answer.setupId) || typeof answer.pollToken !== "string") {
        throw new SdkError("NETWORK", "The service gave no setup");
      }
      return new PendingSetup(this.w, answer.setupId, String(answer.expiresAt), answer.pollToken, keyPair);
    } catch (e) {
      disposeSetupKeyPair(keyPair);
      throw e;
    }
  }

  private async view(setupId: string): Promise<SetupView> {
    try {
      const v = await this.w.api.request<SetupView>("GET", `/v1/device-setup/${encodeURIComponent(setupId)}`);
      if (!v) throw new SdkError("NETWORK", "Empty answer from the service");
      return v;
    } catch (e) {
      if (isApiError(e, "NOT_FOUND") || isApiError(e, "SETUP_ALREADY_APPROVED")) {
        throw new SdkError("SETUP_EXPIRED", "The setup code expired or was already used");
      }
      throw e;
    }
  }

  /** What both screens show: the new device's platform and the six-digit code. */
  async inspect(setupId: string, epk: string): Promise<{ platform: string; code: string }> {
    const scanned = base64urlDecode(epk);
    const v = await this.view(setupId);
    let served: Uint8Array | null = null;
    try {
      served = typeof v.epk === "string" ? base64urlDecode(v.epk) : null;
    } catch {
      served = null;
    }
    if (!served || !constantTimeEqual(served, scanned)) {
      throw new SdkError("INVALID_INPUT", "The setup request does not match the code you scanned");
    }
    return { platform: String(v.platform ?? ""), code: setupCode(setupId, scanned) };
  }

  /** Seals the e-mail and Secret Key to the scanned key, never to one the service names. */
  async approve(setupId: string, epk: string): Promise<void> {
    const account = await this.w.store.getAccount();
    const stored = account ? await this.w.session.secretKeys.get(normalizeAccountEmail(account.email)) : null;
    if (!account || !stored) throw new SdkError("SECRET_KEY_REQUIRED", "This device has no Secret Key");
    let sealed: Uint8Array;
    try {
      sealed = sealSetupPayload(base64urlDecode(epk), { email: account.email, secretKey: stored.secretKey, secretKeyVersion: stored.version });
    } finally {
      memzero(stored.secretKey);
    }
    await this.w.api.request("PUT", `/v1/device-setup/${encodeURIComponent(setupId)}`, { body: { sealed: base64urlEncode(sealed) } });
  }

  /** The key URI for a new phone. */
  async keyQr(): Promise<string> {
    const account = await this.w.store.getAccount();
    const stored = account ? await this.w.session.secretKeys.get(normalizeAccountEmail(account.email)) : null;
    if (!account || !stored) throw new SdkError("SECRET_KEY_REQUIRED", "This device has no Secret Key");
    try {
      return keyUri(account.email, formatSecretKey(stored.secretKey));
    } finally {
      memzero(stored.secretKey);
    }
  }
}
