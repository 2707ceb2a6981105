#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/dispatcher.hpp"
#include "app/hello_runner.hpp"
#include "common/error_code.hpp"
#include "fakes/fake_hello.hpp"
#include "fakes/temp_dir.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/data_dir.hpp"

namespace morvalen::testing {

// The data folder of every test in the process: the log's path is set once per
// process, so it must stay the same folder for all of them.
class DataHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// Registered once for the whole program, whichever test files include this.
inline ::testing::Environment* const kDataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

inline const std::string kIdentifier = "orvendal.morvalen.desktop";

inline std::filesystem::path app_data_dir() { return data_dir(kIdentifier); }
inline std::filesystem::path log_file() { return biometric_log_path(kIdentifier); }

// The log's lines without their time: "label detail".
inline std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::ifstream in(log_file());
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

// An answer recorded by hand, for calls that go around the shell's allow list.
class RecordingResponder final : public shell::Responder {
 public:
  std::optional<shell::HeadlessApp::Answer> answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 protected:
  void deliver(bool ok, shell::Json payload) override {
    std::lock_guard lock(mutex_);
    answer_ = shell::HeadlessApp::Answer{ok, std::move(payload)};
  }

 private:
  std::mutex mutex_;
  std::optional<shell::HeadlessApp::Answer> answer_;
};

// The app over the headless shell with a software Hello, in a clean data folder.
class HelloAppTest : public ::testing::Test {
 protected:
  using Answer = shell::HeadlessApp::Answer;
  using Json = shell::Json;

  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(app_data_dir(), ec);
    if (use_fake_) app->states().manage(std::make_shared<HelloProvider>(HelloProvider{hello}));
  }
  void TearDown() override {
    // A worker's focus helper may still be sleeping its last interval.
    std::error_code ec;
    std::filesystem::remove_all(app_data_dir(), ec);
  }

  Answer call(const std::string& cmd, Json args = Json::object(),
              const std::string& window = "main") {
    auto answer = app->invoke_and_wait(window, cmd, std::move(args), std::chrono::seconds(30));
    EXPECT_TRUE(answer.has_value()) << cmd << " was never answered";
    return answer.value_or(Answer{false, "no answer"});
  }

  // Straight to the dispatcher, as from a window whose allow list held the command.
  Answer dispatch(const std::string& window, const std::string& cmd, Json args = Json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(invoke_dispatch(*app, shell::Invocation{cmd, std::move(args), window, responder}));
    app->pump_until([&] { return responder->answer().has_value(); }, std::chrono::seconds(30));
    return responder->answer().value_or(Answer{false, "no answer"});
  }

  static bool is_code(const Answer& a, ErrorCode code) {
    return !a.ok && a.value == Json(std::string(error_text(code)));
  }
  static bool is_null(const Answer& a) { return a.ok && a.value.is_null(); }

  bool use_fake_ = true;
  std::shared_ptr<FakeHello> hello = std::make_shared<FakeHello>();
  std::unique_ptr<shell::HeadlessApp> app = make_app();
};

}  // namespace morvalen::testing
