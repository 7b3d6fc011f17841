/*
 * Gathers section texts from a pack's combined documents into two maps, one keyed by section and
 * one by file. Each readable document is scanned twice: for marker lines, and for embedded units
 * whose ctx identifier leads to a file through the navigation entries. Lookup prefers the
 * section's own text and falls back to its file's.
 */
#include "contribution/section_texts.hpp"

#include "export/document.hpp"
#include "pack/output/documents.hpp"
#include "pack/output/navigation.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <system_error>
#include <vector>

namespace vellumark::contribution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdToken = "section_id=";

// The lines are views into the given text, which must outlive them. A trailing carriage return is
// dropped, so CRLF and LF documents give the same lines.
std::vector<std::string_view> document_lines(std::string_view text) {
  std::vector<std::string_view> lines = utils::split(text, '\n');
  for (auto& line : lines) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
  }
  return lines;
}

bool is_marker_line(std::string_view line) {
  return line.find(kSectionMarker) != std::string_view::npos;
}

// The identifier a marker line names, when it names one.
std::optional<std::string_view> marked_section_id(std::string_view line) {
  // Valid only for a line that is_marker_line accepts, since the result of find is used unchecked.
  // After the marker, "author=x section_id=s7" yields "s7".
  const std::string_view rest = line.substr(line.find(kSectionMarker) + kSectionMarker.size());
  for (const std::string_view token : utils::split_whitespace(utils::trim(rest))) {
    if (token.starts_with(kIdToken))
      return token.substr(kIdToken.size());
  }
  return std::nullopt;
}

// ctx identifier to file identifier, from the pack's navigation file; empty when it is missing
// or unreadable, so that embedded documents then stand for no section.
std::unordered_map<std::string, std::string> ctx_files(const fs::path& combined) {
  std::unordered_map<std::string, std::string> out;
  auto nav = utils::read_parsed(combined / std::string(pack::kPackNavigationFileName),
                                [](const std::string& t) { return pack::parse_navigation_v1(t); });
  if (!nav)
    return out;
  // Entries without a file identifier are skipped, and a repeated ctx identifier keeps its last
  // file.
  for (auto& entry : nav->entries) {
    if (!entry.file_id.empty())
      out[std::move(entry.ctx_id)] = std::move(entry.file_id);
  }
  return out;
}

} // namespace

// The pointer refers into the maps, so it lasts only as long as this object and its entry do.
const std::string* PackSectionTexts::text_of(const pack::ManifestSection& section) const {
  if (const auto it = by_section.find(section.section_id); it != by_section.end())
    return &it->second;
  if (const auto it = by_file.find(section.file_id); it != by_file.end())
    return &it->second;
  return nullptr;
}

void collect_marked_section_texts(std::string_view document,
                                  std::unordered_map<std::string, std::string>& out) {
  const auto lines = document_lines(document);
  std::size_t k = 0;
  // Text before the first marker belongs to no section and is skipped.
  while (k < lines.size() && !is_marker_line(lines[k]))
    ++k;
  while (k < lines.size()) {
    const auto id = marked_section_id(lines[k]);
    std::size_t next = k + 1;
    std::string text;
    for (; next < lines.size() && !is_marker_line(lines[next]); ++next) {
      text += lines[next];
      text += '\n';
    }
    // A marker without an identifier still ends the section before it, but the text below it is
    // discarded.
    if (id)
      out[std::string(*id)] = std::string(utils::trim(text));
    k = next;
  }
}

std::string embedded_document_body(std::string_view unit_text) {
  std::string_view rest = unit_text;
  if (rest.starts_with("# ")) {
    const auto eol = rest.find('\n');
    // A unit that is a title line with no line break has an empty body.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  while (rest.starts_with('\n'))
    rest.remove_prefix(1);
  return pack::strip_leading_consent_block(rest).second;
}

std::expected<PackSectionTexts, std::string> read_pack_section_texts(const fs::path& pack_folder) {
  PackSectionTexts texts;
  const fs::path combined = pack_folder / "combined";
  std::error_code ec;
  if (fs::status(combined, ec).type() == fs::file_type::not_found)
    return texts;
  // A folder that exists but cannot be opened, or an entry of that name that is not a folder, sets
  // the error here.
  fs::directory_iterator it(combined, ec);
  if (ec)
    return std::unexpected("Read combined dir: " + ec.message());
  const auto files_of_ctx = ctx_files(combined);
  // A failing step of the listing ends it with `ec` set.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (utils::extension_utf8(it->path()) != "md")
      continue;
    auto text = utils::read_file(it->path());
    if (!text || !utils::is_valid_utf8(*text))
      continue;
    collect_marked_section_texts(*text, texts.by_section);
    for (const export_::EmbeddedUnit& unit : export_::ordered_ctx_embedded_units(*text, true)) {
      const auto file = files_of_ctx.find(unit.ctx_id);
      // Units whose ctx identifier has no file are left out; a file embedded more than once keeps
      // the text read last.
      if (file != files_of_ctx.end())
        texts.by_file[file->second] = embedded_document_body(unit.text);
    }
  }
  // This check has to follow the loop, because a failed increment also makes the iterator equal to
  // the end and would otherwise pass for a complete listing.
  if (ec)
    return std::unexpected("Dir entry: " + ec.message());
  return texts;
}

} // namespace vellumark::contribution
