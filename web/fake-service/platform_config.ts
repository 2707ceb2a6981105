import { createPrivateKey, createPublicKey, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { LOCAL_CONFIG_KEY } from "./local_config_key";

/** What the local app needs switched on to offer every feature the local service serves. */
export const PRODUCT_CONFIG_VALUES: Record<string, unknown> = {
  flags: {
    folders: { enabled: true },
    unlockWithDevice: { enabled: true },
    signinWithDevice: { enabled: true },
    secretKey: { enabled: true },
    passwords: { enabled: true, combinedMode: { enabled: true }, desktopQuickSearch: { enabled: true }, breachCheck: { enabled: true } },
    maskedEmail: { enabled: true },
    auditLabels: { enabled: true },
  },
  attachments: { enabled: true },
  limits: {
    itemsPerVault: 10_000,
    blobMaxBytes: 8_192,
    tombstoneRetentionDays: 180,
    foldersPerVault: 200,
    folderMaxDepth: 3,
    passwordHistoryPerItem: 10,
  },
  security: {
    recovery: { defaultWaitHours: 72, minWaitHours: 24, maxWaitHours: 168, requestExpiryDays: 7 },
    lock: { autoLockMinutesDefault: 5, passwordRepromptDaysDefault: 14, passwordsAutoLockMinutesDefault: 5 },
  },
};

/**
 * How the service may lie about its configuration: `tampered` changes a value under the old
 * signature, `unknown_key` names a key id nobody pins, `short_signature` drops the last byte.
 */
export const CONFIG_LIES = ["tampered", "unknown_key", "short_signature"] as const;
export type ConfigLie = (typeof CONFIG_LIES)[number];

export interface ConfigDocument {
  configVersion: number;
  issuedAt: string;
  values: Record<string, unknown>;
  keyId: string;
  signature: string;
}

// The service's own canonical form (sorted keys), written apart from the client's on purpose.
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(",")}]`;
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(o[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(v);
}

export function signedConfigMessage(doc: Pick<ConfigDocument, "configVersion" | "issuedAt" | "values">): Buffer {
  const body = canonical({ configVersion: doc.configVersion, issuedAt: doc.issuedAt, values: doc.values });
  return Buffer.concat([Buffer.from("tavimoro/v1/platform-config"), Buffer.from([0]), Buffer.from(body, "utf8")]);
}

/** The committed test key of the local service, which the "local" profile pins. */
export function localConfigKey(): { keyId: string; privateKeyPem: string } {
  const pem = readFileSync(join(fileURLToPath(new URL(".", import.meta.url)), "local_config_key.pem"), "utf8");
  return { keyId: LOCAL_CONFIG_KEY.keyId, privateKeyPem: pem };
}

/** The signed platform configuration: a P-256 key (fresh unless given) and the document it signs. */
export class SignedConfig {
  readonly keyId: string;
  readonly spkiBase64Url: string;
  lie: ConfigLie | null = null;
  private readonly key: KeyObject;
  private doc: ConfigDocument;

  constructor(
    private readonly now: () => number,
    key?: { keyId: string; privateKeyPem: string },
    values: Record<string, unknown> = PRODUCT_CONFIG_VALUES,
  ) {
    if (key) {
      this.key = createPrivateKey(key.privateKeyPem);
      this.keyId = key.keyId;
    } else {
      this.key = generateKeyPairSync("ec", { namedCurve: "prime256v1" }).privateKey;
      this.keyId = `test-${randomBytes(6).toString("base64url")}`;
    }
    this.spkiBase64Url = createPublicKey(this.key).export({ type: "spki", format: "der" }).toString("base64url");
    this.doc = this.sign(1, values);
  }

  private sign(configVersion: number, values: Record<string, unknown>): ConfigDocument {
    const unsigned = { configVersion, issuedAt: new Date(this.now()).toISOString(), values: structuredClone(values) };
    const signature = sign("sha256", signedConfigMessage(unsigned), { key: this.key, dsaEncoding: "ieee-p1363" }).toString("base64url");
    return { ...unsigned, keyId: this.keyId, signature };
  }

  /** Signs new values; the version moves on unless one is given (a lower one lets a test replay). */
  publish(values: Record<string, unknown>, configVersion = this.doc.configVersion + 1): ConfigDocument {
    this.doc = this.sign(configVersion, values);
    return this.doc;
  }

  current(): ConfigDocument {
    return structuredClone(this.doc);
  }

  /** The document as the service answers it, lies included. */
  served(): ConfigDocument {
    const doc = this.current();
    if (this.lie === "tampered") {
      const limits = (doc.values.limits ??= {}) as Record<string, unknown>;
      limits.itemsPerVault = typeof limits.itemsPerVault === "number" ? limits.itemsPerVault + 1 : 100_000;
    } else if (this.lie === "unknown_key") doc.keyId = `${doc.keyId}-other`;
    else if (this.lie === "short_signature") doc.signature = Buffer.from(doc.signature, "base64url").subarray(0, 63).toString("base64url");
    return doc;
  }
}
