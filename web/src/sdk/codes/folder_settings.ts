import { LIMITS, clampLimit, type Limit } from "../platform/platform_config";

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

export const FOLDER_DEPTH_LIMITS = LIMITS["limits.folderMaxDepth"];
export const FOLDERS_PER_VAULT_LIMITS = LIMITS["limits.foldersPerVault"];

function bounded(v: unknown, l: Limit): number {
  return clampLimit(typeof v === "number" ? Math.trunc(v) : v, l);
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
