import { describe, expect, it } from "vitest";
import { twoFactorCodeProof } from "./two_factor";

describe("a typed two-factor code", () => {
  it.each([
    ["123456", { method: "totp", code: "123456" }],
    [" 123 456 ", { method: "totp", code: "123456" }],
    ["123\t456", { method: "totp", code: "123456" }],
    ["123  456", { method: "recovery", code: "123  456" }],
    ["12345", { method: "recovery", code: "12345" }],
    ["ABCD-EFGH", { method: "recovery", code: "ABCD-EFGH" }],
    ["123-456", { method: "recovery", code: "123-456" }],
    [" abcd efgh ", { method: "recovery", code: "abcd efgh" }],
  ])("%j is sent as %j", (typed, proof) => {
    expect(twoFactorCodeProof(typed, false)).toEqual(proof);
  });

  it("asks to remember the device only when told", () => {
    expect(twoFactorCodeProof("123456", true)).toEqual({ method: "totp", code: "123456", rememberDevice: true });
  });
});
