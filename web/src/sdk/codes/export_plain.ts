import { isoTime, type OtpItem } from "./otp_item";
import { OtpError } from "./otp_error";
import { formatOtpauthUri } from "./otpauth_uri";
import { encodeUtf8 } from "./text_encodings";
import { utcDate, type ExportedFile } from "./export_file";

export interface PlainExportOptions {
  warningAccepted: boolean;
  /** Asks for the master password again; true when it was right. */
  reauthenticate: () => Promise<boolean>;
  groupByFolder?: boolean;
  folderPathOf?: (item: OtpItem) => readonly string[];
  now?: Date | number;
}


export async function exportPlain(items: readonly OtpItem[], options: PlainExportOptions): Promise<ExportedFile> {
  if (options.warningAccepted !== true) throw new OtpError("WARNING_NOT_ACCEPTED", "The plain-text export warning was not accepted");
  let ok = false;
  try {
    ok = (await options.reauthenticate()) === true;
  } catch {
    ok = false;
  }
  if (!ok) throw new OtpError("REAUTH_FAILED", "Master password is incorrect");
  const lines: string[] = [];
  const pathOf = options.folderPathOf;
  if (options.groupByFolder && pathOf) {
    const groups = new Map<string, { label: string; uris: string[] }>();
    for (const item of items) {
      const names = pathOf(item).map((n) => n.replace(/\r\n|[\r\n]/g, " "));
      const label = names.join(" / ");
      const key = JSON.stringify(names);
      const group = groups.get(key) ?? { label, uris: [] };
      groups.set(key, group);
      group.uris.push(formatOtpauthUri(item));
    }
    const root = groups.get("[]");
    if (root) lines.push(...root.uris);
    const rest = [...groups.entries()].filter(([k]) => k !== "[]").map(([, g]) => g);
    const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
    rest.sort((a, b) => collator.compare(a.label, b.label));
    for (const g of rest) lines.push(`# ${g.label}`, ...g.uris);
  } else {
    for (const item of items) lines.push(formatOtpauthUri(item));
  }
  const text = lines.length > 0 ? `${lines.join("\n")}\n` : "";
  const at = isoTime(options.now ?? Date.now());
  return { fileName: `morvalen-otpauth-${utcDate(at)}.txt`, mimeType: "text/plain", bytes: encodeUtf8(text) };
}

export interface ExportableVault {
  type: string;
  role: string;
  blocked?: boolean;
}

/** Personal and family vaults the user may read in full; team vaults never leave from here. */
export function exportableVaults<V extends ExportableVault>(vaults: readonly V[]): V[] {
  return vaults.filter((v) => v.role !== "viewer" && v.blocked !== true && (v.type === "personal" || v.type === "family"));
}
