// @vitest-environment happy-dom
import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

import { recordContractCalls } from "./command_contract";

// The native contract test replays this file against the real dispatcher.
const FILE = resolve(__dirname, "../../../tests/contract/commands.json");

describe("command contract", () => {
  it("the checked-in calls are those the wrappers make (MORVALEN_WRITE_CONTRACT=1 rewrites them)", async () => {
    const text = `${JSON.stringify(await recordContractCalls(), null, 1)}\n`;
    if (process.env.MORVALEN_WRITE_CONTRACT === "1") writeFileSync(FILE, text);
    expect(readFileSync(FILE, "utf8")).toBe(text);
  });

  it("covers all 55 commands", async () => {
    const names = new Set((await recordContractCalls()).map((c) => c.command));
    expect(names.size).toBe(55);
  });
});
