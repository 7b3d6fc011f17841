#pragma once
// The cloud stage's temporary files: where the content of one cloud item waits to be converted.

#include "utils/cloud_file_uri.hpp"

#include <filesystem>
#include <string_view>

namespace vellumark::pack {

// "cloud_{provider}_{account}_{item}.{extension}" in `folder`: the provider cut to 12 characters
// and the item to 48, each character of theirs that is not an ASCII letter or digit as "_", and
// the account cut to 8 characters.
std::filesystem::path cloud_temp_path(const std::filesystem::path& folder,
                                      const utils::CloudFileUriParts& parts,
                                      std::string_view extension);

} // namespace vellumark::pack