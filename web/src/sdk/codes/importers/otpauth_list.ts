import { OtpError } from "../otp_error";
import { parseOtpauthUri } from "../otpauth_uri";
import { guarded, ImportCollector, readText, type ImportOptions, type ImportResult, type ImportSource } from "./common";

/** One URI per line; blank lines and "#" comments are skipped, every issue names its line. */
export function readOtpauthLines(text: string, source: ImportSource, now: Date | number): ImportResult {
  const c = new ImportCollector(source, now);
  let uris = 0;
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) return;
    uris++;
    c.add(index, () => {
      const { item, warnings } = parseOtpauthUri(line, now);
      for (const w of warnings) c.warn(index, w);
      return item;
    });
  });
  if (uris === 0) throw new OtpError("INVALID_FORMAT", "No otpauth URIs found");
  return c.result();
}

export function importOtpauthList(input: Uint8Array | string, options: ImportOptions = {}): Promise<ImportResult> {
  return guarded("otpauth-list", async () => readOtpauthLines(readText(input), "otpauth-list", options.now ?? Date.now()));
}
