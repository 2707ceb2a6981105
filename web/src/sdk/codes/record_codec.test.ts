import { beforeAll, describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode, BlobPurpose, encryptItem, initCrypto, newRandomKey, peekBlobPurpose } from "../crypto/index";
import { folderTombstone, newFolder } from "./folder";
import { newOtpItem } from "./otp_item";
import { defaultPreferences } from "./preferences";
import { decodeRecord, encryptRecord, isNewerRecord, recordBody, type DecodedRecord } from "./record_codec";

beforeAll(async () => {
  await initCrypto();
});

const place = { vaultId: "vault1", itemId: "item1", version: 3, keyEpoch: 2 };
const secret = Uint8Array.from({ length: 20 }, (_, i) => 100 + i);
const AT = "2026-04-01T10:00:00.000Z";

function roundTrip(rec: DecodedRecord, device = "devA") {
  const key = newRandomKey();
  const env = encryptRecord(key, place, recordBody(rec, device));
  return { key, env, back: decodeRecord(key, place, env) };
}

describe("record codec", () => {
  it("seals and reads an OTP item", () => {
    const item = { ...newOtpItem({ secret, issuer: "Acme", account: "bob", folderId: "f1" }, 0), updatedAt: AT };
    const { env, back } = roundTrip({ kind: "otp", item, updatedAt: AT, device: "old" });
    expect(peekBlobPurpose(base64urlDecode(env))).toBe(BlobPurpose.Item);
    expect(back).toEqual({ kind: "otp", item, updatedAt: AT, device: "devA" });
  });

  it("seals and reads folders and their tombstones under the folder purpose", () => {
    const folder = newFolder({ name: "Bancos", deviceId: "x" }, Date.parse(AT));
    const a = roundTrip({ kind: "folder", folder, updatedAt: AT, device: "x" });
    expect(peekBlobPurpose(base64urlDecode(a.env))).toBe(BlobPurpose.FolderRecord);
    expect(a.back).toEqual({ kind: "folder", folder: { ...folder, deviceId: "devA" }, updatedAt: AT, device: "devA" });
    const t = roundTrip({ kind: "tombstone", folder: { parentId: "p" }, updatedAt: AT, device: "x" });
    expect(peekBlobPurpose(base64urlDecode(t.env))).toBe(BlobPurpose.FolderRecord);
    expect(t.back).toEqual({ kind: "tombstone", folder: { parentId: "p" }, updatedAt: AT, device: "devA" });
  });

  it("seals and reads item tombstones and preferences", () => {
    expect(roundTrip({ kind: "tombstone", updatedAt: AT, device: "x" }).back).toEqual({ kind: "tombstone", updatedAt: AT, device: "devA" });
    const prefs = defaultPreferences(Date.parse(AT));
    expect(roundTrip({ kind: "preferences", prefs, updatedAt: AT, device: "x" }).back).toEqual({
      kind: "preferences", prefs: { ...prefs, updatedByDevice: "devA" }, updatedAt: AT, device: "devA",
    });
  });

  it("keeps unreadable records as unknown so they can be written back", () => {
    const raw = { schema: 1, type: "totp", secret: "short", updatedAt: AT, extra: [1] };
    const a = roundTrip({ kind: "unknown", raw, updatedAt: AT, device: "x" });
    expect(a.back).toEqual({ kind: "unknown", raw: { ...raw, updatedByDevice: "devA" }, updatedAt: AT, device: "devA" });
    const future = { schema: 2, type: "folder", name: "x", updatedAt: AT, deviceId: "d9" };
    const b = roundTrip({ kind: "unknown", raw: future, updatedAt: AT, device: "d9" });
    expect(b.back).toMatchObject({ kind: "unknown", device: "d9" });
  });

  it("reads pinned identities with the given reader, else as unknown", () => {
    const raw = { schema: 1, type: "trusted-identity", userId: "u1", updatedAt: AT };
    const key = newRandomKey();
    const env = encryptRecord(key, place, recordBody({ kind: "unknown", raw, updatedAt: AT, device: "" }, "devA"));
    expect(peekBlobPurpose(base64urlDecode(env))).toBe(BlobPurpose.TrustedIdentity);
    expect(decodeRecord(key, place, env)?.kind).toBe("unknown");
    const read = (r: Record<string, unknown>) => (r.userId === "u1" ? { userId: "u1" } : null);
    expect(decodeRecord(key, place, env, { readTrustedIdentity: read })).toMatchObject({ kind: "trusted", pin: { userId: "u1" }, device: "devA" });
  });

  it("fails on a bad preferences record and on a wrong key or place", () => {
    const key = newRandomKey();
    const bad = base64urlEncode(encryptItem(key, { ...place, itemVersion: 3 }, { schema: 2, type: "preferences" }));
    expect(() => decodeRecord(key, place, bad)).toThrow(expect.objectContaining({ name: "OtpError", code: "INVALID_ITEM" }));
    const { env } = roundTrip({ kind: "tombstone", updatedAt: AT, device: "x" });
    expect(() => decodeRecord(newRandomKey(), place, env)).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
    const { key: k2, env: e2 } = roundTrip({ kind: "tombstone", updatedAt: AT, device: "x" });
    expect(() => decodeRecord(k2, { ...place, version: 4 }, e2)).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
  });

  it("skips envelopes of a newer format and of unknown purposes", () => {
    const { key, env } = roundTrip({ kind: "tombstone", updatedAt: AT, device: "x" });
    const blob = base64urlDecode(env);
    const newer = blob.slice();
    newer[0] = 2;
    expect(decodeRecord(key, place, base64urlEncode(newer))).toBeNull();
    const otherAlg = blob.slice();
    otherAlg[1] = 2;
    expect(decodeRecord(key, place, base64urlEncode(otherAlg))).toBeNull();
    const unassigned = blob.slice();
    unassigned[2] = 10;
    expect(decodeRecord(key, place, base64urlEncode(unassigned))).toBeNull();
    const folderEnv = encryptRecord(key, place, { ...folderTombstone(null, AT, "d") });
    const newerFolder = base64urlDecode(folderEnv);
    newerFolder[1] = 9;
    expect(decodeRecord(key, place, base64urlEncode(newerFolder))).toBeNull();
  });
});

describe("isNewerRecord", () => {
  it.each([
    ["2026-01-02T00:00:00.000Z", "a", "2026-01-01T00:00:00.000Z", "z", true],
    ["2026-01-01T00:00:00.000Z", "b", "2026-01-01T00:00:00.000Z", "a", true],
    ["2026-01-01T00:00:00.000Z", "a", "2026-01-01T00:00:00.000Z", "a", false],
    ["2026-01-01T00:00:00.000Z", "z", "2026-01-01T00:00:00.001Z", "a", false],
  ])("%s/%s over %s/%s: %s", (ua, da, ub, db, want) => {
    expect(isNewerRecord({ updatedAt: ua, device: da }, { updatedAt: ub, device: db })).toBe(want);
  });
});
