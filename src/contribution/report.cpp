/*
 * Renders a resolved contribution as JSON with a fixed key order and optionally saves that text.
 * Generation resolves first, then renders, then checks the output path, and only then writes, so a
 * refused path or a failed resolution leaves the disk untouched. The saved and the returned text
 * are the same string.
 */
#include "contribution/report.hpp"

#include "export/target_folder.hpp"
#include "pack/output/contribution_manifest.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vellumark::contribution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteReport = "Write report: ";
constexpr std::string_view kConsentManifestFileName = "consent-manifest.json";

std::string shown(const fs::path& p) {
  return utils::debug_quote(utils::lossy_utf8(p.native()));
}

// The files of the pack that the build writes and readers rely on.
bool belongs_to_pack(const fs::path& target, const fs::path& pack_folder) {
  // Both paths go through the same resolution first, because the manifests are compared as whole
  // paths and two spellings of one place would differ.
  const fs::path t = export_::resolved_location(target);
  const fs::path root = export_::resolved_location(pack_folder);
  if (t == root / std::string(pack::kContributionManifestFileName) ||
      t == root / std::string(kConsentManifestFileName))
    return true;
  // Here the test is containment, so a new file name inside these folders is refused too, while
  // beside them only the two manifest names are.
  for (const char* own : {"combined", "individual"}) {
    if (export_::is_within_location(t, root / own))
      return true;
  }
  return false;
}

} // namespace

nlohmann::ordered_json report_json(const ContributionReport& report) {
  nlohmann::ordered_json contributors = nlohmann::ordered_json::array();
  for (const ContributorEntry& c : report.contributors) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["author_id"] = c.author_id;
    entry["tokens_attributed"] = c.tokens_attributed;
    entry["percentage"] = c.percentage;
    contributors.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total_tokens"] = report.total_tokens;
  out["contributors"] = std::move(contributors);
  out["attribution_method"] = report.attribution_method;
  return out;
}

std::string report_text(const ContributionReport& report) {
  // The replace handler turns invalid UTF-8, for example in an author identifier, into U+FFFD; the
  // default handler would throw from dump.
  return report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> check_report_path(std::string_view output_path,
                                                   const fs::path& pack_folder) {
  const auto refuse = [](std::string why) {
    return std::unexpected(std::string(kWriteReport) + std::move(why));
  };
  // This must precede the system calls, which read a path only up to its first NUL and would judge
  // a shorter path than the one given.
  if (output_path.find('\0') != std::string_view::npos)
    return refuse(std::strerror(EINVAL));
  if (output_path.empty())
    return {};
  const fs::path target{std::string(output_path)};
  if (!target.is_absolute())
    return refuse(shown(target) + " is not an absolute path");
  struct stat st {};
  // stat follows symbolic links, so a link is judged by what it points to. When stat fails, as for
  // a file not yet created, the path passes this test.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return refuse(shown(target) + " is not a regular file");
  if (belongs_to_pack(target, pack_folder))
    return refuse(shown(target) + " is one of the context pack's own files");
  return {};
}

std::expected<std::string, std::string>
generate_contribution_report(std::string_view response_text, std::string_view context_pack_path,
                             const std::optional<std::string>& output_path) {
  auto report = resolve_contribution(response_text, context_pack_path);
  if (!report)
    return std::unexpected(report.error());
  std::string text = report_text(*report);
  if (!output_path)
    return text;
  if (auto ok = check_report_path(*output_path, fs::path(std::string(context_pack_path))); !ok)
    return std::unexpected(ok.error());
  if (auto written = utils::write_file(fs::path(*output_path), text); !written)
    return std::unexpected(std::string(kWriteReport) + written.error());
  return text;
}

} // namespace vellumark::contribution
