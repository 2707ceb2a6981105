/*
 * Reads a command's arguments out of a JSON object and checks their types. The typed readers look
 * the key up with find and report a mismatch through fail, which keeps only the first error; from
 * then on every read gives nullopt. A command can thus read its arguments in a row and check for
 * an error once at the end.
 */
#include "common/json_args.hpp"

#include <cmath>

namespace morvalen {

void ArgReader::fail(std::string_view key, std::string_view why) {
  if (!error_.empty()) return;
  error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(why);
}

// A null result has two meanings: an error was recorded, or the key is absent or null and nullable
// allows that. Callers that pass nullable must look at error_ to tell them apart. Otherwise the
// pointer leads into args_, without a copy.
const Json* ArgReader::find(std::string_view key, bool nullable) {
  if (!error_.empty()) return nullptr;
  if (!args_.is_object()) {
    fail(key, "arguments are not an object");
    return nullptr;
  }
  const auto it = args_.find(key);
  if (it == args_.end()) {
    if (!nullable) fail(key, "command is missing required key");
    return nullptr;
  }
  if (it->is_null()) {
    if (!nullable) fail(key, "value is null");
    return nullptr;
  }
  return &*it;
}

template <typename Text>
std::optional<Text> ArgReader::text_as(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  // The comma runs fail first and then makes nullopt the returned value.
  if (!v->is_string()) return fail(key, "expected a string"), std::nullopt;
  // get_ref gives access to the string inside the JSON value, so Text is built from it directly
  // and no temporary std::string with a secret is left in memory.
  return Text(v->get_ref<const Json::string_t&>());
}

std::optional<std::string> ArgReader::text(std::string_view key) { return text_as<std::string>(key); }

std::optional<SecretString> ArgReader::secret_text(std::string_view key) {
  return text_as<SecretString>(key);
}

std::optional<bool> ArgReader::boolean(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return fail(key, "expected a boolean"), std::nullopt;
  return v->get<bool>();
}

std::optional<double> ArgReader::number(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_number()) return fail(key, "expected a number"), std::nullopt;
  // Integers are accepted too and converted; beyond 2^53 a double can no longer hold each one
  // exactly.
  return v->get<double>();
}

std::optional<std::uint64_t> ArgReader::request_id(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  auto id = json_to_u64(*v);
  if (!id) fail(key, "expected a non-negative integer");
  return id;
}

std::optional<Json> ArgReader::object(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_object()) return fail(key, "expected an object"), std::nullopt;
  return *v;
}

std::optional<Json> ArgReader::list(std::string_view key) {
  const Json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_array()) return fail(key, "expected a list"), std::nullopt;
  return *v;
}

// The outer optional is empty on an error. If it is set, an empty inner one means the key was
// missing or null, and a full one holds the text.
template <typename Text>
std::optional<std::optional<Text>> ArgReader::text_or_null_as(std::string_view key) {
  if (!error_.empty()) return std::nullopt;
  const Json* v = find(key, true);
  // With nullable set, find can still fail when the arguments are not an object, so the error is
  // checked again before a null pointer is taken as "no value".
  if (!error_.empty()) return std::nullopt;
  if (!v) return std::optional<Text>{};
  if (!v->is_string()) return fail(key, "expected a string or null"), std::nullopt;
  return std::optional<Text>{Text(v->get_ref<const Json::string_t&>())};
}

std::optional<std::optional<std::string>> ArgReader::text_or_null(std::string_view key) {
  return text_or_null_as<std::string>(key);
}

std::optional<std::optional<SecretString>> ArgReader::secret_text_or_null(std::string_view key) {
  return text_or_null_as<SecretString>(key);
}

std::optional<std::optional<Json>> ArgReader::object_or_null(std::string_view key) {
  if (!error_.empty()) return std::nullopt;
  const Json* v = find(key, true);
  if (!error_.empty()) return std::nullopt;
  if (!v) return std::optional<Json>{};
  if (!v->is_object()) return fail(key, "expected an object or null"), std::nullopt;
  return std::optional<Json>{*v};
}

std::optional<std::uint64_t> json_to_u64(const Json& value) {
  // Unsigned values must be tested first, because is_number_integer is true for them as well: a
  // number above 2^63 - 1 would otherwise be read as a negative int64 and refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 itself does not fit; every double below it that is integral does.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::floor(d) != d) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace morvalen
