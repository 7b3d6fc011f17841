#include "pack/output/combined_collection.hpp"

#include "store/metadata.hpp"
#include "utils/log.hpp"
#include "utils/regex.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// The order key of a file name: the split parts the build writes, "{category}_part{n}.md", by
// their number (part 10 after part 9), every other name as it is.
std::pair<std::string, std::uint64_t> combined_part_sort_key(const fs::path& p) {
  std::string name = p.filename().string();
  const auto at = name.rfind("_part");
  if (at == std::string::npos || !name.ends_with(".md"))
    return {name, 0};
  const std::string digits = name.substr(at + 5, name.size() - at - 5 - 3);
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {name, 0};
  return {name.substr(0, at + 5), std::stoull(digits)};
}

bool never_collected(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!utils::is_valid_utf8(name))
    return false;
  return name.starts_with("project_context") || is_llm_export_bundle_md_filename(name) ||
         name == "knowledge-index.md";
}

std::unexpected<std::string> fail(std::string_view what, const std::string& err) {
  utils::log_error("export", std::string(what) + err);
  return std::unexpected(std::string(what) + err);
}

} // namespace

int combined_export_md_rank(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!utils::is_valid_utf8(name))
    return 3;
  if (name.starts_with("emails"))
    return 0;
  if (name.starts_with("files"))
    return 1;
  if (name.starts_with("knowledge"))
    return 2;
  return 3;
}

std::expected<std::vector<fs::path>, std::string>
collect_combined_export_md_paths(const fs::path& combined_folder) {
  std::error_code ec;
  fs::directory_iterator it(combined_folder, ec);
  if (ec)
    return fail("Failed to read combined directory: ", ec.message());
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return fail("Failed to read directory entry: ", ec.message());
    const fs::path& p = it->path();
    // Only the name decides: a folder called "x.md" is collected and fails when it is read.
    if (p.extension().native() == ".md" && !never_collected(p))
      paths.push_back(p);
  }
  if (ec)
    return fail("Failed to read directory entry: ", ec.message());
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    const int ra = combined_export_md_rank(a);
    const int rb = combined_export_md_rank(b);
    if (ra != rb)
      return ra < rb;
    if (a.parent_path() != b.parent_path())
      return a < b;
    return combined_part_sort_key(a) < combined_part_sort_key(b);
  });
  return paths;
}

std::expected<std::string, std::string>
build_combined_body_from_md_paths(const std::vector<fs::path>& paths) {
  // Files are read and checked side by side and taken in order; the first that fails, in
  // order, ends the body. Every text is held until the body is put together, so every thread of
  // the pool may read.
  std::vector<std::string> texts(paths.size());
  std::optional<std::string> failure;
  utils::ordered_map(
      paths.size(), utils::file_work_threads(),
      [&paths](std::size_t i) { return store::read_utf8_file(paths[i]); },
      [&](std::size_t i, std::expected<std::string, std::string> text) {
        if (!text) {
          utils::log_error("export", "Failed to read " +
                                         utils::debug_quote(utils::lossy_utf8(paths[i].native())) +
                                         ": " + text.error());
          failure = "Failed to read file: " + text.error();
          return false;
        }
        texts[i] = std::move(*text);
        return true;
      });
  if (failure)
    return std::unexpected(std::move(*failure));
  // Each file, then a line feed to end its last line if it has none, then one more. Where each
  // goes is known once all are read, so they are copied into the body side by side: one thread
  // copying a long body into fresh memory was the slow part of reading it.
  std::vector<std::size_t> offsets(texts.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    offsets[i] = size;
    size += texts[i].size() + (texts[i].empty() || texts[i].back() != '\n' ? 2 : 1);
  }
  const auto place = [&](std::size_t i, char* out) {
    const std::string& text = texts[i];
    char* at = std::copy(text.begin(), text.end(), out + offsets[i]);
    if (text.empty() || text.back() != '\n')
      *at++ = '\n';
    *at = '\n';
    return true;
  };
  // The room is filled in place, where nothing may throw: a failure to start the copy is thrown
  // once the room is given back.
  std::string body;
  std::exception_ptr copy_failure;
  body.resize_and_overwrite(size, [&](char* out, std::size_t n) noexcept {
    try {
      utils::ordered_map(
          texts.size(), utils::file_work_threads(), [&](std::size_t i) { return place(i, out); },
          [](std::size_t, bool) { return true; });
    } catch (...) {
      copy_failure = std::current_exception();
      return std::size_t{0};
    }
    return n;
  });
  if (copy_failure)
    std::rethrow_exception(copy_failure);
  return body;
}

bool is_llm_export_bundle_md_filename(std::string_view file_name) {
  static const utils::Regex re(R"(^.+_context_\d{4}-\d{2}-\d{2}-v\d+(_part\d+)?\.md$)");
  return re.matches(file_name);
}

} // namespace vellumark::pack