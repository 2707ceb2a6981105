// The unlocked space as the list pages read it: logins with their records, vaults, folders and the
// health counts, worked out again only when the space says its content changed.
import { useEffect, useMemo, useState } from "react";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { VaultSummary } from "../../../sdk/passwords/space_content";
import { rowKey, type FolderInfo, type Row } from "./list_model";

export interface ListData {
  rows: Row[];
  vaults: VaultSummary[];
  folders: ReadonlyMap<string, FolderInfo[]>;
  /** Logins the health report finds weak. */
  weak: ReadonlySet<string>;
  /** Logins with a weak or reused password. */
  toReview: number;
}

// Vaults made, shared or given a new key elsewhere change the tree as much as logins do.
const EVENTS = ["logins.changed", "folders.changed", "sharing.changed", "space.unlocked", "space.locked", "writeRejected"] as const;

function read(space: PasswordsSpace): ListData {
  if (!space.unlocked) return { rows: [], vaults: [], folders: new Map(), weak: new Set(), toReview: 0 };
  const rows = space.listLogins().map((entry) => ({ entry, record: space.logins.record(entry) }));
  const vaults = space.listVaults().filter((v) => v.manifestStatus !== "invalid");
  const folders = new Map<string, FolderInfo[]>();
  for (const v of vaults) {
    try {
      folders.set(v.vaultId, space.listFolders(v.vaultId));
    } catch {
      // A vault that cannot be read shows no folders.
      folders.set(v.vaultId, []);
    }
  }
  let weak = new Set<string>();
  let toReview = 0;
  try {
    const report = space.healthReport();
    weak = new Set(report.weak.map(rowKey));
    const flagged = new Set(weak);
    for (const group of report.reused) for (const r of group.items) flagged.add(rowKey(r));
    toReview = flagged.size;
  } catch {
    // Without a report there is no banner.
  }
  return { rows, vaults, folders, weak, toReview };
}

export function useListData(space: PasswordsSpace): ListData {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((n) => n + 1);
    const stops = EVENTS.map((name) => space.events.on(name, bump));
    return () => {
      for (const stop of stops) stop();
    };
  }, [space]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => read(space), [space, version]);
}
