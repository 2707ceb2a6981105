/*
 * Holds the cryptography between the desktop and a paired extension: checking the extension's
 * signatures, making and loading the desktop's P-256 key, signing with it, and wrapping a secret
 * for a one-time public key. Keys, nonces and signatures arrive and leave as unpadded base64url
 * and are decoded and range-checked before the curve arithmetic uses them. The same labelled,
 * line-separated message builder feeds the signatures, the key derivation and the cipher's
 * associated data. OpenSSL does the work except for the deterministic signature, which goes
 * through libgcrypt. Failures come back as null, false or nullopt, and the only shared state is
 * the curve group and libgcrypt's one-time setup.
 */
#include "bridge/ext_crypto.hpp"

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/base64.hpp"

namespace morvalen::bridge {
namespace {

// Together these add 28 bytes to what is sealed: a 32-byte secret becomes 12 + 32 + 16 = 60 bytes.
constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::size_t kGcmTagBytes = 16;
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Clears the number's memory before freeing it, because Bn also holds private scalars and the
// shared x coordinate.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Clears as well as frees, since the shared ECDH point is held in a Point.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Built on the first call, once even when threads race, and then kept for the life of the process.
// Callers borrow the pointer and must not free it.
const EC_GROUP* p256() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// gcrypt is initialised once; another library of the process may have done it first.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The order matters to libgcrypt: the version check comes first, and the secure memory pool
    // (64 KiB here) has to be set up before initialisation is declared finished. If that was
    // already declared elsewhere, the whole block is skipped and the existing pool settings stay.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(GCRYPT_VERSION);
      gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
      gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

bool sha256(std::span<const std::uint8_t> message, std::uint8_t out[32]) {
  unsigned int size = 0;
  return EVP_Digest(message.data(), message.size(), out, &size, EVP_sha256(), nullptr) == 1 &&
         size == 32;
}

// A scalar in 1 .. n-1, or null.
Bn scalar_bn(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_secure_new());
  if (!bn || !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get())) return nullptr;
  // Both ends are refused: zero has no usable public point, and n itself would act as zero.
  // draw_scalar uses this same test to decide whether to draw again.
  if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), EC_GROUP_get0_order(p256())) >= 0) return nullptr;
  return bn;
}

// The point as 04 || x || y.
bool encode_point(const EC_POINT* point, BN_CTX* ctx, std::span<std::uint8_t, kPointBytes> out) {
  // The call returns the number of bytes written, 0 on failure. The point at infinity encodes as a
  // single byte, so comparing with 65 refuses that too.
  return EC_POINT_point2oct(p256(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                            ctx) == kPointBytes;
}

// Multiplies the curve's generator by the scalar, which the caller must already have brought into
// 1 .. n-1 through scalar_bn.
bool public_point(const BIGNUM* scalar, std::span<std::uint8_t, kPointBytes> out) {
  BnCtx ctx(BN_CTX_secure_new());
  Point point(EC_POINT_new(p256()));
  if (!ctx || !point) return false;
  if (EC_POINT_mul(p256(), point.get(), scalar, nullptr, nullptr, ctx.get()) != 1) return false;
  return encode_point(point.get(), ctx.get(), out);
}

// Any SEC1 form of a point on the curve (not the point at infinity).
Point parse_point(std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  if (bytes.empty() || bytes.size() > kPointBytes) return nullptr;
  Point point(EC_POINT_new(p256()));
  if (!point || EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), ctx) != 1) {
    return nullptr;
  }
  // The one-byte encoding of infinity decodes without an error, so it needs its own test;
  // multiplied by a scalar it stays infinity and would have no x coordinate for wrap_key to read.
  if (EC_POINT_is_at_infinity(p256(), point.get()) ||
      EC_POINT_is_on_curve(p256(), point.get(), ctx) != 1) {
    return nullptr;
  }
  return point;
}

// Returns the key only if the whole input is one P-256 public key, otherwise null. The length
// limit is applied before the DER parser runs.
std::unique_ptr<EVP_PKEY, PkeyFree> parse_spki(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > kExtPubMaxBytes) return nullptr;
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it consumed, so trailing bytes leave p short of the end and the
  // key is refused.
  if (!key || p != der.data() + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  // Named curve only; explicit parameters have no group name.
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                     &len) != 1 ||
      std::string_view(name, len) != "prime256v1") {
    return nullptr;
  }
  return key;
}

// Fills the whole of out, whose size sets how many bytes are derived. No mode is given, so HKDF
// runs both its extract and its expand step.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so kdf can be released at once, on the
  // failure path too.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // These parameters only point at the caller's buffers and at digest, so all of them must outlive
  // the derive call. The casts drop const because the constructors take plain pointers; derivation
  // only reads the inputs.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// nonce || ciphertext || tag, or nullopt.
std::optional<std::vector<std::uint8_t>> aes_gcm_seal(std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out(kGcmNonceBytes + plaintext.size() + kGcmTagBytes);
  // The nonce is drawn straight into the front of the output, where the cipher then reads it. GCM
  // must not see the same nonce twice under one key, so each call draws a new one.
  if (RAND_bytes(out.data(), kGcmNonceBytes) != 1) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM needs this order: key and nonce, then the associated data (a null output marks it as
  // such), then the plaintext, then the final step, and only after that the tag. The 12-byte nonce
  // is the cipher's default length, so none is set.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kGcmNonceBytes, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kGcmNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes,
                          out.data() + kGcmNonceBytes + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Writes the number named by token as exactly 32 big-endian bytes. The MPI is a separate object
// from the list it was read from, so each is released on its own.
bool mpi_to_32(gcry_sexp_t sig, const char* token, std::uint8_t* out) {
  gcry_sexp_t part = gcry_sexp_find_token(sig, token, 0);
  if (!part) return false;
  gcry_mpi_t value = gcry_sexp_nth_mpi(part, 1, GCRYMPI_FMT_USG);
  gcry_sexp_release(part);
  if (!value) return false;
  std::uint8_t buf[kScalarBytes] = {};
  std::size_t written = 0;
  const bool ok = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &written, value) == 0 &&
                  written <= kScalarBytes;
  gcry_mpi_release(value);
  if (!ok) return false;
  std::memset(out, 0, kScalarBytes);
  // libgcrypt prints without leading zero bytes, so the value is moved to the right end: with 31
  // bytes written, out[0] stays 0 and the copy starts at out[1].
  std::memcpy(out + (kScalarBytes - written), buf, written);
  return true;
}

}  // namespace

// With kind "kek" and fields "a" and "b", the result is the label, then "kek\na\nb". The order and
// number of the fields are part of the bytes, so changing either breaks signature checks and the
// opening of wrapped keys at the other end.
std::vector<std::uint8_t> signed_message(std::string_view kind,
                                         std::span<const std::string_view> fields) {
  std::size_t size = kSignedLabel.size() + kind.size();
  for (const auto f : fields) size += 1 + f.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kSignedLabel.begin(), kSignedLabel.end());
  out.insert(out.end(), kind.begin(), kind.end());
  for (const auto f : fields) {
    out.push_back('\n');
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

bool is_p256_spki(std::span<const std::uint8_t> der) { return parse_spki(der) != nullptr; }

bool verify_ext_signature(std::string_view ext_pub, std::span<const std::uint8_t> message,
                          std::string_view sig) {
  const auto der = base64_decode(ext_pub, Base64Form::url_nofill);
  const auto raw = base64_decode(sig, Base64Form::url_nofill);
  if (!der || !raw || raw->size() != kSignatureBytes) return false;
  auto key = parse_spki(*der);
  if (!key) return false;
  // The raw form is r in the first 32 bytes and s in the last 32, both big-endian. Each must lie
  // in 1 .. n-1 before the pair is turned into the DER form that EVP_DigestVerify expects.
  Bn r(BN_bin2bn(raw->data(), 32, nullptr));
  Bn s(BN_bin2bn(raw->data() + 32, 32, nullptr));
  const BIGNUM* n = EC_GROUP_get0_order(p256());
  if (!r || !s || BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
      BN_cmp(s.get(), n) >= 0) {
    return false;
  }
  std::unique_ptr<ECDSA_SIG, SigFree> ecdsa(ECDSA_SIG_new());
  if (!ecdsa || ECDSA_SIG_set0(ecdsa.get(), r.get(), s.get()) != 1) return false;
  // On success ecdsa owns both numbers, so the smart pointers let go to avoid a double free. If
  // set0 had failed they would still own them, which is why this comes after the check.
  r.release();
  s.release();
  unsigned char* der_sig = nullptr;
  // A null der_sig makes OpenSSL allocate the buffer, which has to be given back with OPENSSL_free
  // on success and mismatch alike.
  const int der_len = i2d_ECDSA_SIG(ecdsa.get(), &der_sig);
  if (der_len <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der_sig, static_cast<std::size_t>(der_len),
                                   message.data(), message.size()) == 1;
  OPENSSL_free(der_sig);
  return ok;
}

bool draw_scalar(std::span<std::uint8_t, kScalarBytes> out) {
  // Draws are rejected rather than reduced modulo n, which keeps the scalar uniform. For P-256 a
  // draw falls outside the range about once in 2^32, so running through 64 attempts in practice
  // means that something else is failing.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) break;
    if (scalar_bn(out)) return true;
  }
  // On failure the last rejected draw is wiped, so out holds no leftover random bytes.
  secure_wipe(out.data(), out.size());
  return false;
}

std::optional<DesktopKey> new_desktop_key() {
  DesktopKey key;
  key.scalar = SecureBuffer(kScalarBytes);
  if (!draw_scalar(std::span<std::uint8_t, kScalarBytes>(key.scalar.data(), kScalarBytes))) {
    return std::nullopt;
  }
  // draw_scalar has already checked the range, so a null here means the library could not make the
  // number.
  Bn bn = scalar_bn(key.scalar.span());
  if (!bn || !public_point(bn.get(), key.pub)) return std::nullopt;
  return key;
}

std::optional<DesktopKey> desktop_key_from_text(std::string_view text) {
  auto raw = base64_decode_secret(text, Base64Form::url_nofill);
  if (!raw || raw->size() < 24 || raw->size() > kScalarBytes) return std::nullopt;
  DesktopKey key;
  key.scalar = SecureBuffer(kScalarBytes);
  // Shorter scalars are right-aligned: 31 decoded bytes go to offset 1. The bytes in front must be
  // zero, so this depends on a new SecureBuffer being zero-filled.
  std::memcpy(key.scalar.data() + (kScalarBytes - raw->size()), raw->data(), raw->size());
  Bn bn = scalar_bn(key.scalar.span());
  if (!bn || !public_point(bn.get(), key.pub)) return std::nullopt;
  return key;
}

// The nonce is derived from the key and the digest, so the same scalar and message give the same
// signature. libgcrypt must be initialised before the first call into it, hence init_gcrypt at the
// top.
std::optional<std::array<std::uint8_t, kSignatureBytes>> ecdsa_sign_rfc6979(
    std::span<const std::uint8_t, kScalarBytes> scalar, std::span<const std::uint8_t> message) {
  init_gcrypt();
  std::uint8_t digest[32];
  if (!sha256(message, digest)) return std::nullopt;
  gcry_mpi_t d = nullptr;
  if (gcry_mpi_scan(&d, GCRYMPI_FMT_USG, scalar.data(), scalar.size(), nullptr) != 0) {
    return std::nullopt;
  }
  gcry_mpi_set_flag(d, GCRYMPI_FLAG_SECURE);  // moves the limbs to wiped memory
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  // The second build is skipped if the first fails, leaving data null; releasing a null expression
  // does nothing, so the cleanup below serves every path. The hash is named because the RFC 6979
  // nonce is computed with it.
  const bool built =
      gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve \"NIST P-256\") (d %m)))", d) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags rfc6979) (hash sha256 %b))", 32, digest) == 0;
  // The key expression carries its own copy of the scalar, so d can go whether or not the build
  // worked.
  gcry_mpi_release(d);
  std::optional<std::array<std::uint8_t, kSignatureBytes>> result;
  if (built && gcry_pk_sign(&sig, data, key) == 0) {
    std::array<std::uint8_t, kSignatureBytes> out{};
    // The result is set only once both halves are converted; a failure on s does not let a
    // half-filled signature out.
    if (mpi_to_32(sig, "r", out.data()) && mpi_to_32(sig, "s", out.data() + 32)) result = out;
  }
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  gcry_sexp_release(key);
  return result;
}

std::optional<std::string> desktop_sign(const DesktopKey& key,
                                        std::span<const std::uint8_t> message) {
  // The fixed-size span built next does not check the length at run time in itself, so a scalar of
  // another size has to be stopped here.
  if (key.scalar.size() != kScalarBytes) return std::nullopt;
  const auto sig = ecdsa_sign_rfc6979(
      std::span<const std::uint8_t, kScalarBytes>(key.scalar.data(), kScalarBytes), message);
  if (!sig) return std::nullopt;
  return base64_encode(*sig, Base64Form::url_nofill);
}

// The DER is always 26 + 65 = 91 bytes, which makes 122 base64url characters. The point is not
// checked here and must already be in uncompressed form.
std::string spki_b64url(std::span<const std::uint8_t, kPointBytes> point) {
  std::array<std::uint8_t, kSpkiPrefix.size() + kPointBytes> der{};
  std::memcpy(der.data(), kSpkiPrefix.data(), kSpkiPrefix.size());
  std::memcpy(der.data() + kSpkiPrefix.size(), point.data(), kPointBytes);
  return base64_encode(der, Base64Form::url_nofill);
}

// A fresh scalar e gives the public point d_pub, and e times the peer's point gives the shared x
// coordinate. HKDF turns that into the key that seals the secret, and the desktop key signs the
// outcome. The holder of the private half of eph_pub reaches the same x from d_pub.
std::optional<WrappedKey> wrap_key(const DesktopKey& key, std::string_view nonce,
                                   std::string_view pairing_id, std::string_view label,
                                   std::string_view eph_pub, std::span<const std::uint8_t> secret) {
  const auto eph_bytes = base64_decode(eph_pub, Base64Form::url_nofill);
  const auto salt = base64_decode(nonce, Base64Form::url_nofill);
  if (!eph_bytes || !salt) return std::nullopt;
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) return std::nullopt;
  Point peer = parse_point(*eph_bytes, ctx.get());
  if (!peer) return std::nullopt;

  SecureBuffer e(kScalarBytes);
  if (!draw_scalar(std::span<std::uint8_t, kScalarBytes>(e.data(), kScalarBytes))) {
    return std::nullopt;
  }
  Bn e_bn = scalar_bn(e.span());
  std::array<std::uint8_t, kPointBytes> d_point{};
  Point shared(EC_POINT_new(p256()));
  Bn x(BN_secure_new());
  if (!e_bn || !shared || !x || !public_point(e_bn.get(), d_point) ||
      EC_POINT_mul(p256(), shared.get(), nullptr, peer.get(), e_bn.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(p256(), shared.get(), x.get(), nullptr, ctx.get()) != 1) {
    return std::nullopt;
  }
  SecureBuffer z(kScalarBytes);
  // Padding keeps the full width: an x with a leading zero byte would otherwise come out as 31
  // bytes and derive a different key from the one the other end gets.
  if (BN_bn2binpad(x.get(), z.data(), static_cast<int>(z.size())) != kScalarBytes) {
    return std::nullopt;
  }

  WrappedKey out;
  out.space = std::string(label);
  out.d_pub = base64_encode(d_point, Base64Form::url_nofill);
  // d_pub must be filled in before this, as it is part of the derivation. The nonce enters as
  // decoded bytes through the salt, while the messages below carry it as the text that came in.
  const auto info = signed_message("kek", {pairing_id, label, eph_pub, out.d_pub});
  SecureBuffer kek(32);
  if (!hkdf_sha256(*salt, z.span(), info, kek.span())) return std::nullopt;
  // The associated data is not stored in ct, so whoever opens it must rebuild it from the same
  // nonce, pairing id and label.
  const auto aad = signed_message("key-aad", {nonce, pairing_id, label});
  const auto sealed = aes_gcm_seal(std::span<const std::uint8_t, 32>(kek.data(), 32), secret, aad);
  if (!sealed) return std::nullopt;
  out.ct = base64_encode(*sealed, Base64Form::url_nofill);
  // Signed last because the message covers d_pub and ct as their final text; re-encoding either
  // one afterwards would invalidate the signature.
  auto sig = desktop_sign(
      key, signed_message("key", {nonce, pairing_id, label, eph_pub, out.d_pub, out.ct}));
  if (!sig) return std::nullopt;
  out.sig = std::move(*sig);
  return out;
}

nlohmann::json wrapped_key_json(const WrappedKey& key) {
  return {{"space", key.space}, {"dPub", key.d_pub}, {"ct", key.ct}, {"sig", key.sig}};
}

nlohmann::json wrapped_keys_json(const std::vector<WrappedKey>& keys) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  auto list = nlohmann::json::array();
  for (const auto& k : keys) list.push_back(wrapped_key_json(k));
  return list;
}

}  // namespace morvalen::bridge
