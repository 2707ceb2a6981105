#pragma once

#include <filesystem>
#include <string_view>

namespace morvalen {

// The program's local data folder: the XDG data home ($XDG_DATA_HOME, else
// ~/.local/share) joined with the application identifier; the temporary folder
// joined with "morvalen" when neither can be resolved. Nothing is created here.
std::filesystem::path data_dir(std::string_view identifier);

}  // namespace morvalen
