import { SdkError } from "../api/errors";
import { base64urlDecode, base64urlEncode, memzero, openRootWrapper, sealRootWrapper, spaceWrapperId, type WrapperKind } from "../crypto";
import { disposeKitKeys, formatKitCode, kitKeys } from "../recovery/kit";
import type { SpaceUnlockMethod } from "./space_lock";
import { wrapperOf, type SpaceDescription } from "./space_meta";

// A combined space follows a change of the codes keys or kit: it is opened with whichever key still
// opens it, sealed again under the codes wrap key the session holds now and covered with the new
// codes kit. Each step is skipped when the service already holds its result, so a follow cut short
// (a lost answer, a restart) is simply run again.

/** The root sealed as the primary wrapper under codes keys the account takes on next: opened with them. */
export interface KeptPrimary {
  spaceId: string;
  wrapperId: string;
  spaceKeysVersion: number;
  blob: string;
}

/** What may still open the space, and the kit it is to be covered with (kit codes as their 16 bytes). */
export interface CodesFollowInput {
  kept?: KeptPrimary | null;
  oldKit?: Uint8Array | null;
  newKit?: Uint8Array | null;
}

/** "none": no combined space to follow; "lost": nothing the device holds opens it any more. */
export type CodesFollowResult = "followed" | "none" | "lost";

/** What the follow needs of the space. */
export interface FollowHost {
  codes: { isUnlocked(): boolean; wrapKey(): Uint8Array };
  meta(): SpaceDescription | null;
  refresh(): Promise<boolean>;
  secrets(): { root: Uint8Array } | null;
  rootVersion(): number | null;
  adoptRoot(root: Uint8Array, version: number, method: SpaceUnlockMethod): Promise<void>;
  /** The primary wrapper sealed again under the current codes wrap key. */
  afterCodesKeysChanged(): Promise<void>;
  coverWithCodesKit(code: string): Promise<void>;
}

type Context = { userId: string; spaceId: string; wrapperKind: WrapperKind; wrapperId: string; spaceKeysVersion: number };

function ctxOf(me: SpaceDescription, wrapperKind: WrapperKind, wrapperId: string, spaceKeysVersion: number): Context {
  return { userId: me.space.userId, spaceId: me.space.spaceId, wrapperKind, wrapperId, spaceKeysVersion };
}

/** The root in `blob` when `key` opens it; no alert and no count, since several keys are tried in turn. */
function tryOpen(key: Uint8Array, blob: string | undefined, ctx: Context): Uint8Array | null {
  if (!blob) return null;
  try {
    return openRootWrapper(key, base64urlDecode(blob), ctx);
  } catch {
    return null;
  }
}

function opens(me: SpaceDescription, kind: "primary" | "kit-primary", key: Uint8Array): boolean {
  const w = wrapperOf(me, kind);
  if (!w || w.spaceKeysVersion !== me.space.spaceKeysVersion) return false;
  const root = tryOpen(key, w.blob, ctxOf(me, kind, w.wrapperId, w.spaceKeysVersion));
  memzero(root ?? undefined);
  return root !== null;
}

/** The held root sealed as the primary wrapper would be under `wrapKey`; null unless open in combined mode. */
export function keptPrimaryFor(host: FollowHost, wrapKey: Uint8Array): KeptPrimary | null {
  const secrets = host.secrets();
  const me = host.meta();
  if (!secrets || me?.space.mode !== "combined") return null;
  const wrapperId = wrapperOf(me, "primary")?.wrapperId ?? spaceWrapperId("primary");
  const spaceKeysVersion = host.rootVersion() ?? me.space.spaceKeysVersion;
  const blob = sealRootWrapper(wrapKey, secrets.root, ctxOf(me, "primary", wrapperId, spaceKeysVersion));
  return { spaceId: me.space.spaceId, wrapperId, spaceKeysVersion, blob: base64urlEncode(blob) };
}

export async function followCodesKeys(host: FollowHost, input: CodesFollowInput): Promise<CodesFollowResult> {
  if (!(await host.refresh())) return "none";
  const me = host.meta();
  if (!me || me.space.mode !== "combined") return "none";
  if (!host.codes.isUnlocked()) throw new SdkError("LOCKED", "Desbloquea Códigos");
  const version = me.space.spaceKeysVersion;
  const codesKey = host.codes.wrapKey();
  if (!host.secrets()) {
    const primary = wrapperOf(me, "primary");
    const kitPrimary = wrapperOf(me, "kit-primary");
    const kept = input.kept?.spaceId === me.space.spaceId && input.kept.spaceKeysVersion === version ? input.kept : null;
    const tries: [() => Uint8Array | null, SpaceUnlockMethod][] = [];
    if (primary?.spaceKeysVersion === version) tries.push([() => tryOpen(codesKey, primary.blob, ctxOf(me, "primary", primary.wrapperId, version)), "codes"]);
    if (kept) tries.push([() => tryOpen(codesKey, kept.blob, ctxOf(me, "primary", kept.wrapperId, version)), "codes"]);
    for (const code of [input.oldKit, input.newKit]) {
      if (!code || kitPrimary?.spaceKeysVersion !== version) continue;
      tries.push([
        () => {
          const keys = kitKeys(code);
          try {
            return tryOpen(keys.kitKey, kitPrimary.blob, ctxOf(me, "kit-primary", kitPrimary.wrapperId, version));
          } finally {
            disposeKitKeys(keys);
          }
        },
        "kit",
      ]);
    }
    let opened: { root: Uint8Array; method: SpaceUnlockMethod } | null = null;
    for (const [attempt, method] of tries) {
      const root = attempt();
      if (root) {
        opened = { root, method };
        break;
      }
    }
    // A space set up without the codes kit, or covered by an older one: nothing here opens it, and nothing is wrong with its wrappers.
    if (!opened) return "lost";
    await host.adoptRoot(opened.root, version, opened.method);
  }
  const now = host.meta() ?? me;
  if (!opens(now, "primary", codesKey)) await host.afterCodesKeysChanged();
  if (input.newKit) {
    const keys = kitKeys(input.newKit);
    let covered: boolean;
    try {
      covered = opens(host.meta() ?? now, "kit-primary", keys.kitKey);
    } finally {
      disposeKitKeys(keys);
    }
    if (!covered) await host.coverWithCodesKit(formatKitCode(input.newKit));
  }
  return "followed";
}
