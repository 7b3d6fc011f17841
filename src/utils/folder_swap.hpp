#pragma once
// Putting a finished folder where an earlier one is, so that a kill at any moment leaves one of
// the two complete under the visible name.

#include <expected>
#include <filesystem>
#include <string>

namespace vellumark::utils {

// Puts `staged` at `live`. When `live` exists, the two are exchanged in one step where the file
// system can, and the earlier folder then moves to `aside`; elsewhere the earlier one moves aside
// first, and back again when the new one cannot take its place. When `live` does not exist,
// `staged` is renamed to it, never over something made there meanwhile. The error is the
// system's description of the failure.
std::expected<void, std::string> swap_folder_into_place(const std::filesystem::path& staged,
                                                        const std::filesystem::path& live,
                                                        const std::filesystem::path& aside);

} // namespace vellumark::utils
