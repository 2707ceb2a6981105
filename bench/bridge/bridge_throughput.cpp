// Status round trips per second over 8 connections, and one enroll's median latency
// against the same crypto alone. See README.md.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_crypto.hpp"
#include "bridge/ext_pipe.hpp"
#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"
#include "bridge/memory_pairing_store.hpp"
#include "common/base64.hpp"
#include "secrets/sealed_blob.hpp"
#include "shell/runtime.hpp"
#include "ssh_agent/temp_folder.hpp"

namespace {

using namespace morvalen;
using namespace morvalen::bridge;
using Clock = std::chrono::steady_clock;
// Highest allowed quotient of the two medians, socket enroll over bare crypto. With 100 us of bare
// crypto, an enroll of 120 us gives 1.2 and passes, while 140 us gives 1.4 and makes the program
// exit with 1.
constexpr double kTarget = 1.30;

// One blocking connection to the bridge socket. Replies are matched to requests by order alone, so
// each request is followed by one receive; the opening "host" message is sent without reading a
// reply. Socket errors abort the whole run, so a broken round trip can't slip into the timings.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is left alone, which keeps the path
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }
  void send(const Json& value) {
    const auto frame = *encode_frame(value.dump());
    // A short write counts as a failure too: the rest of the frame is not retried.
    if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      std::abort();
  }
  Json receive() {
    std::uint8_t header[4];
    read_all(header, 4);
    // The body length comes first, as four bytes with the lowest first: 2C 01 00 00 means 0x2C + 1
    // * 256 = 300 bytes.
    const std::size_t n = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
    std::vector<std::uint8_t> body(n);
    read_all(body.data(), n);
    return Json::parse(body);
  }

 private:
  void read_all(std::uint8_t* p, std::size_t n) {
    // A stream socket may hand over fewer bytes than asked, so reading goes on until n reaches
    // zero. End of stream (0) aborts just like an error.
    while (n > 0) {
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) std::abort();
      p += got;
      n -= static_cast<std::size_t>(got);
    }
  }
  int fd_;
};

// Signs with SHA-256 and turns OpenSSL's DER signature into the fixed form r then s, 32 bytes
// each, as unpadded base64url. The key must be on P-256: its DER signatures take at most 72 bytes,
// within the 80 given here, and both numbers fit in 32.
std::string sign_as_extension(EVP_PKEY* key, const std::vector<std::uint8_t>& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 80;
  std::uint8_t der[80];
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, der, &len, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  const std::uint8_t* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::uint8_t raw[64];
  // Pads with leading zeros, so an r of only 31 significant bytes still fills its half and s
  // starts at byte 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return base64_encode(raw, Base64Form::url_nofill);
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper of
// the two middle values: 300 samples give index 150. There must be at least one sample, hence at
// least one enroll.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int enrolls = argc > 2 ? std::atoi(argv[2]) : 300;
  if (sodium_init() < 0) return 1;
  // Declared before the runtime, so it is destroyed after it and the socket's folder outlasts the
  // server's threads.
  morvalen::testing::TempRuntimeFolder folder;
  const auto path = (folder.path() / "bridge.sock").string();
  shell::Runtime runtime(4, 1);
  auto state =
      std::make_shared<ExtBridgeState>(std::make_unique<bridge::testing::MemoryPairingStore>(),
                                       std::make_shared<bridge::testing::CountingNotifier>());
  // The key is 32 bytes of value 1, the same as space_key below, so the bare seal works with equal
  // key material.
  state->set_unlocked_keys("user", SecureBuffer(std::vector<std::uint8_t>(32, 1)), std::nullopt);
  auto& io = runtime.io();
  runtime.spawn([&io, state, path] { return run_pipe_server(io, state, path); });
  // The server starts on another thread, so wait up to 200 * 10 ms = 2 s for its socket file. A
  // client that connected before then would abort.
  for (int i = 0; i < 200 && ::access(path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string origin = allowed_origins().front();

  // 1. Status round trips over 8 connections.
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread has its own connection and counts locally, adding to the shared total once at
    // its end, so the threads don't contend for the counter while being measured.
    threads.emplace_back([&] {
      Client c(path);
      c.send({{"t", "host"}, {"origin", origin}, {"v", 1}});
      long n = 0;
      while (!stop) {
        c.send({{"t", "status"}, {"id", n}});
        (void)c.receive();
        ++n;
      }
      total += n;
    });
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins: a thread sees the stop flag only between round trips, so the last ones
  // finish after it is set and their time has to count as well.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << "status round trips over 8 connections: " << static_cast<long>(total / elapsed)
            << " per second\n";

  // 2. Enroll latency against the bare crypto.
  EVP_PKEY* ext = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free once encoded.
  const int der_len = i2d_PUBKEY(ext, &der);
  const std::string ext_pub =
      base64_encode({der, static_cast<std::size_t>(der_len)}, Base64Form::url_nofill);
  OPENSSL_free(der);
  // Made directly on the state, not over the socket. Its id goes into the signed messages, and its
  // desktop key is what the bare crypto loads.
  const auto pairing = state->create_pairing(origin, "user", ext_pub, "Chrome").pairing.value();
  const std::string eph_pub = base64_encode(new_desktop_key()->pub, Base64Form::url_nofill);

  // The handler alone, without the socket, in the same rounds.
  std::vector<double> handler_us;
  // Holds the per-connection state for calls that skip the socket. The origin is set by hand here,
  // where a socket client sends it in its "host" message.
  BridgeConnection direct;
  direct.origin = origin;
  Client c(path);
  c.send({{"t", "host"}, {"origin", origin}, {"v", 1}});
  std::vector<double> bridge_us, bare_us;
  const SecureBuffer space_key(std::vector<std::uint8_t>(32, 1));
  for (int i = 0; i < enrolls; ++i) {
    // An enroll signs the nonce from a status reply, so each round asks for one first. Both this
    // and the signing, which is the extension's work, stay outside the timed part.
    c.send({{"t", "status"}, {"id", 1u}});
    const std::string nonce = c.receive()["nonce"];
    const auto message = signed_message("enroll", {nonce, pairing.id, "codes", eph_pub});
    const std::string sig = sign_as_extension(ext, message);
    auto t0 = Clock::now();
    c.send({{"t", "enroll"},
            {"id", 2u},
            {"pairingId", pairing.id},
            {"space", "codes"},
            {"ephPub", eph_pub},
            {"sig", sig}});
    const Json reply = c.receive();
    auto t1 = Clock::now();
    if (reply["ok"] != true) {
      std::cerr << "enroll failed: " << reply.dump() << "\n";
      return 1;
    }
    bridge_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    // The same crypto, directly.
    t0 = Clock::now();
    if (!verify_ext_signature(ext_pub, message, sig)) {
      std::cerr << "bare verify failed\n";
      return 1;
    }
    // The rest of the bare work: a random secret is sealed under the space key, then wrapped for
    // the ephemeral public key with the pairing's desktop key, which is parsed from text again in
    // each round.
    std::uint8_t secret[32];
    randombytes_buf(secret, sizeof secret);
    const std::string aad = "tavimoro/v1/desktop/ext-unlock/" + pairing.id + "/codes/user";
    const auto blob = seal(SealKey(space_key.data(), 32), secret,
                           {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()});
    const auto key = desktop_key_from_text(pairing.desktop_sk.text());
    const auto wrapped = wrap_key(*key, nonce, pairing.id, "codes", eph_pub, secret);
    t1 = Clock::now();
    if (!blob || !wrapped) {
      std::cerr << "bare wrap failed\n";
      return 1;
    }
    bare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    {
      // The status call leaves the nonce in the connection object, where the socket client reads
      // it from the reply. The enroll then needs its own signature over that nonce.
      const Json status = {{"t", "status"}, {"id", 1u}};
      (void)handle_bridge_message_now(*state, direct, status);
      if (!direct.nonce) return 1;
      const std::string nonce = *direct.nonce;
      const std::string sig =
          sign_as_extension(ext, signed_message("enroll", {nonce, pairing.id, "codes", eph_pub}));
      const Json request = {{"t", "enroll"},    {"id", 2u},          {"pairingId", pairing.id},
                            {"space", "codes"}, {"ephPub", eph_pub}, {"sig", sig}};
      const auto t0 = Clock::now();
      const auto result = handle_bridge_message_now(*state, direct, request);
      const auto t1 = Clock::now();
      if (!result || result->body["ok"] != true) {
        std::cerr << "direct enroll failed: " << (result ? result->body.dump() : "none") << "\n";
        return 1;
      }
      handler_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  // Run one at a time on the already open connection, these show what the socket hop costs without
  // any enroll work.
  std::vector<double> status_us;
  for (int i = 0; i < enrolls; ++i) {
    const auto t0 = Clock::now();
    c.send({{"t", "status"}, {"id", 1u}});
    (void)c.receive();
    status_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::cout << "one status round trip on one connection: " << median(status_us) << " us\n";
  std::cout << "enroll handler alone (no socket): " << median(handler_us) << " us\n";
  EVP_PKEY_free(ext);
  const double b = median(bridge_us), r = median(bare_us);
  // A ratio equal to the target still passes; only a greater one sets the exit code to 1.
  const bool over = b / r > kTarget;
  std::cout << "enroll median: " << b << " us; the same crypto alone: " << r << " us; ratio "
            << b / r << " (" << (over ? "OVER" : "within") << " " << kTarget << "x)\n";
  runtime.stop();
  return over ? 1 : 0;
}
