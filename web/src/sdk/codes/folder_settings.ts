export interface FolderSettings {
  enabled: boolean;
  maxDepth: number;
  perVault: number;
}

export interface FolderOptions {
  enabled?: boolean;
  maxDepth?: number;
  perVault?: number;
}

/** What the folder settings read of the platform configuration: its values under dotted keys. */
export interface PlatformConfigReader {
  get(): { values: Readonly<Record<string, unknown>> };
}

export const FOLDER_DEPTH_LIMITS = { min: 1, max: 3, default: 3 } as const;
export const FOLDERS_PER_VAULT_LIMITS = { min: 10, max: 500, default: 200 } as const;

function bounded(v: unknown, l: { min: number; max: number; default: number }): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return l.default;
  return Math.min(l.max, Math.max(l.min, Math.trunc(v)));
}

/**
 * Folder switches and limits: the client options first, else the platform configuration
 * (a flat map of its keys to values).
 */
export function folderSettings(options: FolderOptions = {}, config: Readonly<Record<string, unknown>> = {}): FolderSettings {
  return {
    enabled: options.enabled ?? config["flags.folders.enabled"] === true,
    maxDepth: bounded(options.maxDepth ?? config["limits.folderMaxDepth"], FOLDER_DEPTH_LIMITS),
    perVault: bounded(options.perVault ?? config["limits.foldersPerVault"], FOLDERS_PER_VAULT_LIMITS),
  };
}
