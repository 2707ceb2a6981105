import { beforeAll, describe, expect, it } from "vitest";
import {
  carriedSignature,
  initCrypto,
  newIdentity,
  signItem,
  type Identity,
  type ItemAttestation,
  type ItemSignatureContext,
  type VaultRole,
} from "../crypto";
import { classifyItemSignature, itemSignatureAlert, personalVaultRole, type ClassifyInput, type RoleAnswer } from "./item_signature_verdict";

const blob = Uint8Array.from({ length: 64 }, (_, i) => i ^ 0x5a);
const ctx: ItemSignatureContext = { space: "passwords", vaultId: "v1", itemId: "i1", version: 6, keyEpoch: 3, blob };
const at = (who: string) => ({ authorId: who, identityVersion: 1, signedAt: `2026-12-0${who.length}T10:00:00Z` });

let ids: Record<string, Identity>;

function input(sig: unknown, roles: Record<string, RoleAnswer>, change: Partial<ClassifyInput> = {}): ClassifyInput {
  return {
    ctx,
    sig,
    signedSeen: null,
    selfId: "ana",
    key: (authorId) => (ids[authorId] ? { ed25519: ids[authorId]!.ed25519PublicKey, verified: authorId !== "ben" } : undefined),
    role: (_epoch, userId) => roles[userId] ?? "none",
    ...change,
  };
}

describe("signature verdicts", () => {
  beforeAll(async () => {
    await initCrypto();
    ids = { ana: newIdentity(), ben: newIdentity(), cyd: newIdentity() };
  });

  const roles = { ana: "owner", ben: "manager", cyd: "admin" } as Record<string, VaultRole>;

  it.each<[string, () => unknown, Partial<ClassifyInput>, Record<string, RoleAnswer>, object]>([
    ["no signature, never seen signed", () => undefined, {}, roles, { state: "legacy", code: null }],
    ["no signature, version 5 seen signed, now version 6", () => undefined, { signedSeen: 5 }, roles, { state: "unsigned" }],
    ["no signature, this version seen signed", () => null, { signedSeen: 6 }, roles, { state: "legacy" }],
    ["an extra member note", () => ({ ...signItem(ids.ana!, ctx, at("ana")), note: "x" }), {}, roles, { state: "invalid", code: "MALFORMED", signerId: null }],
    ["an unknown signer key", () => signItem(newIdentity(), ctx, at("dan")), {}, roles, { state: "unverifiable", code: "UNKNOWN_KEY", signerId: "dan" }],
    ["a signature by another key", () => signItem(ids.cyd!, ctx, at("ana")), {}, roles, { state: "invalid", code: "SIGNATURE_INVALID", signerId: "ana" }],
    ["no verified manifest", () => signItem(ids.ana!, ctx, at("ana")), { role: () => "unknown" }, roles, { state: "unverifiable", code: "MANIFEST_UNVERIFIED" }],
    ["a write by a viewer", () => signItem(ids.ben!, ctx, at("ben")), {}, { ...roles, ben: "viewer" }, { state: "invalid", code: "AUTHOR_NOT_WRITER" }],
    ["a write by a non-member", () => signItem(ids.ben!, ctx, at("ben")), {}, { ana: "owner" }, { state: "invalid", code: "AUTHOR_NOT_WRITER" }],
    ["a resign by a manager", () => signItem(ids.ben!, ctx, at("ben"), { reason: "resign" }), {}, roles, { state: "invalid", code: "SIGNER_NOT_ADMIN", reason: "resign" }],
    ["a rotate by a manager", () => signItem(ids.ben!, ctx, at("ben"), { reason: "rotate" }), {}, roles, { state: "invalid", code: "SIGNER_NOT_ADMIN" }],
    [
      "a write by a manager",
      () => signItem(ids.ben!, ctx, at("ben")),
      {},
      roles,
      { state: "valid", code: null, signerId: "ben", editorId: "ben", editedAt: at("ben").signedAt, attestedBy: null, pinVerified: false, self: false },
    ],
    ["a write by the reader", () => signItem(ids.ana!, ctx, at("ana")), {}, roles, { state: "valid", editorId: "ana", pinVerified: true, self: true }],
    [
      "a resign by an admin",
      () => signItem(ids.cyd!, ctx, at("cyd"), { reason: "resign" }),
      {},
      roles,
      { state: "valid", editorId: "cyd", attestedBy: "cyd", editedAt: at("cyd").signedAt, pinVerified: true, self: false },
    ],
  ])("%s", (_name, sig, change, roleMap, expected) => {
    expect(classifyItemSignature(input(sig(), roleMap, change))).toMatchObject(expected);
  });

  it("a rotation that carries the earlier write shows its author as editor and the admin as attester", () => {
    const old = { ...ctx, version: 5, keyEpoch: 2, blob: blob.subarray(3) };
    const write = signItem(ids.ben!, old, at("ben"));
    const prev = carriedSignature(write, old)!;
    const rot = signItem(ids.cyd!, ctx, at("cyd"), { reason: "rotate", prev });
    expect(classifyItemSignature(input(rot, roles))).toEqual({
      state: "valid",
      code: null,
      signerId: "cyd",
      signedAt: at("cyd").signedAt,
      reason: "rotate",
      editorId: "ben",
      editedAt: at("ben").signedAt,
      attestedBy: "cyd",
      pinVerified: false,
      self: false,
    });
    // A carried signature that does not verify leaves the admin as editor.
    const forged: ItemAttestation = signItem(ids.cyd!, ctx, at("cyd"), { reason: "rotate", prev: { ...prev, version: 4 } });
    expect(classifyItemSignature(input(forged, roles))).toMatchObject({ state: "valid", editorId: "cyd", attestedBy: "cyd", pinVerified: true });
  });

  it("an invalid verdict raises an alert naming its code and version; others raise none", () => {
    const bad = classifyItemSignature(input(signItem(ids.ben!, ctx, at("ben"), { reason: "resign" }), roles));
    expect(itemSignatureAlert(bad, 6)).toEqual({ kind: "item_signature_invalid", detail: "SIGNER_NOT_ADMIN v6" });
    expect(itemSignatureAlert(classifyItemSignature(input(undefined, roles)), 6)).toBeUndefined();
  });

  it("in a personal vault only the account writes", () => {
    const role = personalVaultRole("ana");
    expect(classifyItemSignature(input(signItem(ids.ana!, ctx, at("ana")), {}, { role }))).toMatchObject({ state: "valid", self: true });
    expect(classifyItemSignature(input(signItem(ids.ben!, ctx, at("ben")), {}, { role }))).toMatchObject({ state: "invalid", code: "AUTHOR_NOT_WRITER" });
  });
});
