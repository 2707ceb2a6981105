import type { FetchFn } from "../api/api_client";
import { isApiError, isSdkError, SdkError } from "../api/errors";
import { attachmentCipherSize, newAttachmentKeys } from "../crypto/attachment";
import { base64urlDecode } from "../crypto/base64url";
import { memzero } from "../crypto/sodium";
import {
  ATTACHMENT_LIMITS,
  cleanAttachmentMime,
  cleanAttachmentName,
  fileKeyOf,
  openAttachment,
  sealAttachment,
  tooLarge,
  type ProgressFn,
} from "./attachment_file";
import { fitLoginSize, validAttachments, type AttachmentRef, type LoginRecord } from "./login_record";
import type { ContentHost, LoginEntry, SpaceContent } from "./space_content";
import type { SpaceLogins } from "./space_logins";
import type { SpaceVaultOps } from "./space_vault_ops";

export interface UploadTarget {
  url: string;
  fields: Record<string, string>;
}
export interface AttachmentTransport {
  upload(target: UploadTarget, bytes: Uint8Array): Promise<void>;
  download(url: string): Promise<Uint8Array>;
}
export interface AttachmentFile {
  name: string;
  mime: string;
  bytes: Uint8Array;
}
export interface AttachmentUsage {
  used: number;
  limit: number;
  perItem: number;
  maxFileBytes: number;
}

type UsageAnswer = Partial<Record<keyof AttachmentUsage, unknown>>;

const offline = (cause: unknown) => new SdkError("NETWORK", "Need a connection to transfer attachments", { cause });
const unavailable = () => new SdkError("ATTACHMENT_UNAVAILABLE", "The attachment is not available");
const SERVICE_CODES = ["ATTACHMENT_QUOTA_REACHED", "ATTACHMENT_LIMIT", "ATTACHMENT_TOO_LARGE", "ATTACHMENTS_DISABLED"];

/** The service's refusals that the pages explain by code; anything else stays as it came. */
function mapped(e: unknown): unknown {
  if (isApiError(e) && SERVICE_CODES.includes(e.code)) return new SdkError(e.code, e.message, { details: e.details, cause: e });
  return e;
}

/** Object storage over plain fetch: no cookies, no referrer, the service's form fields first. */
export function fetchAttachmentTransport(fetchFn: FetchFn = (input, init) => fetch(input, init)): AttachmentTransport {
  return {
    async upload(target, bytes) {
      const form = new FormData();
      for (const [k, v] of Object.entries(target.fields)) form.append(k, v);
      form.append("file", new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "application/octet-stream" }));
      let res: Response;
      try {
        res = await fetchFn(target.url, { method: "POST", body: form, credentials: "omit", referrerPolicy: "no-referrer" });
      } catch (e) {
        throw offline(e);
      }
      await res.body?.cancel().catch(() => undefined);
      if (!res.ok) throw new SdkError("ATTACHMENT_REJECTED", "Storage refused the file");
    },
    async download(url) {
      let res: Response;
      try {
        res = await fetchFn(url, { method: "GET", credentials: "omit", referrerPolicy: "no-referrer" });
      } catch (e) {
        throw offline(e);
      }
      if (!res.ok) {
        await res.body?.cancel().catch(() => undefined);
        throw unavailable();
      }
      try {
        return new Uint8Array(await res.arrayBuffer());
      } catch (e) {
        throw offline(e);
      }
    },
  };
}

const enc = encodeURIComponent;
const PLACEHOLDER: AttachmentRef = { id: "A".repeat(22), name: "", mime: "", size: 0, fileKey: "A".repeat(43) };

/** Files of logins: encrypted here, kept as opaque objects by the service's storage. */
export class SpaceAttachments {
  transport: AttachmentTransport = fetchAttachmentTransport();

  constructor(
    private readonly content: SpaceContent,
    private readonly logins: SpaceLogins,
    private readonly ops: SpaceVaultOps,
    private readonly host: ContentHost,
    private readonly enabled: () => boolean,
  ) {}

  private switchOn(): void {
    if (!this.host.secrets()) throw new SdkError("LOCKED", "Contraseñas está bloqueado");
    if (!this.enabled()) throw new SdkError("ATTACHMENTS_DISABLED", "Attachments are not available");
  }

  private current(vaultId: string, itemId: string): LoginEntry {
    const e = this.content.login(vaultId, itemId);
    if (!e) throw new SdkError("ITEM_NOT_FOUND", "Login not found");
    return e;
  }

  private async deleteObject(vaultId: string, itemId: string, attachmentId: string): Promise<void> {
    await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}/attachments/${enc(attachmentId)}`);
  }

  async attachmentUsage(): Promise<AttachmentUsage> {
    this.switchOn();
    const a = await this.host.gated<UsageAnswer>("GET", "/v1/attachments/usage");
    const n = (k: keyof AttachmentUsage) => (typeof a?.[k] === "number" && Number.isFinite(a[k]) ? (a[k] as number) : 0);
    return { used: n("used"), limit: n("limit"), perItem: n("perItem") || ATTACHMENT_LIMITS.perItem, maxFileBytes: n("maxFileBytes") || ATTACHMENT_LIMITS.maxFileBytes };
  }

  /** Encrypts and uploads one file for a login; the object is removed again when the upload fails. */
  async uploadFile(vaultId: string, itemId: string, file: AttachmentFile, progress?: ProgressFn): Promise<AttachmentRef> {
    if (file.bytes.length > ATTACHMENT_LIMITS.maxFileBytes) throw tooLarge();
    const keys = newAttachmentKeys();
    const ref: AttachmentRef = { id: keys.id, name: cleanAttachmentName(file.name), mime: cleanAttachmentMime(file.mime), size: file.bytes.length, fileKey: keys.fileKey };
    const key = base64urlDecode(keys.fileKey);
    let object: Uint8Array;
    try {
      object = await sealAttachment(key, ref.id, file.bytes, progress);
    } finally {
      memzero(key);
    }
    let answer: { upload?: { url?: unknown; fields?: unknown } } | undefined;
    try {
      answer = await this.host.gated("POST", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}/attachments`, { attachmentId: ref.id, size: attachmentCipherSize(ref.size) });
    } catch (e) {
      throw mapped(e);
    }
    const target = answer?.upload;
    const fields = target?.fields;
    try {
      if (typeof target?.url !== "string" || typeof fields !== "object" || fields === null || Object.values(fields).some((v) => typeof v !== "string")) {
        throw new SdkError("ATTACHMENT_REJECTED", "Storage refused the file");
      }
      progress?.({ phase: "upload", done: 0, total: 1 });
      await this.transport.upload({ url: target.url, fields: fields as Record<string, string> }, object);
    } catch (e) {
      await this.deleteObject(vaultId, itemId, ref.id).catch(() => undefined);
      throw e;
    }
    progress?.({ phase: "upload", done: 1, total: 1 });
    return ref;
  }

  /** Rewrites a login's list of files, pulling and trying again when another write came first. */
  async writeAttachmentList(vaultId: string, itemId: string, change: (list: AttachmentRef[]) => AttachmentRef[]): Promise<LoginEntry> {
    for (let attempt = 1; ; attempt++) {
      const e = this.current(vaultId, itemId);
      const rec = this.logins.record(e);
      const list = change(rec.attachments ?? []);
      if (!validAttachments(list)) throw new SdkError("INVALID_LOGIN", "INVALID_LOGIN: attachments");
      const next: LoginRecord = { ...rec, updatedAt: new Date(this.host.now()).toISOString(), deviceId: this.host.deviceId() };
      if (list.length > 0) next.attachments = list;
      else delete next.attachments;
      try {
        return await this.logins.writeRecord(vaultId, itemId, e.version, next, { online: true });
      } catch (err) {
        if (attempt >= 3 || !isApiError(err, "VERSION_CONFLICT")) throw err;
        await this.content.pull(vaultId);
      }
    }
  }

  async addAttachment(vaultId: string, itemId: string, file: AttachmentFile, progress?: ProgressFn): Promise<LoginEntry> {
    this.ops.writableVault(vaultId);
    this.switchOn();
    const rec = this.logins.record(this.current(vaultId, itemId));
    const files = rec.attachments ?? [];
    if (files.length >= ATTACHMENT_LIMITS.perItem) throw new SdkError("ATTACHMENT_LIMIT", "An item holds at most 10 files");
    // Would the record still fit with one more reference? Shortening the history is allowed, as on any write.
    fitLoginSize({ ...rec, attachments: [...files, { ...PLACEHOLDER, name: cleanAttachmentName(file.name), mime: cleanAttachmentMime(file.mime) }] }, this.host.blobMax());
    const ref = await this.uploadFile(vaultId, itemId, file, progress);
    let written: LoginEntry;
    try {
      written = await this.writeAttachmentList(vaultId, itemId, (list) => [...list.filter((a) => a.id !== ref.id), ref]);
    } catch (e) {
      await this.deleteObject(vaultId, itemId, ref.id).catch(() => undefined);
      throw e;
    }
    try {
      await this.host.gated("POST", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}/attachments/${enc(ref.id)}/complete`, {});
    } catch (e) {
      await this.writeAttachmentList(vaultId, itemId, (list) => list.filter((a) => a.id !== ref.id)).catch(() => undefined);
      await this.deleteObject(vaultId, itemId, ref.id).catch(() => undefined);
      throw mapped(e);
    }
    return written;
  }

  async removeAttachment(vaultId: string, itemId: string, attachmentId: string): Promise<LoginEntry> {
    this.ops.writableVault(vaultId);
    this.switchOn();
    try {
      await this.deleteObject(vaultId, itemId, attachmentId);
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND")) throw mapped(e);
    }
    return this.writeAttachmentList(vaultId, itemId, (list) => list.filter((a) => a.id !== attachmentId));
  }

  async downloadAttachment(vaultId: string, itemId: string, attachmentId: string, progress?: ProgressFn): Promise<AttachmentFile> {
    this.switchOn();
    const e = this.content.login(vaultId, itemId);
    const ref = e ? this.logins.record(e).attachments?.find((a) => a.id === attachmentId) : undefined;
    if (!ref) throw new SdkError("ITEM_NOT_FOUND", "Attachment not found");
    let object: Uint8Array;
    try {
      const answer = await this.host.gated<{ url?: unknown }>("GET", `/v1/vaults/${enc(vaultId)}/items/${enc(itemId)}/attachments/${enc(attachmentId)}`);
      if (typeof answer?.url !== "string") throw unavailable();
      progress?.({ phase: "download", done: 0, total: 1 });
      object = await this.transport.download(answer.url);
      progress?.({ phase: "download", done: 1, total: 1 });
    } catch (err) {
      if (isSdkError(err, "NETWORK") || isSdkError(err, "ATTACHMENT_UNAVAILABLE") || isApiError(err, "NOT_FOUND") || isApiError(err, "ATTACHMENT_UNAVAILABLE")) throw unavailable();
      throw mapped(err);
    }
    const key = fileKeyOf(ref);
    try {
      // The object is bound to this attachment's id and key: one stored under another id is refused.
      const bytes = await openAttachment(key, ref.id, ref.size, object, progress);
      return { name: ref.name, mime: ref.mime, bytes };
    } finally {
      memzero(key);
    }
  }

  /** A new login in another vault with copies of every file; nothing is left there when a step fails. */
  async copyWithAttachments(entry: LoginEntry, targetVaultId: string, folderId: string | null): Promise<LoginEntry> {
    this.switchOn();
    this.ops.writableVault(targetVaultId);
    const rec = this.logins.record(entry);
    const { attachments: files = [], ...rest } = rec;
    const itemId = this.content.newId();
    const created = await this.logins.writeRecord(targetVaultId, itemId, 0, { ...rest, folderId, deviceId: this.host.deviceId(), updatedAt: new Date(this.host.now()).toISOString() }, { online: true });
    const refs: AttachmentRef[] = [];
    try {
      for (const f of files) {
        const file = await this.downloadAttachment(entry.vaultId, entry.itemId, f.id);
        try {
          refs.push(await this.uploadFile(targetVaultId, itemId, file));
        } finally {
          memzero(file.bytes);
        }
      }
      const written = refs.length ? await this.writeAttachmentList(targetVaultId, itemId, () => refs) : created;
      for (const ref of refs) await this.host.gated("POST", `/v1/vaults/${enc(targetVaultId)}/items/${enc(itemId)}/attachments/${enc(ref.id)}/complete`, {});
      return written;
    } catch (e) {
      for (const ref of refs) await this.deleteObject(targetVaultId, itemId, ref.id).catch(() => undefined);
      const now = this.content.login(targetVaultId, itemId);
      if (now) await this.logins.deleteLogin(targetVaultId, itemId).catch(() => undefined);
      throw mapped(e);
    }
  }
}
