/*
 * Chooses the converter route for a local file by its extension and writes the text around
 * converted content. Routing is a linear search of one table, so an extension without a row comes
 * out as Unsupported. For front matter a caller fills a FrontMatter, for which infer_tags and
 * infer_summary derive values, and build_frontmatter prints it; yaml_string quotes the free-text
 * values there, while the time, the document type and the extra lines go in as given.
 * structured_empty_result follows that whole path for a document that yields nothing. No state is
 * kept between calls.
 */
#include "convert/parsing.hpp"

#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vellumark::convert {

namespace {

constexpr LocalExtension kLocalExtensions[] = {
    {"txt", LocalRoute::Text, ""},
    {"md", LocalRoute::Text, "", true},
    {"markdown", LocalRoute::Text, "", true},
    {"csv", LocalRoute::Text, ""},
    {"tsv", LocalRoute::Text, ""},
    {"liquid", LocalRoute::Text, ""},
    {"log", LocalRoute::Text, "text"},
    {"json", LocalRoute::Text, "json"},
    {"js", LocalRoute::Text, "javascript"},
    {"jsx", LocalRoute::Text, "jsx"},
    {"ts", LocalRoute::Text, "typescript"},
    {"tsx", LocalRoute::Text, "tsx"},
    {"css", LocalRoute::Text, "css"},
    {"vbs", LocalRoute::Text, "vbscript"},
    {"applescript", LocalRoute::Text, "applescript"},
    {"htm", LocalRoute::Html, ""},
    {"html", LocalRoute::Html, ""},
    {"xml", LocalRoute::Xml, ""},
    {"rss", LocalRoute::Xml, ""},
    {"atom", LocalRoute::Xml, ""},
    {"pdf", LocalRoute::Pdf, ""},
    {"docx", LocalRoute::Docx, ""},
    {"xlsx", LocalRoute::Xlsx, ""},
    {"xls", LocalRoute::Xlsx, "", false, false},
    {"epub", LocalRoute::Epub, ""},
};

// Sizes the stack buffer in find_local_extension. The assertion makes a longer new row fail to
// compile, where it would otherwise be rejected by the length check and never be found.
constexpr std::size_t kLongestExtension = 11; // "applescript"
static_assert(std::ranges::all_of(kLocalExtensions, [](const LocalExtension& row) {
  return row.extension.size() <= kLongestExtension;
}));

} // namespace

std::span<const LocalExtension> local_extensions() {
  return kLocalExtensions;
}

const LocalExtension* find_local_extension(std::string_view extension) {
  // This check must come before the copy: it bounds the writes into the buffer, and a longer
  // extension could match no row anyway. "XLSX" is folded to "xlsx" and finds its row; the
  // returned pointer refers to the static table and stays valid.
  if (extension.empty() || extension.size() > kLongestExtension)
    return nullptr;
  char lower[kLongestExtension];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, extension.size());
  for (const auto& row : kLocalExtensions) {
    if (row.extension == key)
      return &row;
  }
  return nullptr;
}

LocalRoute classify_local_route(const std::filesystem::path& path) {
  const auto ext = utils::extension_utf8(path);
  if (!ext)
    return LocalRoute::Unsupported;
  // Only the route is passed on. An "xls" path gives Xlsx although its row has converted set to
  // false, so a caller that needs that flag must look up the row itself.
  const LocalExtension* row = find_local_extension(*ext);
  return row ? row->route : LocalRoute::Unsupported;
}

std::string_view route_name(LocalRoute route) {
  // Indexed by the enum's value, so the names must stand in the order of LocalRoute: Xlsx is 5 and
  // gives "xlsx". A value past the end makes at() throw.
  static constexpr std::array<std::string_view, 8> kNames = {"text", "html", "xml",  "pdf",
                                                             "docx", "xlsx", "epub", "unsupported"};
  return kNames.at(static_cast<std::size_t>(route));
}

std::string yaml_string(std::string_view value) {
  if (value.empty())
    return "''";
  // Invalid bytes are replaced first, so that the quoting tests below look at the text that is
  // really written.
  const std::string text =
      utils::is_valid_utf8(value) ? std::string(value) : utils::lossy_utf8(value);
  // A raw line break would let the value end the block early (a "---" line) or fold into spaces.
  if (text.find('\n') != std::string::npos || utils::yaml_needs_escapes(text))
    return utils::yaml_double_quoted(text);
  const bool quote =
      text.find_first_of(":'") != std::string::npos || text.front() == '#' || text.front() == '-';
  if (!quote && utils::yaml_plain_reads_back(text))
    return text;
  // Inside single quotes YAML knows one escape, the doubled quote: it's becomes 'it''s'.
  return "'" + utils::replace_all(text, "'", "''") + "'";
}

// Works byte by byte and drops everything outside ASCII, so the cut at 80 cannot split a
// character. Dashes are not merged: "Q1 - Report" gives "q1---report".
std::string slugify_bounded(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') {
      out.push_back('-');
    }
  }
  std::string trimmed(utils::trim_chars(out, "-"));
  if (trimmed.size() > 80)
    trimmed.resize(80);
  return trimmed;
}

std::string slugify_text(std::string_view value) {
  std::string out;
  // A dash is only remembered here and written before the next kept character, so none can lead or
  // trail: " Q1 - Report_v2 " gives "q1-report-v2".
  bool pending_dash = false;
  for (char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty())
      out.push_back('-');
    pending_dash = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::vector<std::string> infer_tags(const std::filesystem::path& path, std::string_view doc_type,
                                    std::string_view title, SlugRule rule) {
  auto slug = [rule](std::string_view v) {
    return rule == SlugRule::Text ? slugify_text(v) : slugify_bounded(v);
  };
  std::vector<std::string> tags{std::string(doc_type), "needs_review"};
  std::vector<std::string> ancestors;
  // Climbs from the file's folder to the root, so front() is the nearest folder and back() the
  // outermost. /data/Europe/a.pdf gives region-europe, then region-data, then source-a.
  for (auto p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (!name.empty() && name != "." && name != ".." && utils::is_valid_utf8(name)) {
      ancestors.push_back(name);
    }
    // A root directory is its own parent; without this the loop would not end.
    if (p == p.parent_path())
      break;
  }
  if (!ancestors.empty()) {
    if (auto s = slug(ancestors.front()); !s.empty())
      tags.push_back("region-" + s);
    if (auto s = slug(ancestors.back()); !s.empty())
      tags.push_back("region-" + s);
  }
  tags.push_back("source-" + slug(title));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Keeps the first of equal tags and their order. With a single ancestor, front() and back() are
  // the same folder and its region tag is dropped here once.
  for (auto& t : tags) {
    std::string lower = utils::ascii_lower(t);
    if (seen.insert(lower).second)
      out.push_back(std::move(lower));
  }
  return out;
}

std::string infer_summary(std::string_view title, std::string_view type_word, std::size_t words,
                          const std::optional<std::string>& note) {
  const std::string type = utils::ascii_upper(type_word);
  // A note takes the place of the word count, which is then ignored.
  if (note)
    return fmt::format("{} ({}); {}", title, type, *note);
  return fmt::format("{} ({}); ~{} words; 1 section", title, type, words);
}

std::string build_frontmatter(const FrontMatter& fm) {
  std::string out = "---\n";
  out += "title: " + yaml_string(fm.title) + "\n";
  out += "source_file: " + yaml_string(fm.source_file) + "\n";
  // The quotes keep YAML readers from taking the time as a timestamp. It is inserted unescaped, so
  // it must not contain a single quote.
  out += "converted_on: '" + fm.time + "'\n";
  out += "document_type: " + fm.document_type + "\n";
  out += "tags:\n";
  for (const auto& t : fm.tags)
    out += "- " + yaml_string(t) + "\n";
  out += "summary: " + yaml_string(fm.summary) + "\n";
  for (const auto& line : fm.extra_lines)
    out += line + "\n";
  out += "generated_by_vellumark: true\n";
  out += "generator: Vellumark\n";
  out += "generated_on: '" + fm.time + "'\n";
  out += "---\n\n";
  return out;
}

std::string assemble_document(std::string_view profile, const FrontMatter& fm,
                              std::string_view body) {
  if (is_body_profile(profile))
    return std::string(body);
  return build_frontmatter(fm) + "# " + fm.title + "\n\n" + std::string(body);
}

ConvertFileResult structured_empty_result(const std::filesystem::path& path,
                                          const ConvertArgs& args, std::string_view issue_code,
                                          std::string_view message,
                                          const EmptyResultOptions& options) {
  const std::string title = utils::file_stem_utf8(path).value_or(options.default_title);
  std::string body(message);
  // The heading becomes part of the body, so it also appears under a body-only profile.
  if (options.heading_before_message)
    body = "# " + title + "\n\n" + body;
  std::string markdown;
  if (is_body_profile(args.profile)) {
    markdown = body;
  } else {
    FrontMatter fm;
    fm.title = title;
    fm.source_file = utils::file_name_utf8(path).value_or(options.default_file_name);
    fm.time = utils::now_local_string();
    fm.document_type = options.document_type;
    fm.tags = infer_tags(path, options.document_type, title, SlugRule::Bounded);
    fm.summary = infer_summary(title, options.document_type, utils::count_words(message),
                               std::string(issue_code));
    markdown = build_frontmatter(fm) + body;
  }
  ConvertFileResult r;
  // The sections are built from the Markdown, so this must come before it is moved into the
  // result.
  r.sections = build_single_section(args, markdown);
  r.conversion_issue = std::string(issue_code);
  r.outcome = OutcomeFailed{std::string(message), {}, options.code};
  r.markdown = std::move(markdown);
  return r;
}

} // namespace vellumark::convert
