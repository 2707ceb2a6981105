// Argon2id version 1.3 (RFC 9106) with one lane and no secret or associated data: the password
// hash of the account and passwords-space keys, byte for byte libsodium's crypto_pwhash with
// crypto_pwhash_ALG_ARGON2ID13. Built into the same module as the AEAD; the page gives each
// derivation an instance of its own and zeroes its whole memory once the key is read out, so
// the blocks (as secret as the key) never outlive the call. The SIMD build runs BLAKE2b's
// permutation two 64-bit words to a v128 (with the words of each block kept in an order that
// spares it moving words between vectors, below); the scalar one a word at a time.

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

#define ARGON_EXPORT(name) __attribute__((export_name(name)))

static inline u64 load64(const u8* p) {
  u64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
static inline void store32le(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }
static inline u64 rotr64(u64 x, int n) { return (x >> n) | (x << (64 - n)); }

static void copy_bytes(u8* to, const u8* from, u32 n) {
  while (n--) *to++ = *from++;
}

static void wipe_bytes(void* p, u32 n) {
  volatile u8* b = (volatile u8*)p;
  while (n--) *b++ = 0;
}

// ---- BLAKE2b (unkeyed), for H0 and the variable-length hash H' ------------------------------

static const u64 B2_IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                             0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

static const u8 B2_SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

typedef struct {
  u64 h[8];
  u64 t;  // bytes hashed so far (inputs here stay far below 2^64)
  u8 buf[128];
  u32 fill;
  u32 outlen;
} blake2b_state;

static void b2_compress(blake2b_state* s, const u8* block, int last) {
  u64 m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; i++) v[i] = s->h[i], v[i + 8] = B2_IV[i];
  v[12] ^= s->t;
  if (last) v[14] = ~v[14];
#define B2G(r, i, a, b, c, d)                            \
  a = a + b + m[B2_SIGMA[r][2 * (i)]];                   \
  d = rotr64(d ^ a, 32);                                 \
  c = c + d;                                             \
  b = rotr64(b ^ c, 24);                                 \
  a = a + b + m[B2_SIGMA[r][2 * (i) + 1]];               \
  d = rotr64(d ^ a, 16);                                 \
  c = c + d;                                             \
  b = rotr64(b ^ c, 63);
  for (int r = 0; r < 12; r++) {
    B2G(r, 0, v[0], v[4], v[8], v[12])
    B2G(r, 1, v[1], v[5], v[9], v[13])
    B2G(r, 2, v[2], v[6], v[10], v[14])
    B2G(r, 3, v[3], v[7], v[11], v[15])
    B2G(r, 4, v[0], v[5], v[10], v[15])
    B2G(r, 5, v[1], v[6], v[11], v[12])
    B2G(r, 6, v[2], v[7], v[8], v[13])
    B2G(r, 7, v[3], v[4], v[9], v[14])
  }
#undef B2G
  for (int i = 0; i < 8; i++) s->h[i] ^= v[i] ^ v[i + 8];
  wipe_bytes(m, sizeof m);
  wipe_bytes(v, sizeof v);
}

static void b2_init(blake2b_state* s, u32 outlen) {
  for (int i = 0; i < 8; i++) s->h[i] = B2_IV[i];
  s->h[0] ^= 0x01010000ULL ^ outlen;
  s->t = 0;
  s->fill = 0;
  s->outlen = outlen;
}

static void b2_update(blake2b_state* s, const u8* in, u32 n) {
  while (n > 0) {
    // The last block is compressed only in final, so a full buffer waits for more input.
    if (s->fill == 128) {
      s->t += 128;
      b2_compress(s, s->buf, 0);
      s->fill = 0;
    }
    u32 take = 128 - s->fill;
    if (take > n) take = n;
    copy_bytes(s->buf + s->fill, in, take);
    s->fill += take;
    in += take;
    n -= take;
  }
}

static void b2_final(blake2b_state* s, u8* out) {
  s->t += s->fill;
  for (u32 i = s->fill; i < 128; i++) s->buf[i] = 0;
  b2_compress(s, s->buf, 1);
  u8 full[64];
  for (int i = 0; i < 8; i++) __builtin_memcpy(full + 8 * i, &s->h[i], 8);
  copy_bytes(out, full, s->outlen);
  wipe_bytes(full, sizeof full);
  wipe_bytes(s, sizeof *s);
}

static void b2_u32(blake2b_state* s, u32 v) {
  u8 b[4];
  store32le(b, v);
  b2_update(s, b, 4);
}

// H': BLAKE2b of the length and the input, stretched past 64 bytes by chaining 64-byte hashes.
static void blake2b_long(u8* out, u32 outlen, const u8* in, u32 inlen) {
  blake2b_state s;
  if (outlen <= 64) {
    b2_init(&s, outlen);
    b2_u32(&s, outlen);
    b2_update(&s, in, inlen);
    b2_final(&s, out);
    return;
  }
  u8 v[64];
  b2_init(&s, 64);
  b2_u32(&s, outlen);
  b2_update(&s, in, inlen);
  b2_final(&s, v);
  copy_bytes(out, v, 32);
  out += 32;
  u32 left = outlen - 32;
  while (left > 64) {
    b2_init(&s, 64);
    b2_update(&s, v, 64);
    b2_final(&s, v);
    copy_bytes(out, v, 32);
    out += 32;
    left -= 32;
  }
  b2_init(&s, left);
  b2_update(&s, v, 64);
  b2_final(&s, out);
  wipe_bytes(v, sizeof v);
}

// ---- The compression G over 1 KiB blocks -----------------------------------------------------

#define QWORDS 128

typedef struct {
  u64 v[QWORDS];
} block;

#ifdef __wasm_simd128__

#define OWORDS 64

// x + y + 2 * lo32(x) * lo32(y): the low halves gathered into the low lanes, then one widening
// multiply.
static inline v128_t blamka(v128_t x, v128_t y) {
  v128_t p = wasm_u64x2_extmul_low_u32x4(wasm_i32x4_shuffle(x, x, 0, 2, 0, 2), wasm_i32x4_shuffle(y, y, 0, 2, 0, 2));
  return wasm_i64x2_add(wasm_i64x2_add(x, y), wasm_i64x2_add(p, p));
}

static inline v128_t ror32(v128_t x) { return wasm_i32x4_shuffle(x, x, 1, 0, 3, 2); }
static inline v128_t ror24(v128_t x) { return wasm_i8x16_shuffle(x, x, 3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10); }
static inline v128_t ror16(v128_t x) { return wasm_i8x16_shuffle(x, x, 2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9); }
static inline v128_t ror63(v128_t x) { return wasm_v128_xor(wasm_u64x2_shr(x, 63), wasm_i64x2_add(x, x)); }

#define HALF_ROUND(A0, A1, B0, B1, C0, C1, D0, D1)                         \
  A0 = blamka(A0, B0), A1 = blamka(A1, B1);                                \
  D0 = ror32(wasm_v128_xor(D0, A0)), D1 = ror32(wasm_v128_xor(D1, A1));    \
  C0 = blamka(C0, D0), C1 = blamka(C1, D1);                                \
  B0 = ror24(wasm_v128_xor(B0, C0)), B1 = ror24(wasm_v128_xor(B1, C1));    \
  A0 = blamka(A0, B0), A1 = blamka(A1, B1);                                \
  D0 = ror16(wasm_v128_xor(D0, A0)), D1 = ror16(wasm_v128_xor(D1, A1));    \
  C0 = blamka(C0, D0), C1 = blamka(C1, D1);                                \
  B0 = ror63(wasm_v128_xor(B0, C0)), B1 = ror63(wasm_v128_xor(B1, C1));

// In this build each block is kept with the middle two words of every four swapped, so that a
// vector holds words two apart: (w0, w2), (w1, w3), (w4, w6)... Then a row's diagonal step needs
// four lane swaps, and two columns go through the permutation side by side, one in each lane,
// with no word moved between vectors at all.
static inline v128_t swap(v128_t x) { return wasm_i64x2_shuffle(x, x, 1, 0); }

// A row of the block: eight vectors in order.
static inline __attribute__((always_inline)) void permute_row(v128_t* s) {
  v128_t S0 = s[0], S1 = s[1], S2 = s[2], S3 = s[3], S4 = s[4], S5 = s[5], S6 = s[6], S7 = s[7];
  HALF_ROUND(S0, S1, S2, S3, S4, S5, S6, S7)
  S2 = swap(S2), S4 = swap(S4), S5 = swap(S5), S7 = swap(S7);
  HALF_ROUND(S0, S1, S3, S2, S4, S5, S7, S6)
  S2 = swap(S2), S4 = swap(S4), S5 = swap(S5), S7 = swap(S7);
  s[0] = S0, s[1] = S1, s[2] = S2, s[3] = S3, s[4] = S4, s[5] = S5, s[6] = S6, s[7] = S7;
}

// Eight of the sixteen vectors of a column pair through half a round, from and back to memory.
static inline __attribute__((always_inline)) void half_round_at(v128_t* s, int a0, int a1, int b0, int b1, int c0, int c1, int d0, int d1) {
  v128_t A0 = s[a0], A1 = s[a1], B0 = s[b0], B1 = s[b1], C0 = s[c0], C1 = s[c1], D0 = s[d0], D1 = s[d1];
  HALF_ROUND(A0, A1, B0, B1, C0, C1, D0, D1)
  s[a0] = A0, s[a1] = A1, s[b0] = B0, s[b1] = B1, s[c0] = C0, s[c1] = C1, s[d0] = D0, s[d1] = D1;
}

// Columns 2k and 2k + 1: the pair's word m is vector V(m) = 8 (m / 2) + m % 2 from s.
#define V(m) (8 * ((m) >> 1) + ((m) & 1))
static inline __attribute__((always_inline)) void permute_columns(v128_t* s) {
  half_round_at(s, V(0), V(1), V(4), V(5), V(8), V(9), V(12), V(13));
  half_round_at(s, V(2), V(3), V(6), V(7), V(10), V(11), V(14), V(15));
  half_round_at(s, V(0), V(1), V(5), V(6), V(10), V(11), V(15), V(12));
  half_round_at(s, V(2), V(3), V(7), V(4), V(8), V(9), V(13), V(14));
}
#undef V

// Where word n of a block is kept.
#define AT(n) (((n) & ~3u) | (((n) & 1u) << 1) | (((n) >> 1) & 1u))

static void to_lanes(block* b) {
  for (int i = 0; i < QWORDS; i += 4) {
    u64 t = b->v[i + 1];
    b->v[i + 1] = b->v[i + 2];
    b->v[i + 2] = t;
  }
}

// next = G(state, ref) (XORed into next's old value when with_xor); state (the previous block,
// kept between calls) becomes next.
static void fill_block(v128_t state[OWORDS], const block* ref, block* next, int with_xor) {
  v128_t xy[OWORDS];
  const v128_t* r = (const v128_t*)ref->v;
  v128_t* n = (v128_t*)next->v;
  if (with_xor) {
    for (int i = 0; i < OWORDS; i++) {
      state[i] = wasm_v128_xor(state[i], wasm_v128_load(r + i));
      xy[i] = wasm_v128_xor(state[i], wasm_v128_load(n + i));
    }
  } else {
    for (int i = 0; i < OWORDS; i++) xy[i] = state[i] = wasm_v128_xor(state[i], wasm_v128_load(r + i));
  }
  // Rows, then the columns two by two.
  for (int i = 0; i < 8; i++) permute_row(state + 8 * i);
  for (int k = 0; k < 4; k++) permute_columns(state + 2 * k);
  for (int i = 0; i < OWORDS; i++) {
    state[i] = wasm_v128_xor(state[i], xy[i]);
    wasm_v128_store(n + i, state[i]);
  }
}

typedef v128_t fill_state[OWORDS];
static void load_state(fill_state s, const block* b) {
  for (int i = 0; i < OWORDS; i++) s[i] = wasm_v128_load((const v128_t*)b->v + i);
}
static void wipe_state(fill_state s) {
  volatile v128_t* w = s;
  for (int i = 0; i < OWORDS; i++) w[i] = wasm_i64x2_splat(0);
}

#else

static inline u64 blamka(u64 x, u64 y) { return x + y + 2 * (u64)(u32)x * (u32)y; }

#define GB(a, b, c, d)                   \
  a = blamka(a, b);                      \
  d = rotr64(d ^ a, 32);                 \
  c = blamka(c, d);                      \
  b = rotr64(b ^ c, 24);                 \
  a = blamka(a, b);                      \
  d = rotr64(d ^ a, 16);                 \
  c = blamka(c, d);                      \
  b = rotr64(b ^ c, 63);

#define PERMUTE(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15) \
  GB(v0, v4, v8, v12) GB(v1, v5, v9, v13) GB(v2, v6, v10, v14) GB(v3, v7, v11, v15)  \
  GB(v0, v5, v10, v15) GB(v1, v6, v11, v12) GB(v2, v7, v8, v13) GB(v3, v4, v9, v14)

static void fill_block(block* state, const block* ref, block* next, int with_xor) {
  block r;
  u64* v = r.v;
  for (int i = 0; i < QWORDS; i++) v[i] = state->v[i] ^ ref->v[i];
  block xy;
  for (int i = 0; i < QWORDS; i++) xy.v[i] = with_xor ? v[i] ^ next->v[i] : v[i];
  for (int i = 0; i < 8; i++) {
    u64* q = v + 16 * i;
    PERMUTE(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14], q[15])
  }
  for (int i = 0; i < 8; i++) {
    u64* q = v + 2 * i;
    PERMUTE(q[0], q[1], q[16], q[17], q[32], q[33], q[48], q[49], q[64], q[65], q[80], q[81], q[96], q[97], q[112], q[113])
  }
  for (int i = 0; i < QWORDS; i++) next->v[i] = state->v[i] = v[i] ^ xy.v[i];
  wipe_bytes(&r, sizeof r);
  wipe_bytes(&xy, sizeof xy);
}

#define AT(n) (n)
static void to_lanes(block* b) { (void)b; }

typedef block fill_state[1];
static void load_state(fill_state s, const block* b) {
  for (int i = 0; i < QWORDS; i++) s->v[i] = b->v[i];
}
static void wipe_state(fill_state s) { wipe_bytes(s, sizeof(block)); }

#endif

// The pseudo-random words of the data-independent slices: G(0, G(0, input)) with the input's
// counter advanced first. (They depend on no secret; the zero state is wiped all the same.)
static const block ZERO_BLOCK;

static void next_addresses(block* addresses, block* input) {
  fill_state zero;
  input->v[AT(6)]++;
  load_state(zero, &ZERO_BLOCK);
  fill_block(zero, input, addresses, 0);
  load_state(zero, &ZERO_BLOCK);
  fill_block(zero, addresses, addresses, 0);
  wipe_state(zero);
}

// ---- Argon2id, one lane ------------------------------------------------------------------------

/**
 * out[outlen] = Argon2id v1.3 of pwd and salt with t passes over m KiB, one lane. `memory` holds
 * m rounded down to whole slices of 1 KiB blocks (at least 8), 16-byte aligned. Returns 0, or -1
 * for parameters libsodium refuses (the caller then leaves the hash to it).
 */
ARGON_EXPORT("argon2id_hash")
int argon2id_hash(u8* out, u32 outlen, const u8* pwd, u32 pwdlen, const u8* salt, u32 saltlen, u32 t, u32 m, block* memory) {
  if (outlen < 16 || t < 1 || m < 8 || saltlen < 8) return -1;
  const u32 seg = m / 4, lane = seg * 4;

  // H0, then the first two blocks from it.
  u8 h0[72];
  blake2b_state s;
  b2_init(&s, 64);
  b2_u32(&s, 1);  // lanes
  b2_u32(&s, outlen);
  b2_u32(&s, m);
  b2_u32(&s, t);
  b2_u32(&s, 0x13);
  b2_u32(&s, 2);  // Argon2id
  b2_u32(&s, pwdlen);
  b2_update(&s, pwd, pwdlen);
  b2_u32(&s, saltlen);
  b2_update(&s, salt, saltlen);
  b2_u32(&s, 0);  // no secret
  b2_u32(&s, 0);  // no associated data
  b2_final(&s, h0);
  for (u32 i = 0; i < 2; i++) {
    store32le(h0 + 64, i);
    store32le(h0 + 68, 0);  // lane
    blake2b_long((u8*)memory[i].v, 1024, h0, 72);
    to_lanes(&memory[i]);
  }
  wipe_bytes(h0, sizeof h0);

  fill_state state;
  block input, addresses;
  for (u32 pass = 0; pass < t; pass++) {
    for (u32 slice = 0; slice < 4; slice++) {
      const int independent = pass == 0 && slice < 2;
      u32 i = 0;
      if (independent) {
        for (int k = 0; k < QWORDS; k++) input.v[k] = 0;
        input.v[AT(0)] = pass;
        input.v[AT(1)] = 0;  // lane
        input.v[AT(2)] = slice;
        input.v[AT(3)] = lane;
        input.v[AT(4)] = t;
        input.v[AT(5)] = 2;
      }
      if (pass == 0 && slice == 0) {
        i = 2;
        if (independent) next_addresses(&addresses, &input);
      }
      u32 cur = slice * seg + i;
      u32 prev = cur == 0 ? lane - 1 : cur - 1;
      load_state(state, &memory[prev]);
      for (; i < seg; i++, cur++, prev = cur - 1) {
        u64 rand;
        if (independent) {
          if (i % QWORDS == 0) next_addresses(&addresses, &input);
          rand = addresses.v[AT(i % QWORDS)];
        } else {
          rand = memory[prev].v[0];
        }
        // The reference area and where it starts (one lane: always the same lane).
        u32 area = pass == 0 ? slice * seg + i - 1 : lane - seg + i - 1;
        u64 x = rand & 0xffffffffULL;
        x = (x * x) >> 32;
        u32 rel = area - 1 - (u32)(((u64)area * x) >> 32);
        u32 start = pass == 0 || slice == 3 ? 0 : (slice + 1) * seg;
        u32 ref = (u32)(((u64)start + rel) % lane);
        fill_block(state, &memory[ref], &memory[cur], pass != 0);
      }
    }
  }
  wipe_state(state);
  wipe_bytes(&input, sizeof input);
  wipe_bytes(&addresses, sizeof addresses);

  // The last block back in word order (the swap is its own inverse), then the tag.
  to_lanes(&memory[lane - 1]);
  blake2b_long(out, outlen, (const u8*)memory[lane - 1].v, 1024);
  return 0;
}
