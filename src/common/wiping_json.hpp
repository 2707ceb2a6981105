#pragma once

// JSON whose texts wipe their memory when freed: the command messages of the page and
// the bridge's stored record carry keys in base64, and every copy the parser (its
// token buffer too), the tree or a handler makes of them is wiped with it.

#include <cstdint>
#include <map>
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

}  // namespace morvalen
