#pragma once
// Routing of local files to converters, and the front matter every converter writes.

#include "convert/types.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::convert {

enum class LocalRoute { Text = 0, Html, Xml, Pdf, Docx, Xlsx, Epub, Unsupported };

// One row per extension that a converter takes. The selection scan, the router and the
// interface's list of convertible files all follow this table, so that no file is selected
// that cannot be converted.
struct LocalExtension {
  std::string_view extension; // lower case, without the dot
  LocalRoute route;
  // Text route: code and log files, converted into a fenced block with this language tag.
  std::string_view fence_language;
  // Selected from folders only when the project converts its Markdown sources.
  bool markdown_source = false;
  // The route's converter reads it; a legacy workbook is routed only to be told it is not read.
  bool converted = true;
};

std::span<const LocalExtension> local_extensions();
// The row of an extension; ASCII letters are compared without regard to case.
const LocalExtension* find_local_extension(std::string_view extension);

LocalRoute classify_local_route(const std::filesystem::path& path);
std::string_view route_name(LocalRoute route);

// YAML scalar quoting, always on one line: '' for empty; double quotes with escapes for a value
// with a line break, a tab or another control character; single quotes (inner quotes doubled)
// for a value with a colon or a single quote, starting with '#' or '-', or one that would not
// read back as the same text when plain (true, null, 12, [x], *x, leading spaces, " #");
// otherwise plain.
std::string yaml_string(std::string_view value);

// Lower-case ASCII letters, digits and '_'; white space and '-' become '-'; other characters are
// dropped; '-' trimmed; at most 80 characters. (PDF, HTML, DOCX, XLSX and EPUB converters.)
std::string slugify_bounded(std::string_view value);
// ASCII letters (lower-cased) and digits; every run of anything else becomes one '-'; trimmed.
// (The text converter.)
std::string slugify_text(std::string_view value);

enum class SlugRule { Bounded, Text };

std::vector<std::string> infer_tags(const std::filesystem::path& path, std::string_view doc_type,
                                    std::string_view title, SlugRule rule = SlugRule::Bounded);

// "{title} ({TYPE}); ~{words} words; 1 section", or "{title} ({TYPE}); {note}".
std::string infer_summary(std::string_view title, std::string_view type_word, std::size_t words,
                          const std::optional<std::string>& note = std::nullopt);

struct FrontMatter {
  std::string title;
  std::string source_file;
  std::string time; // local "%Y-%m-%d %H:%M:%S"
  std::string document_type;
  std::vector<std::string> tags;
  std::string summary;
  // Lines a converter adds after the summary ("key: value", already quoted), before the
  // constant keys.
  std::vector<std::string> extra_lines;
};

// "---\n...---\n\n"
std::string build_frontmatter(const FrontMatter& fm);

// The document: body alone for "llm_body", else "{front matter}# {title}\n\n{body}".
std::string assemble_document(std::string_view profile, const FrontMatter& fm,
                              std::string_view body);

struct EmptyResultOptions {
  std::string document_type; // "docx", "xlsx", "epub"
  ConversionErrorCode code = ConversionErrorCode::CorruptDocument;
  std::string default_title = "untitled";
  std::string default_file_name = "unknown";
  bool heading_before_message = false; // the EPUB converter puts "# {title}\n\n" first
};

// The result of a document that cannot be read as its format or yields no text.
ConvertFileResult structured_empty_result(const std::filesystem::path& path,
                                          const ConvertArgs& args, std::string_view issue_code,
                                          std::string_view message,
                                          const EmptyResultOptions& options);

} // namespace vellumark::convert