/** What an envelope is for; the value is byte 2 of its header. 10 is deliberately unassigned. */
export const BlobPurpose = {
  Item: 1,
  WrappedSymmetricKey: 2,
  WrappedIdentity: 3,
  Export: 4,
  AuthBox: 5,
  RecoveryShare: 6,
  RecoveryApproval: 7,
  RecoveryBundle: 8,
  RecoveryKeyWrapped: 9,
  FolderRecord: 11,
  PasskeyWrappedWrapKey: 12,
  TrustedIdentity: 13,
  LoginItem: 14,
  SpaceRootWrap: 15,
  ShareLink: 16,
  AuditLabel: 17,
} as const;

export type BlobPurpose = (typeof BlobPurpose)[keyof typeof BlobPurpose];

const KNOWN = new Set<number>(Object.values(BlobPurpose));

export function isBlobPurpose(value: unknown): value is BlobPurpose {
  return typeof value === "number" && KNOWN.has(value);
}
