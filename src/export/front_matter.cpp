/*
 * Writes the export's YAML front matter from its records and reads it back. Writing builds
 * `YamlOut` trees; a writer object keeps the instructions and index as ready text, so a further
 * part needs only its metadata written anew. Reading goes from text to a `YamlIn` tree and then
 * through one field table per record, which checks shapes and names the path of the first error.
 * Long text can be cut, read on several threads and joined into one tree, with the whole reading
 * as fallback. Key names stand in both directions and must change together.
 */
#include "export/front_matter.hpp"

#include "utils/regex.hpp"
#include "utils/work_pool.hpp"
#include "utils/yaml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

namespace vellumark::export_ {

using utils::YamlIn;
using utils::YamlOut;

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

YamlOut text_list(const std::vector<std::string>& texts) {
  YamlOut out = YamlOut::list();
  for (const auto& t : texts) {
    out.push(YamlOut::of_text(t));
  }
  return out;
}

YamlOut to_yaml(const VellumarkMetadataV3& m) {
  YamlOut summary = YamlOut::map();
  summary.set("file_count", YamlOut::of_uint(m.source_summary.file_count))
      .set("email_thread_count", YamlOut::of_uint(m.source_summary.email_thread_count))
      .set("folder_paths", text_list(m.source_summary.folder_paths));

  YamlOut consent = YamlOut::map();
  consent.set("metadata_enabled", YamlOut::of_bool(m.consent.metadata_enabled))
      .set("training_permitted", YamlOut::of_bool(m.consent.training_permitted))
      .set("processing_permitted", YamlOut::of_bool(m.consent.processing_permitted));

  YamlOut authors = YamlOut::list();
  for (const auto& a : m.authorship) {
    YamlOut entry = YamlOut::map();
    entry.set("id", YamlOut::of_text(a.id)).set("display", YamlOut::of_text(a.display));
    authors.push(std::move(entry));
  }

  YamlOut out = YamlOut::map();
  out.set("schema_version", YamlOut::of_text(m.schema_version))
      .set("project_name", YamlOut::of_text(m.project_name))
      .set("context_pack_id", YamlOut::of_text(m.context_pack_id))
      .set("generated_at", YamlOut::of_text(m.generated_at))
      .set("version", YamlOut::of_uint(m.version));
  // An unset optional leaves its key out altogether instead of writing a null. The two are tested
  // separately, so one can be present without the other.
  if (m.part) {
    out.set("part", YamlOut::of_uint(*m.part));
  }
  if (m.total_parts) {
    out.set("total_parts", YamlOut::of_uint(*m.total_parts));
  }
  out.set("source_summary", std::move(summary))
      .set("consent", std::move(consent))
      .set("authorship", std::move(authors));
  return out;
}

YamlOut to_yaml(const VellumarkInstructionsV3& i) {
  YamlOut out = YamlOut::map();
  out.set("purpose", YamlOut::of_text(i.purpose))
      .set("traversal", text_list(i.traversal))
      .set("consent_directive", YamlOut::of_text(i.consent_directive));
  if (i.image_only_pdfs) {
    out.set("image_only_pdfs", YamlOut::of_text(*i.image_only_pdfs));
  }
  return out;
}

// Optional fields are left out when unset, and so is an empty `field_errors`. `read_index_entry`
// marks the same keys as not required, so a short entry can be read back.
YamlOut to_yaml(const VellumarkIndexEntryV3& e) {
  YamlOut out = YamlOut::map();
  out.set("id", YamlOut::of_text(e.id))
      .set("name", YamlOut::of_text(e.name))
      .set("type", YamlOut::of_text(e.type))
      .set("source", YamlOut::of_text(e.source))
      .set("char_count", YamlOut::of_uint(e.char_count))
      .set("line_count", YamlOut::of_uint(e.line_count));
  if (e.summary) {
    out.set("summary", YamlOut::of_text(*e.summary));
  }
  if (e.page_count) {
    out.set("page_count", YamlOut::of_uint(*e.page_count));
  }
  if (e.pages_extracted) {
    out.set("pages_extracted", YamlOut::of_uint(*e.pages_extracted));
  }
  if (!e.field_errors.empty()) {
    YamlOut errors = YamlOut::list();
    for (const auto& fe : e.field_errors) {
      YamlOut item = YamlOut::map();
      item.set("field", YamlOut::of_text(fe.field)).set("reason", YamlOut::of_text(fe.reason));
      errors.push(std::move(item));
    }
    out.set("field_errors", std::move(errors));
  }
  if (e.parent_ctx_id) {
    out.set("parent_ctx_id", YamlOut::of_text(*e.parent_ctx_id));
  }
  return out;
}

} // namespace

namespace {

// The top-level keys of a block document are written one after the other at no indent, so a
// document of several keys is the documents of its keys put together.
std::expected<std::string, std::string> write_top_level(std::string_view key, YamlOut value) {
  YamlOut root = YamlOut::map();
  root.set(key, std::move(value));
  auto yaml = utils::write_block_yaml(root);
  if (!yaml) {
    return std::unexpected("export v3 YAML serialize: " + yaml.error());
  }
  return yaml;
}

} // namespace

// A short index is written in one go; a longer one is divided into runs of at most
// `entries_per_run` items, written on several threads and joined into the text of one list.
std::expected<std::string, std::string>
write_v3_index_yaml(const std::vector<VellumarkIndexEntryV3>& index, std::size_t entries_per_run) {
  const auto write_run = [&](std::size_t begin, std::size_t end) {
    YamlOut list = YamlOut::list();
    for (std::size_t k = begin; k < end; ++k) {
      list.push(to_yaml(index[k]));
    }
    return write_top_level("vellumark_index", std::move(list));
  };
  // Zero would divide by zero in the count of runs below, so it is treated as one item per run.
  const std::size_t per_run = std::max<std::size_t>(entries_per_run, 1);
  if (index.size() <= per_run) {
    return write_run(0, index.size());
  }
  // Each item of the list is written at the key's indentation whatever comes before it: runs of
  // items are written side by side under the same key, and their items put together in order.
  constexpr std::string_view kKeyLine = "vellumark_index:\n";
  // Rounds up: 10 entries at 4 per run give (10 + 3) / 4 = 3 runs, covering 0 to 3, 4 to 7 and 8
  // to 9. The `min` below cuts the last run to the size of the index.
  const std::size_t runs = (index.size() + per_run - 1) / per_run;
  std::string out(kKeyLine);
  std::optional<std::string> failed;
  utils::ordered_map(
      runs, utils::file_work_threads(),
      [&](std::size_t run) {
        return write_run(run * per_run, std::min(index.size(), (run + 1) * per_run));
      },
      [&](std::size_t, std::expected<std::string, std::string> text) {
        // This callback appends straight to `out`, so it depends on getting the runs in index
        // order. After a failure the text built so far is dropped and the error of that run is
        // returned.
        if (!text) {
          failed = std::move(text.error());
          return false;
        }
        // Skips the first 17 bytes, the key line that the run wrote for itself, since `out`
        // already starts with it. `kKeyLine` must match what the YAML writer puts there byte for
        // byte.
        out.append(*text, kKeyLine.size());
        return true;
      });
  if (failed) {
    return std::unexpected(std::move(*failed));
  }
  return out;
}

// Instructions and index are turned into text once here, for use by as many `write` calls as
// follow. A failure of either is kept in `tail_` and comes out of `write`, because a constructor
// has no result to return it in.
ExportV3FrontmatterWriter::ExportV3FrontmatterWriter(
    const VellumarkInstructionsV3& instructions, const std::vector<VellumarkIndexEntryV3>& index)
    : tail_(write_top_level("vellumark_instructions", to_yaml(instructions))) {
  if (!tail_) {
    return;
  }
  auto index_yaml = write_v3_index_yaml(index);
  if (index_yaml) {
    *tail_ += *index_yaml;
  } else {
    tail_ = std::move(index_yaml);
  }
}

// Puts the metadata of one part before the shared tail and fences the whole. The object is not
// changed, so one writer serves parts that differ only in their metadata.
std::expected<std::string, std::string>
ExportV3FrontmatterWriter::write(const VellumarkMetadataV3& meta) const {
  auto head = write_top_level("vellumark", to_yaml(meta));
  if (!head) {
    return head;
  }
  if (!tail_) {
    return tail_;
  }
  std::string out;
  out.reserve(head->size() + tail_->size() + 10);
  out += "---\n";
  out += *head;
  out += *tail_;
  // The tail has to end in a newline: `split_v3_frontmatter_yaml_and_body` finds the closing fence
  // only at the start of a line and followed by an empty line.
  out += "---\n\n";
  return out;
}

std::expected<std::string, std::string>
serialize_export_v3_frontmatter(const ExportV3Frontmatter& front_matter) {
  return ExportV3FrontmatterWriter(front_matter.vellumark_instructions,
                                   front_matter.vellumark_index)
      .write(front_matter.vellumark);
}

// ---------------------------------------------------------------------------------------------
// Splitting

std::expected<std::pair<std::string_view, std::string_view>, std::string>
split_v3_frontmatter_yaml_and_body(std::string_view document) {
  // The results are views into `document`, which must outlive them. Line ends must be bare
  // newlines, as an opening fence with a carriage return does not match.
  constexpr std::string_view opening = "---\n";
  constexpr std::string_view closing = "\n---\n\n";
  if (!document.starts_with(opening)) {
    return std::unexpected("document must start with YAML frontmatter opening ---\\n");
  }
  const std::string_view rest = document.substr(opening.size());
  // The first closing fence wins, so later ones belong to the body. `---\na: 1\n---\n\nHi` splits
  // into `a: 1` and `Hi`: the newline before the fence is part of neither. With no YAML line
  // between the fences nothing is found, since that newline was already taken by the opening.
  const std::size_t at = rest.find(closing);
  if (at == std::string_view::npos) {
    return std::unexpected("missing YAML frontmatter closing --- before markdown body");
  }
  return std::pair{rest.substr(0, at), rest.substr(at + closing.size())};
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using Result = std::expected<void, std::string>;

std::string at_path(const std::string& path, std::string_view message) {
  return path.empty() ? std::string(message) : path + ": " + std::string(message);
}

// Builds dotted paths one key at a time, as in `vellumark.source_summary.file_count`; `read_list`
// adds an index, as in `vellumark_index[3].id`.
std::string join_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// How a node that has the wrong shape is named in an invalid-type message.
std::string describe(const YamlIn& node) {
  switch (node.kind) {
  case YamlIn::Kind::Sequence:
    return "sequence";
  case YamlIn::Kind::Mapping:
    return "map";
  case YamlIn::Kind::Alias:
    return "alias";
  case YamlIn::Kind::Scalar:
    break;
  }
  // Quoting settles the type: a quoted 12 is described as a string, while a plain 12 goes on to
  // the tests below.
  if (!node.plain) {
    return fmt::format("string \"{}\"", node.text);
  }
  if (utils::yaml_plain_is_null(node)) {
    return "unit value";
  }
  static const utils::Regex integer("^[-+]?(?:[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)$");
  static const utils::Regex floating(
      "^[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$|^[-+]?\\.(?:inf|Inf|INF)$|"
      "^\\.(?:nan|NaN|NAN)$");
  if (node.text == "true" || node.text == "True" || node.text == "TRUE" || node.text == "false" ||
      node.text == "False" || node.text == "FALSE") {
    return fmt::format("boolean `{}`", node.text);
  }
  // The integer test has to come before the floating one, whose pattern also accepts plain digits
  // such as 12.
  if (integer.matches(node.text)) {
    return fmt::format("integer `{}`", node.text);
  }
  if (floating.matches(node.text)) {
    return fmt::format("floating point `{}`", node.text);
  }
  return fmt::format("string \"{}\"", node.text);
}

std::string invalid_type(const std::string& path, const YamlIn& node, std::string_view expected) {
  return at_path(path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Takes a scalar, quoted or not, as its text: an unquoted 12 in a text field reads as "12". Only
// lists, mappings and aliases are refused.
std::expected<std::string, std::string> read_text(const YamlIn& node, const std::string& path) {
  if (node.kind != YamlIn::Kind::Scalar) {
    return std::unexpected(invalid_type(path, node, "a string"));
  }
  return node.text;
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const YamlIn& node,
                                                                          const std::string& path) {
  if (utils::yaml_plain_is_null(node)) {
    return std::nullopt;
  }
  return read_text(node, path);
}

// An unquoted YAML integer (decimal, 0x hex or 0o octal) that fits in `max`.
std::expected<std::uint64_t, std::string> read_uint(const YamlIn& node, const std::string& path,
                                                    std::uint64_t max, std::string_view width) {
  if (node.kind != YamlIn::Kind::Scalar || !node.plain || utils::yaml_plain_is_null(node)) {
    return std::unexpected(invalid_type(path, node, width));
  }
  std::string_view digits = node.text;
  if (digits.starts_with('-')) {
    static const utils::Regex negative("^-(?:[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)$");
    // A well-formed negative integer is called an invalid value, anything else after the minus an
    // invalid type. This holds for `-0` as well, which is refused.
    if (negative.matches(digits)) {
      return std::unexpected(
          at_path(path, fmt::format("invalid value: integer `{}`, expected {}", digits, width)));
    }
    return std::unexpected(invalid_type(path, node, width));
  }
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // The sign goes first and the base prefix second, so `+0x1F` is read as 31. Other text is
  // decimal: `010` gives 10.
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  // `from_chars` stops at the first character that is no digit, so `12ab` leaves `ptr` short of
  // `end` and is a wrong type; a bare `0x` has no digits left and is refused too. On overflow it
  // still consumes the digits, which lets too large a number pass this test and be reported as a
  // wrong value below.
  if (digits.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(invalid_type(path, node, width));
  }
  // The second test catches what fits 64 bits but not the field: 4294967296 for a u32 is one above
  // its maximum.
  if (ec == std::errc::result_out_of_range || value > max) {
    return std::unexpected(
        at_path(path, fmt::format("invalid value: integer `{}`, expected {}", node.text, width)));
  }
  return value;
}

std::expected<std::uint32_t, std::string> read_u32(const YamlIn& node, const std::string& path) {
  auto v = read_uint(node, path, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) {
    return std::unexpected(v.error());
  }
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, std::string> read_u64(const YamlIn& node, const std::string& path) {
  return read_uint(node, path, std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <class T, class F>
std::expected<std::optional<T>, std::string> read_optional(const YamlIn& node,
                                                           const std::string& path, F read) {
  if (utils::yaml_plain_is_null(node)) {
    return std::nullopt;
  }
  auto v = read(node, path);
  if (!v) {
    return std::unexpected(v.error());
  }
  return std::optional<T>(*v);
}

// Accepts three spellings of true and three of false, unquoted. `yes`, `1` and a quoted "true" are
// refused as wrong types.
std::expected<bool, std::string> read_bool(const YamlIn& node, const std::string& path) {
  if (node.kind == YamlIn::Kind::Scalar && node.plain) {
    const std::string& t = node.text;
    if (t == "true" || t == "True" || t == "TRUE") {
      return true;
    }
    if (t == "false" || t == "False" || t == "FALSE") {
      return false;
    }
  }
  return std::unexpected(invalid_type(path, node, "a boolean"));
}

// Reads items in order and stops at the first bad one, whose path carries its zero-based index. A
// null is not taken for an empty list: a node that is not a sequence is an error.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const YamlIn& node, const std::string& path,
                                                     F read_item) {
  if (node.kind != YamlIn::Kind::Sequence) {
    return std::unexpected(invalid_type(path, node, "a sequence"));
  }
  std::vector<T> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto item = read_item(node.items[i], fmt::format("{}[{}]", path, i));
    if (!item) {
      return std::unexpected(item.error());
    }
    out.push_back(std::move(*item));
  }
  return out;
}

// Stores a read value into its field, or passes the failure on.
template <class T, class U> Result store(std::expected<U, std::string> value, T& target) {
  if (!value) {
    return std::unexpected(value.error());
  }
  target = std::move(*value);
  return {};
}

// One row of a record's table. The `read` closures in the tables below hold references into the
// record being filled, so a table must not outlive that record. `path` is the full path of the
// value, with the key already joined on.
struct Field {
  std::string_view key;
  bool required;
  std::function<Result(const YamlIn& value, const std::string& path)> read;
};

// Walks one mapping onto a record: unknown keys skipped, a defined key twice refused, the
// first absent required key (in table order) named. An unquoted empty value stands for a
// mapping without keys.
Result read_record(const YamlIn& node, const std::string& path, std::string_view record_name,
                   const std::vector<Field>& fields) {
  // An empty `consent:` under `vellumark` passes this check, has no keys to walk, and ends with
  // the message that `vellumark.consent` is missing the field `metadata_enabled`.
  const bool empty = node.kind == YamlIn::Kind::Scalar && node.empty_plain;
  if (!empty && node.kind != YamlIn::Kind::Mapping) {
    return std::unexpected(invalid_type(path, node, fmt::format("struct {}", record_name)));
  }
  std::vector<bool> seen(fields.size(), false);
  // `keys` and `items` run in parallel: the value of `keys[p]` is `items[p]`. Values of unknown
  // keys are passed over without a look at their shape.
  for (std::size_t p = 0; p < node.keys.size(); ++p) {
    const YamlIn& key = node.keys[p];
    if (key.kind != YamlIn::Kind::Scalar) {
      return std::unexpected(invalid_type(path, key, "field identifier"));
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key != key.text) {
        continue;
      }
      if (seen[f]) {
        std::string message = fmt::format("duplicate field `{}`", key.text);
        if (key.line > 0) {
          message += fmt::format(" at line {} column {}", key.line, key.column);
        }
        return std::unexpected(at_path(path, message));
      }
      seen[f] = true;
      // Values are read in document order as they are met, so a bad value is reported before a
      // missing field, even one that stands earlier in the table.
      if (auto r = fields[f].read(node.items[p], join_path(path, key.text)); !r) {
        return r;
      }
      break;
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return std::unexpected(at_path(path, fmt::format("missing field `{}`", fields[f].key)));
    }
  }
  return {};
}

using std::string;

// The pattern of the record readers: fill a local record through closures that refer to its
// fields, and return it only after `read_record` succeeds, so a half-filled record does not
// escape.
std::expected<SourceSummaryV3, string> read_source_summary(const YamlIn& node, const string& path) {
  SourceSummaryV3 out;
  auto r = read_record(
      node, path, "SourceSummaryV3",
      {
          {"file_count", true,
           [&](const YamlIn& v, const string& p) { return store(read_u64(v, p), out.file_count); }},
          {"email_thread_count", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_u64(v, p), out.email_thread_count);
           }},
          {"folder_paths", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_list<string>(v, p, read_text), out.folder_paths);
           }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

// The three flags are required and have no fallback: a consent block without one of them is an
// error, so silence is not read as yes or no.
std::expected<ConsentMetadataV3, string> read_consent(const YamlIn& node, const string& path) {
  ConsentMetadataV3 out;
  auto r = read_record(node, path, "ConsentMetadataV3",
                       {
                           {"metadata_enabled", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_bool(v, p), out.metadata_enabled);
                            }},
                           {"training_permitted", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_bool(v, p), out.training_permitted);
                            }},
                           {"processing_permitted", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_bool(v, p), out.processing_permitted);
                            }},
                       });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<AuthorshipEntryV3, string> read_author(const YamlIn& node, const string& path) {
  AuthorshipEntryV3 out;
  auto r = read_record(
      node, path, "AuthorshipEntryV3",
      {
          {"id", true,
           [&](const YamlIn& v, const string& p) { return store(read_text(v, p), out.id); }},
          {"display", true,
           [&](const YamlIn& v, const string& p) { return store(read_text(v, p), out.display); }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<VellumarkMetadataV3, string> read_metadata(const YamlIn& node, const string& path) {
  VellumarkMetadataV3 out;
  // Makes a reader for one required text field. The inner lambda holds a reference to the field
  // itself, so it remains usable after this helper returns, for as long as `out` lives.
  auto text = [](string& target) {
    return [&target](const YamlIn& v, const string& p) { return store(read_text(v, p), target); };
  };
  auto r = read_record(
      node, path, "VellumarkMetadataV3",
      {
          {"schema_version", true, text(out.schema_version)},
          {"project_name", true, text(out.project_name)},
          {"context_pack_id", true, text(out.context_pack_id)},
          {"generated_at", true, text(out.generated_at)},
          {"version", true,
           [&](const YamlIn& v, const string& p) { return store(read_u32(v, p), out.version); }},
          {"part", false,
           [&](const YamlIn& v, const string& p) {
             return store(read_optional<std::uint32_t>(v, p, read_u32), out.part);
           }},
          {"total_parts", false,
           [&](const YamlIn& v, const string& p) {
             return store(read_optional<std::uint32_t>(v, p, read_u32), out.total_parts);
           }},
          {"source_summary", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_source_summary(v, p), out.source_summary);
           }},
          {"consent", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_consent(v, p), out.consent);
           }},
          {"authorship", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_list<AuthorshipEntryV3>(v, p, read_author), out.authorship);
           }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<VellumarkInstructionsV3, string> read_instructions(const YamlIn& node,
                                                                 const string& path) {
  VellumarkInstructionsV3 out;
  auto r = read_record(
      node, path, "VellumarkInstructionsV3",
      {
          {"purpose", true,
           [&](const YamlIn& v, const string& p) { return store(read_text(v, p), out.purpose); }},
          {"traversal", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_list<string>(v, p, read_text), out.traversal);
           }},
          {"consent_directive", true,
           [&](const YamlIn& v, const string& p) {
             return store(read_text(v, p), out.consent_directive);
           }},
          {"image_only_pdfs", false,
           [&](const YamlIn& v, const string& p) {
             return store(read_optional_text(v, p), out.image_only_pdfs);
           }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<VellumarkIndexFieldErrorV3, string> read_field_error(const YamlIn& node,
                                                                   const string& path) {
  VellumarkIndexFieldErrorV3 out;
  auto r = read_record(
      node, path, "VellumarkIndexFieldErrorV3",
      {
          {"field", true,
           [&](const YamlIn& v, const string& p) { return store(read_text(v, p), out.field); }},
          {"reason", true,
           [&](const YamlIn& v, const string& p) { return store(read_text(v, p), out.reason); }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<VellumarkIndexEntryV3, string> read_index_entry(const YamlIn& node,
                                                              const string& path) {
  VellumarkIndexEntryV3 out;
  auto text = [](string& target) {
    return [&target](const YamlIn& v, const string& p) { return store(read_text(v, p), target); };
  };
  auto count = [](std::optional<std::uint64_t>& target) {
    return [&target](const YamlIn& v, const string& p) {
      return store(read_optional<std::uint64_t>(v, p, read_u64), target);
    };
  };
  auto r = read_record(
      node, path, "VellumarkIndexEntryV3",
      {
          {"id", true, text(out.id)},
          {"name", true, text(out.name)},
          {"type", true, text(out.type)},
          {"source", true, text(out.source)},
          {"char_count", true,
           [&](const YamlIn& v, const string& p) { return store(read_u64(v, p), out.char_count); }},
          {"line_count", true,
           [&](const YamlIn& v, const string& p) { return store(read_u64(v, p), out.line_count); }},
          {"summary", false,
           [&](const YamlIn& v, const string& p) {
             return store(read_optional_text(v, p), out.summary);
           }},
          {"page_count", false, count(out.page_count)},
          {"pages_extracted", false, count(out.pages_extracted)},
          {"field_errors", false,
           [&](const YamlIn& v, const string& p) -> Result {
             // A null stands for no errors, although `read_list` itself would refuse it.
             if (utils::yaml_plain_is_null(v)) {
               out.field_errors.clear();
               return {};
             }
             return store(read_list<VellumarkIndexFieldErrorV3>(v, p, read_field_error),
                          out.field_errors);
           }},
          {"parent_ctx_id", false,
           [&](const YamlIn& v, const string& p) {
             return store(read_optional_text(v, p), out.parent_ctx_id);
           }},
      });
  if (!r) {
    return std::unexpected(r.error());
  }
  return out;
}

} // namespace

namespace {

// Shared by both parsing routes, so a joined tree meets the same checks as one read whole. The
// path starts empty; a quoted "2" as the version gives `export v3 YAML parse: vellumark.version:
// invalid type: string "2", expected u32`.
std::expected<ExportV3Frontmatter, std::string> frontmatter_from_root(const YamlIn& root) {
  ExportV3Frontmatter out;
  const string top;
  auto r = read_record(root, top, "ExportV3Frontmatter",
                       {
                           {"vellumark", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_metadata(v, p), out.vellumark);
                            }},
                           {"vellumark_instructions", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_instructions(v, p), out.vellumark_instructions);
                            }},
                           {"vellumark_index", true,
                            [&](const YamlIn& v, const string& p) {
                              return store(read_list<VellumarkIndexEntryV3>(v, p, read_index_entry),
                                           out.vellumark_index);
                            }},
                       });
  if (!r) {
    return std::unexpected("export v3 YAML parse: " + r.error());
  }
  return out;
}

// A run of whole lines of the front matter, read as a document of its own: the top-level keys
// it holds, or items of the top-level list that the piece before it was in.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool items = false;
};

// Pieces of about `piece_bytes`, or nothing when the text is not cut. A line that starts with a
// key or with "- " at no indent is where the text can be cut: inside a quoted scalar or a flow
// collection the piece before would not read, and a block scalar or a plain one ends at such a
// line. A list is cut only after its first item at no indent, so the piece before holds it as an
// indentless list of the last key it opened. Document markers, directives and tabs at no indent
// are left to the whole reading.
std::optional<std::vector<Piece>> cut_into_pieces(std::string_view yaml, std::size_t piece_bytes) {
  // With `piece_bytes` 10, `a:\n- x\n- y\n- z\n- w\nb: 1\n` gives three pieces: bytes 0 to 10 with
  // `a` and two items, 11 to 18 with the other two as items only, and 19 to 23 with `b`. The first
  // cut falls at `- z` because 11 bytes have gathered; the second falls at `b` whatever the size.
  std::vector<Piece> pieces;
  Piece current;
  // Keeps the first item after a key from starting a piece: cut there, the piece before would
  // leave its key with no list for the later items to join.
  bool listed_since_key = false;
  for (std::size_t at = 0; at < yaml.size();) {
    // On a last line without a newline `find` gives npos, and the huge count is cut by `substr` to
    // what is left.
    const std::string_view line = yaml.substr(at, yaml.find('\n', at) - at);
    const char first = line.empty() ? '\n' : line.front();
    if (first == '%' || first == '\t' || line.starts_with("---") || line.starts_with("...")) {
      return std::nullopt;
    }
    // A dash needs a space after it or the end of the line to open an item; text such as `-x`
    // counts as a key here.
    const bool item = first == '-' && (line.size() == 1 || line[1] == ' ');
    const bool key = !item && first != ' ' && first != '\n' && first != '\r' && first != '#';
    // The first piece must begin with a key, since `join_pieces` takes it as the root mapping. A
    // leading blank, comment or list line sends the text to the whole reading.
    if (at == 0 && !key) {
      return std::nullopt;
    }
    if (key) {
      // A key after an items piece must open a new one, as a list and a mapping cannot share the
      // top level of one document. In a piece of keys the key just joins in, however large the
      // piece has grown.
      if (current.items) {
        current.end = at;
        pieces.push_back(current);
        current = {at, 0, false};
      }
      listed_since_key = false;
    } else if (item) {
      if (listed_since_key && at - current.begin >= piece_bytes) {
        current.end = at;
        pieces.push_back(current);
        current = {at, 0, true};
      }
      listed_since_key = true;
    }
    at += line.size() + 1;
  }
  current.end = yaml.size();
  pieces.push_back(current);
  if (pieces.size() < 2) {
    return std::nullopt;
  }
  return pieces;
}

// The pieces' documents put together as the whole text reads: keys join the top mapping, items
// the list of its last key. Nothing when a piece has another shape.
std::optional<YamlIn> join_pieces(const std::vector<Piece>& pieces,
                                  std::vector<std::expected<YamlIn, std::string>>& read) {
  for (const auto& r : read) {
    if (!r) {
      return std::nullopt;
    }
  }
  YamlIn root = std::move(*read[0]);
  if (root.kind != YamlIn::Kind::Mapping) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    YamlIn& node = *read[k];
    if (pieces[k].items) {
      // The list to extend is the value of the last key so far. Several items pieces in a row
      // extend the same one, because only a piece of keys changes what comes last.
      if (node.kind != YamlIn::Kind::Sequence || root.items.empty() ||
          root.items.back().kind != YamlIn::Kind::Sequence) {
        return std::nullopt;
      }
      auto& list = root.items.back().items;
      std::move(node.items.begin(), node.items.end(), std::back_inserter(list));
    } else {
      if (node.kind != YamlIn::Kind::Mapping) {
        return std::nullopt;
      }
      // Keys and values are appended alike to keep the two vectors in step. A defined key that two
      // pieces both hold stays twice in the root, where `read_record` refuses it as a duplicate.
      std::move(node.keys.begin(), node.keys.end(), std::back_inserter(root.keys));
      std::move(node.items.begin(), node.items.end(), std::back_inserter(root.items));
    }
  }
  return root;
}

} // namespace

std::expected<ExportV3Frontmatter, std::string>
parse_export_v3_frontmatter_yaml(std::string_view yaml) {
  auto root = utils::read_single_yaml_document(yaml);
  if (!root) {
    return std::unexpected("export v3 YAML parse: " + root.error());
  }
  return frontmatter_from_root(*root);
}

std::expected<ExportV3Frontmatter, std::string>
parse_export_v3_frontmatter_yaml_side_by_side(std::string_view yaml, unsigned threads,
                                              std::size_t piece_bytes) {
  const auto pieces = threads > 1 ? cut_into_pieces(yaml, piece_bytes) : std::nullopt;
  if (!pieces) {
    return parse_export_v3_frontmatter_yaml(yaml);
  }
  std::vector<std::expected<YamlIn, std::string>> read(pieces->size());
  utils::ordered_map(
      pieces->size(), threads,
      [&](std::size_t k) -> std::expected<YamlIn, std::string> {
        const Piece& piece = (*pieces)[k];
        // An exception becomes this piece's error, which makes `join_pieces` give nothing and
        // leads to the whole reading.
        try {
          return utils::read_single_yaml_document(
              yaml.substr(piece.begin, piece.end - piece.begin));
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      },
      [&](std::size_t k, std::expected<YamlIn, std::string> piece) {
        read[k] = std::move(piece);
        return true;
      });
  if (auto root = join_pieces(*pieces, read)) {
    // Only a complete success returns from here. A position in a duplicate-field message would
    // count from the start of its piece and not of the text, so errors from the joined tree are
    // dropped.
    if (auto out = frontmatter_from_root(*root)) {
      return out;
    }
  }
  // What failed is read again whole, which tells it as the whole text does.
  return parse_export_v3_frontmatter_yaml(yaml);
}

} // namespace vellumark::export_
