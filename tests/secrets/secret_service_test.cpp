// Runs against a real Secret Service (see secret_service_test.sh): the first run
// stores, a second process finds it all again.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_fixture.hpp"
#include "common/base64.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/credential_backend.hpp"
#include "platform/dbus_types.hpp"
#include "secrets/credential_store.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using shell::Json;
constexpr const char* kService = "orvendal.morvalen.desktop";
constexpr const char* kTokens = "c2Vzc2lvbi0x";

// Copies the secret into an ordinary vector so that the tests can compare it with == and gtest can
// print its bytes when they differ.
std::vector<std::uint8_t> to_vector(const SecureBuffer& b) {
  return {b.span().begin(), b.span().end()};
}

fs::path home() { return std::getenv("HOME"); }
// HOME and XDG_DATA_HOME must both be set by whatever starts the tests, because getenv returns
// null for an unset variable and a path cannot be built from null.
fs::path tokens_file() {
  return fs::path(std::getenv("XDG_DATA_HOME")) / kService / "sealed" / "tokens.bin";
}

// Counts matching items as the stock command-line client sees them; lists them when
// there is not exactly one, so a failure shows what was there.
int items_seen_by_secret_tool(const std::string& user) {
  // With --all, duplicates are listed too. A plain search would stop at one match and hide a
  // second entry. The tool's own errors are dropped, so a failed search shows up as a count of
  // zero.
  const std::string cmd = "secret-tool search --all service " + std::string(kService) + " user " +
                          user + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  int count = 0;
  std::string listed;
  char line[512];
  // If popen fails, the loop is skipped and the count stays 0, which fails the callers'
  // expectation of 1 without touching a null stream.
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    // Only the bracketed line that heads an item is counted and kept. The item's other lines are
    // skipped, so the secret itself does not end up in the test log.
    if (line[0] != '[') continue;
    ++count;
    listed += line;
  }
  if (p != nullptr) ::pclose(p);
  if (count != 1) std::fprintf(stderr, "secret-tool listed:\n%s", listed.c_str());
  return count;
}

// One run of the program: the real set-up hook, so the real Secret Service.
class ProgramRun {
 public:
  // start() returns an error text, and an empty one means success. EXPECT is used because gtest's
  // ASSERT macros return from the function and cannot be used in a constructor.
  ProgramRun() : app_(testing::make_app()) { EXPECT_EQ(app_->start(), ""); }
  shell::HeadlessApp::Answer call(const std::string& cmd, Json args = Json::object()) {
    auto answer = app_->invoke_and_wait("main", cmd, std::move(args), std::chrono::seconds(30));
    EXPECT_TRUE(answer.has_value()) << cmd;
    // A missing answer becomes a value that matches none of the expected ones, so the test reports
    // the mismatch and carries on, with no empty optional to read.
    return answer.value_or(shell::HeadlessApp::Answer{false, "no answer"});
  }

 private:
  std::unique_ptr<shell::HeadlessApp> app_;
};

// A refused command carries its error code in the answer's value. The tests compare that value
// alone and do not look at the ok flag.
Json unavailable() { return Json("keychain_unavailable"); }

// In a process of its own, before anything else speaks D-Bus. GLib registers a type under a
// lock that a class being initialised on another thread may hold; once the set-up has
// registered D-Bus's types on the GTK thread, what the start's workers do registers none: the
// device key read, made and read again, an entry removed, and a bus connection of the watcher's
// kind.
TEST(OffTheGtkThread, TheWorkersRegisterNoTypeOnceTheSetUpHasRegisteredThem) {
  platform::register_dbus_client_types();
  // GLib raises this serial with each type registered, so equal readings before and after the
  // worker prove that it registered none. The reading has to come after the set-up call, whose own
  // registrations would otherwise count.
  const guint before = g_type_get_type_registration_serial();
  std::thread worker([] {
    auto backend = platform::make_secret_service_backend();
    const std::uint8_t key[32] = {7};
    // The probe entry must not exist yet, so this read takes the not-found path. The later read
    // takes the found path, and the final remove leaves the keyring as it was.
    EXPECT_FALSE(backend->read(kService, "type-probe").secret);
    EXPECT_EQ(backend->write(kService, "type-probe", key), kStatusOk);
    EXPECT_TRUE(backend->read(kService, "type-probe").secret);
    EXPECT_EQ(backend->remove(kService, "type-probe"), kStatusOk);
    GError* error = nullptr;
    // A private connection is opened from the bus address because g_bus_get_sync would hand out
    // the process-wide shared one, which must not be closed here.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A failed ASSERT in this lambda returns from the worker only. The join and the serial check
    // below still run.
    ASSERT_NE(address, nullptr) << error->message;
    GDBusConnection* own = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(own, nullptr) << error->message;
    g_dbus_connection_close_sync(own, nullptr, nullptr);
    g_object_unref(own);
  });
  worker.join();
  EXPECT_EQ(g_type_get_type_registration_serial(), before);
}

TEST(FirstRun, TheBackendKeepsBinarySecretsPerServiceAndUser) {
  auto backend = platform::make_secret_service_backend();
  // An absent entry is a success without a secret. That keeps "nothing stored" apart from "the
  // keyring cannot be used", which has a failing status.
  auto missing = backend->read("morvalen.test", "u");
  EXPECT_EQ(missing.status, kStatusOk);
  EXPECT_FALSE(missing.secret.has_value());

  // The zero bytes would cut the secret short if it were handled as a C string, and 0xFF and this
  // lone 0x80 are not valid UTF-8, so only true binary storage returns it intact.
  const std::vector<std::uint8_t> binary{0, 1, 0xFF, 0, 0x80};
  ASSERT_EQ(backend->write("morvalen.test", "u", binary), kStatusOk);
  // The user differs only in case. The reads further down show that neither writing nor removing
  // "u" touches the entry of "U".
  ASSERT_EQ(backend->write("morvalen.test", "U", std::vector<std::uint8_t>{2}), kStatusOk);
  EXPECT_EQ(to_vector(*backend->read("morvalen.test", "u").secret), binary);
  // A second write under the same service and user replaces the value, so the five bytes are gone
  // and the next read gives just 7.
  ASSERT_EQ(backend->write("morvalen.test", "u", std::vector<std::uint8_t>{7}), kStatusOk);
  EXPECT_EQ(to_vector(*backend->read("morvalen.test", "u").secret), std::vector<std::uint8_t>{7});
  EXPECT_EQ(to_vector(*backend->read("morvalen.test", "U").secret), std::vector<std::uint8_t>{2});
  EXPECT_FALSE(backend->read("other.service", "u").secret.has_value());

  EXPECT_EQ(backend->remove("morvalen.test", "u"), kStatusOk);
  EXPECT_FALSE(backend->read("morvalen.test", "u").secret.has_value());
  // Removing an entry that is already gone succeeds, so callers need not check for it first.
  EXPECT_EQ(backend->remove("morvalen.test", "u"), kStatusOk);
  EXPECT_TRUE(backend->read("morvalen.test", "U").secret.has_value());
}

TEST(FirstRun, TheCommandsCreateTheDeviceKeyOnceAndKeepTheirValues) {
  ProgramRun run;
  // Reading from an empty store answers null, yet it already creates the device key, which the
  // next line finds. This call must therefore come before the backend read.
  EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, Json(nullptr));
  auto key = platform::make_secret_service_backend()->read(kService, "device-key-v1");
  ASSERT_TRUE(key.secret.has_value());
  ASSERT_EQ(key.secret->size(), 32u);
  EXPECT_EQ(run.call("keychain_available").value, Json(true));
  EXPECT_EQ(run.call("keychain_set", {{"name", "tokens"}, {"value", kTokens}}).value,
            Json(nullptr));
  EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, Json(kTokens));
  // The get, the availability check and the set have all needed the key by now, and there is still
  // a single entry, so later commands reuse it and do not make another.
  EXPECT_EQ(items_seen_by_secret_tool("device-key-v1"), 1);

  EXPECT_EQ(run.call("secret_key_set", {{"account", "ana@example.com"}, {"value", "AWFh"}}).value,
            Json(nullptr));
  EXPECT_EQ(run.call("secret_key_set", {{"account", "Ana@example.com"}, {"value", "AWJi"}}).value,
            Json(nullptr));
  EXPECT_EQ(run.call("secret_key_get", {{"account", "ana@example.com"}}).value, Json("AWFh"));
  EXPECT_EQ(run.call("secret_key_get", {{"account", "Ana@example.com"}}).value, Json("AWJi"));
  // Each account has its own keyring entry under the name that secret_key_entry_name gives. The
  // two accounts differ only in case and must not share one.
  EXPECT_EQ(items_seen_by_secret_tool(*secret_key_entry_name("ana@example.com")), 1);
  EXPECT_EQ(items_seen_by_secret_tool(*secret_key_entry_name("Ana@example.com")), 1);
  EXPECT_EQ(run.call("secret_key_get", {{"account", "never@example.com"}}).value, Json(nullptr));

  // Leaves the key for the second process to compare with. It is written last, so the file exists
  // only if this test reached its end. The temporary stream is flushed and closed when the
  // statement finishes.
  std::ofstream(home() / "device-key.b64")
      << base64_encode(key.secret->span(), Base64Form::standard);
}

TEST(SecondRun, TheDeviceKeyTokensAndSecretKeysSurviveARestart) {
  std::string saved;
  // Standard Base64 has no white space, so a single extraction reads the whole key.
  std::ifstream(home() / "device-key.b64") >> saved;
  ASSERT_FALSE(saved.empty()) << "the first run did not finish";
  ProgramRun run;
  EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, Json(kTokens));
  auto key = platform::make_secret_service_backend()->read(kService, "device-key-v1");
  ASSERT_TRUE(key.secret.has_value());
  // Finding some key is not enough: it must equal the one from the first run, which shows that a
  // restart does not replace it.
  EXPECT_EQ(base64_encode(key.secret->span(), Base64Form::standard), saved);
  EXPECT_EQ(items_seen_by_secret_tool("device-key-v1"), 1);

  EXPECT_EQ(run.call("secret_key_get", {{"account", "ana@example.com"}}).value, Json("AWFh"));
  // Only the lower-case account is deleted. The other one must stay, both for the check at the end
  // of this test and for the locked-keyring test, which asks for it again.
  EXPECT_EQ(run.call("secret_key_delete", {{"account", "ana@example.com"}}).value, Json(nullptr));
  EXPECT_EQ(run.call("secret_key_get", {{"account", "ana@example.com"}}).value, Json(nullptr));
  EXPECT_EQ(run.call("secret_key_delete", {{"account", "ana@example.com"}}).value, Json(nullptr));
  EXPECT_EQ(run.call("secret_key_get", {{"account", "Ana@example.com"}}).value, Json("AWJi"));
}

TEST(SecondRun, ADeviceKeyEntryOfAnotherLengthIsUnavailableAndKeptAsItIs) {
  auto backend = platform::make_secret_service_backend();
  auto original = backend->read(kService, "device-key-v1");
  ASSERT_TRUE(original.secret.has_value());
  // The sealed file must already hold something, because comparing two empty reads later would
  // prove nothing.
  const auto tokens_before = testing::read_bytes(tokens_file());
  ASSERT_FALSE(tokens_before.empty());

  // 31 bytes written through the backend; 33 by the stock client, as another program would.
  ASSERT_EQ(backend->write(kService, "device-key-v1", std::vector<std::uint8_t>(31, 'k')),
            kStatusOk);
  // The first pass uses the 31-byte entry written above, and the second plants its own. The two
  // lengths lie one byte either side of the valid 32.
  for (const std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    if (n == 33) {
      // The format pads 0 to 33 digits and adds no newline, so the stored secret is exactly 33
      // bytes long.
      const std::string cmd = "printf '%033d' 0 | secret-tool store --label=planted service " +
                              std::string(kService) + " user device-key-v1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Makes sure that the planted entry is the one the backend finds. Otherwise the refusals below
    // could have another cause.
    ASSERT_EQ(backend->read(kService, "device-key-v1").secret->size(), n);
    ProgramRun run;  // a new run, with nothing cached
    EXPECT_EQ(run.call("keychain_available").value, Json(false)) << n;
    EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, unavailable()) << n;
    // A write must be refused as well. The checks after it show that it neither replaced the odd
    // key nor touched the sealed tokens.
    EXPECT_EQ(run.call("keychain_set", {{"name", "tokens"}, {"value", "bmV3"}}).value,
              unavailable());
    EXPECT_EQ(backend->read(kService, "device-key-v1").secret->size(), n);
    EXPECT_EQ(items_seen_by_secret_tool("device-key-v1"), 1);
    EXPECT_EQ(testing::read_bytes(tokens_file()), tokens_before) << n;
  }

  // Writing over an entry another tool made leaves one entry, ours.
  ASSERT_EQ(backend->write(kService, "device-key-v1", original.secret->span()), kStatusOk);
  EXPECT_EQ(items_seen_by_secret_tool("device-key-v1"), 1);
  ProgramRun run;
  // With the original key back, the old tokens can be read again, so the refused runs did no
  // lasting damage.
  EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, Json(kTokens));
}

// Last: the keyring cannot be unlocked again without a prompt.
TEST(SecondRun, ALockedKeyringIsUnavailableNeverAbsent) {
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  // Everything from here on runs against the locked collection, through a fresh backend first and
  // then through the whole program.
  auto backend = platform::make_secret_service_backend();
  EXPECT_EQ(backend->read(kService, "device-key-v1").status,
            to_status(ErrorCode::keychain_unavailable));
  // This user was never stored, yet the answer is an error and not an empty success. The first run
  // shows that a missing device key leads to a new one, so reporting "absent" here would invite a
  // second key.
  EXPECT_EQ(backend->read(kService, "no-such-user").status,
            to_status(ErrorCode::keychain_unavailable));
  EXPECT_EQ(backend->write(kService, "x", std::vector<std::uint8_t>{1}),
            to_status(ErrorCode::keychain_unavailable));
  // Unlike removing an absent entry, which succeeds, this must fail, because the entry is still
  // there.
  EXPECT_EQ(backend->remove(kService, "device-key-v1"), to_status(ErrorCode::keychain_unavailable));

  ProgramRun run;
  EXPECT_EQ(run.call("keychain_available").value, Json(false));
  EXPECT_EQ(run.call("keychain_get", {{"name", "tokens"}}).value, unavailable());
  EXPECT_EQ(run.call("secret_key_get", {{"account", "Ana@example.com"}}).value, unavailable());
  // The account has no key, but a locked keyring cannot tell, so the answer is the same as for one
  // that does exist, not null.
  EXPECT_EQ(run.call("secret_key_get", {{"account", "never@example.com"}}).value, unavailable());
  EXPECT_EQ(run.call("secret_key_set", {{"account", "x@example.com"}, {"value", "AQ=="}}).value,
            unavailable());
  EXPECT_EQ(run.call("secret_key_delete", {{"account", "Ana@example.com"}}).value, unavailable());
  EXPECT_TRUE(fs::exists(tokens_file()));
  EXPECT_EQ(items_seen_by_secret_tool("device-key-v1"), 1);  // no second key was made
}

}  // namespace
}  // namespace morvalen
