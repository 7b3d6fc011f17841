/*
 * Builds the consent texts of a pack: the YAML block that heads a document, the frame around a
 * combined document, the front matter of the knowledge index, and the consent manifest. The policy
 * for a source kind comes from one lookup, shared by the YAML block and both manifest builders, so
 * a document and its manifest entry follow the same settings. The manifest can be made in two
 * ways, through a list of documents turned into a JSON value or directly as text from prepared
 * keys; both end in the same file writer. The two ways must keep the same members, kind order and
 * duplicate rule.
 */
#include "pack/output/consent.hpp"
#include "utils/json_dump.hpp"

#include "sources/path_privacy.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace vellumark::pack {

namespace fs = std::filesystem;

namespace {

// Booleans go into the YAML without quotes, so that a reader gets a boolean and not a string.
std::string_view flag(bool b) {
  return b ? "true" : "false";
}

// The notice as written after a body, or nothing when it is off or blank.
std::optional<std::string_view> notice_of(const store::ConsentSettings& settings) {
  // Trimming only decides whether the notice is blank; the text is returned untrimmed. The view
  // points into `settings`, which must outlive it.
  if (!settings.include_notice || utils::trim(settings.notice_template).empty()) {
    return std::nullopt;
  }
  return std::string_view(settings.notice_template);
}

// Only a leading ASCII letter changes: "emails" gives "Emails", while an empty word or one that
// starts with another byte comes back as it is.
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

// The lines are views into `text`, so the text must outlive them. "a\r\nb\n" gives "a" and "b"; an
// empty text gives one empty line, so the result is never empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    auto line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Dropping the carriage return lets callers compare whole lines, such as "---", in texts with
    // Windows line ends.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  // A final line feed ends the last line; it does not open another.
  if (!lines.empty() && lines.back().empty() && text.ends_with('\n')) {
    lines.pop_back();
  }
  return lines;
}

// A policy member added here also belongs in append_policy_members, or the two forms of the
// manifest drift apart.
nlohmann::json policy_json(const store::ConsentPolicy& p) {
  return nlohmann::json{{"training_allowed", p.training_allowed},
                        {"training_scope", p.training_scope},
                        {"derivative_use_allowed", p.derivative_use_allowed},
                        {"derivative_use_conditions", p.derivative_use_conditions},
                        {"attribution_required", p.attribution_required},
                        {"commercial_use_allowed", p.commercial_use_allowed}};
}

} // namespace

// Values are quoted even when they look plain, so that a version of 1.0 stays a string and a title
// with a colon does not break the mapping.
std::string yaml_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The cast matters where char is signed: a byte of a multi-byte UTF-8 character would
    // otherwise be negative before it is converted.
    const auto escape = utils::short_escape(static_cast<unsigned char>(c));
    if (escape.empty())
      out += c;
    else
      out += escape;
  }
  out += '"';
  return out;
}

// An override replaces the defaults as a whole; members are not merged. A source type other than
// the four named here gets the defaults.
store::ConsentPolicy consent_policy_for_source(const store::ConsentSettings& settings,
                                               std::string_view source_type) {
  const std::optional<store::ConsentPolicy>* override_policy = nullptr;
  if (source_type == "file") {
    override_policy = &settings.overrides.files;
  } else if (source_type == "email") {
    override_policy = &settings.overrides.email;
  } else if (source_type == "book") {
    override_policy = &settings.overrides.books;
  } else if (source_type == "web") {
    override_policy = &settings.overrides.web;
  }
  // Two checks are needed: the pointer is null for an unknown source type, and the optional is
  // empty when that kind has no override.
  if (override_policy && override_policy->has_value()) {
    return **override_policy;
  }
  return settings.defaults;
}

// Writes the block whatever `include_metadata` says; leaving it out is up to the code that
// assembles the document. The block carries the time of the call, so equal arguments give
// different texts at different times.
std::string build_consent_yaml_block(const store::ConsentSettings& settings,
                                     std::string_view project_id, std::string_view source_type,
                                     std::string_view title, std::string_view uri,
                                     const std::optional<std::string>& original_author,
                                     std::string_view original_author_role,
                                     const std::optional<std::string>& source_modified,
                                     const std::vector<fs::path>* anchors) {
  // With anchors the URI is rewritten into its privacy-safe form before it is shown; a null
  // pointer means that it is written exactly as given.
  const std::string shown_uri =
      anchors ? sources::privacy_safe_consent_uri(uri, *anchors) : std::string(uri);
  const store::ConsentPolicy policy = consent_policy_for_source(settings, source_type);
  std::string author;
  // A blank author counts as none. The fallback is then the owner's name if the settings ask for
  // "owner", and "Unknown" for any other setting.
  if (original_author && !utils::trim(*original_author).empty()) {
    author = std::string(utils::trim(*original_author));
  } else if (settings.authorship_fallback == "owner") {
    author = settings.owner_name;
  } else {
    author = "Unknown";
  }
  const std::string version =
      utils::trim(settings.version).empty() ? std::string("1.0") : settings.version;

  std::string out;
  // Nothing is escaped here: text that comes from settings or arguments has to go through
  // yaml_quote first. The indentation is part of the literals and carries the YAML nesting.
  auto line = [&out](std::string_view a, std::string_view b = {}) {
    out += a;
    out += b;
    out += '\n';
  };
  line("---");
  line("vellumark:");
  line("  version: ", yaml_quote(version));
  line("");
  line("  source:");
  line("    type: ", yaml_quote(source_type));
  line("    title: ", yaml_quote(title));
  line("    uri: ", yaml_quote(shown_uri));
  line("");
  line("  authorship:");
  line("    original_author: ", yaml_quote(author));
  line("    original_author_role: ", yaml_quote(original_author_role));
  line("    context_prepared_by: ", yaml_quote(settings.context_prepared_by));
  line("");
  line("  ownership:");
  line("    owner: \"user\"");
  line("    owner_name: ", yaml_quote(settings.owner_name));
  line("    ownership_basis: ", yaml_quote(settings.ownership_basis));
  line("");
  line("  consent:");
  line("    training:");
  line("      allowed: ", flag(policy.training_allowed));
  line("      scope: ", yaml_quote(policy.training_scope));
  line("    derivative_use:");
  line("      allowed: ", flag(policy.derivative_use_allowed));
  line("      conditions: ", yaml_quote(policy.derivative_use_conditions));
  line("    attribution_required: ", flag(policy.attribution_required));
  line("    commercial_use_allowed: ", flag(policy.commercial_use_allowed));
  line("");
  line("  generated:");
  line("    tool: \"Vellumark\"");
  line("    generated_at: ", yaml_quote(utils::now_rfc3339()));
  line("    project_id: ", yaml_quote(project_id));
  // The key is left out when the time is not known, rather than written with an empty value.
  if (source_modified) {
    line("    source_modified: ", yaml_quote(*source_modified));
  }
  line("---");
  line("");
  return out;
}

// Looks first for an authors list in the front matter, then for an author line near the top of the
// text. No result lets build_consent_yaml_block apply its own fallback.
std::optional<std::string> extract_epub_author_for_consent(const fs::path& path,
                                                           std::string_view markdown) {
  const auto ext = utils::extension_utf8(path);
  if (!ext || utils::ascii_lower(*ext) != "epub") {
    return std::nullopt;
  }
  const auto lines = split_lines(markdown);
  // Front matter counts only if the very first line is exactly "---"; a blank line before it sends
  // the search to the author line below.
  if (!lines.empty() && lines[0] == "---") {
    std::vector<std::string> authors;
    bool open = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto l = utils::trim(lines[i]);
      if (l == "---") {
        break;
      }
      if (l == "authors:") {
        open = true;
        continue;
      }
      // Keys before the list are skipped, so list items that belong to another key are not taken
      // for authors.
      if (!open) {
        continue;
      }
      if (l.starts_with("- ")) {
        auto name = utils::trim(l.substr(2));
        // Double quotes are stripped before single ones. The items - "A" and - 'B' therefore give
        // A and B, which are joined below as "A, B".
        name = utils::trim_chars(name, "\"");
        name = utils::trim_chars(name, "'");
        if (!name.empty()) {
          authors.emplace_back(name);
        }
      } else if (!l.empty()) {
        // Another key ends the list, but a blank line does not. Reading goes on to the closing
        // "---", so a later "authors:" line would open the list again.
        open = false;
      }
    }
    // An empty list is not an answer: control falls through to the author line search.
    if (!authors.empty()) {
      std::string joined;
      for (const auto& a : authors) {
        if (!joined.empty()) {
          joined += ", ";
        }
        joined += a;
      }
      return joined;
    }
  }
  constexpr std::string_view kAuthor = "**Author:**";
  // The limit keeps the search to the head of the book, so that a similar line deep in the text is
  // not taken for its author. The count starts at the first line and includes front matter.
  for (std::size_t i = 0; i < lines.size() && i < 40; ++i) {
    const auto l = utils::trim(lines[i]);
    if (l.size() <= 10 || !l.starts_with(kAuthor)) {
      continue;
    }
    auto rest = l.substr(kAuthor.size());
    // Both fields can share a line: "**Author:** A B **Language:** en" is cut at the language
    // label and gives "A B".
    if (const auto lang = rest.find("**Language:**"); lang != std::string_view::npos) {
      rest = rest.substr(0, lang);
    }
    rest = utils::trim(rest);
    // A label with nothing after it does not end the search; a later line may still name the
    // author.
    if (!rest.empty()) {
      return std::string(rest);
    }
  }
  return std::nullopt;
}

// Ends with a rule and a blank line, so whatever is appended next starts a new block. The time is
// read on each call, so the parts of one document can show different times.
std::string generate_vellumark_header() {
  const std::string when = utils::format_time(utils::now(), "%Y-%m-%d %H:%M:%S", false);
  return "# Vellumark Generated Document\n"
         "\n"
         "**Prepared by:** Vellumark\n"
         "**Generated on:** " +
         when +
         "\n"
         "\n"
         "## Legal Notice\n"
         "\n"
         "This document was generated automatically by Vellumark from source materials\n"
         "provided by the user. Vellumark prepared, converted and arranged those materials;\n"
         "the materials themselves remain the property of their owners, and their terms of\n"
         "use are stated in the consent information that accompanies each document.\n"
         "\n"
         "Vellumark's technology and the formatting of its output may not be reproduced,\n"
         "imitated or used to build other products without written permission.\n"
         "\n"
         "Questions about licensing can be sent to the makers of Vellumark.\n"
         "\n"
         "---\n"
         "\n";
}

// The file name here has to stay the name under which the index is written;
// combined_collection.cpp also leaves that name out of exports.
std::string corpus_index_yaml_block() {
  return "---\nvellumark:\n  role: corpus\n  indexed_by: knowledge-index.md\n---\n\n";
}

std::string compose_item_document(const store::ConsentSettings& settings,
                                  std::string_view consent_block, std::string_view body) {
  const auto notice = notice_of(settings);
  std::string out;
  // One allocation: the body is most of the document.
  out.reserve((settings.include_metadata ? consent_block.size() : 0) + body.size() +
              (notice ? notice->size() + 2 : 0));
  // Metadata and notice have separate switches, so a document can carry either one without the
  // other.
  if (settings.include_metadata) {
    out += consent_block;
  }
  out += body;
  if (notice) {
    out += "\n\n";
    out += *notice;
  }
  return out;
}

// Returns what goes before and after the body, so that a caller can write a long body without
// copying it into a third string. Each part gets a full head and tail of its own.
CombinedDocument combined_document(const store::ConsentSettings& settings,
                                   std::string_view project_id, std::string_view category,
                                   const std::optional<CombinedPart>& part) {
  CombinedDocument doc;
  // A reference into the result: what is appended to `out` below is already in `doc.head` when it
  // is returned.
  std::string& out = doc.head;
  out = corpus_index_yaml_block();
  if (settings.include_metadata) {
    std::string title = fmt::format("Combined Output: {}", category);
    std::string uri = fmt::format("vellumark://project/{}/combined/{}", project_id, category);
    // For "files", part 2 of 3, the title ends in "files (part 2 of 3)" and the URI in
    // "files_part2".
    if (part) {
      title += fmt::format(" (part {} of {})", part->number, part->count);
      uri += fmt::format("_part{}", part->number);
    }
    // A category other than "emails" takes the file policy, the knowledge body included. No
    // anchors are passed because the URI is made up from the project and category and holds no
    // local path.
    out += build_consent_yaml_block(settings, project_id, category == "emails" ? "email" : "file",
                                    title, uri, std::nullopt, "unknown", std::nullopt, nullptr);
  }
  out += generate_vellumark_header();
  if (part) {
    out +=
        fmt::format("# {} (Part {} of {})\n\n", capitalised(category), part->number, part->count);
  }
  // The notice is copied into the tail, so the result does not depend on `settings` staying alive.
  if (const auto notice = notice_of(settings)) {
    doc.tail = "\n\n";
    doc.tail += *notice;
  }
  return doc;
}

std::string compose_combined_document(const store::ConsentSettings& settings,
                                      std::string_view project_id, std::string_view category,
                                      const std::optional<CombinedPart>& part,
                                      std::string_view body) {
  const CombinedDocument doc = combined_document(settings, project_id, category, part);
  std::string out;
  out.reserve(doc.head.size() + body.size() + doc.tail.size());
  out += doc.head;
  out += body;
  out += doc.tail;
  return out;
}

// The names are quoted and joined without a final line feed, since the template supplies the one
// after the last name.
std::string knowledge_index_frontmatter(const std::vector<std::string>& indexed_names,
                                        const KnowledgeIndexCounts& counts) {
  std::string index_lines;
  for (const auto& name : indexed_names) {
    if (!index_lines.empty()) {
      index_lines += '\n';
    }
    index_lines += "  - " + yaml_quote(name);
  }
  // The joined names go in as an argument, so braces in a file name are not read as format fields.
  // The counts are matched by position: books, web sources, files, emails.
  return fmt::format("---\nvellumark:\n  role: index\n  scope: project\n  indexes:\n{}\n"
                     "  traversal_priority: high\n  counts:\n    books: {}\n    web_sources: {}\n"
                     "    files: {}\n    emails: {}\n  generated_on: {}\n---\n\n",
                     index_lines, counts.books, counts.web_sources, counts.files, counts.emails,
                     yaml_quote(utils::now_rfc3339()));
}

// The order of the loops decides both the order of the documents and which kind wins for a
// repeated URI: one listed as a cloud file and as a web source is kept once, under the file
// policy.
std::vector<ConsentManifestDoc> consent_manifest_documents(const store::ConsentSettings& settings,
                                                           const ConsentManifestItems& items) {
  std::vector<ConsentManifestDoc> docs;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string uri, std::string_view kind) {
    // The set takes a copy, because `uri` is moved into the document below.
    if (!seen.insert(uri).second) {
      return;
    }
    const auto p = consent_policy_for_source(settings, kind);
    docs.push_back({std::move(uri), std::string(kind), p.training_allowed, p.training_scope,
                    p.derivative_use_allowed, p.derivative_use_conditions, p.attribution_required,
                    p.commercial_use_allowed});
  };
  auto local_uri = [](const fs::path& path) {
    // Canonical paths make two spellings of one file meet as a single URI. If no canonical path is
    // found, the path is used as given; the lossy conversion gives the JSON valid UTF-8.
    return "file://" +
           utils::lossy_utf8(sources::canonical_local_path(path).value_or(path).native());
  };
  for (const auto& p : items.converted_local_files) {
    add(local_uri(p), "file");
  }
  for (const auto& p : items.unchanged_local_files) {
    add(local_uri(p), "file");
  }
  for (const auto& u : items.email_threads) {
    add(u, "email");
  }
  for (const auto& u : items.cloud_files) {
    add(u, "file");
  }
  for (const auto& u : items.web_sources) {
    add(u, "web");
  }
  for (const auto& u : items.calibre_books) {
    add(u, "book");
  }
  for (const auto& u : items.epub_books) {
    add(u, "book");
  }
  return docs;
}

// Takes the documents as they come and does not remove duplicates; consent_manifest_documents has
// done that for its own result.
nlohmann::json consent_manifest_json(const store::ConsentSettings& settings,
                                     std::string_view project_id,
                                     const std::vector<ConsentManifestDoc>& documents) {
  // Built in place: a manifest names every file of the pack, and the initializer-list form
  // copies each document's values twice over.
  nlohmann::json docs = nlohmann::json::array();
  // The underlying vector is reached directly because the JSON value itself offers no reserve.
  auto& list = docs.get_ref<nlohmann::json::array_t&>();
  list.reserve(documents.size());
  for (const auto& d : documents) {
    auto& doc = list.emplace_back(nlohmann::json::value_t::object);
    doc["uri"] = d.uri;
    doc["source_type"] = d.source_type;
    doc["training_allowed"] = d.training_allowed;
    doc["training_scope"] = d.training_scope;
    doc["derivative_use_allowed"] = d.derivative_use_allowed;
    doc["derivative_use_conditions"] = d.derivative_use_conditions;
    doc["attribution_required"] = d.attribution_required;
    doc["commercial_use_allowed"] = d.commercial_use_allowed;
  }
  return nlohmann::json{{"vellumark_version", settings.version},
                        {"project_id", project_id},
                        {"owner", settings.owner_name},
                        {"default_consent", policy_json(settings.defaults)},
                        {"documents", std::move(docs)}};
}

namespace {

// Invalid UTF-8 is replaced instead of making the library throw, so one odd file name cannot stop
// the manifest. Both ways of making the text use this setting.
constexpr auto kManifestText = nlohmann::json::error_handler_t::replace;

// `key` arrives with its quotes, colon and space, so only the value and the line end are added.
void flag_member(std::string& out, std::string_view indent, std::string_view key, bool value) {
  out += indent;
  out += key;
  out += value ? "true,\n" : "false,\n";
}

// The value is escaped and quoted by append_json_string; the key is written as is and must already
// be valid JSON.
void text_member(std::string& out, std::string_view indent, std::string_view key,
                 std::string_view value) {
  out += indent;
  out += key;
  utils::append_json_string(out, value, kManifestText);
  out += ",\n";
}

// The members of a policy object at `indent`, in byte order with the document's source type
// among them when given; each ends with ",\n".
void append_policy_members(std::string& out, const store::ConsentPolicy& p, std::string_view indent,
                           std::optional<std::string_view> source_type) {
  // The order is kept by hand to match nlohmann::json, whose default objects sort their keys. A
  // new member has to go in its sorted place.
  flag_member(out, indent, "\"attribution_required\": ", p.attribution_required);
  flag_member(out, indent, "\"commercial_use_allowed\": ", p.commercial_use_allowed);
  flag_member(out, indent, "\"derivative_use_allowed\": ", p.derivative_use_allowed);
  text_member(out, indent, "\"derivative_use_conditions\": ", p.derivative_use_conditions);
  if (source_type) {
    text_member(out, indent, "\"source_type\": ", *source_type);
  }
  flag_member(out, indent, "\"training_allowed\": ", p.training_allowed);
  text_member(out, indent, "\"training_scope\": ", p.training_scope);
}

} // namespace

std::string consent_manifest_text(const store::ConsentSettings& settings,
                                  std::string_view project_id, const ConsentManifestKeys& items) {
  // Every document of a kind has the same members up to its URI: written once per kind.
  struct Kind {
    std::string_view name;
    std::string opening;
  };
  Kind kinds[] = {{"file", {}}, {"email", {}}, {"web", {}}, {"book", {}}};
  for (auto& k : kinds) {
    k.opening = "    {\n";
    append_policy_members(k.opening, consent_policy_for_source(settings, k.name), "      ", k.name);
    // "uri" sorts after the other members, so the shared opening can stop right before its value.
    k.opening += "      \"uri\": ";
  }
  // These names rely on the order of the `kinds` array above and must change with it.
  const Kind& file = kinds[0];
  const Kind& email = kinds[1];
  const Kind& web = kinds[2];
  const Kind& book = kinds[3];

  const std::size_t total = items.converted_local_files.size() +
                            items.unchanged_local_files.size() + items.email_threads.size() +
                            items.cloud_files.size() + items.web_sources.size() +
                            items.calibre_books.size() + items.epub_books.size();
  std::string out = "{\n  \"default_consent\": {\n";
  append_policy_members(out, settings.defaults, "    ", std::nullopt);
  // Removes the comma and line feed that append_policy_members leaves, since JSON allows no comma
  // before a closing brace.
  out.resize(out.size() - 2); // the last member takes no comma
  out += "\n  },\n  \"documents\": [";
  // Only an estimate, based on the file opening; the string still grows if the URIs turn out
  // longer.
  out.reserve(out.size() + 256 + total * (file.opening.size() + 128));

  // Each URI once, the first kind winning.
  std::vector<std::string> local_uris;
  // This reserve is needed for correctness, not just speed: `seen` holds views into these strings,
  // and a reallocation would move them and leave views of short strings dangling. The room must
  // cover every key added below, duplicates included.
  local_uris.reserve(items.converted_local_files.size() + items.unchanged_local_files.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(total);
  bool first = true;
  auto add = [&](std::string_view uri, const Kind& kind) {
    if (!seen.insert(uri).second) {
      return;
    }
    // The separator goes before each entry, so no comma has to be removed after the last one.
    out += first ? "\n" : ",\n";
    first = false;
    out += kind.opening;
    utils::append_json_string(out, uri, kManifestText);
    out += "\n    }";
  };
  for (const auto* list : {&items.converted_local_files, &items.unchanged_local_files}) {
    for (const auto& key : *list) {
      // The string is stored before it is checked, because the view kept in `seen` needs an owner
      // that lives until the end of the function.
      add(local_uris.emplace_back("file://" + key), file);
    }
  }
  // From here on the views point straight at the strings in `items`, which stay unchanged during
  // the call. The order of kinds is that of consent_manifest_documents, so the same kind wins for
  // a repeated URI.
  for (const auto& u : items.email_threads) {
    add(u, email);
  }
  for (const auto& u : items.cloud_files) {
    add(u, file);
  }
  for (const auto& u : items.web_sources) {
    add(u, web);
  }
  for (const auto* list : {&items.calibre_books, &items.epub_books}) {
    for (const auto& u : *list) {
      add(u, book);
    }
  }
  // With no documents the bracket closes at once and gives "[]"; otherwise it goes on a line of
  // its own. The remaining members follow in sorted key order.
  out += first ? "]" : "\n  ]";
  out += ",\n  \"owner\": ";
  utils::append_json_string(out, settings.owner_name, kManifestText);
  out += ",\n  \"project_id\": ";
  utils::append_json_string(out, project_id, kManifestText);
  out += ",\n  \"vellumark_version\": ";
  utils::append_json_string(out, settings.version, kManifestText);
  out += "\n}";
  return out;
}

std::expected<void, std::string> write_consent_manifest(const fs::path& output_folder,
                                                        const nlohmann::json& manifest) {
  // The indent of 2 matches the spacing that consent_manifest_text writes by hand.
  return write_consent_manifest_text(output_folder, utils::json_dump(manifest, 2, kManifestText));
}

std::expected<void, std::string> write_consent_manifest_text(const fs::path& output_folder,
                                                             std::string_view text) {
  const fs::path target = output_folder / std::string(kConsentManifestFileName);
  auto written = utils::write_file(target, text);
  if (!written) {
    // The log line adds the target path, made printable for names that are not valid UTF-8; the
    // caller gets the write error's text unchanged and decides whether the build goes on.
    utils::log_raw(fmt::format("[vellumark] Failed to write consent-manifest.json ({}): {}",
                               utils::debug_quote(utils::lossy_utf8(target.native())),
                               written.error()));
    return std::unexpected(written.error());
  }
  return {};
}

} // namespace vellumark::pack
