/*
 * Carries a build's outputs from a private folder inside the pack to their live places.
 * prepare_pack_staging must come first, since it clears leftovers and makes the folders; the
 * result is then either promoted or discarded. Only the swap of the combined folder can make a
 * promotion fail: trouble with manifests, ZIP files or the clean-up is logged, because the new
 * documents are already live by then.
 */
#include "pack/staging/pack_staging.hpp"

#include "pack/output/consent.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "utils/folder_swap.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
  return utils::debug_quote(utils::lossy_utf8(path.native()));
}

void remove_pack_zips(const fs::path& pack) {
  std::error_code ec;
  for (fs::directory_iterator it(pack, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Per-entry failures get their own codes, because a set `ec` would end the loop and leave
    // later ZIP files in place.
    std::error_code sec;
    if (!it->is_regular_file(sec) || utils::extension_utf8(it->path()) != "zip")
      continue;
    std::error_code rec;
    if (!fs::remove(it->path(), rec) || rec) {
      utils::log_raw(fmt::format("Warning: Failed to remove zip file {}: {}", shown(it->path()),
                                 rec ? rec.message() : "not removed"));
    }
  }
}

} // namespace

std::expected<PackStaging, std::string> prepare_pack_staging(const fs::path& pack) {
  PackStaging staging{pack / std::string(kPackStagingFolderName), {}};
  staging.combined = staging.root / "combined";
  std::error_code ec;
  // A missing folder is no error for remove_all, so a first build passes here too.
  fs::remove_all(staging.root, ec);
  if (ec)
    return std::unexpected("Failed to clear staging directory: " + ec.message());
  fs::create_directories(staging.combined, ec);
  if (ec)
    return std::unexpected("Failed to create staging directory: " + ec.message());
  return staging;
}

std::expected<void, std::string> promote_pack_staging(const fs::path& pack,
                                                      const PackStaging& staging) {
  // Lies under the staging root, so the final discard deletes the old documents too.
  const fs::path aside = staging.root / "previous-combined";
  // Returning here leaves the live manifests and ZIP files untouched, so they still belong to the
  // earlier documents.
  if (auto ok = utils::swap_folder_into_place(staging.combined, pack / "combined", aside); !ok)
    return std::unexpected("Failed to put combined outputs in place: " + ok.error());
  for (const std::string_view name : {kConsentManifestFileName, kContributionManifestFileName}) {
    const fs::path staged = staging.root / std::string(name);
    const fs::path live = pack / std::string(name);
    std::error_code ec;
    if (fs::exists(staged, ec)) {
      fs::rename(staged, live, ec);
      if (ec)
        utils::log_warn("vellumark", fmt::format("Failed to write {}: {}", name, ec.message()));
    } else if (fs::remove(live, ec); ec) {
      // Removing a file that is not there sets no error, so only a real failure gets here.
      utils::log_warn("vellumark",
                      fmt::format("Failed to remove stale {}: {}", shown(live), ec.message()));
    }
  }
  remove_pack_zips(pack);
  discard_pack_staging(staging);
  return {};
}

void discard_pack_staging(const PackStaging& staging) {
  if (staging.root.empty())
    return;
  std::error_code ec;
  fs::remove_all(staging.root, ec);
  if (ec) {
    utils::log_warn("vellumark", fmt::format("Failed to remove staging directory {}: {}",
                                             shown(staging.root), ec.message()));
  }
}

} // namespace vellumark::pack
