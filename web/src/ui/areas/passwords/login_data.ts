// One login as the pages see it, read again whenever the space's content changes.
import { useEffect, useMemo, useState } from "react";

import { parseLoginRecord, type LoginRecord } from "../../../sdk/passwords/login_record";
import type { LoginEntry, VaultSummary } from "../../../sdk/passwords/space_content";
import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { useSpace } from "./space_hooks";

const CONTENT_EVENTS = ["logins.changed", "folders.changed", "sharing.changed", "space.unlocked", "space.locked", "space.synced"];

/** A number that grows on every change of the space's content. */
export function useContentVersion(space: PasswordsSpace): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((v) => v + 1);
    const stops = CONTENT_EVENTS.map((name) => space.events.on(name, bump));
    return () => {
      for (const stop of stops) stop();
    };
  }, [space]);
  return version;
}

export interface LoginView {
  entry: LoginEntry;
  record: LoginRecord;
  vault: VaultSummary | null;
  writable: boolean;
}

export function isWritable(vault: VaultSummary | null | undefined): boolean {
  return !!vault && vault.role !== "viewer" && !vault.blocked;
}

export function writableVaults(space: PasswordsSpace): VaultSummary[] {
  return space.unlocked ? space.listVaults().filter(isWritable) : [];
}

export function useLoginView(vaultId: string, itemId: string): { space: PasswordsSpace; view: LoginView | null; version: number } {
  const space = useSpace();
  const version = useContentVersion(space);
  const entry = space.unlocked ? space.getLogin(vaultId, itemId) : null;
  const view = useMemo(() => {
    if (!entry) return null;
    const vault = space.listVaults().find((v) => v.vaultId === vaultId) ?? null;
    return { entry, record: parseLoginRecord(entry.login), vault, writable: isWritable(vault) };
  }, [entry, space, vaultId, version]); // eslint-disable-line react-hooks/exhaustive-deps
  return { space, view, version };
}
