import type { ServiceCore } from "../core";
import { HttpError, b64url, json, noContent, obj, str } from "../http";
import { auditSigned, memberVault } from "../vault_access";
import type { ShareLink } from "../vault_world";

// Links to one record for someone without an account: the service keeps only ciphertext and a token hash.

const WRITERS = ["owner", "admin", "manager"] as const;
const EXPIRY_MS: Record<string, number> = { "1h": 3_600_000, "1d": 86_400_000, "7d": 604_800_000, "30d": 2_592_000_000 };

export function registerShareLinkRoutes(service: ServiceCore): void {
  const r = service.router;
  const view = (s: ShareLink) => ({ shareId: s.shareId, itemId: s.itemId, views: s.views, maxViews: s.maxViews, expiresAt: s.expiresAt, hasPassphrase: s.hasPassphrase });

  r.add("POST", "/v1/vaults/{vaultId}/items/{itemId}/share-links", (ctx) => {
    const { v, user } = memberVault(service, ctx, WRITERS);
    const itemId = ctx.params.itemId!;
    const item = v.items.get(itemId);
    if (!item || item.deleted) throw new HttpError(404, "ITEM_NOT_FOUND", "No such record");
    const body = obj(ctx.body);
    const shareId = b64url(body, "shareId");
    if (v.shareLinks.has(shareId)) throw new HttpError(409, "CONFLICT", "Share id already used");
    const maxViews = body.maxViews ?? null;
    const expiresIn = body.expiresIn ?? null;
    if (maxViews !== null && (typeof maxViews !== "number" || !Number.isInteger(maxViews) || maxViews < 1 || maxViews > 100)) {
      throw new HttpError(400, "VALIDATION_ERROR", "maxViews must be 1 to 100");
    }
    if (expiresIn !== null && (typeof expiresIn !== "string" || !(expiresIn in EXPIRY_MS))) throw new HttpError(400, "VALIDATION_ERROR", "expiresIn is not a known lifetime");
    if (maxViews === null && expiresIn === null) throw new HttpError(400, "VALIDATION_ERROR", "A link needs a view limit or a lifetime");
    // A link of codes carries only a window of them, and never for longer than a week.
    if (body.otp !== undefined && expiresIn === "30d") throw new HttpError(400, "VALIDATION_ERROR", "Code links last at most 7 days");
    const hasPassphrase = body.hasPassphrase === true;
    const link: ShareLink = {
      shareId,
      itemId,
      createdBy: user.userId,
      ciphertext: b64url(body, "ciphertext"),
      authTokenHash: b64url(body, "authTokenHash"),
      hasPassphrase,
      kdf: hasPassphrase ? (body.kdf ?? null) : null,
      maxViews,
      views: 0,
      expiresAt: expiresIn ? new Date(service.now() + EXPIRY_MS[expiresIn as string]!).toISOString() : null,
      otp: body.otp ?? null,
      createdAt: service.now(),
    };
    v.shareLinks.set(shareId, link);
    return auditSigned(ctx, v, json({ share: view(link) }, 201));
  });

  r.add("GET", "/v1/vaults/{vaultId}/items/{itemId}/share-links", (ctx) => {
    const { v } = memberVault(service, ctx);
    return json({ shares: [...v.shareLinks.values()].filter((s) => s.itemId === ctx.params.itemId).map(view) });
  });

  r.add("GET", "/v1/vaults/{vaultId}/share-links", (ctx) => {
    const { v } = memberVault(service, ctx);
    return json({ shares: [...v.shareLinks.values()].map(view) });
  });

  r.add("DELETE", "/v1/vaults/{vaultId}/share-links/{shareId}", (ctx) => {
    const { v } = memberVault(service, ctx, WRITERS);
    if (!v.shareLinks.delete(str({ id: ctx.params.shareId }, "id", 128))) throw new HttpError(404, "NOT_FOUND", "No such link");
    return auditSigned(ctx, v, noContent());
  });
}
