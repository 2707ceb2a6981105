import { OtpError } from "../codes/otp_error";
import type { LoginRecord } from "../passwords/login_record";
import { writeCsv } from "./csv";
import { BITWARDEN_COLUMNS } from "./password_csv";

export const PLAIN_EXPORT_WORD = "EXPORTAR";
export const PLAIN_CSV_FILE = { fileName: "Morvalen-contrasenas.csv", mimeType: "text/csv" } as const;

/**
 * The logins in the clear, in Bitwarden's columns. Only a caller that re-authenticated and holds the typed
 * word gets it: the check is repeated here so no other path can write the file.
 */
export function writePlainCsv(
  logins: readonly { record: LoginRecord; folderPath: readonly string[] }[],
  gate: { confirmation: string; reauthenticated: boolean },
): string {
  if (gate.confirmation !== PLAIN_EXPORT_WORD || gate.reauthenticated !== true) {
    throw new OtpError("PASSWORD_REQUIRED", "Plaintext export needs re-authentication and the typed confirmation");
  }
  const rows: string[][] = [[...BITWARDEN_COLUMNS]];
  for (const { record: r, folderPath } of logins) {
    rows.push([
      folderPath.join("/"),
      r.favorite ? "1" : "",
      "login",
      r.title,
      r.notes,
      r.fields.map((f) => `${f.name}: ${f.value}`).join("\n"),
      r.reprompt ? "1" : "0",
      r.urls.map((u) => u.url).join("\n"),
      r.username,
      r.password,
      r.totp?.mode === "embedded" ? r.totp.uri : "",
    ]);
  }
  return writeCsv(rows);
}
