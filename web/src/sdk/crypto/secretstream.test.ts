import sodium from "libsodium-wrappers-sumo";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { probeHeap } from "./fixtures/heap_probe";
import { initCrypto } from "./sodium";
import { secretStreamPull, secretStreamPush, TAG_FINAL, TAG_MESSAGE } from "./secretstream";

type Raw = { HEAPU8: Uint8Array; _free(p: number): void; _malloc(n: number): number };
const holder = sodium as unknown as { libsodium: Raw | undefined };
const key = new Uint8Array(32).fill(6);
const ad = new Uint8Array([1, 2, 3]);

describe("secretstream on the WASM heap", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  it("reads what the wrappers write, and the wrappers read what it writes", () => {
    const header = new Uint8Array(24);
    const ours = secretStreamPush(key, header);
    const c1 = ours.push(new Uint8Array([5, 6]), ad, TAG_MESSAGE);
    const c2 = ours.push(new Uint8Array(0), ad, TAG_FINAL);
    ours.dispose();
    const state = sodium.crypto_secretstream_xchacha20poly1305_init_pull(header, key);
    expect(sodium.crypto_secretstream_xchacha20poly1305_pull(state, c1, ad)).toEqual({ message: new Uint8Array([5, 6]), tag: TAG_MESSAGE });
    expect(sodium.crypto_secretstream_xchacha20poly1305_pull(state, c2, ad)).toEqual({ message: new Uint8Array(0), tag: TAG_FINAL });

    const theirs = sodium.crypto_secretstream_xchacha20poly1305_init_push(key);
    const t1 = sodium.crypto_secretstream_xchacha20poly1305_push(theirs.state, new Uint8Array([9]), ad, TAG_FINAL);
    const pull = secretStreamPull(key, theirs.header);
    expect(pull.pull(t1, new Uint8Array(0))).toBeUndefined();
    const pull2 = secretStreamPull(key, theirs.header);
    expect(pull2.pull(t1, ad)).toEqual({ message: new Uint8Array([9]), tag: TAG_FINAL });
    pull2.dispose();
    expect(() => pull2.pull(t1, ad)).toThrow(expect.objectContaining({ message: "stream already disposed" }));
  });

  it("wipes its key and messages after each call, and its state, which holds the stream key, when disposed", () => {
    const raw = holder.libsodium!;
    const sizes = new Map<number, number>();
    const realMalloc = raw._malloc.bind(raw);
    const realFree = raw._free.bind(raw);
    vi.spyOn(raw, "_malloc").mockImplementation((n: number) => {
      const p = realMalloc(n);
      sizes.set(p, n);
      return p;
    });
    const left: boolean[] = [];
    vi.spyOn(raw, "_free").mockImplementation((p: number) => {
      left.push(raw.HEAPU8.subarray(p, p + (sizes.get(p) ?? 0)).some((b) => b !== 0));
      realFree(p);
    });
    const heap = probeHeap({
      _crypto_secretstream_xchacha20poly1305_init_push: (a) => [[a[2]!, 32]],
      _crypto_secretstream_xchacha20poly1305_push: (a) => [[a[3]!, a[4]!]],
    });
    const s = secretStreamPush(key, new Uint8Array(24));
    s.push(new Uint8Array(100).fill(1), ad, TAG_FINAL);
    // The key of the set-up and the message pushed.
    expect(heap.dirty()).toEqual([false, false]);
    s.dispose();
    s.dispose();
    // The state, freed once.
    expect(left).toEqual([false]);
  });

  it("works through the wrappers when the raw module is not reachable", () => {
    const saved = holder.libsodium;
    const header = new Uint8Array(24);
    const c = (() => {
      holder.libsodium = undefined;
      try {
        return secretStreamPush(key, header).push(new Uint8Array([7]), ad, TAG_FINAL);
      } finally {
        holder.libsodium = saved;
      }
    })();
    expect(secretStreamPull(key, header).pull(c, ad)).toEqual({ message: new Uint8Array([7]), tag: TAG_FINAL });
  });
});
