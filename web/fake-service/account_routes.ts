import { HttpError, b64url, int, json, noContent, obj, type RequestContext } from "./http";
import type { AccountAnswer, DeviceLinkGrant, KitRecoveryData, KitSavedAnswer } from "../src/sdk/api/schema";
import type { Service } from "./service";
import { kitRecoveryMembers } from "./account_service_routes";
import { p256Key } from "./signatures";
import type { KitRecord, UserRecord } from "./state";
import { authenticate, randomIdText } from "./tokens";

const GRANT_TTL_MS = 10 * 60 * 1000;

function kitFields(o: Record<string, unknown>): Pick<KitRecord, "kitAuthPublicKey" | "kitWrappedVaultKey" | "kitWrappedIdentity"> {
  return {
    kitAuthPublicKey: b64url(o, "kitAuthPublicKey", 32),
    kitWrappedVaultKey: b64url(o, "kitWrappedVaultKey"),
    kitWrappedIdentity: b64url(o, "kitWrappedIdentity"),
  };
}

export function registerAccountRoutes(service: Service): void {
  const r = service.router;
  const st = service.state;
  const full = (ctx: RequestContext) => authenticate(st, ctx.headers.authorization, service.now(), "full");
  const active = (ctx: RequestContext): UserRecord => {
    const { user } = full(ctx);
    if (user.state !== "active") throw new HttpError(403, "ACCOUNT_PENDING", "Finish creating the account first");
    return user;
  };

  r.add("GET", "/v1/account", (ctx) => json<AccountAnswer>(service.accountView(active(ctx))));

  r.add("POST", "/v1/account/bootstrap", (ctx) => {
    const { user } = full(ctx);
    if (user.state === "active") throw new HttpError(409, "ALREADY_BOOTSTRAPPED", "The account already has keys");
    const body = obj(ctx.body);
    const salt = b64url(body, "salt", 16);
    const kdfVersion = int(body, "kdfVersion");
    const kit = kitFields(obj(body.recoveryKit));
    b64url(body, "pkX25519", 32);
    b64url(body, "pkEd25519", 32);
    b64url(body, "wrappedIdentity");
    obj(body.personalVault);
    user.salt = salt;
    user.kdfVersion = kdfVersion;
    user.kit = { kitVersion: 1, ...kit, createdAt: service.now(), savedAt: null };
    user.bootstrap = body;
    user.state = "active";
    return json({ userId: user.userId, keysVersion: user.keysVersion });
  });

  r.add("PUT", "/v1/account/recovery-kit", (ctx) => {
    const user = active(ctx);
    const body = obj(ctx.body);
    const kitVersion = int(body, "kitVersion");
    const current = user.kit?.kitVersion ?? 0;
    if (kitVersion !== current + 1) {
      throw new HttpError(409, "KIT_VERSION_CONFLICT", "Recovery kit version conflict", { kitVersion: current });
    }
    user.kit = { kitVersion, ...kitFields(body), createdAt: service.now(), savedAt: null };
    return json({ kitVersion });
  });

  r.add("POST", "/v1/account/kit/saved", (ctx) => {
    const user = active(ctx);
    const kitVersion = int(obj(ctx.body), "kitVersion");
    if (!user.kit || user.kit.kitVersion !== kitVersion) {
      throw new HttpError(409, "KIT_VERSION_CONFLICT", "Recovery kit version conflict", { kitVersion: user.kit?.kitVersion ?? null });
    }
    user.kit.savedAt ??= service.now();
    return json<KitSavedAnswer>({ kitVersion, kitSavedAt: new Date(user.kit.savedAt).toISOString() });
  });

  r.add("DELETE", "/v1/account/recovery-kit", (ctx) => {
    active(ctx).kit = null;
    return noContent();
  });

  r.add("GET", "/v1/account/recovery/kit", (ctx) => {
    const { user } = authenticate(st, ctx.headers.authorization, service.now(), "recovery");
    if (!user.kit) throw new HttpError(404, "NOT_FOUND", "No recovery kit");
    return json<KitRecoveryData>({
      userId: user.userId,
      kdfVersion: user.kdfVersion,
      kitVersion: user.kit.kitVersion,
      kitAuthPublicKey: user.kit.kitAuthPublicKey,
      kitWrappedVaultKey: user.kit.kitWrappedVaultKey,
      kitWrappedIdentity: user.kit.kitWrappedIdentity,
      ...kitRecoveryMembers(user),
    });
  });

  r.add("POST", "/v1/account/device-links", (ctx) => {
    const user = active(ctx);
    const extPub = b64url(obj(ctx.body), "extPub");
    if (!p256Key(extPub)) throw new HttpError(400, "VALIDATION_ERROR", "extPub must be a P-256 public key");
    const grantId = randomIdText();
    st.grants.set(grantId, { grantId, userId: user.userId, extPub, expiresAt: service.now() + GRANT_TTL_MS, revoked: false });
    return json<DeviceLinkGrant>({ grantId, expiresIn: GRANT_TTL_MS / 1000 }, 201);
  });

  r.add("DELETE", "/v1/account/device-links/{grantId}", (ctx) => {
    const user = active(ctx);
    const grant = st.grants.get(ctx.params.grantId!);
    if (!grant || grant.userId !== user.userId) throw new HttpError(404, "NOT_FOUND", "No such grant");
    grant.revoked = true;
    return noContent();
  });
}
