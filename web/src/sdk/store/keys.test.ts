import { describe, expect, it } from "vitest";
import { KV, LOCAL_STORAGE, SESSION_STORAGE } from "./keys";

describe("storage keys", () => {
  it.each([
    ["kv", Object.values(KV)],
    ["web storage", [...Object.values(LOCAL_STORAGE), ...Object.values(SESSION_STORAGE)]],
  ])("no two owners share a %s key", (_name, keys) => {
    expect(new Set(keys).size).toBe(keys.length);
  });

  it("social recovery is kept in local storage so that it survives a restart", () => {
    expect(Object.values(LOCAL_STORAGE)).toEqual(expect.arrayContaining(["tavimoro.socialRecovery", "tavimoro.socialRecovery.passwords"]));
    expect(Object.values(SESSION_STORAGE)).not.toContain("tavimoro.socialRecovery");
  });
});
