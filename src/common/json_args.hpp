#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/wiping_json.hpp"

namespace morvalen {

using Json = WipingOrderedJson;

// Reads a command's argument object by key and type. The first failure is kept
// (later reads then fail too), so a handler reads its arguments in order and checks
// ok() once; the text of the failure is the shell's argument refusal.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::optional<std::string> text(std::string_view key);
  // For keys and key texts: the copy wipes itself too.
  std::optional<SecretString> secret_text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<double> number(std::string_view key);
  std::optional<std::uint64_t> request_id(std::string_view key);
  std::optional<Json> object(std::string_view key);
  std::optional<Json> list(std::string_view key);

  // "or null" keys: absent or null is an empty inner optional; the outer one is
  // empty only on a type error.
  std::optional<std::optional<std::string>> text_or_null(std::string_view key);
  std::optional<std::optional<SecretString>> secret_text_or_null(std::string_view key);
  std::optional<std::optional<Json>> object_or_null(std::string_view key);

  // Refuses a value that has the right JSON type but is not one the command takes.
  void fail(std::string_view key, std::string_view why);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* find(std::string_view key, bool nullable);
  template <typename Text>
  std::optional<Text> text_as(std::string_view key);
  template <typename Text>
  std::optional<std::optional<Text>> text_or_null_as(std::string_view key);

  std::string_view command_;
  const Json& args_;
  std::string error_;
};

// A JSON number that is a non-negative integral value fitting 64 bits.
std::optional<std::uint64_t> json_to_u64(const Json& value);

}  // namespace morvalen
