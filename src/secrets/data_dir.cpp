/*
 * Places the sealed items' folder directly under the identifier's data folder.
 */
#include "secrets/data_dir.hpp"

namespace morvalen {

std::filesystem::path sealed_dir(std::string_view identifier) {
  return data_dir(identifier) / "sealed";
}

}  // namespace morvalen
