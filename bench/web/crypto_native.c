/* Native libsodium side of crypto.mjs: times one operation kind in-process and prints
 * the elapsed nanoseconds, so process start-up never counts.
 *   crypto_native pwhash N        N Argon2id runs at 64 MiB, 3 passes
 *   crypto_native open N SIZE     N envelope opens of a SIZE-byte plaintext */
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The associated data of a record envelope: the 31-byte header, then the length-prefixed
 * context fields, rebuilt on every open as the client does. */
static const char *fields[] = {"tavimoro/item", "dmF1bHQtaWQtMTIzNDU2", "aXRlbS1pZC0xMjM0NTY3", "42", "3"};

static size_t build_ad(unsigned char *ad, const unsigned char *header) {
  size_t n = 31;
  memcpy(ad, header, 31);
  for (size_t i = 0; i < sizeof fields / sizeof *fields; i++) {
    size_t len = strlen(fields[i]);
    ad[n++] = (unsigned char)(len >> 8);
    ad[n++] = (unsigned char)len;
    memcpy(ad + n, fields[i], len);
    n += len;
  }
  return n;
}

int main(int argc, char **argv) {
  if (sodium_init() < 0 || argc < 3) return 2;
  long n = atol(argv[2]);
  volatile unsigned char sink = 0;
  if (strcmp(argv[1], "pwhash") == 0) {
    unsigned char out[32], salt[16];
    memset(salt, 7, sizeof salt);
    const char *pw = "correct horse battery staple";
    long long t = now_ns();
    for (long i = 0; i < n; i++) {
      if (crypto_pwhash(out, sizeof out, pw, strlen(pw), salt, 3, 67108864, crypto_pwhash_ALG_ARGON2ID13) != 0) return 1;
      sink ^= out[0];
    }
    printf("%lld\n", now_ns() - t);
  } else if (strcmp(argv[1], "open") == 0 && argc >= 4) {
    size_t size = (size_t)atol(argv[3]);
    unsigned char key[32], header[31], ad[256];
    unsigned char *plain = calloc(size + 1, 1), *blob = malloc(31 + size + 16), *out = malloc(size + 1);
    randombytes_buf(key, sizeof key);
    header[0] = 1; header[1] = 1; header[2] = 1;
    header[3] = 0; header[4] = 0; header[5] = 0; header[6] = 3;
    randombytes_buf(header + 7, 24);
    memcpy(blob, header, 31);
    size_t adlen = build_ad(ad, header);
    unsigned long long clen;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob + 31, &clen, plain, size, ad, adlen, NULL, header + 7, key);
    unsigned long long mlen;
    for (long i = 0; i < n / 10 + 1; i++) { /* warm-up */
      adlen = build_ad(ad, blob);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, NULL, blob + 31, clen, ad, adlen, blob + 7, key) != 0) return 1;
    }
    long long t = now_ns();
    for (long i = 0; i < n; i++) {
      adlen = build_ad(ad, blob);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, NULL, blob + 31, clen, ad, adlen, blob + 7, key) != 0) return 1;
      sink ^= out[0];
    }
    printf("%lld\n", now_ns() - t);
  } else {
    return 2;
  }
  return sink == 255 ? 0 : 0;
}
