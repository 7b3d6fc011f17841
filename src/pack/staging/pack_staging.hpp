#pragma once
// A build writes its combined outputs and its manifests into a staging folder inside the pack and
// puts them in place only when it succeeds: a cancelled or failed build leaves the last good pack
// as it was.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumark::pack {

inline constexpr std::string_view kPackStagingFolderName = ".build-staging";

// Where the staged pack goes: `combined` and the manifests, as in the pack itself.
struct PackStaging {
  std::filesystem::path root;     // {pack}/.build-staging
  std::filesystem::path combined; // {pack}/.build-staging/combined
};

// Starts an empty staging folder; what an earlier build left there goes first.
std::expected<PackStaging, std::string> prepare_pack_staging(const std::filesystem::path& pack);

// Swaps the staged `combined` folder with the pack's, moves the staged manifests over the pack's
// (a manifest the build did not write is removed from the pack, as a stale one would be), removes
// the ZIP files beside the pack's outputs, and removes the staging folder with the old outputs.
// When the swap fails the pack keeps its earlier outputs.
std::expected<void, std::string> promote_pack_staging(const std::filesystem::path& pack,
                                                      const PackStaging& staging);

// Removes the staging folder of a build that did not finish.
void discard_pack_staging(const PackStaging& staging);

} // namespace vellumark::pack