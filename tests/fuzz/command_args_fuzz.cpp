// The page's command message: the shell's reader, then a handler's argument reads. The
// reader must read every text exactly as the library's strict reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvalen::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = morvalen::parse_wiping_json<Json>(text);
  // The library's reader takes a NUL byte for the end of the text; JSON has none.
  if (text.find('\0') != std::string_view::npos) {
    if (read) std::abort();
    return 0;
  }
  const Json library = Json::parse(text, nullptr, false);
  if (read.has_value() == library.is_discarded()) std::abort();
  if (!read) return 0;
  if (read->dump() != library.dump()) std::abort();
  // With repeats refused, the same tree or nothing.
  if (const auto unique = morvalen::parse_wiping_json<Json>(text, true); unique && *unique != *read) std::abort();

  const Json& message = *read;
  if (!message.is_object()) return 0;
  const auto args = message.contains("args") ? message["args"] : Json::object();
  for (const char* key : {"name", "value", "requestId", "enabled", "grant", "identities"}) {
    morvalen::ArgReader reader("fuzz", args);
    (void)reader.text(key);
    (void)reader.secret_text_or_null(key);
    morvalen::ArgReader other("fuzz", args);
    (void)other.request_id(key);
    (void)other.boolean(key);
    (void)other.number(key);
    morvalen::ArgReader nested("fuzz", args);
    if (const auto object = nested.object_or_null(key); object && *object) {
      morvalen::ArgReader fields("fuzz", **object);
      (void)fields.secret_text("wrapKey");
    }
    (void)nested.list(key);
    if (args.is_object() && args.contains(key)) (void)morvalen::json_to_u64(args[key]);
  }
  return 0;
}
