#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace morvalen::testing {

// Runs a program with these arguments (no shell); true when it exits with 0.
inline bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string b64(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                       Base64Form::standard);
}

// A key pair made by the minisign command, without a password.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text() const { return read_text(public_file); }
  std::string pubkey_setting() const { return b64(public_text()); }  // as the settings hold it
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  run_program({"minisign", "-G", "-W", "-p", key.public_file, "-s", key.secret_file});
  return key;
}

// The signature file's text for the file, with this trusted comment.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                 const std::string& trusted_comment, bool legacy = false) {
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-W", "-s", key.secret_file, "-m",
                                   file,       "-x", sig,  "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (!run_program(argv)) return {};
  return read_text(sig);
}

}  // namespace morvalen::testing
