#pragma once

// JSON whose texts wipe their memory when freed: the command messages of the page and
// the bridge's stored record carry keys in base64, and every copy the reader, the tree
// or a handler makes of them is wiped with it.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret_string.hpp"

namespace morvalen {

// Objects keep their keys in insertion order, as ordered_json does.
using WipingOrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretString, bool,
                                               std::int64_t, std::uint64_t, double, WipingAllocator>;
// Objects keep their keys sorted, as json does.
using WipingJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

// Reads one JSON text as the library's strict reader does (white space only around the
// value, UTF-8 checked, the same numbers), into WipingOrderedJson or WipingJson; only a
// NUL byte, which that reader takes for the end of the text, is refused here as JSON
// refuses it. That reader keeps a raw copy of every token in a buffer of its own that
// nothing wipes; texts that carry keys are read here instead. Nullopt for what is not
// JSON, and, when asked, for an object that repeats a key.
template <typename J>
std::optional<J> parse_wiping_json(std::string_view text, bool refuse_repeated_keys = false);

}  // namespace morvalen
