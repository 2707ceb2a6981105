import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";
import { requireSodium, type Sodium } from "./sodium";
import { rawSodium, withHeap, type RawSodium } from "./wasm_heap";

export const SECRETSTREAM_HEADER_BYTES = 24;
export const SECRETSTREAM_ABYTES = 17;
export const TAG_MESSAGE = 0;
export const TAG_FINAL = 3;

/**
 * One direction of a libsodium secretstream. The state (which holds the derived key) lives on
 * the WASM heap and is wiped when the stream is disposed.
 */
export interface SecretStream {
  /** Encrypts (push side) or decrypts (pull side) one message; undefined when a pull fails. */
  push(message: Uint8Array, ad: Uint8Array, tag: number): Uint8Array;
  pull(cipher: Uint8Array, ad: Uint8Array): { message: Uint8Array; tag: number } | undefined;
  dispose(): void;
}

class RawStream implements SecretStream {
  private state: number;
  private readonly size: number;

  constructor(private readonly m: RawSodium, key: Uint8Array, header: Uint8Array, push: boolean) {
    this.size = m._crypto_secretstream_xchacha20poly1305_statebytes();
    this.state = m._malloc(this.size);
    if (this.state === 0) throw new CryptoError("INVALID_INPUT", "input too large");
    let ok = false;
    try {
      withHeap(m, 32 + SECRETSTREAM_HEADER_BYTES, (k) => {
        const h = k + 32;
        m.HEAPU8.set(key, k);
        if (!push) m.HEAPU8.set(header, h);
        const rc = push
          ? m._crypto_secretstream_xchacha20poly1305_init_push(this.state, h, k)
          : m._crypto_secretstream_xchacha20poly1305_init_pull(this.state, h, k);
        if (rc !== 0) throw new CryptoError("AUTH_FAILED", "secretstream header rejected");
        if (push) header.set(m.HEAPU8.subarray(h, h + SECRETSTREAM_HEADER_BYTES));
      });
      ok = true;
    } finally {
      if (!ok) this.dispose();
    }
  }

  private live(): number {
    if (this.state === 0) throw new CryptoError("INVALID_INPUT", "stream already disposed");
    return this.state;
  }

  push(message: Uint8Array, ad: Uint8Array, tag: number): Uint8Array {
    const state = this.live();
    const m = this.m;
    const outLength = message.length + SECRETSTREAM_ABYTES;
    return withHeap(m, ad.length + message.length + outLength, (a) => {
      const p = a + ad.length;
      const c = p + message.length;
      m.HEAPU8.set(ad, a);
      m.HEAPU8.set(message, p);
      if (m._crypto_secretstream_xchacha20poly1305_push(state, c, 0, p, message.length, 0, a, ad.length, 0, tag) !== 0) {
        throw new CryptoError("INVALID_INPUT", "encryption refused its input");
      }
      return m.HEAPU8.slice(c, c + outLength);
    });
  }

  pull(cipher: Uint8Array, ad: Uint8Array): { message: Uint8Array; tag: number } | undefined {
    const state = this.live();
    if (cipher.length < SECRETSTREAM_ABYTES) return undefined;
    const m = this.m;
    const plainLength = cipher.length - SECRETSTREAM_ABYTES;
    return withHeap(m, 1 + ad.length + cipher.length + plainLength, (t) => {
      const a = t + 1;
      const c = a + ad.length;
      const out = c + cipher.length;
      m.HEAPU8.set(ad, a);
      m.HEAPU8.set(cipher, c);
      if (m._crypto_secretstream_xchacha20poly1305_pull(state, out, 0, t, c, cipher.length, 0, a, ad.length, 0) !== 0) {
        return undefined;
      }
      return { message: m.HEAPU8.slice(out, out + plainLength), tag: m.HEAPU8[t]! };
    });
  }

  dispose(): void {
    if (this.state === 0) return;
    this.m.HEAPU8.fill(0, this.state, this.state + this.size);
    this.m._free(this.state);
    this.state = 0;
  }
}

/** Through the wrappers when the raw module is not exposed; their state cannot be wiped from here. */
class WrappedStream implements SecretStream {
  private readonly state: unknown;

  constructor(private readonly s: Sodium, key: Uint8Array, header: Uint8Array, push: boolean) {
    if (push) {
      const r = s.crypto_secretstream_xchacha20poly1305_init_push(key);
      header.set(r.header);
      this.state = r.state;
    } else {
      try {
        this.state = s.crypto_secretstream_xchacha20poly1305_init_pull(header, key);
      } catch {
        throw new CryptoError("AUTH_FAILED", "secretstream header rejected");
      }
    }
  }

  push(message: Uint8Array, ad: Uint8Array, tag: number): Uint8Array {
    return this.s.crypto_secretstream_xchacha20poly1305_push(this.state as never, message, ad, tag);
  }

  pull(cipher: Uint8Array, ad: Uint8Array): { message: Uint8Array; tag: number } | undefined {
    try {
      const r = this.s.crypto_secretstream_xchacha20poly1305_pull(this.state as never, cipher, ad);
      return r === false ? undefined : r;
    } catch {
      return undefined;
    }
  }

  dispose(): void {}
}

/** A push stream; its 24-byte header is written into `header`. */
export function secretStreamPush(key: Uint8Array, header: Uint8Array): SecretStream {
  const s = requireSodium();
  assertBytes(key, 32, "key");
  assertBytes(header, SECRETSTREAM_HEADER_BYTES, "header");
  const m = rawSodium();
  return m ? new RawStream(m, key, header, true) : new WrappedStream(s, key, header, true);
}

export function secretStreamPull(key: Uint8Array, header: Uint8Array): SecretStream {
  const s = requireSodium();
  assertBytes(key, 32, "key");
  assertBytes(header, SECRETSTREAM_HEADER_BYTES, "header");
  const m = rawSodium();
  return m ? new RawStream(m, key, header, false) : new WrappedStream(s, key, header, false);
}
