/* OpenSSL side of otp_codes.mjs: N HMAC-SHA1 codes of an 8-byte counter with 20-byte secrets,
 * timed in-process; prints the nanoseconds of each form on its own line.
 *   otp_native N
 * "oneshot" is HMAC(); "reused" keeps one EVP_MAC_CTX and sets the key per code, the fastest
 * way OpenSSL offers to compute many codes with different secrets. */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The same secrets as the JS side: secret i has byte j = (i * 31 + j * 7) & 255. */
static void secret(unsigned char *out, long i) {
  for (int j = 0; j < 20; j++) out[j] = (unsigned char)((i * 31 + j * 7) & 255);
}

static unsigned truncate(const unsigned char *mac, size_t len) {
  unsigned off = mac[len - 1] & 15;
  return ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  long n = atol(argv[1]);
  unsigned char *keys = malloc((size_t)n * 20);
  for (long i = 0; i < n; i++) secret(keys + 20 * i, i);
  unsigned char msg[8] = {0}, mac[EVP_MAX_MD_SIZE];
  unsigned maclen;
  volatile unsigned sink = 0;

  for (int pass = 0; pass < 2; pass++) { /* the first pass warms caches and the provider */
    long long t = now_ns();
    for (long i = 0; i < n; i++) {
      msg[7] = (unsigned char)i;
      if (!HMAC(EVP_sha1(), keys + 20 * i, 20, msg, 8, mac, &maclen)) return 1;
      sink ^= truncate(mac, maclen) % 1000000;
    }
    long long oneshot = now_ns() - t;

    EVP_MAC *hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, "SHA1", 0), OSSL_PARAM_construct_end()};
    if (!EVP_MAC_init(ctx, keys, 20, params)) return 1;
    t = now_ns();
    for (long i = 0; i < n; i++) {
      size_t len;
      msg[7] = (unsigned char)i;
      if (!EVP_MAC_init(ctx, keys + 20 * i, 20, NULL) || !EVP_MAC_update(ctx, msg, 8) || !EVP_MAC_final(ctx, mac, &len, sizeof mac)) return 1;
      sink ^= truncate(mac, len) % 1000000;
    }
    long long reused = now_ns() - t;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(hmac);
    if (pass == 1) printf("%lld\n%lld\n", oneshot, reused);
  }
  free(keys);
  return sink == 0xffffffff ? 3 : 0;
}
