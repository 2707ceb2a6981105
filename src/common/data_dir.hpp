#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvalen {

// The program's local data folder: the XDG data home ($XDG_DATA_HOME, else
// ~/.local/share) joined with the application identifier; when neither can be
// resolved, a folder of this user's own in the temporary folder ("morvalen-<uid>").
// Nothing is created here.
std::filesystem::path data_dir(std::string_view identifier);

// Creates the data folder when it is missing and makes sure this program can keep
// its files there (the temporary fallback only as a private folder of this user);
// the reason when it cannot, an empty text when it can.
std::string prepare_data_dir(std::string_view identifier);

// Creates the folder (mode 0700, and its parents) when it is missing; then it must
// be a real folder, not a link, of this user, that no one else may write in (nor,
// when private_to_user, enter). The reason when it is not, an empty text when it is.
std::string own_folder_problem(const std::filesystem::path& folder, bool private_to_user);

}  // namespace morvalen
