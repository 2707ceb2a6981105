// The page's command message: the shell's reader, then a handler's argument reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvalen::Json;
  const Json message = Json::parse(data, data + size, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return 0;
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
