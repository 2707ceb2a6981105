/*
 * Drives the store against a real temporary folder and a fake credential backend, checking both
 * what calls return and what is left on disk. A put seals the item under the device key, writes a
 * temporary file and renames it over the item; a get opens the file and deletes it if it does not
 * open. The tests separate three outcomes that callers must not confuse: absent, key unavailable
 * and file error. Stores made by the fixture share its folder, backend and lock, so a second store
 * stands for a later run of the program.
 */
#include "secrets/sealed_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/fake_credential_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "secrets/sealed_blob.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
constexpr const char* kService = "orvendal.morvalen.desktop";
constexpr Status kUnavailable = to_status(ErrorCode::keychain_unavailable);
constexpr Status kInvalid = to_status(ErrorCode::invalid_input);
constexpr Status kIo = to_status(ErrorCode::io);

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const SecureBuffer& b) { return std::string(b.text()); }

// Members initialise in declaration order: dir is built from temp, so temp has to stay above it.
class SealedStoreTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path dir = temp.path() / "data" / "sealed";  // neither folder exists yet
  std::shared_ptr<testing::FakeCredentialBackend> backend =
      std::make_shared<testing::FakeCredentialBackend>();
  std::shared_ptr<DeviceKeyLock> lock = std::make_shared<DeviceKeyLock>();

  // Each call builds a new store over the same folder and backend, so whatever a later one can
  // read came from there and not from an earlier store's memory.
  SealedStore store() { return SealedStore(dir, DeviceKey(kService, backend, lock)); }
};

TEST_F(SealedStoreTest, AReadWithNothingStoredCreatesTheDeviceKeyAndFindsNoItem) {
  auto s = store();
  const auto item = s.get("tokens");
  EXPECT_EQ(item.status, kStatusOk);
  EXPECT_FALSE(item.value.has_value());
  // The read alone made this entry: the backend started empty and nothing was put.
  EXPECT_EQ(backend->entry(kService, "device-key-v1")->size(), 32u);
  EXPECT_FALSE(fs::exists(dir));  // folders are made by writers only
}

TEST_F(SealedStoreTest, ItemsUpToTheLimitAreStoredAndOneByteMoreIsRefusedUntouched) {
  auto s = store();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}}) {
    // The fill is n modulo 256, so the 65536-byte item is all zeros. Each pass also overwrites the
    // item of the pass before.
    const std::vector<std::uint8_t> plain(n, static_cast<std::uint8_t>(n));
    ASSERT_EQ(s.put("tokens", plain), kStatusOk) << n;
    const auto file = testing::read_bytes(s.item_path("tokens"));
    EXPECT_EQ(file.size(), 41 + n);
    EXPECT_EQ(file[0], 1);
    const auto item = s.get("tokens");
    ASSERT_TRUE(item.value.has_value()) << n;
    EXPECT_TRUE(item.value->equals(plain)) << n;
  }
  // A finished put has renamed its temporary file away, so none remains.
  EXPECT_FALSE(fs::exists(s.temp_path("tokens")));
  struct stat st {};
  ASSERT_EQ(::stat(s.item_path("tokens").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused before the credential store is asked.
  auto fresh_backend = std::make_shared<testing::FakeCredentialBackend>();
  // A separate backend starts with its counters at zero, while the folder still holds the
  // 65536-byte item that the refused put must leave alone.
  SealedStore fresh(dir, DeviceKey(kService, fresh_backend, lock));
  EXPECT_EQ(fresh.put("tokens", std::vector<std::uint8_t>(65537, 1)), kInvalid);
  EXPECT_EQ(fresh_backend->reads + fresh_backend->writes, 0);
  EXPECT_EQ(testing::read_bytes(s.item_path("tokens")).size(), 41 + 65536u);
}

TEST_F(SealedStoreTest, AnItemThatDoesNotOpenIsDeletedAndReadsAsAbsent) {
  auto s = store();
  ASSERT_EQ(s.put("tokens", bytes("session")), kStatusOk);
  const auto good = testing::read_bytes(s.item_path("tokens"));
  // The temporary vector lives until the end of this full expression, so the pointer stays valid
  // while the key is built and used.
  const auto empty_blob = *seal(SealKey(std::vector<std::uint8_t>(32, 9).data(), 32), {}, {});

  struct Case {
    const char* what;
    const char* name;
    std::vector<std::uint8_t> file;
  };
  // The sizes sit just outside the accepted range: 40 is one below the 41 bytes of an empty item,
  // and 41 + 65537 is one above the largest blob. The first case holds intact bytes, so only the
  // name it is stored under can make it fail.
  const std::vector<Case> cases = {
      {"copied to another item name", "ext-pairings", good},
      {"40 bytes", "tokens", std::vector(good.begin(), good.begin() + 40)},
      {"empty file", "tokens", {}},
      {"version 2", "tokens",
       [&] {
         auto b = good;
         b[0] = 2;
         return b;
       }()},
      {"tag damaged", "tokens",
       [&] {
         auto b = good;
         b.back() ^= 0x80;
         return b;
       }()},
      {"sealed under another key", "tokens", empty_blob},
      {"larger than any item", "tokens", std::vector<std::uint8_t>(41 + 65537, 1)},
  };
  for (const auto& c : cases) {
    // Written straight to the item path, past the store. Every case needs its own write because
    // the get before it deleted the file it read.
    testing::write_bytes(s.item_path(c.name), c.file);
    const auto item = s.get(c.name);
    // The status stays ok, so a caller sees the same result as for an item that was never stored.
    EXPECT_EQ(item.status, kStatusOk) << c.what;
    EXPECT_FALSE(item.value.has_value()) << c.what;
    EXPECT_FALSE(fs::exists(s.item_path(c.name))) << c.what;
  }
}

TEST_F(SealedStoreTest, ANewDeviceKeyDiscardsItemsSealedUnderTheOldOne) {
  ASSERT_EQ(store().put("tokens", bytes("session")), kStatusOk);
  ASSERT_EQ(backend->remove(kService, "device-key-v1"), kStatusOk);  // the entry was removed
  // Built after the removal, so it cannot hold the old key; its first get makes a new one, under
  // which the old file no longer opens.
  auto next_run = store();
  EXPECT_FALSE(next_run.get("tokens").value.has_value());
  EXPECT_FALSE(fs::exists(next_run.item_path("tokens")));
  ASSERT_EQ(next_run.put("tokens", bytes("again")), kStatusOk);
  // Another new store can read the item, which shows that the replacement key was saved in the
  // backend.
  EXPECT_EQ(text(*store().get("tokens").value), "again");
}

TEST_F(SealedStoreTest, AStoreThatCannotReadItsKeyNeitherReadsNorWritesNorDiscards) {
  ASSERT_EQ(store().put("tokens", bytes("session")), kStatusOk);
  const auto file = testing::read_bytes(store().item_path("tokens"));

  // One byte either side of the 32-byte key length. A key of the wrong size counts as unavailable,
  // not as missing: replacing it would make every stored item unreadable.
  for (const std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    const auto original = *backend->entry(kService, "device-key-v1");
    backend->plant(kService, "device-key-v1", std::vector<std::uint8_t>(n, 0x11));
    auto s = store();
    EXPECT_EQ(s.get("tokens").status, kUnavailable) << n;
    EXPECT_EQ(s.put("tokens", bytes("other")), kUnavailable) << n;
    EXPECT_FALSE(s.available()) << n;
    // The malformed entry is still there with its size unchanged, so neither the get nor the put
    // wrote a new key over it.
    EXPECT_EQ(backend->entry(kService, "device-key-v1")->size(), n);
    EXPECT_EQ(testing::read_bytes(s.item_path("tokens")), file) << n;
    backend->plant(kService, "device-key-v1", original);
  }

  backend->reachable = false;
  auto s = store();
  EXPECT_EQ(s.get("tokens").status, kUnavailable);
  EXPECT_EQ(s.put("tokens", bytes("other")), kUnavailable);
  EXPECT_EQ(testing::read_bytes(s.item_path("tokens")), file);
  backend->reachable = true;
  // The same store recovers once the backend answers again, so a failed key read must not be
  // remembered.
  EXPECT_EQ(text(*s.get("tokens").value), "session");
}

TEST_F(SealedStoreTest, FileSystemFailuresAreIo) {
  auto s = store();
  // An item path that cannot be read as a file: an error, and nothing is deleted.
  fs::create_directories(s.item_path("tokens"));
  EXPECT_EQ(s.get("tokens").status, kIo);
  EXPECT_TRUE(fs::exists(s.item_path("tokens")));
  // The rename cannot replace a non-empty folder; the temporary file stays.
  testing::write_bytes(s.item_path("tokens") / "x", {1});
  EXPECT_EQ(s.put("tokens", bytes("v")), kIo);
  EXPECT_TRUE(fs::exists(s.temp_path("tokens")));
  // What stands at the item path cannot be removed as a file.
  EXPECT_EQ(s.remove("tokens"), kIo);

  // The folder cannot be made where a file stands.
  fs::create_directories(temp.path() / "blocked");
  testing::write_bytes(temp.path() / "blocked" / "sealed", {1});
  // Uses the fixture's working backend, so the failure comes from the folder and not from the key.
  SealedStore blocked(temp.path() / "blocked" / "sealed", DeviceKey(kService, backend, lock));
  EXPECT_EQ(blocked.put("tokens", bytes("v")), kIo);
}

TEST_F(SealedStoreTest, NamesThatCouldLeaveTheFolderAreRefused) {
  auto s = store();
  // Covers an empty name, a path to the parent, a separator, a leading dot and a space. Reads and
  // removals must refuse them as well as writes, since all three turn the name into a path.
  for (const char* name : {"", "../tokens", "a/b", ".hidden", "tok ens"}) {
    EXPECT_EQ(s.put(name, bytes("v")), kInvalid) << name;
    EXPECT_EQ(s.get(name).status, kInvalid) << name;
    EXPECT_EQ(s.remove(name), kInvalid) << name;
  }
}

TEST_F(SealedStoreTest, RemovingAMissingItemSucceedsAndLeavesTheKeyAlone) {
  auto s = store();
  EXPECT_EQ(s.remove("tokens"), kStatusOk);
  // Removal needs no key, so it works without asking the credential store.
  EXPECT_EQ(backend->reads, 0);
  ASSERT_EQ(s.put("tokens", bytes("v")), kStatusOk);
  testing::write_bytes(s.temp_path("tokens"), {1, 2, 3});  // left by an interrupted write
  EXPECT_EQ(s.remove("tokens"), kStatusOk);
  EXPECT_FALSE(fs::exists(s.item_path("tokens")));
  EXPECT_FALSE(fs::exists(s.temp_path("tokens")));
  // The one entry left is the device key that the put created; other items may still depend on it.
  EXPECT_EQ(backend->size(), 1u);
}

TEST_F(SealedStoreTest, AReadDuringWritesSeesAWholeItemNeverATornOne) {
  // A torn file would not open, and a read discards what does not open.
  auto s = store();
  const std::vector<std::uint8_t> a(4096, 'a'), b(4096, 'b');
  ASSERT_EQ(s.put("tokens", a), kStatusOk);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts with b at i = 0 and then alternates, so each write changes the content that was
    // there, beginning with the a stored above.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.put("tokens", i % 2 ? a : b), kStatusOk);
    done = true;
  });
  int reads = 0, whole = 0;
  // The second condition forces at least one read even if the writer finishes first; otherwise 0
  // == 0 would pass without testing anything.
  while (!done || reads == 0) {
    const auto item = s.get("tokens");
    ++reads;
    // Adds 1 for a whole item and 0 otherwise; the check of item.value comes first because an
    // absent item must not be dereferenced.
    whole += item.value && (item.value->equals(a) || item.value->equals(b));
  }
  writer.join();
  EXPECT_EQ(whole, reads);
}

TEST_F(SealedStoreTest, AWriterKilledBeforeTheRenameLeavesTheOldItemReadable) {
  // This put must come before the fork: it creates the device key in the in-memory backend, and
  // the child gets a copy. A key made in the child would never reach the parent.
  ASSERT_EQ(store().put("tokens", bytes("old session")), kStatusOk);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = store();
    // SIGKILL cannot be caught, so no destructor or cleanup runs, as in a real crash between
    // writing the temporary file and renaming it.
    s.set_before_rename([] { ::kill(::getpid(), SIGKILL); });
    s.put("tokens", bytes("new session"));
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the hook not run, the child would have exited normally with 0 and this would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto s = store();
  EXPECT_EQ(testing::read_bytes(s.temp_path("tokens")).size(), 41 + 11u);  // the new, complete blob
  // A get reads only the item path, so the complete blob in the temporary file is not picked up.
  EXPECT_EQ(text(*s.get("tokens").value), "old session");
  // The next write overwrites the leftover and goes through.
  ASSERT_EQ(s.put("tokens", bytes("next")), kStatusOk);
  EXPECT_FALSE(fs::exists(s.temp_path("tokens")));
  EXPECT_EQ(text(*s.get("tokens").value), "next");
}

}  // namespace
}  // namespace morvalen
