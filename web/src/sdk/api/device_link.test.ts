import { describe, expect, it } from "vitest";
import { deviceLinkMessage } from "./device_link";

describe("deviceLinkMessage", () => {
  it.each([
    [["redeem", "u1", "g1", "n1"], "tavimoro/v1/device-link/redeem\nu1\ng1\nn1"],
    [["2fa", "u1", "g1", "ch"], "tavimoro/v1/device-link/2fa\nu1\ng1\nch"],
    [["redeem", "ü", "g", "n"], "tavimoro/v1/device-link/redeem\nü\ng\nn"],
  ] as const)("%j", ([kind, ...fields], text) => {
    expect(deviceLinkMessage(kind, ...fields)).toEqual(new TextEncoder().encode(text));
  });
});
