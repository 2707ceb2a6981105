// HMAC-SHA1 of a one-time code's 8-byte counter, for the codes list: each secret's two pad states
// are kept in a slot the caller gives, so a code hashes two blocks. A slot is 28 words:
// [key length + 1, the key's 16 big-endian words (zero-padded), inner state (5), outer state (5),
// unused (1)]. The key's words are compared on each call (only those it fills: its length is in
// the slot), so a key changed in place gets new states. Built into the same module as the AEAD;
// the page gives it an instance of its own, whose memory holds the slots.

typedef unsigned char u8;
typedef unsigned int u32;

#define OTP_EXPORT(name) __attribute__((export_name(name)))

static inline u32 rol(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

static const u32 IV[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// One block of `w` (overwritten: it becomes the schedule) into h.
static void sha1_block(u32 h[5], u32 w[16]) {
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#define STEP(f, k, i)                                                                     \
  {                                                                                       \
    u32 t;                                                                                \
    if ((i) >= 16) {                                                                      \
      t = w[((i) - 3) & 15] ^ w[((i) - 8) & 15] ^ w[((i) - 14) & 15] ^ w[(i) & 15];       \
      w[(i) & 15] = rol(t, 1);                                                            \
    }                                                                                     \
    t = rol(a, 5) + (f) + e + (k) + w[(i) & 15];                                          \
    e = d;                                                                                \
    d = c;                                                                                \
    c = rol(b, 30);                                                                       \
    b = a;                                                                                \
    a = t;                                                                                \
  }
#pragma clang loop unroll(full)
  for (int i = 0; i < 20; i++) STEP((b & c) | (~b & d), 0x5a827999u, i)
#pragma clang loop unroll(full)
  for (int i = 20; i < 40; i++) STEP(b ^ c ^ d, 0x6ed9eba1u, i)
#pragma clang loop unroll(full)
  for (int i = 40; i < 60; i++) STEP((b & c) | (b & d) | (c & d), 0x8f1bbcdcu, i)
#pragma clang loop unroll(full)
  for (int i = 60; i < 80; i++) STEP(b ^ c ^ d, 0xca62c1d6u, i)
#undef STEP
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

static void wipe_words(u32* p, int n) {
  volatile u32* v = p;
  while (n--) *v++ = 0;
}

/**
 * The dynamically truncated 31-bit value of HMAC-SHA1(key, counter), the counter as its high and
 * low 32 bits; `key` is `len` (at most 64) bytes, zeroed before the call returns.
 */
OTP_EXPORT("otp_sha1")
u32 otp_sha1(u32 slot[28], u8* key, u32 len, u32 hi, u32 lo) {
  u32 k[16], w[16], ih[5], oh[5];
  for (int i = 0; i < 16; i++) k[i] = 0;
  for (u32 j = 0; j < len; j++) k[j >> 2] |= (u32)key[j] << (24 - 8 * (j & 3));
  for (volatile u8* v = key; len && v < key + len; v++) *v = 0;
  int same = slot[0] == len + 1;
  for (u32 i = 0; same && i < (len + 3) / 4; i++) same = slot[1 + i] == k[i];
  if (!same) {
    slot[0] = len + 1;
    for (int i = 0; i < 16; i++) slot[1 + i] = k[i];
    for (int i = 0; i < 5; i++) slot[17 + i] = slot[22 + i] = IV[i];
    for (int i = 0; i < 16; i++) w[i] = k[i] ^ 0x36363636u;
    sha1_block(slot + 17, w);
    for (int i = 0; i < 16; i++) w[i] = k[i] ^ 0x5c5c5c5cu;
    sha1_block(slot + 22, w);
  }
  for (int i = 0; i < 5; i++) ih[i] = slot[17 + i], oh[i] = slot[22 + i];
  // Inner: the counter after the key block, 72 bytes in all; outer: the inner digest, 84 bytes.
  w[0] = hi, w[1] = lo, w[2] = 0x80000000u;
  for (int i = 3; i < 15; i++) w[i] = 0;
  w[15] = 72 * 8;
  sha1_block(ih, w);
  for (int i = 0; i < 5; i++) w[i] = ih[i];
  w[5] = 0x80000000u;
  for (int i = 6; i < 15; i++) w[i] = 0;
  w[15] = 84 * 8;
  sha1_block(oh, w);
  u32 off = oh[4] & 15, at = off >> 2, shift = 8 * (off & 3);
  // The four bytes from `off` of the big-endian digest.
  u32 v = shift ? (oh[at] << shift) | (oh[at + 1] >> (32 - shift)) : oh[at];
  wipe_words(k, 16);
  wipe_words(w, 16);
  wipe_words(ih, 5);
  wipe_words(oh, 5);
  return v & 0x7fffffffu;
}
