// Each reader of outside input against inputs drawn for it: a value or a typed error every time.
// MORVALEN_FUZZ_SECONDS runs each target that long instead (bench/web/fuzz_front.sh).
import { appendFileSync } from "node:fs";
import { beforeAll, describe, expect, it } from "vitest";

import { initCrypto } from "../crypto";
import { runTarget, targets } from "./targets";

const SECONDS = Number(process.env.MORVALEN_FUZZ_SECONDS ?? 0);
const SEED = process.env.MORVALEN_FUZZ_SEED === undefined ? undefined : Number(process.env.MORVALEN_FUZZ_SEED);
const REPORT = process.env.MORVALEN_FUZZ_REPORT;
const RUNS = 150;

beforeAll(initCrypto);

describe("readers of outside input", () => {
  for (const t of targets()) {
    it(
      `${t.name}: every input ends in a value or a typed error`,
      async () => {
        const r = await runTarget(t, { runs: RUNS, ...(SECONDS > 0 ? { seconds: SECONDS } : {}), ...(SEED === undefined ? {} : { seed: SEED }) });
        if (REPORT) appendFileSync(REPORT, `${JSON.stringify(r)}\n`);
        expect(r.failed, r.message).toBe(false);
      },
      SECONDS > 0 ? SECONDS * 1000 + 120_000 : 60_000,
    );
  }
});
