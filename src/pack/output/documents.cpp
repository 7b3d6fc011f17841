/*
 * Recognises Markdown the program wrote itself, takes the build's additions off per-item documents
 * again, and derives an item's source, type and label from its URI. Detection, the strippers and
 * the `source_modified` reader all find front matter through `front_matter_closing` and cut at the
 * offset it returns. Only detection parses YAML; the rest compares text. The internal strippers
 * pass views of the caller's text along, and the public functions that return strings copy at the
 * end. `strip_item_document` returns views, so its input must outlive the result. No state is kept
 * between calls.
 */
#include "pack/output/documents.hpp"

#include "sources/path_privacy.hpp"
#include "utils/cloud_file_uri.hpp"
#include "utils/fs.hpp"
#include "utils/selected_item.hpp"
#include "utils/text.hpp"

#include <libfyaml.h>

#include <memory>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConsentOpening = "---\nvellumark:\n";
constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kClosing = "\n---\n";
constexpr std::string_view kHeaderTitle = "# Vellumark Generated Document";

// Only line feeds go: a leading space, tab or carriage return stops the loop, so the indentation
// of the first real line survives.
std::string_view skip_line_feeds(std::string_view text) {
  while (text.starts_with('\n')) {
    text.remove_prefix(1);
  }
  return text;
}

struct FyDocDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};

// Accepts a null or non-mapping node and answers null, so lookups can be nested without a check at
// each level: a missing `generated` simply makes the lookup of `tool` inside it fail too.
fy_node* lookup(fy_node* map, const char* key) {
  if (!map || !fy_node_is_mapping(map)) {
    return nullptr;
  }
  return fy_node_mapping_lookup_by_string(map, key, FY_NT);
}

// The view points at text held by the YAML document, not at a copy, so it may be used only while
// that document is alive.
std::optional<std::string_view> scalar(fy_node* node) {
  if (!node || !fy_node_is_scalar(node)) {
    return std::nullopt;
  }
  std::size_t len = 0;
  const char* s = fy_node_get_scalar(node, &len);
  if (!s) {
    return std::nullopt;
  }
  return std::string_view(s, len);
}

// nullopt when the YAML does not parse.
std::optional<bool> yaml_marks_vellumark(std::string_view yaml) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  // With no output stream and a callback that does nothing, parse errors stay silent. Ordinary
  // Markdown may open with text between rules that is not YAML, and that is an expected answer
  // here, not an error to report.
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  // Declared before the document so that it is destroyed after it: the parse configuration hands
  // the document a pointer to this object.
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&diag_cfg),
                                                            &fy_diag_destroy);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_AUTO);
  cfg.diag = diag.get();
  std::unique_ptr<fy_document, FyDocDeleter> doc(
      fy_document_build_from_string(&cfg, yaml.data(), yaml.size()));
  if (!doc) {
    return std::nullopt;
  }
  fy_node* root = fy_document_root(doc.get());
  if (!root || !fy_node_is_mapping(root)) {
    return false;
  }
  if (lookup(root, "generated_by_vellumark")) {
    return true;
  }
  fy_node* vm = lookup(root, "vellumark");
  if (!vm) {
    return false;
  }
  // Under `vellumark`, any one of three signs is enough: a `schema_version` with whatever value, a
  // `role` of exactly "index" or "corpus", or a `generated.tool` that equals "vellumark" in any
  // letter case. A `vellumark` key that holds no mapping gives none of them.
  if (lookup(vm, "schema_version")) {
    return true;
  }
  if (const auto role = scalar(lookup(vm, "role"));
      role && (*role == "index" || *role == "corpus")) {
    return true;
  }
  if (const auto tool = scalar(lookup(lookup(vm, "generated"), "tool"));
      tool && utils::ascii_lower(*tool) == "vellumark") {
    return true;
  }
  return false;
}

bool contains_generated_text(std::string_view text) {
  return text.find("generated_by_vellumark") != std::string_view::npos ||
         text.find("generator: Vellumark") != std::string_view::npos ||
         text.find(kHeaderTitle) != std::string_view::npos;
}

// Whether the item is mail, and whose: "Gmail", "Outlook", or nothing for another kind.
std::optional<std::string_view> mail_source_of(std::string_view uri) {
  const auto item = utils::classify_selected_item(uri);
  if (item.kind == utils::SelectedItemKind::GmailMessage)
    return "Gmail";
  if (item.kind == utils::SelectedItemKind::MailThread)
    return item.microsoft ? "Outlook" : "Gmail";
  return std::nullopt;
}

} // namespace

// The offset is that of the line feed before the closing rule, not of the rule itself. For
// "---\na: 1\n---\nx" it is 8: the YAML is the 4 bytes from offset 4, and the text after the block
// starts at 8 + 5 = 13. The search begins behind the opening, so "---\n---\n" with nothing between
// has no closing, and neither has a last rule without a line feed after it.
std::optional<std::size_t> front_matter_closing(std::string_view text) {
  if (!text.starts_with(kOpening)) {
    return std::nullopt;
  }
  const auto close = text.find(kClosing, kOpening.size());
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return close;
}

bool is_vellumark_generated_markdown_text(std::string_view text) {
  if (const auto close = front_matter_closing(text)) {
    const auto yaml = text.substr(kOpening.size(), *close - kOpening.size());
    // YAML that does not parse counts as unmarked here, and both cases go on to the plain search,
    // which covers the whole text and so also finds a marker below the front matter.
    if (yaml_marks_vellumark(yaml).value_or(false)) {
      return true;
    }
  }
  return contains_generated_text(text);
}

bool is_markdown_file_name(const fs::path& path) {
  const auto ext = utils::extension_utf8(path);
  if (!ext) {
    return false;
  }
  const auto lower = utils::ascii_lower(*ext);
  return lower == "md" || lower == "markdown";
}

bool is_vellumark_generated_markdown(const fs::path& path) {
  // The name is tested first so that other files are never read. A file that cannot be read, or is
  // not valid UTF-8, counts as not generated.
  if (!is_markdown_file_name(path)) {
    return false;
  }
  const auto text = utils::read_file(path);
  if (!text || !utils::is_valid_utf8(*text)) {
    return false;
  }
  return is_vellumark_generated_markdown_text(*text);
}

namespace {

// The leading consent block up to and including its closing "---\n", and the rest without
// leading line feeds; no block and the whole text when there is none. Both are views of `text`.
std::pair<std::optional<std::string_view>, std::string_view>
consent_block_views(std::string_view text) {
  // Only front matter whose first line is a bare `vellumark:` is a consent block; other front
  // matter stays in the text. For "---\nvellumark:\n---\n\nHi" the closing is at 14, so the block
  // is the first 19 bytes and the rest is "Hi".
  if (text.starts_with(kConsentOpening)) {
    if (const auto close = front_matter_closing(text)) {
      const auto end = *close + kClosing.size();
      return {text.substr(0, end), skip_line_feeds(text.substr(end))};
    }
  }
  return {std::nullopt, text};
}

// The text after a generated-document header at its start (with the rules before it).
std::string_view without_generated_header(std::string_view body) {
  if (body.size() >= 34 && body.starts_with("---\n# Vellumark Generated Document")) {
    // The header may stand behind several rules in a row. They are dropped only when the title
    // directly follows the first one, so a body that merely opens with a rule keeps it.
    while (body.starts_with(kOpening)) {
      body.remove_prefix(kOpening.size());
    }
  }
  if (body.size() >= kHeaderTitle.size() && body.starts_with(kHeaderTitle)) {
    if (const auto close = body.find(kClosing); close != std::string_view::npos) {
      body = skip_line_feeds(body.substr(close + kClosing.size()));
    }
  }
  return body;
}

// The marker may stand anywhere in the block, in a key or a value. At most one block is removed,
// and without a match the text comes back with its leading line feeds intact.
std::string_view without_yaml_block_containing(std::string_view text, std::string_view marker) {
  const std::string_view rest = skip_line_feeds(text);
  if (const auto close = front_matter_closing(rest)) {
    const auto end = *close + kClosing.size();
    if (rest.substr(0, end).find(marker) != std::string_view::npos) {
      return skip_line_feeds(rest.substr(end));
    }
  }
  return text;
}

std::string_view without_trailing_notice(std::string_view text, std::string_view notice) {
  // Every text ends with an empty notice, so without this test a blank setting would still trim
  // the end of the document.
  if (notice.empty()) {
    return text;
  }
  // The text is compared without its trailing white space, so the notice has to come in trimmed as
  // well: one that ended in a line feed could never match. Without a match the untrimmed text is
  // returned.
  const auto trimmed = utils::trim_end(text);
  if (!trimmed.ends_with(notice)) {
    return text;
  }
  return utils::trim_end(trimmed.substr(0, trimmed.size() - notice.size()));
}

std::string_view without_converter_front_matter(std::string_view text) {
  // Each call takes off at most one block, so a text that opens with one of each kind, in this
  // order, loses both.
  text = without_yaml_block_containing(text, "generated_by_vellumark");
  return without_yaml_block_containing(text, "generator: Vellumark");
}

// The steps after the notice: the consent block, then the converters' front matter.
StrippedItem without_blocks(std::string_view text) {
  const auto [block, rest] = consent_block_views(text);
  return {block, without_converter_front_matter(rest)};
}

} // namespace

std::pair<std::optional<std::string>, std::string>
strip_leading_consent_block(std::string_view text) {
  const auto [block, rest] = consent_block_views(text);
  if (block) {
    return {std::string(*block), std::string(rest)};
  }
  return {std::nullopt, std::string(rest)};
}

std::string strip_vellumark_markdown_header(std::string_view text) {
  const auto [block, rest] = consent_block_views(text);
  const std::string_view body = without_generated_header(rest);
  if (block) {
    std::string out;
    out.reserve(block->size() + 1 + body.size());
    out += *block;
    // The split dropped the line feeds between block and body; exactly one is put back, however
    // many there were.
    out += '\n';
    out += body;
    return out;
  }
  return std::string(body);
}

std::string strip_leading_yaml_block_if_contains(std::string_view text, std::string_view marker) {
  return std::string(without_yaml_block_containing(text, marker));
}

std::string strip_trailing_notice(std::string_view text, const store::ConsentSettings& settings) {
  return std::string(without_trailing_notice(text, utils::trim(settings.notice_template)));
}

std::optional<std::string> parse_source_modified_from_frontmatter(std::string_view text) {
  const auto close = front_matter_closing(text);
  if (!close) {
    return std::nullopt;
  }
  const auto yaml = text.substr(kOpening.size(), *close - kOpening.size());
  constexpr std::string_view kKey = "source_modified:";
  for (auto raw : utils::split(yaml, '\n')) {
    if (raw.ends_with('\r')) {
      raw.remove_suffix(1);
    }
    // Indentation is ignored, so the key is found at any depth, such as below `vellumark:`. The
    // first match decides: if its value is empty, the search ends with no result.
    const auto line = utils::trim_start(raw);
    if (line.size() < kKey.size() || !line.starts_with(kKey)) {
      continue;
    }
    const auto value = utils::trim(line.substr(kKey.size()));
    if (value.empty()) {
      return std::nullopt;
    }
    // The length test keeps a lone quote, which is both first and last character, from being taken
    // for a quoted value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string v(value.substr(1, value.size() - 2));
      v = utils::replace_all(v, "\\\"", "\"");
      v = utils::replace_all(v, "\\n", "\n");
      v = utils::replace_all(v, "\\\\", "\\");
      return v;
    }
    return std::string(value);
  }
  return std::nullopt;
}

StrippedItem strip_item_document(std::string_view text, const store::ConsentSettings& settings,
                                 std::string_view (*strip_file_structure)(std::string_view)) {
  // The steps read the text as the header's removal leaves it: the consent block, one line
  // feed, then the body. That text is never put together: each step works on views of the
  // document, and only a notice that reaches back over the line feed is looked at in a copy.
  const auto [block, rest] = consent_block_views(text);
  std::string_view body = without_generated_header(rest);
  const std::string_view notice = utils::trim(settings.notice_template);
  if (!block) {
    if (strip_file_structure) {
      body = strip_file_structure(body);
    }
    // The consent block is looked for again because removing the header or the sections may have
    // brought one to the start of the text.
    return without_blocks(without_trailing_notice(body, notice));
  }
  // A "File Structure" section after a consent block is not at the start: it stays.
  const std::string_view kept = utils::trim_end(body);
  if (!notice.empty() && kept.size() >= notice.size()) {
    if (kept.ends_with(notice)) {
      body = utils::trim_end(kept.substr(0, kept.size() - notice.size()));
      if (body.empty()) {
        // A document of the block and the notice alone has an empty body: the block is its
        // block, not its text, or the combined document would carry it twice.
        return {block, std::string_view()};
      }
    }
  } else if (!notice.empty()) {
    // The notice is longer than what the body keeps: it may begin in the block.
    std::string joined;
    joined.reserve(block->size() + 1 + kept.size());
    joined += *block;
    joined += '\n';
    joined += kept;
    const std::size_t length = without_trailing_notice(joined, notice).size();
    if (length < joined.size()) {
      // The notice took part of the block with it, so what is left is examined afresh as a prefix
      // of the document. With the 19-byte block above, the body "Hi" and the notice "---\n\nHi",
      // the joined text has 22 bytes; 15 remain and trimming leaves 14, "---\nvellumark:", which
      // is no longer a block and becomes the body.
      if (length <= block->size()) {
        return without_blocks(text.substr(0, length));
      }
      body = kept.substr(0, length - block->size() - 1);
    }
  }
  return {block, without_converter_front_matter(skip_line_feeds(body))};
}

std::string combine_infer_source(std::string_view uri) {
  // Mail is settled before the prefix tests below; the document type is inferred in the same
  // order, so the two agree on what is mail.
  if (const auto mail = mail_source_of(uri)) {
    return std::string(*mail);
  }
  if (uri.starts_with("email-attachment://")) {
    return "Email attachment";
  }
  if (uri.starts_with("web://")) {
    return "Web";
  }
  if (uri.starts_with("calibre://") || uri.starts_with("epub://")) {
    return "Book";
  }
  // A cloud item is labelled by the provider its URI names.
  if (const auto cloud = utils::parse_cloud_file_uri(uri)) {
    if (cloud->provider != "microsoft")
      return "Google Drive";
    return cloud->item_id.starts_with("onenote/") ? "OneNote" : "OneDrive";
  }
  // Anything else is a local file, whatever words its path holds.
  return "Local";
}

std::string combine_infer_doc_type(std::string_view uri) {
  if (mail_source_of(uri)) {
    return "email";
  }
  if (uri.starts_with("email-attachment://")) {
    return "document";
  }
  if (uri.starts_with("web://")) {
    return "web";
  }
  if (uri.starts_with("calibre://") || uri.starts_with("epub://")) {
    return "book";
  }
  const std::string lower = utils::ascii_lower(uri);
  // The URI schemes are settled by now, so a web page whose address names a PDF stays "web".
  // ".pdf" counts anywhere, as in "a.pdf#page=2", while the other extensions must end the URI.
  // Whatever matches nothing is a "document".
  if (lower.find(".pdf") != std::string::npos) {
    return "pdf";
  }
  if (lower.ends_with(".md") || lower.ends_with(".markdown")) {
    return "markdown";
  }
  if (lower.ends_with(".docx") || lower.ends_with(".doc")) {
    return "document";
  }
  if (lower.ends_with(".txt") || lower.ends_with(".rtf")) {
    return "text";
  }
  if (lower.ends_with(".xlsx") || lower.ends_with(".xls") || lower.ends_with(".csv")) {
    return "spreadsheet";
  }
  return "document";
}

std::string get_display_label_for_any(const std::map<std::string, std::string>& labels,
                                      std::string_view uri, const std::vector<fs::path>& anchors) {
  if (const auto it = labels.find(std::string(uri)); it != labels.end()) {
    return it->second;
  }
  if (sources::is_probably_local_filesystem_path(uri)) {
    std::string_view path = uri;
    if (path.starts_with("file://")) {
      path.remove_prefix(7);
    }
    return sources::export_display_path_for_local_file(path, anchors);
  }
  return std::string(uri);
}

} // namespace vellumark::pack
