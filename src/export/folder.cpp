/*
 * Turns a project name into a folder name that file systems accept, and builds and recognises
 * bundle file names of the form `{name}_context_{date}-v{version}`, with `_partN` when a bundle
 * has several parts. The version of a new bundle comes from listing the export folder and parsing
 * the names already there, so the two patterns must stay in step with the functions that format
 * names. Nothing here creates or changes files.
 */
#include "export/folder.hpp"

#include "utils/fs.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace vellumark::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDirNameChars = 100;

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_refused_in_name(char32_t cp) {
  switch (cp) {
  case U'"':
  case U'*':
  case U'/':
  case U':':
  case U'<':
  case U'>':
  case U'?':
  case U'\\':
  case U'|':
    return true;
  default:
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

std::string_view trim_trailing_dots_and_spaces(std::string_view s) {
  const auto last = s.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// What follows "{name}_context_" in a bundle file name: the date, the version and an optional
// part number.
const utils::Regex& bundle_tail_pattern() {
  static const utils::Regex re(R"(^\d{4}-\d{2}-\d{2}-v\d+(_part\d+)?\.md$)");
  return re;
}

// What follows "{name}_context_{date}-v": the version digits, an optional part number.
const utils::Regex& version_tail_pattern() {
  static const utils::Regex re(R"(^(\d+)(?:_part\d+)?\.md$)");
  return re;
}

} // namespace

// The steps depend on their order: whitespace runs become one space, refused characters become
// dashes, and only then are the ends trimmed and device names checked. For example, ` a/b:  c. `
// becomes `a-b- c`.
std::string sanitize_context_export_dir_name(std::string_view project_name) {
  std::string joined;
  for (auto piece : utils::split_whitespace(project_name)) {
    if (!joined.empty())
      joined += ' ';
    joined += piece;
  }
  std::string replaced;
  replaced.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    const std::size_t start = i;
    const char32_t cp = utils::decode_utf8_at(joined, i);
    if (is_refused_in_name(cp))
      replaced += '-';
    else
      replaced.append(joined, start, i - start);
  }
  std::string name(trim_trailing_dots_and_spaces(replaced));
  if (name.empty())
    return std::string(kFallbackExportDirName);
  const std::string upper = utils::ascii_upper(name);
  if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), upper) !=
      kReservedDeviceNames.end()) {
    // The comparison ignores ASCII case but the name keeps its own: `con` becomes `_con`.
    name.insert(0, "_");
  }
  // Cutting can expose a new trailing space or full stop, hence the second trim. A name of 100
  // full stops followed by a letter passes the first trim, but is cut and trimmed to nothing, so
  // the fallback is needed again.
  if (utils::count_chars(name) > kMaxDirNameChars) {
    name =
        std::string(trim_trailing_dots_and_spaces(utils::truncate_chars(name, kMaxDirNameChars)));
    if (name.empty())
      return std::string(kFallbackExportDirName);
  }
  return name;
}

fs::path default_export_subdirectory(const fs::path& parent, std::string_view project_name) {
  return parent / sanitize_context_export_dir_name(project_name);
}

std::expected<std::uint32_t, std::string> next_export_bundle_version(const fs::path& export_folder,
                                                                     std::string_view name,
                                                                     std::string_view date) {
  const std::string prefix = fmt::format("{}_context_{}-v", name, date);
  std::error_code ec;
  fs::directory_iterator it(export_folder, ec);
  if (ec)
    return std::unexpected("read export dir: " + ec.message());
  std::uint64_t largest = 0;
  bool found = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return std::unexpected("read export dir entry: " + ec.message());
    const std::string file = utils::lossy_utf8(it->path().filename().native());
    if (!file.starts_with(prefix))
      continue;
    const std::string_view tail = std::string_view(file).substr(prefix.size());
    auto m = version_tail_pattern().find(tail);
    if (!m)
      continue;
    const auto digits = m->group(tail, 1).value_or("");
    std::uint32_t v = 0;
    const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits too large for 32 bits are skipped, so such a file does not affect the result.
    if (err != std::errc() || ptr != digits.data() + digits.size())
      continue;
    found = true;
    largest = std::max<std::uint64_t>(largest, v);
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked at here too.
  if (ec)
    return std::unexpected("read export dir entry: " + ec.message());
  if (!found)
    return 1;
  // Adding in 64 bits keeps the maximum from wrapping to 0; the result stays at UINT32_MAX
  // instead. With `-v2.md` and `-v10_part3.md` present the result is 11, as versions compare as
  // numbers.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest + 1, UINT32_MAX));
}

std::string export_bundle_file_stem(std::string_view name, std::string_view date,
                                    std::uint32_t version) {
  return fmt::format("{}_context_{}-v{}", name, date, version);
}

std::string export_bundle_filename(std::string_view stem, std::uint32_t part_count,
                                   std::uint32_t part_number) {
  if (part_count > 1)
    return fmt::format("{}_part{}.md", stem, part_number);
  return fmt::format("{}.md", stem);
}

bool is_export_bundle_file_of(std::string_view file_name, std::string_view name) {
  // The name is compared as plain text and kept out of the pattern, so characters special to a
  // regex need no escaping.
  const std::string prefix = fmt::format("{}_context_", name);
  return file_name.starts_with(prefix) &&
         bundle_tail_pattern().matches(file_name.substr(prefix.size()));
}

} // namespace vellumark::export_
