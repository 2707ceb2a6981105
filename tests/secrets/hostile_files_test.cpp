// A FIFO, a link or a folder in place of each file the program reads or writes in its
// data and config folders: every command still answers, and a link's target is
// never written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "fakes/fake_secret_stores.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Answer = shell::HeadlessApp::Answer;

// The config and runtime folders of this process, beside the shared data folder.
class OtherHomes final : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    ::chmod(dir_->path().c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);  // a writer the watchdog unblocked may write into a closed FIFO
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testing::TempDir> dir_;
};
::testing::Environment* const kOtherHomes = ::testing::AddGlobalTestEnvironment(new OtherHomes);

// True while a thread of this process waits for the other end of a FIFO to be opened.
bool a_thread_waits_on_a_fifo() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "wchan");
    std::string channel;
    in >> channel;
    if (channel == "wait_for_partner") return true;
  }
  return false;
}

// Frees whoever the program left waiting on a FIFO (opening it for reading and
// writing releases a blocked open of either kind), and remembers that it had to. Where
// the kernel hides the wait channel, a wait of 20 s counts as waiting on the FIFO.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) {
      if (!a_thread_waits_on_a_fifo() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        continue;
      }
      fired_ = true;
      const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fd >= 0) ::close(fd);
    }
  }

  fs::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

enum class Kind { fifo, link, folder };

class HostileFiles;
struct Place {
  const char* name;
  std::function<fs::path()> path;
  // What makes the program read or write that file, after start-up.
  std::function<void(HostileFiles&)> act;
};

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / testing::kIdentifier; }
fs::path sealed() { return testing::app_data_dir() / "sealed"; }

std::string key_text() {
  return base64_encode(std::vector<std::uint8_t>(32, 7), Base64Form::standard);
}

class HostileFiles : public testing::HelloAppTest,
                     public ::testing::WithParamInterface<std::tuple<Place, Kind>> {
 protected:
  void SetUp() override {
    HelloAppTest::SetUp();
    std::error_code ec;
    fs::remove_all(config_dir(), ec);
    testing::manage_fake_secret_stores(app->states(), sealed());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(config_dir(), ec);
    HelloAppTest::TearDown();
  }

 public:
  Answer command(const std::string& cmd, Json args = Json::object()) { return call(cmd, std::move(args)); }
};

const Place kPlaces[] = {
    {"settings", [] { return config_dir() / "settings.json"; },
     [](HostileFiles& t) { t.command("shortcut_get"); }},
    {"settings_temp", [] { return config_dir() / "settings.json.tmp"; },
     [](HostileFiles& t) {
       t.command("shortcut_set", {{"accelerator", "Ctrl+Alt+F9"}});
     }},
    {"tokens", [] { return sealed() / "tokens.bin"; },
     [](HostileFiles& t) { t.command("keychain_get", {{"name", "tokens"}}); }},
    {"tokens_temp", [] { return sealed() / "tokens.tmp"; },
     [](HostileFiles& t) {
       t.command("keychain_set", {{"name", "tokens"}, {"value", "AAAA"}});
     }},
    {"pairings", [] { return sealed() / "ext-pairings.bin"; },
     [](HostileFiles& t) { t.command("ext_pairings"); }},
    {"pairings_temp", [] { return sealed() / "ext-pairings.tmp"; },
     [](HostileFiles& t) {
       t.command("ext_unlock_set_enabled", {{"enabled", false}});
     }},
    {"biometric", [] { return biometric_file_path(testing::kIdentifier, "user-1"); },
     [](HostileFiles& t) { t.command("biometric_load", {{"userId", "user-1"}}); }},
    {"log", [] { return testing::log_file(); },
     [](HostileFiles& t) {
       t.command("biometric_save", {{"userId", "user-2"}, {"wrapKey", key_text()}});
     }},
};

TEST_P(HostileFiles, TheAppKeepsAnsweringAndALinksTargetIsUntouched) {
  const auto& [place, kind] = GetParam();
  const fs::path path = place.path();
  fs::create_directories(path.parent_path());
  const fs::path target = testing::app_data_dir() / "elsewhere.txt";
  const std::string original = "not the program's file\n";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(std::ofstream(target) << original);
  switch (kind) {
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::link:
      fs::create_symlink(target, path);
      break;
    case Kind::folder:
      fs::create_directory(path);
      std::ofstream(path / "inside") << "x";
      break;
  }
  {
    std::optional<FifoWatchdog> watchdog;
    if (kind == Kind::fifo) watchdog.emplace(path);
    ASSERT_EQ(app->start(), "");  // start-up reads the settings file
    place.act(*this);
    // Still answering afterwards.
    EXPECT_TRUE(call("keychain_available").ok);
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the program waited on the FIFO";
    }
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPlace, HostileFiles,
    ::testing::Combine(::testing::ValuesIn(kPlaces), ::testing::Values(Kind::fifo, Kind::link, Kind::folder)),
    [](const auto& info) {
      const Kind kind = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) +
             (kind == Kind::fifo ? "_fifo" : kind == Kind::link ? "_link" : "_folder");
    });

// A link in place of one of the program's own folders in the data folder: nothing is read,
// written or removed in the folder it points to, whatever the program is asked to do there, and
// every command still answers.
class HostileFolders : public testing::HelloAppTest,
                       public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    HelloAppTest::SetUp();
    testing::manage_fake_secret_stores(app->states(), sealed());
  }
};

// name -> content of every file in the folder, and what each entry is.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    out[entry.path().filename().string()] = (entry.is_regular_file() ? "file: " : "other: ") +
                                            std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_P(HostileFolders, ALinkedFolderIsRefusedAndWhatItPointsToIsUntouched) {
  const fs::path folder = testing::app_data_dir() / GetParam();
  const fs::path outside = testing::app_data_dir() / "outside";
  fs::create_directories(outside);
  // What each of the program's folders would hold, so a read, a replace or a removal there shows.
  const std::string user_file =
      biometric_file_path(testing::kIdentifier, "user-1").filename().string();
  for (const std::string& name : {std::string("tokens.bin"), std::string("ext-pairings.bin"),
                                  user_file, std::string("biometric.log")}) {
    ASSERT_TRUE(std::ofstream(outside / name) << "not the program's file\n");
  }
  const auto planted = listing(outside);
  fs::create_symlink(outside, folder);

  ASSERT_EQ(app->start(), "");
  const Json key = key_text();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"keychain_get", {{"name", "tokens"}}},
           {"keychain_set", {{"name", "tokens"}, {"value", "AAAA"}}},
           {"keychain_delete", {{"name", "tokens"}}},
           {"ext_pairings", Json::object()},
           {"ext_unlock_set_enabled", {{"enabled", false}}},
           {"biometric_load", {{"userId", "user-1"}}},
           {"biometric_save", {{"userId", "user-1"}, {"wrapKey", key}}},
           {"biometric_clear", {{"userId", "user-1"}}},
       }) {
    (void)call(cmd, args);  // answered, whatever the answer
  }
  EXPECT_TRUE(call("keychain_available").ok);
  EXPECT_EQ(listing(outside), planted);
  EXPECT_TRUE(fs::is_symlink(folder));
}

INSTANTIATE_TEST_SUITE_P(EveryFolder, HostileFolders,
                         ::testing::Values("sealed", "biometric", "logs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace morvalen
