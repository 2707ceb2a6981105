import type { ServiceCore } from "../core";
import { HttpError, b64url, int, json, noContent, obj, type RequestContext } from "../http";
import { ObjectStore } from "../object_store";
import { memberVault, vaultUser } from "../vault_access";

// Files of logins: the service grants uploads to its object store and hands out read addresses;
// it sees only encrypted lengths.

const WRITERS = ["owner", "admin", "manager"] as const;
export const ATTACHMENT_QUOTA_BYTES = 1024 * 1024 * 1024;
const PER_ITEM = 10;
const MAX_FILE_BYTES = 26_214_400;
// The encrypted length of the largest file: header, plaintext and one tag per MiB.
const MAX_OBJECT_BYTES = 45 + MAX_FILE_BYTES + 17 * Math.ceil(MAX_FILE_BYTES / 1_048_576);

/** A value of the configuration, whether published nested or under a dotted name. */
function configValue(values: Record<string, unknown>, path: string): unknown {
  if (path in values) return values[path];
  let at: unknown = values;
  for (const part of path.split(".")) at = typeof at === "object" && at !== null ? (at as Record<string, unknown>)[part] : undefined;
  return at;
}

export function registerAttachmentRoutes(service: ServiceCore): void {
  const r = service.router;
  const store = service.objects;
  const prefix = "/v1/vaults/{vaultId}/items/{itemId}/attachments";

  const enabled = () => {
    if (configValue(service.config.current().values, "attachments.enabled") !== true) throw new HttpError(403, "ATTACHMENTS_DISABLED", "Attachments are not available");
  };
  const liveItem = (ctx: RequestContext, roles?: readonly ("owner" | "admin" | "manager")[]) => {
    const { v, user } = memberVault(service, ctx, roles);
    const item = v.items.get(ctx.params.itemId!);
    if (!item || item.deleted) throw new HttpError(404, "ITEM_NOT_FOUND", "No such record");
    return { v, user };
  };
  const existing = (ctx: RequestContext) => {
    const o = store.objects.get(ObjectStore.keyOf(ctx.params.vaultId!, ctx.params.itemId!, ctx.params.attachmentId!));
    if (!o) throw new HttpError(404, "NOT_FOUND", "No such attachment");
    return o;
  };

  r.add("POST", prefix, (ctx) => {
    enabled();
    const { v, user } = liveItem(ctx, WRITERS);
    const body = obj(ctx.body);
    const attachmentId = b64url(body, "attachmentId", 16);
    const size = int(body, "size");
    if (size < 62 || size > MAX_OBJECT_BYTES) throw new HttpError(413, "ATTACHMENT_TOO_LARGE", "Files up to 25 MB");
    const itemId = ctx.params.itemId!;
    if (store.objects.has(ObjectStore.keyOf(v.vaultId, itemId, attachmentId))) throw new HttpError(409, "CONFLICT", "Attachment id already used");
    const onItem = [...store.objects.values()].filter((o) => o.vaultId === v.vaultId && o.itemId === itemId).length;
    if (onItem >= PER_ITEM) throw new HttpError(409, "ATTACHMENT_LIMIT", "An item holds at most 10 files");
    const used = store.usedBy(user.userId);
    if (used + size > ATTACHMENT_QUOTA_BYTES) {
      throw new HttpError(409, "ATTACHMENT_QUOTA_REACHED", "Attachment storage is full", { used, limit: ATTACHMENT_QUOTA_BYTES });
    }
    const upload = store.grantUpload({ userId: user.userId, vaultId: v.vaultId, itemId, attachmentId, size });
    return json({ upload }, 201);
  });

  r.add("POST", `${prefix}/{attachmentId}/complete`, (ctx) => {
    liveItem(ctx, WRITERS);
    const o = existing(ctx);
    if (!o.bytes) throw new HttpError(409, "ATTACHMENT_NOT_UPLOADED", "The object was not uploaded");
    o.complete = true;
    return noContent();
  });

  r.add("GET", `${prefix}/{attachmentId}`, (ctx) => {
    liveItem(ctx);
    const o = existing(ctx);
    if (!o.bytes) throw new HttpError(404, "NOT_FOUND", "No such attachment");
    return json({ url: store.downloadUrl(o.key) });
  });

  r.add("DELETE", `${prefix}/{attachmentId}`, (ctx) => {
    memberVault(service, ctx, WRITERS);
    store.remove(existing(ctx).key);
    return noContent();
  });

  r.add("GET", "/v1/attachments/usage", (ctx) => {
    const user = vaultUser(service, ctx);
    return json({ used: store.usedBy(user.userId), limit: ATTACHMENT_QUOTA_BYTES, perItem: PER_ITEM, maxFileBytes: MAX_FILE_BYTES });
  });
}
