/** Failure of the OTP engine, the record codec, the importers and the export. */
export class OtpError extends Error {
  override readonly name = "OtpError";
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

/** A soft finding returned beside a result; never thrown. */
export interface Warning {
  code: string;
  message: string;
}

export function isOtpError(e: unknown): e is OtpError {
  return e instanceof OtpError;
}
