/*
 * Checks what a project's store keeps about sections, redactions, anonymization rules and file
 * versions, and how these are listed, exported as JSON and traced back to their source. Each test
 * works in its own ScopedHome; those that need rows call seed_project first, then write through
 * the library or with plain SQL where a value must be NULL or of the wrong type. Where timestamps
 * are written by the library, a fixed clock makes the exported text exact. The provenance tests go
 * across several projects and depend on the order of their folder names.
 */
#include "store/database.hpp"

#include "support/scoped_home.hpp"
#include "support/store_fixture.hpp"
#include "utils/fs.hpp"
#include "utils/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::store {
namespace {

namespace fs = std::filesystem;
using store_testing::exec_in;
using store_testing::seed_project;
using ::testing::ElementsAre;
using vellumark::testing::ScopedHome;

const utils::TimePoint kT = utils::from_unix_seconds(1709294400); // 2024-03-01T12:00:00Z

// Derives the hash and the character range from the index, so a row can be recognised after
// reading: index 1 gives "hash-1" and the range 10 to 20. The last two values are the token
// estimate 3 and the file version 2.
SectionRow section(std::string id, std::string file, std::int32_t index) {
  return SectionRow{std::move(id),
                    std::move(file),
                    "author",
                    "hash-" + std::to_string(index),
                    index,
                    index * 10,
                    index * 10 + 10,
                    3,
                    2};
}

TEST(Identifiers, AreVersion5UuidsOfProjectAndName) {
  // The fixed value guards the stored data: identifiers already written to stores would no longer
  // match if the computation changed.
  EXPECT_EQ(compute_file_id("p", "/a/b.txt"), "b1fa775c-b329-5caa-904b-b0af96ecee7f");
  EXPECT_EQ(compute_file_id("p", "/a/b.txt"), compute_file_id("p", "/a/b.txt"));
  EXPECT_EQ(default_author_id("p"), "b2ee30d3-8d9e-581c-8a0f-beaac68e1d15");
  // The default author's name is not hashed as the bare word "default", so a file with that path
  // does not share its identifier.
  EXPECT_NE(default_author_id("p"), compute_file_id("p", "default"));
}

TEST(Sections, EmptyListsCreateNoStore) {
  ScopedHome home;
  // An empty list returns success before any store is opened, so even the support folder is not
  // created.
  EXPECT_TRUE(insert_sections("p", {}));
  EXPECT_TRUE(insert_redaction_map("p", "f", {}, {}));
  EXPECT_FALSE(fs::exists(home.support_dir()));
}

TEST(Sections, InsertListDeleteAndTheFirstFailureKeepsEarlierRows) {
  ScopedHome home;
  utils::ScopedFixedClock clock(kT);
  seed_project("p");
  // The rows are given out of order, so the listing below has to sort them by itself.
  const std::vector<SectionRow> rows = {section("b:0", "fb", 0), section("a:1", "fa", 1),
                                        section("a:0", "fa", 0)};
  ASSERT_TRUE(insert_sections("p", rows));

  auto listed = list_sections_for_project("p");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& s : *listed)
    order.push_back(s.section_id);
  EXPECT_THAT(order, ElementsAre("a:0", "a:1", "b:0"));
  EXPECT_EQ(listed->at(1).section_hash, "hash-1");
  EXPECT_EQ(listed->at(1).token_estimate, 3);

  auto db = open_database("p");
  // Reads the stored row directly to check the project, range, version and creation time. For
  // index 1 the range is 10 to 20, and the time comes from the fixed clock.
  auto stored = db->query_row(
      "SELECT project_id || '|' || char_start || '|' || char_end || '|' || file_version || '|' "
      "|| created_at FROM sections WHERE section_id = ?1",
      [](const Statement& s) { return s.text(0); }, "a:1");
  EXPECT_EQ(stored.value_or(""), "p|10|20|2|2024-03-01T12:00:00+00:00");

  // The rows are inserted one at a time without a common rollback. The first goes in, the second
  // repeats an existing id and stops the call, which gives 3 + 1 = 4 rows.
  const std::vector<SectionRow> again = {section("c:0", "fc", 0), section("a:0", "fa", 0),
                                         section("d:0", "fd", 0)};
  auto dup = insert_sections("p", again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Failed to insert section: UNIQUE constraint failed: sections.section_id");
  EXPECT_EQ(list_sections_for_project("p")->size(), 4u); // c:0 stayed, d:0 never came

  ASSERT_TRUE(delete_sections_for_file("p", "fa"));
  order.clear();
  const auto remaining = list_sections_for_project("p");
  ASSERT_TRUE(remaining);
  for (const auto& s : *remaining)
    order.push_back(s.section_id);
  EXPECT_THAT(order, ElementsAre("b:0", "c:0"));
}

TEST(Redactions, AttachToTheFirstSectionHoldingTheOffsetAndExportSorted) {
  ScopedHome home;
  utils::ScopedFixedClock clock(kT);
  seed_project("p");
  // s3 overlaps both other sections, so the order of this list decides which one an offset belongs
  // to. The start of a range is included and its end is not.
  const std::vector<SectionBounds> bounds = {{"s1", 0, 10}, {"s2", 10, 20}, {"s3", 5, 15}};
  const std::vector<RedactionEntry> entries = {
      {"bob@example.com", "[EMAIL]", "email", 20}, // past every section: none
      {"Alice", "[NAME]", "name", 10},             // [10, 20) holds it, [0, 10) does not
      {"Carol", "[NAME]", "name", 7},              // s1 and s3 both hold it: s1 comes first
  };
  ASSERT_TRUE(insert_redaction_map("p", "f1", bounds, entries));
  // The quote inside the value tests the escaping in the JSON. With no sections given, the entry
  // is stored with a NULL section_id.
  const std::vector<RedactionEntry> loose = {{"x\"y", "[Q]", "q", 3}};
  ASSERT_TRUE(insert_redaction_map("p", "f0", {}, loose));

  auto json = export_redaction_map_json("p");
  ASSERT_TRUE(json) << json.error();
  // The export is sorted by file and then by offset, not by insertion: f0 was added last but comes
  // first, and f1 follows with 7, 10 and 20. The keys of each object are in alphabetical order.
  EXPECT_EQ(*json, R"([
  {
    "created_at": "2024-03-01T12:00:00+00:00",
    "file_id": "f0",
    "offset": 3,
    "original_value": "x\"y",
    "replacement_value": "[Q]",
    "rule_id": "q",
    "section_id": null
  },
  {
    "created_at": "2024-03-01T12:00:00+00:00",
    "file_id": "f1",
    "offset": 7,
    "original_value": "Carol",
    "replacement_value": "[NAME]",
    "rule_id": "name",
    "section_id": "s1"
  },
  {
    "created_at": "2024-03-01T12:00:00+00:00",
    "file_id": "f1",
    "offset": 10,
    "original_value": "Alice",
    "replacement_value": "[NAME]",
    "rule_id": "name",
    "section_id": "s2"
  },
  {
    "created_at": "2024-03-01T12:00:00+00:00",
    "file_id": "f1",
    "offset": 20,
    "original_value": "bob@example.com",
    "replacement_value": "[EMAIL]",
    "rule_id": "email",
    "section_id": null
  }
])");

  ASSERT_TRUE(delete_redaction_for_file("p", "f1"));
  const auto after = export_redaction_map_json("p");
  ASSERT_TRUE(after);
  // Each entry is one flat object and the remaining values hold no brace, so counting opening
  // braces counts entries.
  EXPECT_EQ(std::count(after->begin(), after->end(), '{'), 1);
  EXPECT_NE(after->find("\"f0\""), std::string::npos);
}

TEST(Exports, EmptyProjectsExportEmptyLists) {
  ScopedHome home;
  seed_project("p");
  EXPECT_EQ(export_redaction_map_json("p").value(), "[]");
  EXPECT_EQ(export_version_metadata_json("p").value(), "[]");
  EXPECT_THAT(get_anonymization_rules("p").value(), ElementsAre());
}

TEST(Exports, VersionMetadataPutsRowsWithoutFileIdFirstAndWritesNulls) {
  ScopedHome home;
  seed_project("p");
  // The row without a file_id is inserted second. It still comes first in the export, because
  // SQLite sorts NULL before any text.
  exec_in("p", R"sql(
INSERT INTO file_metadata (project_id, file_path, file_id, checksum, version_number,
  version_timestamp) VALUES ('p', '/b', 'fb', 'cb', 2, '2024-03-01T12:00:00+00:00'),
  ('p', '/a', NULL, NULL, NULL, NULL);
)sql");
  EXPECT_EQ(export_version_metadata_json("p").value(), R"([
  {
    "checksum": null,
    "file_id": null,
    "version_number": null,
    "version_timestamp": null
  },
  {
    "checksum": "cb",
    "file_id": "fb",
    "version_number": 2,
    "version_timestamp": "2024-03-01T12:00:00+00:00"
  }
])");

  // The column is declared INTEGER, but SQLite keeps text that is not a number as text. The export
  // must report this and not write a wrong number.
  exec_in("p", "UPDATE file_metadata SET version_number = 'two' WHERE file_path = '/b'");
  auto bad = export_version_metadata_json("p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "column 1 (version_number) holds text, expected an integer");
}

TEST(AnonymizationRules, ReadInRuleOrderAndWrittenIndented) {
  ScopedHome home;
  seed_project("p");
  // r2 is inserted before r1 to test the ordering. The 2 in reversible shows that any non-zero
  // number reads as true.
  exec_in("p", "INSERT INTO anonymization_rules VALUES ('p', 'r2', 'b+', '[B]', 0, 't'), "
               "('p', 'r1', 'a+', '[A]', 2, 't')");
  auto rules = get_anonymization_rules("p");
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ(rules->at(0).rule_id, "r1");
  EXPECT_TRUE(rules->at(0).reversible);
  EXPECT_FALSE(rules->at(1).reversible);

  EXPECT_EQ(write_anonymization_rules_json({}), "[]");
  // The span covers only the first rule. The keys keep the order of the rule's fields here, unlike
  // the alphabetical order of the other exports.
  EXPECT_EQ(write_anonymization_rules_json(std::span(rules->data(), 1)), R"([
  {
    "project_id": "p",
    "rule_id": "r1",
    "pattern": "a+",
    "replacement_token": "[A]",
    "reversible": true
  }
])");

  // The text stays text in this column as well. The error keeps the prefix of the reading
  // function, and one bad row fails the whole list.
  exec_in("p", "UPDATE anonymization_rules SET reversible = 'yes' WHERE rule_id = 'r2'");
  EXPECT_EQ(get_anonymization_rules("p").error(),
            "Failed to read anonymization_rule row: column 4 (reversible) holds text, expected an "
            "integer");
}

// Gives its tests a home for several projects and a helper that stores one section. The home is a
// member, so it is in place before the test body runs.
class Provenance : public ::testing::Test {
protected:
  static void add_section(const std::string& project, const std::string& section_id,
                          const std::string& file_id, const std::string& hash) {
    // The author id contains the project's name, so a record tells which project's store it was
    // read from.
    SectionRow row{section_id, file_id, "auth-" + project, hash, 0, 0, 10, 3, 1};
    ASSERT_TRUE(insert_sections(project, std::span(&row, 1)));
  }
  ScopedHome home_;
};

TEST_F(Provenance, AnswersFromTheFirstProjectInNameOrder) {
  // b is created before a, so the answer from a shows that the names decide and not the order of
  // creation.
  seed_project("b");
  seed_project("a");
  add_section("b", "s1", "fb", "hash-b");
  add_section("a", "s1", "fa", "hash-a");
  // The NULL version_number appears as 1 in the record below, while the NULL version_timestamp
  // stays null.
  exec_in("a", "INSERT INTO file_metadata (project_id, file_path, file_id, checksum, "
               "version_number, version_timestamp) VALUES ('a', '/x', 'fa', 'ca', NULL, NULL)");
  // A folder without a store and one whose store cannot be opened are passed over.
  fs::create_directories(home_.project_dir("0-empty"));
  // Digits sort before letters, so the search meets both of these folders before it reaches a.
  fs::create_directories(home_.project_dir("00-corrupt"));
  ASSERT_TRUE(utils::write_file(home_.store_path("00-corrupt"), std::string(2048, 'z')));

  auto record = query_provenance("s1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(write_provenance_record_json(*record),
            R"({"project_id":"a","file_id":"fa","author_id":"auth-a","version_number":1,)"
            R"("checksum":"ca","section_hash":"hash-a","timestamp":null})");
  // The search must not create a store in a folder that has none, and must leave the unreadable
  // file as it was.
  EXPECT_FALSE(fs::exists(home_.store_path("0-empty")));
  EXPECT_EQ(utils::read_file(home_.store_path("00-corrupt")).value_or(""), std::string(2048, 'z'));

  EXPECT_EQ(query_provenance("nope").error(), "Section not found: nope");
}

TEST_F(Provenance, FoundSectionWithoutFileRowEndsTheSearch) {
  seed_project("a");
  seed_project("b");
  add_section("a", "s2", "fa", "h");
  add_section("b", "s2", "fb", "h");
  // Only b gets a file row. The section is found in a first, so the missing row there is an error
  // and b's complete record is not used instead.
  exec_in("b", "INSERT INTO file_metadata (project_id, file_path, file_id, version_number, "
               "version_timestamp) VALUES ('b', '/y', 'fb', 4, 't')");
  EXPECT_EQ(query_provenance("s2").error(),
            "Failed to query file_metadata for provenance: Query returned no rows");

  // With its file row in place a gives the answer. The version is 3 and not b's 4, and the
  // checksum that was left out reads as empty.
  exec_in("a", "INSERT INTO file_metadata (project_id, file_path, file_id, version_number, "
               "version_timestamp) VALUES ('a', '/x', 'fa', 3, '2024-03-01T12:00:00+00:00')");
  auto record = query_provenance("s2");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->version_number, 3);
  EXPECT_EQ(record->checksum, std::nullopt);
  EXPECT_EQ(record->timestamp, "2024-03-01T12:00:00+00:00");
}

} // namespace
} // namespace vellumark::store
