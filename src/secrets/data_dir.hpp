#pragma once

#include <filesystem>
#include <string_view>

#include "common/data_dir.hpp"

namespace morvalen {

// Where the sealed items live.
std::filesystem::path sealed_dir(std::string_view identifier);

}  // namespace morvalen
