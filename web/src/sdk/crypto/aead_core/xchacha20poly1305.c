// XChaCha20-Poly1305 (IETF form) for the envelope opens, as a freestanding WebAssembly module:
// ChaCha20 and the AEAD construction as in RFC 8439, HChaCha20 and the 24-byte nonce as in the
// XChaCha20 draft. Built twice: with SIMD (the bulk of a message three ChaCha20 blocks at a time in
// rows, the first and last four blocks side by side in v128 lanes, a single block (HChaCha20, a
// message's last one) in rows, and Poly1305 blocks two at a time) and without; the page picks the
// one its engine validates.
// Callers lay out every buffer in this module's memory and wipe the key and plaintext afterwards;
// the subkey, the one-time Poly1305 key and keystream kept here are wiped before each call
// returns.
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef __SIZE_TYPE__ size_t;

#define EXPORT(name) __attribute__((export_name(name)))

static inline u32 load32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);  // little-endian target, unaligned loads allowed
  return v;
}
static inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }
static inline void store64(u8* p, u64 v) { __builtin_memcpy(p, &v, 8); }

// Stores the optimiser may not drop although the memory is not read again; n is a multiple of 8.
// Plain locals need none: they live in WebAssembly locals, which no one reads after a return.
static void wipe(void* p, size_t n) {
  volatile u64* w = (volatile u64*)p;
  for (n /= 8; n; n--) *w++ = 0;
}

// ---- ChaCha20 -------------------------------------------------------------------------------

// "expand 32-byte k"
static const u32 SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The input state: constants, key, then the block counter in word 12 and the 96-bit nonce.
typedef struct {
  u32 s[16];
} chacha_state;

#ifdef __wasm_simd128__

static inline v128_t rot16(v128_t x) { return wasm_i8x16_shuffle(x, x, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13); }
static inline v128_t rot8(v128_t x) { return wasm_i8x16_shuffle(x, x, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14); }
static inline v128_t rot12(v128_t x) { return wasm_v128_or(wasm_i32x4_shl(x, 12), wasm_u32x4_shr(x, 20)); }
static inline v128_t rot7(v128_t x) { return wasm_v128_or(wasm_i32x4_shl(x, 7), wasm_u32x4_shr(x, 25)); }

#define VQR(a, b, c, d)                                                   \
  a = wasm_i32x4_add(a, b); d = wasm_v128_xor(d, a); d = rot16(d);        \
  c = wasm_i32x4_add(c, d); b = wasm_v128_xor(b, c); b = rot12(b);        \
  a = wasm_i32x4_add(a, b); d = wasm_v128_xor(d, a); d = rot8(d);         \
  c = wasm_i32x4_add(c, d); b = wasm_v128_xor(b, c); b = rot7(b);

// One block in rows of four words, one v128 each: the diagonals are lined up by rotating the
// rows. A single block costs a fraction of the scalar rounds this way, and less than four.
static inline __attribute__((always_inline)) void row_rounds(v128_t* a, v128_t* b, v128_t* c, v128_t* d) {
  v128_t w = *a, x = *b, y = *c, z = *d;
  for (int i = 0; i < 10; i++) {
    VQR(w, x, y, z)
    x = wasm_i32x4_shuffle(x, x, 1, 2, 3, 0); y = wasm_i32x4_shuffle(y, y, 2, 3, 0, 1); z = wasm_i32x4_shuffle(z, z, 3, 0, 1, 2);
    VQR(w, x, y, z)
    x = wasm_i32x4_shuffle(x, x, 3, 0, 1, 2); y = wasm_i32x4_shuffle(y, y, 2, 3, 0, 1); z = wasm_i32x4_shuffle(z, z, 1, 2, 3, 0);
  }
  *a = w, *b = x, *c = y, *d = z;
}

// HChaCha20 (as below) in rows.
static void hchacha20(u32 out[8], const u8 key[32], const u8 nonce16[16]) {
  v128_t a = wasm_v128_load(SIGMA), b = wasm_v128_load(key), c = wasm_v128_load(key + 16), d = wasm_v128_load(nonce16);
  row_rounds(&a, &b, &c, &d);
  wasm_v128_store(out, a);
  wasm_v128_store(out + 4, d);
}

// The one block at counter ctr, for a message's last 64 bytes or fewer.
static void chacha_block1(u8 out[64], const chacha_state* st, u32 ctr) {
  const v128_t a0 = wasm_v128_load(st->s), b0 = wasm_v128_load(st->s + 4), c0 = wasm_v128_load(st->s + 8);
  const v128_t d0 = wasm_i32x4_replace_lane(wasm_v128_load(st->s + 12), 0, ctr);
  v128_t a = a0, b = b0, c = c0, d = d0;
  row_rounds(&a, &b, &c, &d);
  wasm_v128_store(out, wasm_i32x4_add(a, a0));
  wasm_v128_store(out + 16, wasm_i32x4_add(b, b0));
  wasm_v128_store(out + 32, wasm_i32x4_add(c, c0));
  wasm_v128_store(out + 48, wasm_i32x4_add(d, d0));
}

// Four blocks at counters ctr..ctr+3: lane j of word i belongs to block j. The words are then
// turned back into four consecutive 64-byte blocks.
static void chacha_blocks4(u8 out[256], const chacha_state* st, u32 ctr) {
  v128_t x[16], in[16];
  for (int i = 0; i < 16; i++) in[i] = wasm_i32x4_splat(st->s[i]);
  in[12] = wasm_i32x4_add(wasm_i32x4_splat(ctr), wasm_i32x4_make(0, 1, 2, 3));
  for (int i = 0; i < 16; i++) x[i] = in[i];
  for (int r = 0; r < 10; r++) {
    VQR(x[0], x[4], x[8], x[12]) VQR(x[1], x[5], x[9], x[13]) VQR(x[2], x[6], x[10], x[14]) VQR(x[3], x[7], x[11], x[15])
    VQR(x[0], x[5], x[10], x[15]) VQR(x[1], x[6], x[11], x[12]) VQR(x[2], x[7], x[8], x[13]) VQR(x[3], x[4], x[9], x[14])
  }
  for (int i = 0; i < 16; i++) x[i] = wasm_i32x4_add(x[i], in[i]);
  for (int g = 0; g < 4; g++) {
    v128_t a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    v128_t ab_lo = wasm_i32x4_shuffle(a, b, 0, 4, 1, 5), ab_hi = wasm_i32x4_shuffle(a, b, 2, 6, 3, 7);
    v128_t cd_lo = wasm_i32x4_shuffle(c, d, 0, 4, 1, 5), cd_hi = wasm_i32x4_shuffle(c, d, 2, 6, 3, 7);
    wasm_v128_store(out + 16 * g, wasm_i64x2_shuffle(ab_lo, cd_lo, 0, 2));
    wasm_v128_store(out + 64 + 16 * g, wasm_i64x2_shuffle(ab_lo, cd_lo, 1, 3));
    wasm_v128_store(out + 128 + 16 * g, wasm_i64x2_shuffle(ab_hi, cd_hi, 0, 2));
    wasm_v128_store(out + 192 + 16 * g, wasm_i64x2_shuffle(ab_hi, cd_hi, 1, 3));
  }
}

// The quarter-round on three blocks in rows (p, q, r), step by step across the three.
#define VQR3_STEP(x, y, z, rot) \
  p##x = wasm_i32x4_add(p##x, p##y); q##x = wasm_i32x4_add(q##x, q##y); r##x = wasm_i32x4_add(r##x, r##y); \
  p##z = rot(wasm_v128_xor(p##z, p##x)); q##z = rot(wasm_v128_xor(q##z, q##x)); r##z = rot(wasm_v128_xor(r##z, r##x));
#define VQR3 VQR3_STEP(a, b, d, rot16) VQR3_STEP(c, d, b, rot12) VQR3_STEP(a, b, d, rot8) VQR3_STEP(c, d, b, rot7)
// Rows b, c and d of each block turned by i, j and k lanes.
#define TURN(v, i) v = wasm_i32x4_shuffle(v, v, i, (i + 1) & 3, (i + 2) & 3, (i + 3) & 3);
#define TURN3(i, j, k) TURN(pb, i) TURN(qb, i) TURN(rb, i) TURN(pc, j) TURN(qc, j) TURN(rc, j) TURN(pd, k) TURN(qd, k) TURN(rd, k)

// out = m XOR the three blocks at ctr..ctr+2, each in rows (p, q, r) as row_rounds keeps one. In
// JavaScriptCore this is quicker than four blocks in lanes: its twelve vectors stay in registers,
// where the sixteen of four blocks are spilled.
static void chacha_xor3(u8 out[192], const u8 m[192], const chacha_state* st, u32 ctr) {
  const v128_t a0 = wasm_v128_load(st->s), b0 = wasm_v128_load(st->s + 4), c0 = wasm_v128_load(st->s + 8);
  const v128_t d0 = wasm_i32x4_replace_lane(wasm_v128_load(st->s + 12), 0, ctr);
  const v128_t d1 = wasm_i32x4_replace_lane(d0, 0, ctr + 1), d2 = wasm_i32x4_replace_lane(d0, 0, ctr + 2);
  v128_t pa = a0, pb = b0, pc = c0, pd = d0, qa = a0, qb = b0, qc = c0, qd = d1, ra = a0, rb = b0, rc = c0, rd = d2;
  for (int i = 0; i < 10; i++) {
    VQR3 TURN3(1, 2, 3)
    VQR3 TURN3(3, 2, 1)
  }
#define PUT(at, v, v0) wasm_v128_store(out + (at), wasm_v128_xor(wasm_v128_load(m + (at)), wasm_i32x4_add(v, v0)));
  PUT(0, pa, a0) PUT(16, pb, b0) PUT(32, pc, c0) PUT(48, pd, d0)
  PUT(64, qa, a0) PUT(80, qb, b0) PUT(96, qc, c0) PUT(112, qd, d1)
  PUT(128, ra, a0) PUT(144, rb, b0) PUT(160, rc, c0) PUT(176, rd, d2)
#undef PUT
}

static inline void xor_block(u8* out, const u8* in, const u8* ks, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    wasm_v128_store(out + i, wasm_v128_xor(wasm_v128_load(in + i), wasm_v128_load(ks + i)));
  }
}

#else

static inline u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

#define QR(a, b, c, d)  \
  a += b; d ^= a; d = rotl(d, 16); \
  c += d; b ^= c; b = rotl(b, 12); \
  a += b; d ^= a; d = rotl(d, 8);  \
  c += d; b ^= c; b = rotl(b, 7);

// Inlined, so that the working words stay in WebAssembly locals rather than in memory.
static inline __attribute__((always_inline)) void double_rounds(u32 x[16]) {
  for (int i = 0; i < 10; i++) {
    QR(x[0], x[4], x[8], x[12]) QR(x[1], x[5], x[9], x[13]) QR(x[2], x[6], x[10], x[14]) QR(x[3], x[7], x[11], x[15])
    QR(x[0], x[5], x[10], x[15]) QR(x[1], x[6], x[11], x[12]) QR(x[2], x[7], x[8], x[13]) QR(x[3], x[4], x[9], x[14])
  }
}

// HChaCha20: the rounds over constants, key and the first 16 nonce bytes, no final addition;
// words 0-3 and 12-15 are the subkey.
static void hchacha20(u32 out[8], const u8 key[32], const u8 nonce16[16]) {
  u32 x[16];
  for (int i = 0; i < 4; i++) x[i] = SIGMA[i];
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce16 + 4 * i);
  double_rounds(x);
  for (int i = 0; i < 4; i++) out[i] = x[i];
  for (int i = 0; i < 4; i++) out[4 + i] = x[12 + i];
}

static void chacha_blocks4(u8 out[256], const chacha_state* st, u32 ctr) {
  for (int j = 0; j < 4; j++) {
    u32 x[16];
    for (int i = 0; i < 16; i++) x[i] = st->s[i];
    x[12] = ctr + (u32)j;
    double_rounds(x);
    for (int i = 0; i < 16; i++) store32(out + 64 * j + 4 * i, x[i] + (i == 12 ? ctr + (u32)j : st->s[i]));
  }
}

static inline u64 load64(const u8* p) {
  u64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

static inline void xor_block(u8* out, const u8* in, const u8* ks, size_t n) {
  for (size_t i = 0; i < n; i += 8) store64(out + i, load64(in + i) ^ load64(ks + i));
}

#endif

// out = in XOR the keystream from block `ctr` on; `ks` holds those first four blocks already
// (the caller made them for the Poly1305 key), `skip` bytes of which are used up.
static void chacha_xor(u8* out, const u8* in, size_t n, const chacha_state* st, u32 ctr, u8 ks[256], size_t skip) {
  size_t have = 256 - skip;
  const u8* k = ks + skip;
  for (;;) {
    if (n < have) {
      size_t whole = n & ~(size_t)15;
      xor_block(out, in, k, whole);
      for (size_t i = whole; i < n; i++) out[i] = in[i] ^ k[i];
      return;
    }
    xor_block(out, in, k, have);
    out += have;
    in += have;
    n -= have;
    if (n == 0) return;
    ctr += 4;
    k = ks;
#ifdef __wasm_simd128__
    // Three blocks at a time from the rounds straight into out, until the last four or fewer.
    for (; n > 256; n -= 192, in += 192, out += 192, ctr += 3) chacha_xor3(out, in, st, ctr);
    if (n <= 64) {
      chacha_block1(ks, st, ctr);
      have = 64;
      continue;
    }
#endif
    chacha_blocks4(ks, st, ctr);
    have = 256;
  }
}

// ---- Poly1305, five 26-bit limbs ------------------------------------------------------------

typedef struct {
  u32 r[5], s4[4];  // s4[i] = 5 * r[i + 1], for the terms that wrap past 2^130
  u32 h[5];
  u32 pad[4];
} poly1305;

#define M26 0x3ffffffu

static void poly_init(poly1305* p, const u8 key[32]) {
  // r is clamped as RFC 8439 section 2.5 says, then cut into limbs.
  u32 t0 = load32(key) & 0x0fffffff, t1 = load32(key + 4) & 0x0ffffffc;
  u32 t2 = load32(key + 8) & 0x0ffffffc, t3 = load32(key + 12) & 0x0ffffffc;
  p->r[0] = t0 & M26;
  p->r[1] = ((t0 >> 26) | (t1 << 6)) & M26;
  p->r[2] = ((t1 >> 20) | (t2 << 12)) & M26;
  p->r[3] = ((t2 >> 14) | (t3 << 18)) & M26;
  p->r[4] = t3 >> 8;
  for (int i = 0; i < 4; i++) p->s4[i] = p->r[i + 1] * 5;
  for (int i = 0; i < 5; i++) p->h[i] = 0;
  for (int i = 0; i < 4; i++) p->pad[i] = load32(key + 16 + 4 * i);
}

// h = h * r mod 2^130 - 5, with a partial carry: each limb ends below 2^26 but limb 1, which
// stays a little above. Inlined, so that the limbs stay in WebAssembly locals.
static inline __attribute__((always_inline)) void mul_r(u32 h[5], const poly1305* p) {
  const u64 r0 = p->r[0], r1 = p->r[1], r2 = p->r[2], r3 = p->r[3], r4 = p->r[4];
  const u64 s1 = p->s4[0], s2 = p->s4[1], s3 = p->s4[2], s4 = p->s4[3];
  const u32 h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
  u64 d0 = (u64)h0 * r0 + (u64)h1 * s4 + (u64)h2 * s3 + (u64)h3 * s2 + (u64)h4 * s1;
  u64 d1 = (u64)h0 * r1 + (u64)h1 * r0 + (u64)h2 * s4 + (u64)h3 * s3 + (u64)h4 * s2;
  u64 d2 = (u64)h0 * r2 + (u64)h1 * r1 + (u64)h2 * r0 + (u64)h3 * s4 + (u64)h4 * s3;
  u64 d3 = (u64)h0 * r3 + (u64)h1 * r2 + (u64)h2 * r1 + (u64)h3 * r0 + (u64)h4 * s4;
  u64 d4 = (u64)h0 * r4 + (u64)h1 * r3 + (u64)h2 * r2 + (u64)h3 * r1 + (u64)h4 * r0;
  d1 += d0 >> 26;
  h[0] = (u32)d0 & M26;
  d2 += d1 >> 26;
  h[1] = (u32)d1 & M26;
  d3 += d2 >> 26;
  h[2] = (u32)d2 & M26;
  d4 += d3 >> 26;
  h[3] = (u32)d3 & M26;
  h[4] = (u32)d4 & M26;
  h[0] += (u32)(d4 >> 26) * 5;
  h[1] += h[0] >> 26;
  h[0] &= M26;
}

// h = (h + m + 2^128) * r mod 2^130 - 5 for each 16-byte block, one at a time. The AEAD pads
// every part to whole blocks, so each has the 2^128 bit.
static void poly_blocks_one(poly1305* p, const u8* m, size_t n) {
  u32 h[5] = {p->h[0], p->h[1], p->h[2], p->h[3], p->h[4]};
  for (; n >= 16; n -= 16, m += 16) {
    u32 t0 = load32(m), t1 = load32(m + 4), t2 = load32(m + 8), t3 = load32(m + 12);
    h[0] += t0 & M26;
    h[1] += ((t0 >> 26) | (t1 << 6)) & M26;
    h[2] += ((t1 >> 20) | (t2 << 12)) & M26;
    h[3] += ((t2 >> 14) | (t3 << 18)) & M26;
    h[4] += (t3 >> 8) | (1u << 24);
    mul_r(h, p);
  }
  for (int i = 0; i < 5; i++) p->h[i] = h[i];
}

#ifdef __wasm_simd128__

// Blocks in pairs, in the two low lanes, so that each multiply makes two products: lane 0 takes
// the first block of each pair (and the incoming h), lane 1 the second. Both lanes are multiplied
// by r^2 a step, but in the last step lane 1 is multiplied by r alone, which leaves each block
// with the power of r the one-at-a-time form gives it; then h = lane 0 + lane 1, and an odd last
// block takes the one-at-a-time step.
#define XM(a, b) wasm_u64x2_extmul_low_u32x4(a, b)

// 2^6, 2^12 and 2^18, for the left shifts that cut a block into limbs. JavaScriptCore moves a
// vector shift's count through a general register at every shift, where a multiply by a vector
// kept in a register is one instruction; volatile keeps clang from making them shifts again.
static const volatile v128_t LIMB_SHIFTS[3] = {{1 << 6, 1 << 6, 1 << 6, 1 << 6}, {1 << 12, 1 << 12, 1 << 12, 1 << 12}, {1 << 18, 1 << 18, 1 << 18, 1 << 18}};

static void poly_blocks(poly1305* p, const u8* m, size_t n) {
  if (n < 32) {
    poly_blocks_one(p, m, n);
    return;
  }
  const u32 r0 = p->r[0], r1 = p->r[1], r2 = p->r[2], r3 = p->r[3], r4 = p->r[4];
  const u32 s1 = p->s4[0], s2 = p->s4[1], s3 = p->s4[2], s4 = p->s4[3];
  // r^2, partly carried as h is.
  u32 q[5] = {r0, r1, r2, r3, r4};
  mul_r(q, p);
  const u32 q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4];
  // Multipliers of every step but the last, and of the last.
  const v128_t R0 = wasm_i32x4_splat(q0), R1 = wasm_i32x4_splat(q1), R2 = wasm_i32x4_splat(q2), R3 = wasm_i32x4_splat(q3),
               R4 = wasm_i32x4_splat(q4);
  const v128_t S1 = wasm_i32x4_splat(q1 * 5), S2 = wasm_i32x4_splat(q2 * 5), S3 = wasm_i32x4_splat(q3 * 5), S4 = wasm_i32x4_splat(q4 * 5);
  const v128_t L0 = wasm_i32x4_make(q0, r0, 0, 0), L1 = wasm_i32x4_make(q1, r1, 0, 0), L2 = wasm_i32x4_make(q2, r2, 0, 0),
               L3 = wasm_i32x4_make(q3, r3, 0, 0), L4 = wasm_i32x4_make(q4, r4, 0, 0);
  const v128_t T1 = wasm_i32x4_make(q1 * 5, s1, 0, 0), T2 = wasm_i32x4_make(q2 * 5, s2, 0, 0), T3 = wasm_i32x4_make(q3 * 5, s3, 0, 0),
               T4 = wasm_i32x4_make(q4 * 5, s4, 0, 0);
  const v128_t x6 = LIMB_SHIFTS[0], x12 = LIMB_SHIFTS[1], x18 = LIMB_SHIFTS[2];
  const v128_t m26 = wasm_i32x4_splat(M26), hibit = wasm_i32x4_splat(1 << 24), m26w = wasm_i64x2_splat(M26);
  v128_t h0 = wasm_i32x4_make(p->h[0], 0, 0, 0), h1 = wasm_i32x4_make(p->h[1], 0, 0, 0), h2 = wasm_i32x4_make(p->h[2], 0, 0, 0),
         h3 = wasm_i32x4_make(p->h[3], 0, 0, 0), h4 = wasm_i32x4_make(p->h[4], 0, 0, 0);
  for (size_t pairs = n / 32; pairs; pairs--, m += 32) {
    v128_t x = wasm_v128_load(m), y = wasm_v128_load(m + 16);
    v128_t lo = wasm_i32x4_shuffle(x, y, 0, 4, 1, 5), hi = wasm_i32x4_shuffle(x, y, 2, 6, 3, 7);
    v128_t t1 = wasm_i32x4_shuffle(lo, lo, 2, 3, 2, 3), t3 = wasm_i32x4_shuffle(hi, hi, 2, 3, 2, 3);
    h0 = wasm_i32x4_add(h0, wasm_v128_and(lo, m26));
    h1 = wasm_i32x4_add(h1, wasm_v128_and(wasm_v128_or(wasm_u32x4_shr(lo, 26), wasm_i32x4_mul(t1, x6)), m26));
    h2 = wasm_i32x4_add(h2, wasm_v128_and(wasm_v128_or(wasm_u32x4_shr(t1, 20), wasm_i32x4_mul(hi, x12)), m26));
    h3 = wasm_i32x4_add(h3, wasm_v128_and(wasm_v128_or(wasm_u32x4_shr(hi, 14), wasm_i32x4_mul(t3, x18)), m26));
    h4 = wasm_i32x4_add(h4, wasm_v128_or(wasm_u32x4_shr(t3, 8), hibit));
    v128_t a0 = R0, a1 = R1, a2 = R2, a3 = R3, a4 = R4, b1 = S1, b2 = S2, b3 = S3, b4 = S4;
    if (pairs == 1) a0 = L0, a1 = L1, a2 = L2, a3 = L3, a4 = L4, b1 = T1, b2 = T2, b3 = T3, b4 = T4;
    v128_t e0 = wasm_i64x2_add(wasm_i64x2_add(wasm_i64x2_add(XM(h0, a0), XM(h1, b4)), wasm_i64x2_add(XM(h2, b3), XM(h3, b2))), XM(h4, b1));
    v128_t e1 = wasm_i64x2_add(wasm_i64x2_add(wasm_i64x2_add(XM(h0, a1), XM(h1, a0)), wasm_i64x2_add(XM(h2, b4), XM(h3, b3))), XM(h4, b2));
    v128_t e2 = wasm_i64x2_add(wasm_i64x2_add(wasm_i64x2_add(XM(h0, a2), XM(h1, a1)), wasm_i64x2_add(XM(h2, a0), XM(h3, b4))), XM(h4, b3));
    v128_t e3 = wasm_i64x2_add(wasm_i64x2_add(wasm_i64x2_add(XM(h0, a3), XM(h1, a2)), wasm_i64x2_add(XM(h2, a1), XM(h3, a0))), XM(h4, b4));
    v128_t e4 = wasm_i64x2_add(wasm_i64x2_add(wasm_i64x2_add(XM(h0, a4), XM(h1, a3)), wasm_i64x2_add(XM(h2, a2), XM(h3, a1))), XM(h4, a0));
    e1 = wasm_i64x2_add(e1, wasm_u64x2_shr(e0, 26));
    e0 = wasm_v128_and(e0, m26w);
    e2 = wasm_i64x2_add(e2, wasm_u64x2_shr(e1, 26));
    e1 = wasm_v128_and(e1, m26w);
    e3 = wasm_i64x2_add(e3, wasm_u64x2_shr(e2, 26));
    e2 = wasm_v128_and(e2, m26w);
    e4 = wasm_i64x2_add(e4, wasm_u64x2_shr(e3, 26));
    e3 = wasm_v128_and(e3, m26w);
    v128_t c = wasm_u64x2_shr(e4, 26);
    e4 = wasm_v128_and(e4, m26w);
    e0 = wasm_i64x2_add(e0, wasm_i64x2_add(c, wasm_i64x2_shl(c, 2)));
    e1 = wasm_i64x2_add(e1, wasm_u64x2_shr(e0, 26));
    e0 = wasm_v128_and(e0, m26w);
    // Back to 32-bit lanes 0 and 1.
    h0 = wasm_i32x4_shuffle(e0, e0, 0, 2, 0, 2);
    h1 = wasm_i32x4_shuffle(e1, e1, 0, 2, 0, 2);
    h2 = wasm_i32x4_shuffle(e2, e2, 0, 2, 0, 2);
    h3 = wasm_i32x4_shuffle(e3, e3, 0, 2, 0, 2);
    h4 = wasm_i32x4_shuffle(e4, e4, 0, 2, 0, 2);
  }
  // The two lanes summed and carried as the scalar step leaves h.
  u32 g0 = wasm_i32x4_extract_lane(h0, 0) + wasm_i32x4_extract_lane(h0, 1);
  u32 g1 = wasm_i32x4_extract_lane(h1, 0) + wasm_i32x4_extract_lane(h1, 1);
  u32 g2 = wasm_i32x4_extract_lane(h2, 0) + wasm_i32x4_extract_lane(h2, 1);
  u32 g3 = wasm_i32x4_extract_lane(h3, 0) + wasm_i32x4_extract_lane(h3, 1);
  u32 g4 = wasm_i32x4_extract_lane(h4, 0) + wasm_i32x4_extract_lane(h4, 1);
  g1 += g0 >> 26;
  g0 &= M26;
  g2 += g1 >> 26;
  g1 &= M26;
  g3 += g2 >> 26;
  g2 &= M26;
  g4 += g3 >> 26;
  g3 &= M26;
  g0 += (g4 >> 26) * 5;
  g4 &= M26;
  g1 += g0 >> 26;
  g0 &= M26;
  p->h[0] = g0, p->h[1] = g1, p->h[2] = g2, p->h[3] = g3, p->h[4] = g4;
  poly_blocks_one(p, m, n & 31);
}

#else

static void poly_blocks(poly1305* p, const u8* m, size_t n) { poly_blocks_one(p, m, n); }

#endif

// Whole blocks of `m`, then its tail padded with zeros: the AEAD pads each part to 16 bytes.
static void poly_padded(poly1305* p, const u8* m, size_t n) {
  size_t whole = n & ~(size_t)15;
  poly_blocks(p, m, whole);
  if (whole == n) return;
  u8 last[16] = {0};
  for (size_t i = whole; i < n; i++) last[i - whole] = m[i];
  poly_blocks(p, last, 16);
}

static void poly_finish(poly1305* p, u8 tag[16]) {
  u32 h0 = p->h[0], h1 = p->h[1], h2 = p->h[2], h3 = p->h[3], h4 = p->h[4], c;
  // Full carry, then h - p computed; the smaller of h and h - p that is non-negative is kept,
  // chosen by mask rather than by branch.
  c = h1 >> 26; h1 &= M26; h2 += c;
  c = h2 >> 26; h2 &= M26; h3 += c;
  c = h3 >> 26; h3 &= M26; h4 += c;
  c = h4 >> 26; h4 &= M26; h0 += c * 5;
  c = h0 >> 26; h0 &= M26; h1 += c;
  // Once more, so that limbs 0-3 are below 2^26 for the words below.
  c = h1 >> 26; h1 &= M26; h2 += c;
  c = h2 >> 26; h2 &= M26; h3 += c;
  c = h3 >> 26; h3 &= M26; h4 += c;
  u32 g0 = h0 + 5; c = g0 >> 26; g0 &= M26;
  u32 g1 = h1 + c; c = g1 >> 26; g1 &= M26;
  u32 g2 = h2 + c; c = g2 >> 26; g2 &= M26;
  u32 g3 = h3 + c; c = g3 >> 26; g3 &= M26;
  u32 g4 = h4 + c - (1u << 26);
  u32 keep_g = (g4 >> 31) - 1;  // all ones when h >= p
  h0 = (h0 & ~keep_g) | (g0 & keep_g);
  h1 = (h1 & ~keep_g) | (g1 & keep_g);
  h2 = (h2 & ~keep_g) | (g2 & keep_g);
  h3 = (h3 & ~keep_g) | (g3 & keep_g);
  h4 = (h4 & ~keep_g) | (g4 & keep_g);
  // Back to four 32-bit words, then + pad mod 2^128.
  u32 w0 = h0 | (h1 << 26), w1 = (h1 >> 6) | (h2 << 20), w2 = (h2 >> 12) | (h3 << 14), w3 = (h3 >> 18) | (h4 << 8);
  u64 f = (u64)w0 + p->pad[0];
  store32(tag, (u32)f);
  f = (u64)w1 + p->pad[1] + (f >> 32);
  store32(tag + 4, (u32)f);
  f = (u64)w2 + p->pad[2] + (f >> 32);
  store32(tag + 8, (u32)f);
  f = (u64)w3 + p->pad[3] + (f >> 32);
  store32(tag + 12, (u32)f);
}

// ---- the AEAD ---------------------------------------------------------------------------------

typedef struct __attribute__((aligned(16))) {
  chacha_state chacha;
  poly1305 poly;
  u8 ks[256];  // keystream blocks 0-3; block 0's first half is the Poly1305 key
} aead;

// The subkey goes straight into the ChaCha20 state, which is wiped with the rest.
static void aead_start(aead* a, const u8 npub[24], const u8 key[32]) {
  u32* s = a->chacha.s;
  for (int i = 0; i < 4; i++) s[i] = SIGMA[i];
  hchacha20(s + 4, key, npub);
  s[12] = 0;
  s[13] = 0;
  s[14] = load32(npub + 16);
  s[15] = load32(npub + 20);
  chacha_blocks4(a->ks, &a->chacha, 0);
  poly_init(&a->poly, a->ks);
}

static void aead_tag(aead* a, const u8* ad, size_t adlen, const u8* c, size_t clen, u8 tag[16]) {
  u8 lengths[16];
  poly_padded(&a->poly, ad, adlen);
  poly_padded(&a->poly, c, clen);
  store64(lengths, adlen);
  store64(lengths + 8, clen);
  poly_blocks(&a->poly, lengths, 16);
  poly_finish(&a->poly, tag);
}

/** c gets mlen bytes of ciphertext and the 16-byte tag. Always 0. */
EXPORT("aead_seal")
int aead_seal(u8* c, const u8* m, size_t mlen, const u8* ad, size_t adlen, const u8 npub[24], const u8 key[32]) {
  aead a;
  aead_start(&a, npub, key);
  chacha_xor(c, m, mlen, &a.chacha, 0, a.ks, 64);
  aead_tag(&a, ad, adlen, c, mlen, c + mlen);
  wipe(&a, sizeof a);
  return 0;
}

/**
 * m gets clen - 16 bytes of plaintext when the tag verifies; 0 then, -1 with m untouched when it
 * does not (or clen is under 16).
 */
EXPORT("aead_open")
int aead_open(u8* m, const u8* c, size_t clen, const u8* ad, size_t adlen, const u8 npub[24], const u8 key[32]) {
  if (clen < 16) return -1;
  size_t mlen = clen - 16;
  aead a;
  u8 tag[16];
  aead_start(&a, npub, key);
  aead_tag(&a, ad, adlen, c, mlen, tag);
  u32 diff = 0;
  for (int i = 0; i < 16; i++) diff |= (u32)(tag[i] ^ c[mlen + i]);
  int ok = diff == 0;
  if (ok) chacha_xor(m, c, mlen, &a.chacha, 0, a.ks, 64);
  wipe(&a, sizeof a);
  wipe(tag, sizeof tag);
  return ok ? 0 : -1;
}
