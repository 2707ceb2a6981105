import { beforeAll, describe, expect, it } from "vitest";
import {
  base64urlDecode,
  base64urlEncode,
  ed25519Verify,
  concatBytes,
  initCrypto,
  newIdentity,
  padRecord,
  publicIdentity,
  randomBytes,
  utf8Encode,
  verifyRecoveryManifest,
  identitySecrets,
  type Identity,
  type RecoveryMode,
} from "../crypto";
import {
  combineRecoveryApprovals,
  decodeSharePayload,
  newRecoveryEphemeral,
  newRecoveryRequestId,
  openRecoveryApproval,
  openRecoveryBundle,
  openRecoveryShare,
  recoveryAuthKeys,
  recoveryBundleEpoch,
  recoveryProof,
  sealRecoveryApproval,
  sealRecoveryBundle,
  sealRecoveryShare,
  setupRecovery,
  signRecoveryAction,
  unwrapRecoveryKey,
  type ApprovalInput,
  type RecoverySharePayload,
} from "./social";

interface Person {
  userId: string;
  identity: Identity;
}
const person = (userId: string): Person => ({ userId, identity: newIdentity() });
const pub = (p: Person) => publicIdentity(p.identity, p.userId);

function circle(mode: RecoveryMode, k: number, n: number) {
  const owner = person("owner-1");
  const contacts = Array.from({ length: n }, (_, i) => person(`contact-${i + 1}`));
  const wrapKey = randomBytes(32);
  const vaultKey = randomBytes(32);
  const config = setupRecovery({
    identity: owner.identity,
    userId: owner.userId,
    mode,
    k,
    waitHours: 72,
    verifiedContacts: contacts.map(pub),
    createdAt: "2026-12-16T07:00:00.000Z",
    bundleOf: { scope: "codes", wrapKey, vaultKey, vaultKeyEpoch: 3 },
  });
  const manifest = verifyRecoveryManifest(owner.identity.ed25519PublicKey, config.manifest, base64urlDecode(config.manifestSig));
  const requestId = newRecoveryRequestId();
  const ephemeral = newRecoveryEphemeral();
  const setupId = base64urlDecode(config.setupId);
  /** What contact i (0-based) guards, opened as the contact would. */
  const guarded = (i: number) =>
    openRecoveryShare({
      identity: contacts[i]!.identity,
      contactId: contacts[i]!.userId,
      verifiedUser: pub(owner),
      context: { setupId, index: i + 1, k, n },
      shareBlob: base64urlDecode(config.shares[i]!.shareBlob),
      sig: base64urlDecode(config.shares[i]!.sig),
    });
  const approve = (i: number, change: (p: RecoverySharePayload) => void = () => {}): ApprovalInput => {
    const payload = guarded(i);
    change(payload);
    const sealed = sealRecoveryApproval({ identity: contacts[i]!.identity, contactId: contacts[i]!.userId, requestId, pkEphemeral: ephemeral.publicKey, payload });
    return { contact: pub(contacts[i]!), index: i + 1, ...sealed };
  };
  return { owner, contacts, wrapKey, vaultKey, config, manifest, requestId, ephemeral, setupId, guarded, approve };
}

/** A share value with one bit flipped, keeping everything else of the payload. */
const flipShare = (p: RecoverySharePayload) => {
  const v = base64urlDecode(p.share);
  v[0] = v[0]! ^ 1;
  p.share = base64urlEncode(v);
};

describe("social recovery keys and boxes", () => {
  beforeAll(initCrypto);

  it("a 3-of-5 circle: any three approvals rebuild the key, which opens the bundle and the owner's copy", () => {
    const c = circle("circle", 3, 5);
    expect(c.manifest).toMatchObject({ mode: "circle", k: 3, n: 5, waitHours: 72, userId: "owner-1", setupId: c.config.setupId });
    expect(c.manifest.contacts.map((x) => [x.contactId, x.index])).toEqual(c.contacts.map((p, i) => [p.userId, i + 1]));
    for (const pick of [
      [0, 1, 2],
      [4, 2, 0],
      [1, 3, 4],
    ]) {
      const result = combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals: pick.map((i) => c.approve(i)) });
      expect(result.rejected).toEqual([]);
      expect(result.usedIndices).toEqual([...pick].sort().map((i) => i + 1));
      expect(base64urlEncode(recoveryAuthKeys(result.recoveryKey).publicKey)).toBe(c.config.recoveryAuthPub);
      const opened = openRecoveryBundle(result.recoveryKey, base64urlDecode(c.config.bundle), { userId: "owner-1", setupId: c.setupId, identityVersion: 1 });
      expect(opened.vaultKey).toEqual(c.vaultKey);
      expect(identitySecrets(opened.identity)).toEqual(identitySecrets(c.owner.identity));
      expect(opened.vaultKeyEpoch).toBe(3);
      expect(unwrapRecoveryKey(c.wrapKey, base64urlDecode(c.config.wrappedRecoveryKey), "owner-1", c.setupId)).toEqual(result.recoveryKey);
    }
  });

  it("an altered share is passed over for a combination that matches and reported invalid_share", () => {
    const c = circle("circle", 3, 5);
    // The altered one comes first, so the first combination tried is wrong.
    const approvals = [c.approve(1, flipShare), c.approve(0), c.approve(3), c.approve(4)];
    const result = combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals });
    expect(result.usedIndices).toEqual([1, 4, 5]);
    expect(result.rejected).toEqual([{ contactId: "contact-2", index: 2, reason: "invalid_share" }]);
    expect(base64urlEncode(recoveryAuthKeys(result.recoveryKey).publicKey)).toBe(c.config.recoveryAuthPub);
  });

  it("rejects approvals for their reasons and counts only the rest", () => {
    const c = circle("circle", 2, 4);
    const changed = { ...pub(c.contacts[1]!), x25519PublicKey: newIdentity().x25519PublicKey };
    const otherRequest = newRecoveryRequestId();
    const stranger = person("contact-9");
    const cases: Array<[string, ApprovalInput]> = [
      ["not_in_manifest", { ...c.approve(0), index: 2 }],
      ["not_in_manifest", { ...c.approve(0), contact: pub(stranger) }],
      ["fingerprint_mismatch", { ...c.approve(1), contact: changed }],
      ["fingerprint_mismatch", { ...c.approve(1), contact: { ...pub(c.contacts[1]!), ed25519PublicKey: new Uint8Array(31) } }],
      ["SIGNATURE_INVALID", { ...c.approve(2), sig: c.approve(3).sig }],
      [
        "SIGNATURE_INVALID",
        (() => {
          const payload = c.guarded(2);
          const sealed = sealRecoveryApproval({ identity: c.contacts[2]!.identity, contactId: "contact-3", requestId: otherRequest, pkEphemeral: c.ephemeral.publicKey, payload });
          return { contact: pub(c.contacts[2]!), index: 3, ...sealed };
        })(),
      ],
      ["payload_mismatch", c.approve(2, (p) => void (p.k = 3))],
      ["payload_mismatch", c.approve(2, (p) => void (p.recoveryAuthPub = base64urlEncode(randomBytes(32))))],
      ["AUTH_FAILED", c.approve(2, (p) => void (p.index = 4))],
    ];
    for (const [reason, approval] of cases) {
      const attempt = () => combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals: [c.approve(3), approval] });
      expect(attempt, reason).toThrow(expect.objectContaining({ code: "SHAMIR_INSUFFICIENT_SHARES", message: "not enough valid approvals" }));
    }
    const approvals = [c.approve(3), ...cases.map(([, a]) => a), c.approve(3), c.approve(0)];
    const result = combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals });
    expect(result.usedIndices).toEqual([1, 4]);
    expect(result.rejected.map((r) => r.reason)).toEqual([...cases.map(([r]) => r), "duplicate_index"]);
  });

  it("k approvals that all carry wrong shares match no combination", () => {
    const c = circle("circle", 2, 3);
    const approvals = [c.approve(0, flipShare), c.approve(1, flipShare)];
    expect(() => combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals })).toThrow(
      expect.objectContaining({ code: "RECOVERY_KEY_MISMATCH", message: "no combination of shares matches recoveryAuthPub" }),
    );
  });

  it("emergency mode needs its single contact; thresholds outside the modes are refused at setup", () => {
    const c = circle("emergency", 1, 1);
    const result = combineRecoveryApprovals({ manifest: c.manifest, ephemeral: c.ephemeral, requestId: c.requestId, approvals: [c.approve(0)] });
    expect(result.usedIndices).toEqual([1]);
    for (const [mode, k, n] of [
      ["circle", 1, 3],
      ["circle", 4, 3],
      ["circle", 2, 8],
      ["emergency", 1, 2],
    ] as const) {
      expect(() => circle(mode, k, n), `${mode} ${k}/${n}`).toThrow(
        expect.objectContaining({ code: "RECOVERY_INVALID_THRESHOLD", message: "invalid recovery threshold for mode" }),
      );
    }
  });

  it("a contact opens only a share the pinned owner signed, for its own place", () => {
    const c = circle("circle", 2, 3);
    const open = (over: Partial<Parameters<typeof openRecoveryShare>[0]>) => () =>
      openRecoveryShare({
        identity: c.contacts[0]!.identity,
        contactId: "contact-1",
        verifiedUser: pub(c.owner),
        context: { setupId: c.setupId, index: 1, k: 2, n: 3 },
        shareBlob: base64urlDecode(c.config.shares[0]!.shareBlob),
        sig: base64urlDecode(c.config.shares[0]!.sig),
        ...over,
      });
    expect(open({})().index).toBe(1);
    const impostor = person("owner-1");
    const cases: Array<[string, ReturnType<typeof open>, string, string]> = [
      ["another owner key", open({ verifiedUser: pub(impostor) }), "SIGNATURE_INVALID", "share not signed by the verified user"],
      ["another contact's share", open({ shareBlob: base64urlDecode(c.config.shares[1]!.shareBlob) }), "SIGNATURE_INVALID", "share not signed by the verified user"],
      ["another index", open({ context: { setupId: c.setupId, index: 2, k: 2, n: 3 } }), "AUTH_FAILED", "blob authentication failed"],
      ["another setup", open({ context: { setupId: randomBytes(16), index: 1, k: 2, n: 3 } }), "AUTH_FAILED", "blob authentication failed"],
      ["another threshold", open({ context: { setupId: c.setupId, index: 1, k: 3, n: 3 } }), "AUTH_FAILED", "blob authentication failed"],
    ];
    for (const [name, run, code, message] of cases) expect(run, name).toThrow(expect.objectContaining({ code, message }));
  });

  it("an owner's payload that disagrees with its box context is refused", () => {
    const owner = person("owner-1");
    const contact = person("contact-1");
    const setupId = randomBytes(16);
    const payload: RecoverySharePayload = {
      schema: 1,
      setupId: base64urlEncode(randomBytes(16)),
      userId: "owner-1",
      k: 2,
      n: 3,
      index: 1,
      share: base64urlEncode(randomBytes(32)),
      recoveryAuthPub: base64urlEncode(randomBytes(32)),
    };
    const sealed = sealRecoveryShare({ identity: owner.identity, contact: pub(contact), payload });
    // The box was made for the payload's own setupId; a contact told another one refuses it.
    expect(() =>
      openRecoveryShare({ identity: contact.identity, contactId: "contact-1", verifiedUser: pub(owner), context: { setupId, index: 1, k: 2, n: 3 }, ...sealed }),
    ).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
    const ephemeral = newRecoveryEphemeral();
    const requestId = newRecoveryRequestId();
    const approval = sealRecoveryApproval({ identity: contact.identity, contactId: "contact-1", requestId, pkEphemeral: ephemeral.publicKey, payload: { ...payload, userId: "owner-2" } });
    expect(() =>
      openRecoveryApproval({ ephemeral, contact: pub(contact), userId: "owner-2", requestId, setupId: base64urlDecode(payload.setupId), index: 2, ...approval }),
    ).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
    expect(
      openRecoveryApproval({ ephemeral, contact: pub(contact), userId: "owner-2", requestId, setupId: base64urlDecode(payload.setupId), index: 1, ...approval }).userId,
    ).toBe("owner-2");
  });

  it("reads share payloads strictly", () => {
    const good = { schema: 1, setupId: base64urlEncode(randomBytes(16)), userId: "u", k: 2, n: 3, index: 1, share: base64urlEncode(randomBytes(32)), recoveryAuthPub: base64urlEncode(randomBytes(32)) };
    const pad = (v: unknown) => padRecord(utf8Encode(JSON.stringify(v)));
    expect(decodeSharePayload(pad(good))).toEqual(good);
    const cases: Array<[unknown, string]> = [
      [[good], "expected JSON object"],
      ["text", "expected JSON object"],
      [{ ...good, schema: 2 }, "unknown share schema"],
      [{ ...good, setupId: undefined }, "missing setupId"],
      [{ ...good, userId: 7 }, "missing userId"],
      [{ ...good, k: "2" }, "missing k"],
      [{ ...good, index: 1.5 }, "missing index"],
      [{ ...good, setupId: base64urlEncode(randomBytes(15)) }, "setupId has wrong length"],
      [{ ...good, share: base64urlEncode(randomBytes(33)) }, "share has wrong length"],
      [{ ...good, share: "not base64url!" }, "share has wrong length"],
      [{ ...good, recoveryAuthPub: "" }, "recoveryAuthPub has wrong length"],
    ];
    for (const [value, message] of cases) {
      expect(() => decodeSharePayload(pad(value)), message).toThrow(expect.objectContaining({ code: "PAYLOAD_MISMATCH", message }));
    }
  });

  it("the bundle keeps the personal vault's key epoch under authentication and refuses a wrong length", () => {
    const owner = person("owner-1");
    const recoveryKey = randomBytes(32);
    const setupId = randomBytes(16);
    const blob = sealRecoveryBundle(recoveryKey, { vaultKey: randomBytes(32), identity: owner.identity, vaultKeyEpoch: 7 }, { userId: "owner-1", setupId });
    expect(recoveryBundleEpoch(blob)).toBe(7);
    const place = { userId: "owner-1", setupId, identityVersion: 1 };
    expect(openRecoveryBundle(recoveryKey, blob, place).vaultKeyEpoch).toBe(7);
    // The epoch sits in the header (bytes 3..6), which is authenticated: a lying service cannot move it.
    const moved = Uint8Array.from(blob);
    moved[6] = moved[6]! ^ 1;
    expect(() => openRecoveryBundle(recoveryKey, moved, place)).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
    expect(() => openRecoveryBundle(randomBytes(32), blob, place)).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
    expect(() => openRecoveryBundle(recoveryKey, blob, { ...place, identityVersion: 2 })).toThrow(expect.objectContaining({ code: "AUTH_FAILED" }));
  });

  it("the proof and the action signatures verify under their keys and labels", () => {
    const recoveryKey = randomBytes(32);
    const auth = recoveryAuthKeys(recoveryKey);
    expect(recoveryAuthKeys(recoveryKey).publicKey).toEqual(auth.publicKey);
    const requestId = randomBytes(16);
    const challenge = randomBytes(32);
    const proof = recoveryProof(auth.secretKey, requestId, challenge);
    expect(ed25519Verify(auth.publicKey, concatBytes(utf8Encode("tavimoro/v1/recovery-proof"), requestId, challenge), proof)).toBe(true);
    expect(() => recoveryProof(auth.secretKey, randomBytes(15), challenge)).toThrow(expect.objectContaining({ code: "INVALID_INPUT", message: expect.stringContaining("requestId") }));
    expect(() => recoveryProof(auth.secretKey, requestId, randomBytes(31))).toThrow(expect.objectContaining({ code: "INVALID_INPUT", message: expect.stringContaining("challenge") }));
    const me = person("owner-1");
    for (const action of ["cancel", "decline"] as const) {
      const sig = base64urlDecode(signRecoveryAction(me.identity, action, requestId));
      expect(ed25519Verify(me.identity.ed25519PublicKey, concatBytes(utf8Encode(action), requestId), sig)).toBe(true);
    }
  });

  it("a tampered manifest is refused; each contact holds its own share", () => {
    const c = circle("circle", 2, 3);
    const tampered = c.config.manifest.replace('"k":2', '"k":3');
    expect(() => verifyRecoveryManifest(c.owner.identity.ed25519PublicKey, tampered, base64urlDecode(c.config.manifestSig))).toThrow(
      expect.objectContaining({ code: "SIGNATURE_INVALID", message: "recovery manifest signature invalid" }),
    );
    const values = [0, 1, 2].map((i) => c.guarded(i).share);
    expect(new Set(values).size).toBe(3);
  });
});
