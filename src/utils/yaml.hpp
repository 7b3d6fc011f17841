#pragma once
// YAML for documents whose layout we fix ourselves: a block-style writer that produces the same
// bytes for the same tree, and a strict reader (libfyaml) that gives back the tree with scalar
// styles and duplicate keys intact, so that callers can apply their own mapping rules.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::utils {

// A value to write. Maps keep their keys in the order given (`keys[i]` names `items[i]`).
struct YamlOut {
  enum class Kind { Text, Uint, Bool, List, Map };
  Kind kind = Kind::Text;
  std::string text;
  std::uint64_t number = 0;
  bool flag = false;
  std::vector<std::string> keys;
  std::vector<YamlOut> items;

  static YamlOut of_text(std::string_view value);
  static YamlOut of_uint(std::uint64_t value);
  static YamlOut of_bool(bool value);
  static YamlOut list();
  static YamlOut map();
  // Appends to a list.
  YamlOut& push(YamlOut value);
  // Appends a key to a map.
  YamlOut& set(std::string_view key, YamlOut value);
};

// Block style: nested maps two spaces deeper, list items at the indentation of their key, empty
// lists as [], no line folding. A text is plain when it reads back as itself, single-quoted when
// it would read as null, a boolean, a number or structure, a literal block when it holds line
// breaks, and double-quoted where neither can carry it. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> write_block_yaml(const YamlOut& root);

// The scalar form that `write_block_yaml` uses for a text value whose key or "- " stands at
// `indent`; block scalars come with their header, a line feed and their indented lines, and
// carry no final line feed.
std::expected<std::string, std::string> yaml_scalar_text(std::string_view text, int indent);

// The one-line scalar form of a valid UTF-8 text: plain when it reads back as itself, else
// double-quoted with escapes when it holds a line break, a tab or another character that only
// escapes carry, else single-quoted. Never spans lines, so it cannot end a front matter block.
bool yaml_plain_reads_back(std::string_view text);
bool yaml_needs_escapes(std::string_view text);
std::string yaml_double_quoted(std::string_view text);

// A node read back. Scalars keep their style: an unquoted value with nothing after its colon is
// `Kind::Scalar` with `plain` and `empty_plain` set.
struct YamlIn {
  enum class Kind { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  std::string text;
  bool plain = true;
  bool empty_plain = false;
  int line = 0; // 1-based; 0 when unknown
  int column = 0;
  std::vector<YamlIn> items;
  // Mapping pairs in document order; repeated keys are kept.
  std::vector<YamlIn> keys;
};

// Exactly one YAML document: an empty stream or a second document fails, as does malformed YAML
// (the reader's own message with line and column).
std::expected<YamlIn, std::string> read_single_yaml_document(std::string_view text);

// A plain scalar that YAML resolves to null ("", "~", "null", "Null", "NULL").
bool yaml_plain_is_null(const YamlIn& node);

} // namespace vellumark::utils
