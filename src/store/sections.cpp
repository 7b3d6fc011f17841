// Sections, redactions, anonymization rules, the provenance kit's JSON documents and the
// provenance search across project stores.

#include "store/sections.hpp"

#include "store/project_folders.hpp"
#include "store/schema.hpp"

#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace vellumark::store {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Two blanks per level, no line feed at the end, "[]" for an empty list. Invalid UTF-8 cannot
// reach here from the store (texts are checked when read) and is replaced rather than thrown.
std::string indented(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Unlike indented, this dumps strictly: nlohmann throws on text that is not valid UTF-8, and the
// exception becomes an error behind `failure`.
std::expected<std::string, std::string> serialise(const OrderedJson& value,
                                                  std::string_view failure) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}{}", failure, e.what()));
  }
}

OrderedJson optional_json(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Picks the text for the stage at which read_rows failed. Both exports pass an empty `row` text,
// so an error in a row reaches their caller as the bare message.
std::string rows_error(const RowsError& e, std::string_view prepare, std::string_view query,
                       std::string_view row) {
  switch (e.stage) {
  case RowsError::Stage::prepare:
    return fmt::format("{}{}", prepare, e.message);
  case RowsError::Stage::query:
    return fmt::format("{}{}", query, e.message);
  case RowsError::Stage::row:
    return fmt::format("{}{}", row, e.message);
  }
  return e.message;
}

// Runs the statement, kept prepared on the connection, with `args` bound; any failure reads
// "{failure}{error}".
template <class... Args>
std::expected<void, std::string> run_cached(Database& db, std::string_view sql,
                                            std::string_view failure, const Args&... args) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt)
    return std::unexpected(std::string(failure) + stmt.error());
  if (auto b = (*stmt)->bind(args...); !b)
    return std::unexpected(std::string(failure) + b.error());
  if (auto r = (*stmt)->run(); !r)
    return std::unexpected(std::string(failure) + r.error());
  return {};
}

} // namespace

// Derives the id from its input alone: a version 5 UUID is a hash of namespace and name, so the
// same project and path give the same id on every run, with no lookup. Project "p1" with file
// "docs/a.txt" hashes the name "p1/docs/a.txt". A renamed file gets a new id, and changing the
// namespace or the format would cut new ids off from the rows already stored.
std::string compute_file_id(std::string_view project_id, std::string_view file_path) {
  return utils::uuid_v5(utils::UuidNamespace::dns, fmt::format("{}/{}", project_id, file_path));
}

// Derived like a file id, but in the URL namespace, so it differs from the id of a file whose path
// is "default".
std::string default_author_id(std::string_view project_id) {
  return utils::uuid_v5(utils::UuidNamespace::url, fmt::format("{}/default", project_id));
}

// May be repeated: the key (project_id, author_id) comes out the same, so OR IGNORE leaves an
// existing row with its name and created_at as they are and still reports success. The table
// refers to `projects`, so the project's row belongs there first.
std::expected<void, std::string> insert_default_author(Database& db, std::string_view project_id,
                                                       std::string_view created_at) {
  auto r = db.execute("INSERT OR IGNORE INTO authors (project_id, author_id, name, email, "
                      "organization, created_at) VALUES (?1, ?2, ?3, NULL, NULL, ?4)",
                      project_id, default_author_id(project_id), "Unknown", created_at);
  if (!r)
    return std::unexpected(r.error());
  return {};
}

// Prepares the statement once and binds it anew for each row. It opens no transaction: if a row
// fails, for instance because its section_id is already in the table, the rows before it are
// undone only when the caller's own transaction rolls back. To replace a file's sections, call
// delete_sections_for_file first, within the same transaction.
std::expected<void, std::string> insert_sections(Database& db, std::string_view project_id,
                                                 std::span<const SectionRow> rows) {
  if (rows.empty())
    return {};
  const std::string created_at = utils::now_rfc3339();
  auto stmt =
      db.prepare_cached("INSERT INTO sections (section_id, project_id, file_id, author_id, "
                        "section_index, char_start, char_end, section_hash, token_estimate, "
                        "file_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                        "?10, ?11)");
  if (!stmt)
    return std::unexpected("Failed to prepare insert sections: " + stmt.error());
  for (const SectionRow& row : rows) {
    auto bound = (*stmt)->bind(row.section_id, project_id, row.file_id, row.author_id,
                               row.section_index, row.char_start, row.char_end, row.section_hash,
                               row.token_estimate, row.file_version, created_at);
    if (!bound)
      return std::unexpected("Failed to insert section: " + bound.error());
    if (auto r = (*stmt)->run(); !r)
      return std::unexpected("Failed to insert section: " + r.error());
  }
  return {};
}

std::expected<void, std::string> insert_sections(std::string_view project_id,
                                                 std::span<const SectionRow> rows) {
  // The overload repeats this test, but here it also keeps open_database from creating a store
  // just to write nothing.
  if (rows.empty())
    return {};
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return insert_sections(*db, project_id, rows);
}

std::expected<void, std::string> delete_sections_for_file(Database& db, std::string_view project_id,
                                                          std::string_view file_id) {
  return run_cached(db, "DELETE FROM sections WHERE project_id = ?1 AND file_id = ?2",
                    "Failed to delete sections for file: ", project_id, file_id);
}

std::expected<void, std::string> delete_sections_for_file(std::string_view project_id,
                                                          std::string_view file_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return delete_sections_for_file(*db, project_id, file_id);
}

// Links an entry to the section that holds its offset, then stores it. Offsets and bounds must
// count in the same unit and from the same start, or entries land in the wrong section. Like
// insert_sections, it leaves the transaction to the caller.
std::expected<void, std::string> insert_redaction_map(Database& db, std::string_view project_id,
                                                      std::string_view file_id,
                                                      std::span<const SectionBounds> sections,
                                                      std::span<const RedactionEntry> entries) {
  if (entries.empty())
    return {};
  const std::string created_at = utils::now_rfc3339();
  auto stmt = db.prepare_cached("INSERT INTO redaction_map (project_id, file_id, section_id, "
                                "original_value, replacement_value, rule_id, offset, created_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt)
    return std::unexpected("Failed to prepare insert redaction_map: " + stmt.error());
  for (const RedactionEntry& entry : entries) {
    // Stays empty when no section covers the offset; the section_id column allows NULL for this
    // case.
    std::optional<std::string_view> section;
    for (const SectionBounds& b : sections) {
      // The end is exclusive, so adjoining sections do not both claim an offset: with bounds 0 to
      // 100 and 100 to 250, offset 99 falls in the first section and 100 in the second. If
      // sections overlap, the first in the span wins.
      if (b.start <= entry.offset && entry.offset < b.end) {
        section = b.section_id;
        break;
      }
    }
    auto bound = (*stmt)->bind(project_id, file_id, section, entry.original_value,
                               entry.replacement_value, entry.rule_id, entry.offset, created_at);
    if (!bound)
      return std::unexpected("Failed to insert redaction_map row: " + bound.error());
    if (auto r = (*stmt)->run(); !r) {
      return std::unexpected("Failed to insert redaction_map row: " + r.error());
    }
  }
  return {};
}

std::expected<void, std::string> insert_redaction_map(std::string_view project_id,
                                                      std::string_view file_id,
                                                      std::span<const SectionBounds> sections,
                                                      std::span<const RedactionEntry> entries) {
  if (entries.empty())
    return {};
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return insert_redaction_map(*db, project_id, file_id, sections, entries);
}

// Matches by file and not by section, so rows with a NULL section_id go as well.
std::expected<void, std::string>
delete_redaction_for_file(Database& db, std::string_view project_id, std::string_view file_id) {
  return run_cached(db, "DELETE FROM redaction_map WHERE project_id = ?1 AND file_id = ?2",
                    "Failed to delete redaction_map for file: ", project_id, file_id);
}

std::expected<void, std::string> delete_redaction_for_file(std::string_view project_id,
                                                           std::string_view file_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return delete_redaction_for_file(*db, project_id, file_id);
}

// Ordered by rule_id, so the result does not depend on how the rows lie in the table. A project
// without rules gives an empty list, not an error.
std::expected<std::vector<AnonymizationRule>, std::string>
get_anonymization_rules(Database& db, std::string_view project_id) {
  auto stmt = db.prepare("SELECT project_id, rule_id, pattern, replacement_token, reversible "
                         "FROM anonymization_rules WHERE project_id = ?1 ORDER BY rule_id");
  if (!stmt)
    return std::unexpected("Failed to prepare get_anonymization_rules: " + stmt.error());
  if (auto b = stmt->bind(project_id); !b) {
    return std::unexpected("Failed to query anonymization_rules: " + b.error());
  }
  std::vector<AnonymizationRule> rules;
  // Has three results: an error, false when there are no more rows, and true after adding one
  // rule. The loop below puts one common prefix before the errors.
  auto read = [&]() -> std::expected<bool, std::string> {
    auto more = stmt->step();
    if (!more || !*more)
      return more;
    AnonymizationRule rule;
    VM_READ(rule.project_id, stmt->text(0));
    VM_READ(rule.rule_id, stmt->text(1));
    VM_READ(rule.pattern, stmt->text(2));
    VM_READ(rule.replacement_token, stmt->text(3));
    std::int64_t reversible = 0;
    VM_READ(reversible, stmt->int64(4));
    // The column holds an integer: 0 is false, and another value, be it 1 or 2, is true.
    rule.reversible = reversible != 0;
    rules.push_back(std::move(rule));
    return true;
  };
  while (true) {
    auto more = read();
    if (!more)
      return std::unexpected("Failed to read anonymization_rule row: " + more.error());
    if (!*more)
      break;
  }
  return rules;
}

std::expected<std::vector<AnonymizationRule>, std::string>
get_anonymization_rules(std::string_view project_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  return get_anonymization_rules(*db, project_id);
}

// Reads the project's rows in full, then sorts them in memory. NOT INDEXED stops SQLite from using
// an index on the table, so the rows arrive in table order, which the stable sort below keeps for
// ties.
std::expected<std::vector<SectionSummary>, std::string>
list_sections_for_project(std::string_view project_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  // Read in table order and sorted here: the store's sorter, fed through the file index, costs
  // more than the whole read for a pack of thousands of single-section files.
  auto stmt = db->prepare("SELECT section_id, file_id, author_id, section_index, section_hash, "
                          "token_estimate FROM sections NOT INDEXED WHERE project_id = ?1");
  if (!stmt)
    return std::unexpected("Failed to prepare list sections: " + stmt.error());
  if (auto b = stmt->bind(project_id); !b) {
    return std::unexpected("Failed to query sections: " + b.error());
  }
  std::vector<SectionSummary> out;
  auto read = [&]() -> std::expected<bool, std::string> {
    auto more = stmt->step();
    if (!more || !*more)
      return more;
    SectionSummary s;
    VM_READ(s.section_id, stmt->text(0));
    VM_READ(s.file_id, stmt->text(1));
    VM_READ(s.author_id, stmt->text(2));
    VM_READ(s.section_index, stmt->int32(3));
    VM_READ(s.section_hash, stmt->text(4));
    VM_READ(s.token_estimate, stmt->int32(5));
    out.push_back(std::move(s));
    return true;
  };
  while (true) {
    auto more = read();
    if (!more)
      return std::unexpected("Failed to read section row: " + more.error());
    if (!*more)
      break;
  }
  // By file, then position; rows that tie keep their table order. The rows move once.
  std::vector<std::uint32_t> order(out.size());
  // Starts as 0, 1, 2 and so on, so that the sort moves small numbers and not rows full of
  // strings. Rows (b, 0), (a, 1), (a, 0) end as 2, 1, 0: the two sections of a by position, then
  // that of b.
  for (std::uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // The comparison reads `out`, so no row may be moved out of it until the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (const int c = out[a].file_id.compare(out[b].file_id); c != 0)
      return c < 0;
    return out[a].section_index < out[b].section_index;
  });
  std::vector<SectionSummary> sorted;
  sorted.reserve(out.size());
  // An index occurs once in `order`, so no row is moved twice. The strings in `out` are spent
  // after this.
  for (const std::uint32_t i : order)
    sorted.push_back(std::move(out[i]));
  return sorted;
}

// Turns the rows into one JSON array, by file and then by offset; a project without redactions
// gives "[]". The document holds the original values next to their replacements, so whoever has it
// can undo the redaction.
std::expected<std::string, std::string> export_redaction_map_json(std::string_view project_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto rows = read_rows<OrderedJson>(
      *db,
      "SELECT file_id, section_id, original_value, replacement_value, rule_id, offset, "
      "created_at FROM redaction_map WHERE project_id = ?1 ORDER BY file_id, offset",
      project_id, [](const Statement& s) -> std::expected<OrderedJson, std::string> {
        std::optional<std::string> file_id, section_id;
        std::string original, replacement, rule_id, created_at;
        std::int32_t offset = 0;
        VM_READ(file_id, s.optional_text(0));
        VM_READ(section_id, s.optional_text(1));
        VM_READ(original, s.text(2));
        VM_READ(replacement, s.text(3));
        VM_READ(rule_id, s.text(4));
        VM_READ(offset, s.int32(5));
        VM_READ(created_at, s.text(6));
        // ordered_json writes keys in the order of assignment, so the order of these lines is the
        // order in the document, here alphabetical.
        OrderedJson o = OrderedJson::object();
        o["created_at"] = created_at;
        o["file_id"] = optional_json(file_id);
        o["offset"] = offset;
        o["original_value"] = original;
        o["replacement_value"] = replacement;
        o["rule_id"] = rule_id;
        o["section_id"] = optional_json(section_id);
        return o;
      });
  if (!rows) {
    return std::unexpected(rows_error(rows.error(), "Failed to prepare export redaction_map: ",
                                      "Failed to query redaction_map: ", ""));
  }
  return serialise(OrderedJson(std::move(*rows)), "Failed to serialize redaction_map JSON: ");
}

// Builds one object per file_metadata row, its keys again alphabetical. The four columns are
// nullable and go out as null when unset; rows without a file_id come first, since SQLite sorts
// NULL lowest.
std::expected<std::string, std::string> export_version_metadata_json(std::string_view project_id) {
  auto db = open_database(project_id);
  if (!db)
    return std::unexpected(db.error());
  auto rows = read_rows<OrderedJson>(
      *db,
      "SELECT file_id, version_number, checksum, version_timestamp FROM file_metadata WHERE "
      "project_id = ?1 ORDER BY file_id",
      project_id, [](const Statement& s) -> std::expected<OrderedJson, std::string> {
        std::optional<std::string> file_id, checksum, version_timestamp;
        std::optional<std::int32_t> version_number;
        VM_READ(file_id, s.optional_text(0));
        VM_READ(version_number, s.optional_int32(1));
        VM_READ(checksum, s.optional_text(2));
        VM_READ(version_timestamp, s.optional_text(3));
        OrderedJson o = OrderedJson::object();
        o["checksum"] = optional_json(checksum);
        o["file_id"] = optional_json(file_id);
        o["version_number"] = version_number ? OrderedJson(*version_number) : OrderedJson(nullptr);
        o["version_timestamp"] = optional_json(version_timestamp);
        return o;
      });
  if (!rows) {
    return std::unexpected(rows_error(rows.error(), "Failed to prepare export version_metadata: ",
                                      "Failed to query file_metadata: ", ""));
  }
  return serialise(OrderedJson(std::move(*rows)), "Failed to serialize version_metadata JSON: ");
}

// Searches the stores one by one, since the section id does not tell which project holds it. A
// store that cannot be opened or queried is passed over like one without the section, so that it
// does not block a match in another. Once the section is found the search is over: a failure to
// read its file's row is returned, not skipped.
std::expected<ProvenanceRecord, std::string> query_provenance(std::string_view section_id) {
  auto support = utils::ensure_app_support_dir();
  if (!support)
    return std::unexpected(support.error());
  auto listed = list_project_folders(*support / "projects");
  if (!listed && listed.error().stage == ProjectFolderError::Stage::open)
    return std::unexpected("Failed to read projects dir: " + listed.error().message);
  // A failing entry ends the search with the folders listed before it.
  std::vector<std::string> names;
  for (auto& folder : listed ? *listed : listed.error().listed) {
    // The name is used below as a project id that leads to a folder, so entries with no name or
    // with one that is not plain are left out.
    if (folder.name && utils::is_plain_name(*folder.name))
      names.push_back(std::move(*folder.name));
  }
  // Fixes the order of the search, which a directory listing does not: if two stores hold the same
  // section id, the one whose folder sorts first answers.
  std::sort(names.begin(), names.end());

  struct Found {
    std::string project_id, file_id, author_id, section_hash;
  };
  for (const std::string& project_id : names) {
    // Has to come before open_database, which would create a metadata.db in a folder that has
    // none.
    if (!database_exists(project_id))
      continue;
    // Opening also brings an older store to the current schema, so a search may write to the
    // stores it passes.
    auto db = open_database(project_id);
    if (!db)
      continue;
    // section_id is the table's primary key, so at most one row matches. The project id comes from
    // the row, not from the folder name.
    auto found = db->query_row(
        "SELECT s.project_id, s.file_id, s.author_id, s.section_hash FROM sections s WHERE "
        "s.section_id = ?1",
        [](const Statement& s) -> std::expected<Found, std::string> {
          Found f;
          VM_READ(f.project_id, s.text(0));
          VM_READ(f.file_id, s.text(1));
          VM_READ(f.author_id, s.text(2));
          VM_READ(f.section_hash, s.text(3));
          return f;
        },
        section_id);
    if (!found)
      continue;

    struct Version {
      std::optional<std::int32_t> number;
      std::optional<std::string> checksum, timestamp;
    };
    // A section whose file has no row in file_metadata gives an error here, not a record with
    // gaps.
    auto version = db->query_row(
        "SELECT version_number, checksum, version_timestamp FROM file_metadata WHERE "
        "project_id = ?1 AND file_id = ?2",
        [](const Statement& s) -> std::expected<Version, std::string> {
          Version v;
          VM_READ(v.number, s.optional_int32(0));
          VM_READ(v.checksum, s.optional_text(1));
          VM_READ(v.timestamp, s.optional_text(2));
          return v;
        },
        found->project_id, found->file_id);
    if (!version) {
      return std::unexpected("Failed to query file_metadata for provenance: " + version.error());
    }
    // Version, checksum and time are those of the file's row as it stands now; the section's own
    // file_version is not consulted. A NULL version counts as 1, the column's default, whereas
    // export_version_metadata_json writes it as null.
    return ProvenanceRecord{found->project_id,
                            found->file_id,
                            found->author_id,
                            version->number.value_or(1),
                            std::move(version->checksum),
                            found->section_hash,
                            std::move(version->timestamp)};
  }
  // Also the result when stores were passed over, so it does not prove that the section is in none
  // of them.
  return std::unexpected(fmt::format("Section not found: {}", section_id));
}

// Keeps the order of `rules`. The keys follow the order of assignment, which unlike in the exports
// above is not alphabetical.
std::string write_anonymization_rules_json(std::span<const AnonymizationRule> rules) {
  // Made an array at once, because a default JSON value with nothing added would print as null and
  // not as "[]".
  OrderedJson list = OrderedJson::array();
  for (const AnonymizationRule& r : rules) {
    OrderedJson o = OrderedJson::object();
    o["project_id"] = r.project_id;
    o["rule_id"] = r.rule_id;
    o["pattern"] = r.pattern;
    o["replacement_token"] = r.replacement_token;
    o["reversible"] = r.reversible;
    list.push_back(std::move(o));
  }
  return indented(list);
}

// Writes a single line: an indent of -1 selects the compact form. Invalid UTF-8 is replaced as in
// indented, so it does not make the dump throw.
std::string write_provenance_record_json(const ProvenanceRecord& record) {
  OrderedJson o = OrderedJson::object();
  o["project_id"] = record.project_id;
  o["file_id"] = record.file_id;
  o["author_id"] = record.author_id;
  o["version_number"] = record.version_number;
  o["checksum"] = optional_json(record.checksum);
  o["section_hash"] = record.section_hash;
  o["timestamp"] = optional_json(record.timestamp);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vellumark::store
