import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { deriveAccountKeys, deriveAccountKeysAsync, derivePasswordKey, derivePasswordKeyAsync, initCrypto, setPasswordHasher, warmPasswordHasher } from "../../crypto";
import { inThreadKdf } from "./kdf";
import { workerPasswordHasher, type KdfReply, type KdfRequest, type WorkerLike } from "./kdf_remote";

type Behaviour = "answers" | "throws on creation" | "fails to load" | "never starts" | "refuses the input";

/** A worker in this thread that copies what crosses, as the real one's messages do. */
function fakeWorkers(behaviour: Behaviour) {
  const made: Array<{ terminated: boolean; received: Uint8Array[]; prepared: number[] }> = [];
  const create = (): WorkerLike => {
    if (behaviour === "throws on creation") throw new DOMException("not allowed", "SecurityError");
    const me = { terminated: false, received: [] as Uint8Array[], prepared: [] as number[] };
    made.push(me);
    const listeners = { message: [] as Array<(e: never) => void>, error: [] as Array<(e: never) => void> };
    const send = (reply: KdfReply) => {
      if (!me.terminated) for (const l of listeners.message) l({ data: structuredClone(reply) } as never);
    };
    return {
      addEventListener: (type: "message" | "error", listener: (e: never) => void) => void listeners[type].push(listener),
      terminate: () => void (me.terminated = true),
      postMessage(message: unknown) {
        if (typeof message === "object" && message !== null && "prepare" in message) return void me.prepared.push((message as { prepare: number }).prepare);
        const { id, op } = structuredClone(message) as KdfRequest;
        if (op.kind !== "argon2id") throw new Error("unexpected op");
        me.received.push(op.password);
        setTimeout(async () => {
          if (behaviour === "fails to load") {
            for (const l of listeners.error) l(new Event("error") as never);
            return;
          }
          if (behaviour === "never starts") return;
          if (behaviour === "refuses the input") return send({ id, error: { code: "INVALID_INPUT", message: "bad" } });
          const key = await inThreadKdf.argon2id(op.password, op.salt, op.params, (progress) => send({ id, progress }));
          op.password.fill(0);
          send({ id, key });
        }, 0);
      },
    };
  };
  return { create, made };
}

const salt = new Uint8Array(16).map((_, i) => i * 7);
const secretKey = new Uint8Array(16).map((_, i) => 200 - i);
let expected: Uint8Array;

beforeAll(async () => {
  await initCrypto();
  expected = derivePasswordKey("contraseña larga", salt, { kdfVersion: 1 });
});
afterEach(() => setPasswordHasher(null));

describe("the account's Argon2id in a worker", () => {
  it.each<[Behaviour, boolean]>([
    ["answers", true],
    ["throws on creation", false],
    ["fails to load", false],
    ["never starts", false],
  ])("gives the key of the page's own hash when the worker %s, and ends the worker", async (behaviour, inWorker) => {
    const workers = fakeWorkers(behaviour);
    setPasswordHasher(workerPasswordHasher(workers.create, 200));
    const key = await derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 });
    expect(key).toEqual(expected);
    // One worker per derivation, ended whatever happened.
    expect(workers.made.every((w) => w.terminated)).toBe(true);
    expect(workers.made.length).toBe(behaviour === "throws on creation" ? 0 : 1);
    if (inWorker) expect(workers.made[0]?.received[0]?.every((b) => b === 0)).toBe(true);
  });

  it("a worker started ahead does the next derivation and ends with it; the one after gets its own", async () => {
    const workers = fakeWorkers("answers");
    const hasher = workerPasswordHasher(workers.create, 200);
    setPasswordHasher(hasher);
    warmPasswordHasher();
    warmPasswordHasher();
    expect(workers.made.length).toBe(1);
    expect(workers.made[0]!.terminated).toBe(false);
    expect(await derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 })).toEqual(expected);
    expect(workers.made.length).toBe(1);
    expect(workers.made[0]!.terminated).toBe(true);
    expect(await derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 })).toEqual(expected);
    expect(workers.made.map((w) => w.terminated)).toEqual([true, true]);
    // Typing has the worker started ahead ready the memory, once; a worker made for a derivation is not asked.
    warmPasswordHasher(true);
    warmPasswordHasher(true);
    expect(workers.made.map((w) => w.prepared)).toEqual([[], [], [67108864]]);
    expect(await derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 })).toEqual(expected);
    // A worker that cannot be made ahead leaves the derivation to the page's own hash.
    setPasswordHasher(workerPasswordHasher(fakeWorkers("throws on creation").create, 200));
    warmPasswordHasher();
    expect(await derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 })).toEqual(expected);
  });

  it("passes on the worker's own refusal instead of hashing again here", async () => {
    const workers = fakeWorkers("refuses the input");
    setPasswordHasher(workerPasswordHasher(workers.create, 200));
    await expect(derivePasswordKeyAsync("contraseña larga", salt, { kdfVersion: 1 })).rejects.toMatchObject({ code: "INVALID_INPUT" });
    expect(workers.made[0]?.terminated).toBe(true);
  });

  it("derives the same account keys as the page's own derivation, with and without a Secret Key", async () => {
    setPasswordHasher(workerPasswordHasher(fakeWorkers("answers").create));
    for (const [version, sk] of [[1, undefined], [2, secretKey]] as const) {
      const there = await deriveAccountKeysAsync("contraseña larga", salt, { kdfVersion: version }, sk);
      const here = deriveAccountKeys("contraseña larga", salt, { kdfVersion: version }, sk);
      expect(there).toEqual(here);
    }
    await expect(deriveAccountKeysAsync("contraseña larga", salt, { kdfVersion: 2 })).rejects.toMatchObject({ code: "SECRET_KEY_REQUIRED" });
  });
});
