import type { ApiClient, FetchFn } from "../api/api_client";
import { SdkError, isPlainObject } from "../api/errors";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import { isUnderBase, type OutsideServices } from "./outside_services";
import type { LoginEntry } from "./space_content";

export type MaskedProvider = "fastmail" | "morvalen";

export interface MaskedAddress {
  id: string;
  email: string;
  status: "active" | "paused";
  createdAt: string;
}

export interface MaskedList {
  addresses: MaskedAddress[];
  limit: number | null;
}

/** What the masked-e-mail service takes from the space. */
export interface MaskedEmailHost {
  api: ApiClient;
  store: LocalStore;
  enabled: () => boolean;
  fastmailFetch: FetchFn | null;
  services: OutsideServices;
  /** The personal vault's logins, or null while the space is locked. */
  personalLogins: () => LoginEntry[] | null;
  createTokenLogin: (input: { kind: "apiKey"; title: string; password: string; notes: string; tags: string[] }) => Promise<unknown>;
  deleteLogin: (vaultId: string, itemId: string) => Promise<void>;
}

export const FASTMAIL_TOKEN_TAG = "tavimoro-fastmail-token";
export const MASKED_EMAIL_NOTICE = {
  title: "Antes de tu primer correo enmascarado",
  button: "Aceptar y continuar",
  text: "Los correos reenviados pasan en claro por los servidores de Morvalen: quedan fuera del cifrado de extremo a extremo. No los guardamos: se borran al reenviarlos y nunca registramos asunto, contenido ni remitente.",
} as const;

const JMAP_CORE = "urn:ietf:params:jmap:core";
const TIMEOUT_MS = 15_000;
const err = (code: string, message: string) => new SdkError(code, message);
const malformed = () => err("NETWORK", "Malformed answer from the service");

function address(v: unknown): MaskedAddress {
  if (!isPlainObject(v) || typeof v.id !== "string" || typeof v.email !== "string" || (v.status !== "active" && v.status !== "paused")) throw malformed();
  return { id: v.id, email: v.email, status: v.status, createdAt: typeof v.createdAt === "string" ? v.createdAt : "" };
}

/** Forwarding addresses from the account service's relay or from the user's own Fastmail account. */
export class MaskedEmail {
  private reachable = false;

  constructor(private readonly host: MaskedEmailHost) {}

  enabled(): boolean {
    return this.host.enabled();
  }

  private requireSwitch(): void {
    if (!this.host.enabled()) throw err("MASKED_EMAIL_DISABLED", "Masked email is not available");
  }

  async noticeAccepted(): Promise<boolean> {
    this.requireSwitch();
    return (await this.host.store.getKv(KV.maskedEmailNoticeAccepted)) === true;
  }

  async acceptNotice(): Promise<void> {
    this.requireSwitch();
    await this.host.store.setKv(KV.maskedEmailNoticeAccepted, true);
  }

  // ---- the account service's relay ----

  async list(): Promise<MaskedList> {
    this.requireSwitch();
    const answer = await this.host.api.request("GET", "/v1/masked-email/addresses");
    if (!isPlainObject(answer) || !Array.isArray(answer.addresses)) throw malformed();
    return { addresses: answer.addresses.map(address), limit: typeof answer.limit === "number" ? answer.limit : null };
  }

  async create(): Promise<MaskedAddress> {
    this.requireSwitch();
    if (!(await this.noticeAccepted())) throw err("MASKED_EMAIL_NOTICE_REQUIRED", "The privacy notice must be accepted first");
    const answer = await this.host.api.request("POST", "/v1/masked-email/addresses", { body: {} });
    if (!isPlainObject(answer)) throw malformed();
    return address(answer.address);
  }

  async setStatus(id: string, status: "active" | "paused"): Promise<MaskedAddress> {
    this.requireSwitch();
    if (status !== "active" && status !== "paused") throw err("INVALID_INPUT", "Status must be active or paused");
    const answer = await this.host.api.request("PATCH", `/v1/masked-email/addresses/${encodeURIComponent(id)}`, { body: { status } });
    if (!isPlainObject(answer)) throw malformed();
    return address(answer.address);
  }

  async remove(id: string): Promise<void> {
    this.requireSwitch();
    await this.host.api.request("DELETE", `/v1/masked-email/addresses/${encodeURIComponent(id)}`);
  }

  // ---- Fastmail ----

  private sessionUrl(): string {
    return `${this.host.services.fastmailBase}/jmap/session`;
  }

  async fastmailAvailable(): Promise<boolean> {
    const f = this.host.fastmailFetch;
    if (!this.host.enabled() || !f) return false;
    if (this.reachable) return true;
    try {
      // Any answer, even a refusal of the probe value, shows the provider can be reached.
      await f(this.sessionUrl(), { headers: { Authorization: `Bearer ${this.host.services.fastmailProbe}` }, credentials: "omit", referrerPolicy: "no-referrer", redirect: "error" });
      this.reachable = true;
    } catch {
      return false;
    }
    return true;
  }

  /** The token logins; the space must be open to read or change them. */
  private tokenLogins(): LoginEntry[] {
    const logins = this.host.personalLogins();
    if (!logins) throw err("LOCKED", "Contraseñas está bloqueado");
    return logins.filter((e) => e.login.kind === "apiKey" && Array.isArray(e.login.tags) && e.login.tags.includes(FASTMAIL_TOKEN_TAG));
  }

  fastmailConnected(): boolean {
    return this.host.personalLogins() !== null && this.tokenLogins().length > 0;
  }

  /** One request to the provider with the token; the token goes nowhere but the provider's own origin. */
  async fastmailRequest(url: string, token: string, init: RequestInit = {}): Promise<Response> {
    const f = this.host.fastmailFetch;
    if (!f) throw err("FASTMAIL_UNAVAILABLE", "Fastmail is not available on this client");
    if (!isUnderBase(url, this.host.services.fastmailBase)) throw err("FASTMAIL_ERROR", "Unexpected Fastmail endpoint");
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), TIMEOUT_MS);
    let res: Response;
    try {
      res = await f(url, {
        ...init,
        headers: { ...(init.headers as Record<string, string> | undefined), Authorization: `Bearer ${token}` },
        credentials: "omit",
        referrerPolicy: "no-referrer",
        redirect: "error",
        signal: stop.signal,
      });
    } catch {
      throw err("NETWORK", "Could not reach Fastmail");
    } finally {
      clearTimeout(timer);
    }
    if (res.status === 401 || res.status === 403) throw err("FASTMAIL_TOKEN_INVALID", "Fastmail rejected the token");
    if (!res.ok) throw err("FASTMAIL_ERROR", `Fastmail answered ${res.status}`);
    return res;
  }

  private async json(res: Response, fail: () => SdkError): Promise<unknown> {
    try {
      return await res.json();
    } catch {
      throw fail();
    }
  }

  private async session(token: string): Promise<{ apiUrl: string; accountId: string }> {
    const cannot = () => err("FASTMAIL_ERROR", "This Fastmail token cannot create masked addresses");
    const s = await this.json(await this.fastmailRequest(this.sessionUrl(), token), cannot);
    const primary = isPlainObject(s) && isPlainObject(s.primaryAccounts) ? s.primaryAccounts[this.host.services.maskedEmailCapability] : undefined;
    if (!isPlainObject(s) || typeof s.apiUrl !== "string" || typeof primary !== "string" || primary === "") throw cannot();
    return { apiUrl: s.apiUrl, accountId: primary };
  }

  async connectFastmail(token: string): Promise<void> {
    this.requireSwitch();
    const t = typeof token === "string" ? token.trim() : "";
    if (t === "") throw err("INVALID_INPUT", "Empty token");
    this.tokenLogins();
    await this.session(t);
    await this.removeTokenLogins();
    await this.host.createTokenLogin({
      kind: "apiKey",
      title: "Fastmail · correo enmascarado",
      password: t,
      notes: "Token de Fastmail para crear correos enmascarados desde este dispositivo.",
      tags: [FASTMAIL_TOKEN_TAG],
    });
  }

  private async removeTokenLogins(): Promise<void> {
    for (const e of this.tokenLogins()) await this.host.deleteLogin(e.vaultId, e.itemId);
  }

  async disconnectFastmail(): Promise<void> {
    this.requireSwitch();
    await this.removeTokenLogins();
    // Back to the own relay: a stored choice of Fastmail would now only fail.
    if ((await this.host.store.getKv(KV.maskedEmailProvider)) === "fastmail") await this.host.store.deleteKv(KV.maskedEmailProvider);
  }

  async createOnFastmail(site?: string): Promise<string> {
    this.requireSwitch();
    const login = this.tokenLogins()[0];
    const token = typeof login?.login.password === "string" ? login.login.password : "";
    if (!login || token === "") throw err("FASTMAIL_NOT_CONNECTED", "Connect Fastmail first");
    const { apiUrl, accountId } = await this.session(token);
    const k1: Record<string, string> = { state: "enabled" };
    if (site) k1.forDomain = site;
    const body = JSON.stringify({
      using: [JMAP_CORE, this.host.services.maskedEmailCapability],
      methodCalls: [["MaskedEmail/set", { accountId, create: { k1 } }, "c0"]],
    });
    const notCreated = () => err("FASTMAIL_ERROR", "Fastmail did not create the address");
    const answer = await this.json(await this.fastmailRequest(apiUrl, token, { method: "POST", headers: { "Content-Type": "application/json" }, body }), notCreated);
    const first = isPlainObject(answer) && Array.isArray(answer.methodResponses) ? answer.methodResponses[0] : undefined;
    const args = Array.isArray(first) ? first[1] : undefined;
    const created = isPlainObject(args) && isPlainObject(args.created) ? args.created.k1 : undefined;
    const email = isPlainObject(created) ? created.email : undefined;
    if (typeof email !== "string" || email === "") throw notCreated();
    return email;
  }

  // ---- the choice of provider ----

  async provider(): Promise<MaskedProvider> {
    const stored = await this.host.store.getKv(KV.maskedEmailProvider);
    if (stored === "fastmail" || stored === "morvalen") return stored;
    return this.host.fastmailFetch && this.fastmailConnected() ? "fastmail" : "morvalen";
  }

  async setProvider(provider: MaskedProvider): Promise<void> {
    if (provider !== "fastmail" && provider !== "morvalen") throw err("INVALID_INPUT", "Unknown provider");
    await this.host.store.setKv(KV.maskedEmailProvider, provider);
  }

  async generate(options: { provider?: MaskedProvider; site?: string } = {}): Promise<string> {
    this.requireSwitch();
    const provider = options.provider ?? (await this.provider());
    if (provider === "fastmail") return this.createOnFastmail(options.site);
    return (await this.create()).email;
  }
}

/** The text the login editor shows when generating an address failed. */
export function maskedEmailErrorText(error: unknown): string {
  const code = (error as { code?: unknown })?.code;
  switch (code) {
    case "RATE_LIMITED":
      return "Creaste muchas direcciones hoy. Inténtalo mañana.";
    case "NETWORK":
      return "Sin conexión. Vuelve a intentarlo cuando tengas internet; tu login no cambió.";
    case "FASTMAIL_TOKEN_INVALID":
      return "Fastmail rechazó el token. Revísalo en Ajustes › Correos enmascarados.";
    case "FASTMAIL_NOT_CONNECTED":
      return "Conecta Fastmail en Ajustes › Correos enmascarados.";
    case "FASTMAIL_UNAVAILABLE":
      return "Fastmail no está disponible en este dispositivo.";
    case "FASTMAIL_ERROR":
      return "Fastmail no pudo crear la dirección. Inténtalo más tarde.";
    case "MASKED_EMAIL_DISABLED":
      return "El correo enmascarado no está disponible por ahora.";
    default:
      return "No pudimos generar la dirección. Inténtalo de nuevo; tu login no cambió.";
  }
}
