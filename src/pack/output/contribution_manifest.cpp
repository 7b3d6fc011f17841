/*
 * Reads a contribution manifest from JSON and writes it back, either as a library object or
 * directly as indented text. Reading runs through the Decode specialisations at the end, which
 * gather their fields through an ObjectReader and return a value only after its finish succeeds.
 * Writing to disk goes through the direct text form, with a fallback for values that cannot be
 * encoded. The two written forms list the same members, so a change to one has to be made in the
 * other.
 */
#include "pack/output/contribution_manifest.hpp"
#include "utils/json_dump.hpp"

#include "utils/fs.hpp"

#include <charconv>
#include <cstdint>

namespace vellumark::pack {

std::expected<ContributionManifest, std::string>
parse_contribution_manifest(std::string_view text) {
  return utils::json::decode_text<ContributionManifest>(text);
}

nlohmann::json contribution_manifest_json(const ContributionManifest& manifest,
                                          const ManifestAnonymization& anonymization) {
  nlohmann::json authors = nlohmann::json::array();
  for (const auto& a : manifest.authors) {
    nlohmann::json j = {{"author_id", a.author_id}, {"name", a.name}, {"files", a.files}};
    // An absent email or organization is left out altogether, whereas a file's missing error code
    // is written as null.
    if (a.email) {
      j["email"] = *a.email;
    }
    if (a.organization) {
      j["organization"] = *a.organization;
    }
    authors.push_back(std::move(j));
  }
  // Built in place: the initializer-list form copies each section's and file's values twice
  // over, and a pack has thousands of both.
  nlohmann::json sections = nlohmann::json::array();
  // Works on the array's underlying vector, so that room can be reserved before the loop. The
  // reference taken from emplace_back is used only within its own pass.
  auto& section_list = sections.get_ref<nlohmann::json::array_t&>();
  section_list.reserve(manifest.sections.size());
  for (const auto& s : manifest.sections) {
    auto& j = section_list.emplace_back(nlohmann::json::value_t::object);
    j["author_id"] = s.author_id;
    j["file_id"] = s.file_id;
    j["hash"] = s.hash;
    j["section_id"] = s.section_id;
    j["section_index"] = s.section_index;
    j["token_estimate"] = s.token_estimate;
  }
  nlohmann::json files = nlohmann::json::array();
  auto& file_list = files.get_ref<nlohmann::json::array_t&>();
  file_list.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    auto& j = file_list.emplace_back(nlohmann::json::value_t::object);
    j["output_path"] = f.output_path;
    j["source_uri"] = f.source_uri;
    j["status"] = convert::to_string(f.status);
    // The explicit json value gives both branches one type; the key is present either way.
    j["error_code"] = f.error_code ? nlohmann::json(convert::to_string(*f.error_code)) : nullptr;
  }
  nlohmann::json anon = {{"enabled", anonymization.enabled}};
  if (anonymization.enabled) {
    anon["rule_count"] = anonymization.rule_count;
  }
  // Pairs that each start with a string make the library build an object here, not an array of
  // arrays.
  return {{"anonymization", std::move(anon)},
          {"authors", std::move(authors)},
          {"files", std::move(files)},
          {"sections", std::move(sections)}};
}

namespace {

// With the strict handler the library's rule is to throw on invalid UTF-8 instead of replacing it;
// contribution_manifest_file_text catches that exception.
void append_string(std::string& out, std::string_view s) {
  utils::append_json_string(out, s, nlohmann::json::error_handler_t::strict);
}

// The elements of a list written by `element`, one object per element at `depth`: "[]" when
// empty, as the library writes it.
template <class List, class Element>
void object_list(std::string& out, int depth, const List& list, Element element) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  // Two spaces per level: at depth 2 the braces stand at four spaces and the closing bracket at
  // two. The depth must be at least 1, or the subtraction for the closing bracket would wrap
  // around.
  const std::string indent(static_cast<std::size_t>(depth * 2), ' ');
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    // The comma goes before every item but the first, so none trails the last one.
    out += first ? "\n" : ",\n";
    first = false;
    out += indent;
    out += '{';
    // The callback writes the members and the commas between them; the braces around them belong
    // to this function.
    element(item);
    out += '\n';
    out += indent;
    out += '}';
  }
  out += '\n';
  out.append(indent.size() - 2, ' ');
  out += ']';
}

} // namespace

// Nothing sorts the members here: their order is the order of the calls, so a new one must be put
// at its place in byte order, as "email" stands between "author_id" and "files".
std::string contribution_manifest_text(const ContributionManifest& manifest,
                                       const ManifestAnonymization& anonymization) {
  // The members of every object in byte order, as the library's object type keeps them.
  std::string out;
  // An estimate that saves regrowth, not a limit: 10 sections and 2 files reserve 256 + 3000 + 400
  // = 3656 bytes.
  out.reserve(256 + manifest.sections.size() * 300 + manifest.files.size() * 200);
  out += '{';
  utils::append_json_key(out, 1, "anonymization");
  out += '{';
  utils::append_json_key(out, 2, "enabled");
  out += anonymization.enabled ? "true" : "false";
  if (anonymization.enabled) {
    out += ',';
    utils::append_json_integer_member(out, 2, "rule_count", anonymization.rule_count);
  }
  out += "\n  },";
  utils::append_json_key(out, 1, "authors");
  object_list(out, 2, manifest.authors, [&](const ManifestAuthor& a) {
    utils::append_json_text_member(out, 3, "author_id", a.author_id);
    out += ',';
    // This optional member has others after it and so brings its comma behind it. The organization
    // comes last and brings its comma in front, which keeps the list well formed whichever of the
    // two is absent.
    if (a.email) {
      utils::append_json_text_member(out, 3, "email", *a.email);
      out += ',';
    }
    utils::append_json_key(out, 3, "files");
    if (a.files.empty()) {
      out += "[]";
    } else {
      out += '[';
      for (std::size_t i = 0; i < a.files.size(); ++i) {
        // Plain strings do not fit object_list, so the indent is spelled out: eight spaces for an
        // entry, six for the closing bracket, level with the author's members.
        out += i == 0 ? "\n        " : ",\n        ";
        append_string(out, a.files[i]);
      }
      out += "\n      ]";
    }
    out += ',';
    utils::append_json_text_member(out, 3, "name", a.name);
    if (a.organization) {
      out += ',';
      utils::append_json_text_member(out, 3, "organization", *a.organization);
    }
  });
  out += ',';
  utils::append_json_key(out, 1, "files");
  object_list(out, 2, manifest.files, [&](const ManifestFileStatus& f) {
    utils::append_json_key(out, 3, "error_code");
    if (f.error_code) {
      utils::append_json_string(out, convert::to_string(*f.error_code),
                                nlohmann::json::error_handler_t::strict);
    } else {
      out += "null";
    }
    out += ',';
    utils::append_json_text_member(out, 3, "output_path", f.output_path);
    out += ',';
    utils::append_json_text_member(out, 3, "source_uri", f.source_uri);
    out += ',';
    utils::append_json_text_member(out, 3, "status", convert::to_string(f.status));
  });
  out += ',';
  utils::append_json_key(out, 1, "sections");
  object_list(out, 2, manifest.sections, [&](const ManifestSection& s) {
    utils::append_json_text_member(out, 3, "author_id", s.author_id);
    out += ',';
    utils::append_json_text_member(out, 3, "file_id", s.file_id);
    out += ',';
    utils::append_json_text_member(out, 3, "hash", s.hash);
    out += ',';
    utils::append_json_text_member(out, 3, "section_id", s.section_id);
    out += ',';
    utils::append_json_integer_member(out, 3, "section_index", s.section_index);
    out += ',';
    utils::append_json_integer_member(out, 3, "token_estimate", s.token_estimate);
  });
  out += "\n}";
  return out;
}

// A JSON exception, such as one for text that is not valid UTF-8, gives an empty object in place
// of a half-written manifest. Exceptions of other kinds pass through.
std::string contribution_manifest_file_text(const ContributionManifest& manifest,
                                            const ManifestAnonymization& anonymization) {
  try {
    return contribution_manifest_text(manifest, anonymization);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// The result speaks only of the write: a manifest that could not be encoded is written as "{}" and
// raises no error here.
std::expected<void, std::string>
write_contribution_manifest(const std::filesystem::path& pack_folder,
                            const ContributionManifest& manifest,
                            const ManifestAnonymization& anonymization) {
  return utils::write_file(pack_folder / std::string(kContributionManifestFileName),
                           contribution_manifest_file_text(manifest, anonymization));
}

} // namespace vellumark::pack
namespace vellumark::utils::json {

namespace {

// Reads a string and turns it into an enum with the given parser. An empty result can mean an
// absent value or a bad one; bad ones are noted in the reader, so the caller has to call finish to
// tell them apart.
template <class T, class Parse>
std::optional<T> enum_field(ObjectReader& r, std::string_view key, bool required, Parse parse) {
  const Json* v = r.find(key);
  if (v == nullptr) {
    // Called for its effect on the reader, which is to note the missing key; the value is dropped.
    if (required) {
      (void)r.required<std::string>(key);
    }
    return std::nullopt;
  }
  // Null stands for absence only in an optional field; in a required one it goes on to be decoded
  // as a string.
  if (!required && v->is_null()) {
    return std::nullopt;
  }
  auto text = Decode<std::string>::from(r.node(*v));
  if (!text) {
    r.fail(*v, text.error());
    return std::nullopt;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    r.fail(*v, parsed.error());
    return std::nullopt;
  }
  return *parsed;
}

} // namespace

// The fields are filled before any failure is looked at, so finish must come before the return;
// otherwise an author with placeholder values could pass as decoded.
std::expected<pack::ManifestAuthor, std::string> Decode<pack::ManifestAuthor>::from(Node n) {
  ObjectReader r(n, expected);
  pack::ManifestAuthor a;
  a.author_id = r.required<std::string>("author_id");
  a.name = r.required<std::string>("name");
  a.email = r.optional<std::string>("email");
  a.organization = r.optional<std::string>("organization");
  a.files = r.required<std::vector<std::string>>("files");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return a;
}

std::expected<pack::ManifestSection, std::string> Decode<pack::ManifestSection>::from(Node n) {
  ObjectReader r(n, expected);
  pack::ManifestSection s;
  s.section_id = r.required<std::string>("section_id");
  s.file_id = r.required<std::string>("file_id");
  s.section_index = r.required<std::int32_t>("section_index");
  s.token_estimate = r.required<std::int32_t>("token_estimate");
  s.hash = r.required<std::string>("hash");
  s.author_id = r.required<std::string>("author_id");
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return s;
}

std::expected<pack::ManifestFileStatus, std::string>
Decode<pack::ManifestFileStatus>::from(Node n) {
  ObjectReader r(n, expected);
  pack::ManifestFileStatus f;
  f.source_uri = r.required<std::string>("source_uri");
  f.output_path = r.required<std::string>("output_path");
  // Success merely fills the field when no status could be read. That case has already been noted
  // in the reader, so it is for finish to reject the entry, and the placeholder is not meant to
  // reach a caller.
  f.status =
      enum_field<convert::ConversionStatus>(r, "status", true, convert::parse_conversion_status)
          .value_or(convert::ConversionStatus::Success);
  // A missing key and null both leave the code unset, which matches the null the writers put there
  // for a file without an error.
  f.error_code = enum_field<convert::ConversionErrorCode>(r, "error_code", false,
                                                          convert::parse_conversion_error_code);
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return f;
}

std::expected<pack::ContributionManifest, std::string>
Decode<pack::ContributionManifest>::from(Node n) {
  ObjectReader r(n, expected);
  pack::ContributionManifest m;
  m.authors = r.required<std::vector<pack::ManifestAuthor>>("authors");
  m.sections = r.required<std::vector<pack::ManifestSection>>("sections");
  // Unlike authors and sections, the file list may be missing, and is then empty.
  m.files = r.or_default<std::vector<pack::ManifestFileStatus>>("files", {});
  if (auto done = r.finish(); !done)
    return std::unexpected(done.error());
  return m;
}

} // namespace vellumark::utils::json
