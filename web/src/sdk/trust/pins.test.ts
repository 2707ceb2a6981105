import { beforeAll, describe, expect, it } from "vitest";
import { base64urlEncode, initCrypto } from "../crypto/index";
import { mergePins, pinsEqual, readTrustedIdentityRecord, sameKeys, trustedIdentityItemId, trustedIdentityRecord, type TrustPin } from "./pins";

beforeAll(async () => {
  await initCrypto();
});

const key = (fill: number) => base64urlEncode(new Uint8Array(32).fill(fill));
const T = (day: number) => `2026-03-${String(day).padStart(2, "0")}T10:00:00.000Z`;

function pin(over: Partial<TrustPin> = {}): TrustPin {
  return {
    userId: "ana-1",
    identityVersion: 1,
    pkX25519: key(1),
    pkEd25519: key(2),
    verified: false,
    verifiedAt: null,
    method: "tofu",
    contexts: ["vault_member"],
    pinnedAt: Date.parse(T(1)),
    ...over,
  };
}
const verified = (day: number, over: Partial<TrustPin> = {}) => pin({ verified: true, verifiedAt: T(day), method: "numeric", ...over });

describe("pins of the same keys", () => {
  it("merge into one that keeps the best of both", () => {
    const m = mergePins(
      pin({ identityVersion: 2, contexts: ["vault_member"], pinnedAt: Date.parse(T(5)) }),
      verified(3, { method: "qr", contexts: ["contact", "contact"], pinnedAt: Date.parse(T(2)) }),
    );
    expect(m).toEqual(
      pin({ identityVersion: 2, verified: true, verifiedAt: T(3), method: "qr", contexts: ["contact", "vault_member"], pinnedAt: Date.parse(T(2)) }),
    );
  });

  it("take the later verification, the first one on a tie", () => {
    expect(mergePins(verified(3, { method: "qr" }), verified(8)).verifiedAt).toBe(T(8));
    expect(mergePins(verified(8), verified(3, { method: "qr" })).method).toBe("numeric");
    expect(mergePins(verified(4, { method: "qr" }), verified(4, { method: "manifest" })).method).toBe("qr");
    // A later unverified sighting never unverifies.
    expect(mergePins(verified(4, { method: "qr" }), pin({ pinnedAt: Date.parse(T(9)) }))).toMatchObject({ verified: true, method: "qr" });
  });

  it("merge the same whichever device merges, so two devices stop writing back to each other", () => {
    const pairs: [string, TrustPin, TrustPin, Partial<TrustPin>][] = [
      ["later numeric over earlier qr", verified(3, { method: "qr" }), verified(8), { verifiedAt: T(8), method: "numeric" }],
      ["same time, qr over numeric", verified(4), verified(4, { method: "qr" }), { verifiedAt: T(4), method: "qr" }],
      ["a verification without a time loses to one with it", verified(4, { method: "qr", verifiedAt: null }), verified(2), { verifiedAt: T(2), method: "numeric" }],
    ];
    for (const [name, a, b, expected] of pairs) {
      expect(mergePins(a, b), name).toMatchObject(expected);
      expect(mergePins(b, a), name + " (swapped)").toEqual(mergePins(a, b));
    }
  });

  it("keep the first valid change notice unless a verification came at or after it", () => {
    const cases: [Partial<TrustPin>, Partial<TrustPin>, string | undefined][] = [
      [{ changedDetectedAt: T(6) }, { changedDetectedAt: T(4) }, T(4)],
      [{ changedDetectedAt: "not a date" }, { changedDetectedAt: T(7) }, T(7)],
      [{ changedDetectedAt: T(6) }, { verified: true, verifiedAt: T(6), method: "numeric" }, undefined],
      [{ changedDetectedAt: T(6) }, { verified: true, verifiedAt: T(5), method: "numeric" }, T(6)],
    ];
    for (const [a, b, expected] of cases) expect(mergePins(pin(a), pin(b)).changedDetectedAt).toBe(expected);
  });
});

describe("pins of other keys", () => {
  const other = (over: Partial<TrustPin> = {}) => pin({ pkEd25519: key(9), ...over });
  it("let the better one win whole", () => {
    const cases: [string, TrustPin, TrustPin, "a" | "b"][] = [
      ["verified beats a higher version", pin({ identityVersion: 5 }), verified(2, { pkEd25519: key(9) }), "b"],
      ["higher version", other({ identityVersion: 2 }), pin(), "a"],
      ["later verification", verified(2), verified(6, { pkEd25519: key(9) }), "b"],
      ["later pinning", pin({ pinnedAt: Date.parse(T(9)) }), other(), "a"],
    ];
    for (const [name, a, b, winner] of cases) {
      expect(mergePins(a, b), name).toBe(winner === "a" ? a : b);
      expect(mergePins(b, a), name + " (swapped)").toBe(winner === "a" ? a : b);
    }
  });

  it("fall back to the fingerprint, so both devices choose the same", () => {
    const a = pin();
    const b = other();
    expect(mergePins(a, b)).toBe(mergePins(b, a));
    expect(sameKeys(a, b)).toBe(false);
  });
});

it("pins are equal only when everything that matters is", () => {
  expect(pinsEqual(pin({ contexts: ["vault_member", "contact"] }), pin({ contexts: ["contact", "vault_member"] }))).toBe(true);
  for (const change of [{ identityVersion: 2 }, { verified: true }, { method: "qr" as const }, { changedDetectedAt: T(2) }, { pkX25519: key(7) }, { contexts: [] }]) {
    expect(pinsEqual(pin(), pin(change)), JSON.stringify(change)).toBe(false);
  }
});

describe("pinned-identity records", () => {
  const now = new Date(T(10));
  it("have an id derived from the user id", () => {
    expect(trustedIdentityItemId("ana-1")).toBe("ti_ZyTmUQ6D8FjCj7CNyaX1H0h5sgZnzFIi");
  });

  it("round-trip a pin, filling what a verified pin lacks", () => {
    const p = verified(4, { method: "qr", contexts: ["vault_member", "contact"], changedDetectedAt: T(2) });
    const record = trustedIdentityRecord(p, now, "device-1");
    expect(record).toMatchObject({ schema: 1, type: "trusted-identity", pinnedAt: T(1), updatedAt: T(10), updatedByDevice: "device-1", contexts: ["contact", "vault_member"] });
    expect(readTrustedIdentityRecord(record)).toEqual({ ...p, contexts: ["contact", "vault_member"] });
    const bare = trustedIdentityRecord({ ...verified(4), verifiedAt: null, method: undefined as never }, now, "d");
    expect(bare).toMatchObject({ verifiedAt: T(10), method: "numeric" });
    expect(trustedIdentityRecord({ ...pin(), method: undefined as never }, now, "d")).toMatchObject({ verifiedAt: null, method: "tofu" });
    expect("changedDetectedAt" in trustedIdentityRecord(pin(), now, "d")).toBe(false);
  });

  it("are read strictly", () => {
    const good = trustedIdentityRecord(verified(4), now, "d");
    const refused: [string, Record<string, unknown>][] = [
      ["schema 2", { ...good, schema: 2 }],
      ["other type", { ...good, type: "otp" }],
      ["empty user", { ...good, userId: "" }],
      ["version 0", { ...good, identityVersion: 0 }],
      ["version 1.5", { ...good, identityVersion: 1.5 }],
      ["verified without a time", { ...good, verifiedAt: null }],
      ["fingerprint of other keys", { ...good, pkX25519: key(3) }],
      ["a key of 31 bytes", { ...good, pkEd25519: base64urlEncode(new Uint8Array(31)) }],
    ];
    for (const [name, raw] of refused) expect(readTrustedIdentityRecord(raw), name).toBeNull();
    const lenient = readTrustedIdentityRecord({ ...good, verified: "yes", method: "telepathy", contexts: ["contact", "pen-pal", 3], changedDetectedAt: "soon" });
    expect(lenient).toMatchObject({ verified: false, verifiedAt: null, method: "tofu", contexts: ["contact"] });
    expect(lenient && "changedDetectedAt" in lenient).toBe(false);
  });
});
