#pragma once
// The navigation of a pack: every document embedded in a combined document gets a ctx
// identifier ("ctx_001", ...), a declaration in front of its body and one entry of
// "vellumark_pack_navigation.json". `CombineNavEmitter` hands out the identifiers and collects
// the entries while the build writes the combined documents; the export reads the file back and
// pairs its entries with the declarations it finds.

#include "utils/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::utils {
class Regex;
}

namespace vellumark::pack {

inline constexpr std::string_view kPackNavigationFileName = "vellumark_pack_navigation.json";

struct ContextPackNavEntryV1 {
  std::string ctx_id;
  std::string file_id;
  std::string name;
  std::string doc_type;
  std::string source;
  std::string summary;
  std::optional<std::uint64_t> page_count;
  std::optional<std::uint64_t> pages_extracted;
  std::optional<std::string> conversion_issue;
  std::optional<std::string> parent_ctx_id;

  bool operator==(const ContextPackNavEntryV1&) const = default;
};

struct ContextPackNavigationV1 {
  std::uint32_t v = 1;
  std::string file_tree_markdown;
  std::vector<ContextPackNavEntryV1> entries;

  bool operator==(const ContextPackNavigationV1&) const = default;
};

// Keys in record order; absent optional keys are left out.
utils::json::Json to_json(const ContextPackNavEntryV1& e);
utils::json::Json to_json(const ContextPackNavigationV1& n);
// The file form: two-space indentation.
std::expected<std::string, std::string> navigation_file_text(const ContextPackNavigationV1& n);
std::expected<ContextPackNavigationV1, std::string> parse_navigation_v1(std::string_view text);

// "ctx_" and the number, zero-padded to three digits.
std::string format_ctx_id(std::uint64_t number);
// "\n\n[id: {ctx}]\n\n# {title}\n\n".
std::string ctx_declaration(std::string_view ctx_id, std::string_view title);
// A document's own text with every line that opens like a declaration ("[id: ctx_") escaped as
// "\[id: ctx_", so that only the build's declarations count and the line still reads the same
// in Markdown. `text` is taken to start a line. Nothing when no line needs it: the text goes in
// as it is, and is not copied.
std::optional<std::string> escaped_ctx_declarations(std::string_view text);

struct PendingDoc {
  std::optional<std::uint64_t> page_count;
  std::optional<std::uint64_t> pages_extracted;
  std::string ctx_id;
  std::string file_id;
  std::string name;
  std::string doc_type;
  std::string source;
  std::optional<std::string> conversion_issue;
  std::optional<std::string> parent_ctx_id;
};

class CombineNavEmitter {
public:
  explicit CombineNavEmitter(std::string file_tree_markdown);
  // The tree may be drawn while the documents are emitted.
  void set_file_tree_markdown(std::string file_tree_markdown) {
    file_tree_markdown_ = std::move(file_tree_markdown);
  }

  // Each returns the declaration to write in front of the body.
  std::expected<std::string, std::string> begin_doc(std::string_view file_id,
                                                    std::string_view title,
                                                    std::string_view doc_type,
                                                    std::string_view source);
  std::expected<std::string, std::string>
  begin_doc_with_ctx_id(std::string_view ctx_id, std::string_view file_id, std::string_view title,
                        std::string_view doc_type, std::string_view source);
  std::vector<std::string> allocate_ctx_ids(std::uint64_t n);

  std::expected<void, std::string> set_parent_ctx_id(std::string_view parent);
  std::expected<void, std::string> set_conversion_issue(std::string_view code);
  // Also replaces the conversion issue; nothing clears it.
  std::expected<void, std::string> set_page_accounting(std::uint64_t page_count,
                                                       std::uint64_t pages_extracted,
                                                       const std::optional<std::string>& issue);
  // `body` is the text as embedded, without the declaration.
  std::expected<void, std::string> finish_doc(std::string_view body);
  // The same, with the summary `nav_summary_v1` gives for the body, the open document's type,
  // name and source, made beforehand (on another thread, say).
  std::expected<void, std::string> finish_doc_with_summary(std::string summary);

  // Ends the emitter, also when it fails.
  std::expected<ContextPackNavigationV1, std::string> into_navigation_v1() &&;

  bool has_open_doc() const { return open_doc_.has_value(); }
  std::uint64_t next_ctx_number() const { return next_ctx_number_; }

private:
  std::optional<PendingDoc> open_doc_;
  std::vector<ContextPackNavEntryV1> entries_;
  std::string file_tree_markdown_;
  std::uint64_t next_ctx_number_ = 1;
};

// The compiled declaration pattern, shared by every thread.
const utils::Regex& ctx_declaration_regex();
// A declaration found by its fixed text, "[id: ctx_" then at least three digits and "]" and a
// blank line: the regexes that define declarations look at every line feed of a long text, while
// this text is rare in it. Offsets into the text searched.
struct CtxDeclarationAt {
  std::size_t bracket = 0; // the "["
  std::size_t id_begin = 0;
  std::size_t id_end = 0;
  std::size_t end = 0; // past the blank line
  // The number runs into a non-ASCII byte, where a digit of another script would continue it:
  // only the regex can tell, searching from where this search started.
  bool undecided = false;
};
// The first declaration whose bracket is at `from` or later and that opens as `opening` says:
// `LineStart`, right after a line feed; `BlankLine`, after a blank line that itself starts at
// `from` or later. Both also open at the very start of the text. Nothing here checks UTF-8: the
// regexes find nothing in invalid text, so a text not known to be valid is first searched by
// its regex.
enum class CtxDeclarationOpening { LineStart, BlankLine };
std::optional<CtxDeclarationAt> find_ctx_declaration(std::string_view text, std::size_t from,
                                                     CtxDeclarationOpening opening);

// Declared identifiers in order of appearance; a repeated one is an error naming both lines.
std::expected<std::vector<std::string>, std::string>
collect_ctx_declaration_ids_in_order(std::string_view text, bool known_valid_utf8 = false);

} // namespace vellumark::pack
namespace vellumark::utils::json {
template <> struct Decode<pack::ContextPackNavEntryV1> {
  static constexpr std::string_view expected = "struct ContextPackNavEntryV1";
  static std::expected<pack::ContextPackNavEntryV1, std::string> from(Node n);
};
template <> struct Decode<pack::ContextPackNavigationV1> {
  static constexpr std::string_view expected = "struct ContextPackNavigationV1";
  static std::expected<pack::ContextPackNavigationV1, std::string> from(Node n);
};
} // namespace vellumark::utils::json
