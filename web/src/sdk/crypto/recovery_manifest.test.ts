import { beforeAll, describe, expect, it } from "vitest";
import { canonicalJson, concatBytes, ed25519Sign, initCrypto, newIdentity, utf8Encode, type Identity } from "./index";
import { RECOVERY_MANIFEST_LABEL, checkRecoveryThreshold, signRecoveryManifest, verifyRecoveryManifest, type RecoveryManifest } from "./recovery_manifest";

let owner: Identity;
beforeAll(async () => {
  await initCrypto();
  owner = newIdentity(1);
});

const circle = (): RecoveryManifest => ({
  schema: 1,
  setupId: "setup-1",
  userId: "u-ana",
  mode: "circle",
  k: 2,
  n: 3,
  waitHours: 72,
  recoveryAuthPub: "cHVi",
  contacts: [
    { contactId: "u-bob", index: 1, fingerprint: "ZmIx" },
    { contactId: "u-carol", index: 2, fingerprint: "ZmIy" },
    { contactId: "u-dan", index: 3, fingerprint: "ZmIz" },
  ],
  createdAt: "2026-03-01T10:00:00.000Z",
});

// Signs any text as the owner would, to reach the shape rules behind the signature.
const signText = (value: unknown) => {
  const text = canonicalJson(value);
  return { text, sig: ed25519Sign(owner.ed25519SecretKey, concatBytes(utf8Encode(RECOVERY_MANIFEST_LABEL), Uint8Array.of(0), utf8Encode(text))) };
};

describe("recovery manifests", () => {
  it("are canonical JSON signed under their label, and read back only with the owner's key", () => {
    const { manifest, manifestSig } = signRecoveryManifest(owner, circle());
    expect(manifest).toBe(canonicalJson(circle()));
    expect(verifyRecoveryManifest(owner.ed25519PublicKey, manifest, manifestSig)).toEqual(circle());
    const other = newIdentity(1);
    const refused: [string, () => unknown][] = [
      ["another owner", () => verifyRecoveryManifest(other.ed25519PublicKey, manifest, manifestSig)],
      ["a changed text", () => verifyRecoveryManifest(owner.ed25519PublicKey, manifest.replace("72", "0"), manifestSig)],
      ["a short signature", () => verifyRecoveryManifest(owner.ed25519PublicKey, manifest, manifestSig.slice(1))],
    ];
    for (const [name, run] of refused) expect(run, name).toThrow(expect.objectContaining({ code: "SIGNATURE_INVALID", message: "recovery manifest signature invalid" }));
  });

  it("refuse a signed text that breaks a shape rule, saying which", () => {
    const base = circle();
    const cases: [string, unknown, string][] = [
      ["schema 2", { ...base, schema: 2 }, "unknown manifest schema"],
      ["a list", [base], "unknown manifest schema"],
      ["mode", { ...base, mode: "family" }, "unknown mode"],
      ["fewer contacts", { ...base, contacts: base.contacts.slice(0, 2) }, "contacts must equal n"],
      ["repeated id", { ...base, contacts: [...base.contacts.slice(0, 2), { ...base.contacts[2]!, contactId: "u-bob" }] }, "contacts must have distinct ids and indices 1..n"],
      ["index 4 of 3", { ...base, contacts: [...base.contacts.slice(0, 2), { ...base.contacts[2]!, index: 4 }] }, "contacts must have distinct ids and indices 1..n"],
      ["negative wait", { ...base, waitHours: -1 }, "invalid waitHours"],
      ["other scope", { ...base, scope: "codes", spaceId: "s" }, "unknown scope"],
      ["scope without space", { ...base, scope: "passwords" }, "invalid scope"],
      ["space without scope", { ...base, spaceId: "s" }, "spaceId without scope"],
    ];
    for (const [name, value, message] of cases) {
      const { text, sig } = signText(value);
      expect(() => verifyRecoveryManifest(owner.ed25519PublicKey, text, sig), name).toThrow(expect.objectContaining({ code: "MANIFEST_INVALID", message }));
    }
    const { text, sig } = signText({ ...base, k: 1 });
    expect(() => verifyRecoveryManifest(owner.ed25519PublicKey, text, sig)).toThrow(expect.objectContaining({ code: "RECOVERY_INVALID_THRESHOLD" }));
  });

  it("allow one emergency contact, or circles of 2 to 7", () => {
    const cases: [string, number, number, boolean][] = [
      ["emergency", 1, 1, true],
      ["emergency", 1, 2, false],
      ["circle", 2, 2, true],
      ["circle", 7, 7, true],
      ["circle", 1, 3, false],
      ["circle", 4, 3, false],
      ["circle", 2, 8, false],
      ["circle", 2.5, 3, false],
    ];
    for (const [mode, k, n, ok] of cases) {
      const check = () => checkRecoveryThreshold(mode, k, n);
      if (ok) expect(check, `${mode} ${k}/${n}`).not.toThrow();
      else expect(check, `${mode} ${k}/${n}`).toThrow("invalid recovery threshold for mode");
    }
  });
});
