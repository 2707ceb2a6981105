import { describe, expect, it } from "vitest";
import { CryptoError, isCryptoError } from "./errors";

describe("CryptoError", () => {
  it("carries name, code and a message that defaults to the code", () => {
    const plain = new CryptoError("AUTH_FAILED");
    expect(plain).toBeInstanceOf(Error);
    expect(plain.name).toBe("CryptoError");
    expect(plain.code).toBe("AUTH_FAILED");
    expect(plain.message).toBe("AUTH_FAILED");
    expect(new CryptoError("INVALID_INPUT", "key must be 32 bytes").message).toBe("key must be 32 bytes");
  });

  it("isCryptoError checks the kind and, when given, the code", () => {
    const e = new CryptoError("LOCKED");
    expect(isCryptoError(e)).toBe(true);
    expect(isCryptoError(e, "LOCKED")).toBe(true);
    expect(isCryptoError(e, "AUTH_FAILED")).toBe(false);
    const lookalike = Object.assign(new Error("LOCKED"), { name: "CryptoError", code: "LOCKED" });
    expect(isCryptoError(lookalike)).toBe(false);
    expect(isCryptoError(undefined)).toBe(false);
  });
});
