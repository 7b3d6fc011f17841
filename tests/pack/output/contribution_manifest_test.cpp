/*
 * Pins the manifest's JSON format from both ends: what the reader accepts, fills in or refuses,
 * and the exact bytes the writer puts on disk. A manifest built in memory is written into a
 * temporary directory, read back as text, parsed again and compared with the one it came from. The
 * text writer is held to the two-space dump of the JSON value built from the same data, so a
 * change to one has to be matched in the other.
 */
#include "pack/output/contribution_manifest.hpp"

#include "support/temp_dir.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

// Holds all six keys of a section, so a test that splices it in can fail only for what stands
// around it.
constexpr std::string_view kSection =
    R"({"section_id":"s1","file_id":"f1","section_index":0,"token_estimate":12,"hash":"ab","author_id":"a1"})";

TEST(ContributionManifest, ReaderDefaultsAndRequiredKeys) {
  // The email is an explicit null and the organization key is absent; the reader must give an
  // empty optional for both.
  const std::string author = R"({"author_id":"a1","name":"Unknown","files":["f1"],"email":null})";
  // There is no top-level "files" key and there is an unknown key "x": the first must read as an
  // empty list and the second must be ignored.
  auto no_files = parse_contribution_manifest(R"({"authors":[)" + author + R"(],"sections":[)" +
                                              std::string(kSection) +
                                              R"(],"anonymization":{"enabled":false},"x":1})");
  ASSERT_TRUE(no_files) << no_files.error();
  EXPECT_TRUE(no_files->files.empty());
  EXPECT_FALSE(no_files->authors[0].email);
  EXPECT_FALSE(no_files->authors[0].organization);
  EXPECT_EQ(no_files->sections[0].token_estimate, 12);

  // Each text breaks one rule. Sections and authors are required even when empty, unlike files.
  // The token estimate 3000000000 is above 2147483647, the largest signed 32-bit value, and must
  // be refused instead of wrapping to a negative number. A repeated key is an error, not a case of
  // the last one winning, and so is text after the closing brace.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"authors":[]})", "missing field `sections`"},
      {R"({"sections":[]})", "missing field `authors`"},
      {R"({"authors":[],"sections":[{"section_id":"s","file_id":"f","section_index":0,"token_estimate":3000000000,"hash":"h","author_id":"a"}]})",
       "invalid value"},
      {R"({"authors":[],"sections":[],"files":[{"source_uri":"file:///a","output_path":"/o","status":"done"}]})",
       "unknown variant `done`"},
      {R"({"authors":[],"authors":[],"sections":[]})", "duplicate field `authors`"},
      {R"({"authors":[],"sections":[]} x)", "trailing"},
  };
  for (const auto& [text, fragment] : failures) {
    auto r = parse_contribution_manifest(text);
    ASSERT_FALSE(r) << text;
    // Only a fragment is looked for, so the rest of the message, such as a position, may change
    // without breaking the test.
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

TEST(ContributionManifest, WrittenSortedIndentedAndReadBack) {
  testing::TempDir dir;
  ContributionManifest m;
  // The two empty optionals are the email and the organization. Their keys are left out of the
  // written author, whereas a file without an error code is written with "error_code": null.
  m.authors.push_back({"a1", "Unknown", std::nullopt, std::nullopt, {"f1", "f2"}});
  m.sections.push_back({"s1", "f1", 0, 12, "ab", "a1"});
  m.files.push_back(
      {"file:///d/a.txt", "/p/individual/a.md", convert::ConversionStatus::Success, std::nullopt});
  m.files.push_back({"file:///d/b.pdf", "/p/individual/b.md", convert::ConversionStatus::Failed,
                     convert::ConversionErrorCode::CorruptDocument});
  // The count 7 must not reach the file, because rule_count is written only when anonymization is
  // enabled.
  ASSERT_TRUE(write_contribution_manifest(dir.path(), m, {false, 7}));
  auto text = utils::read_file(dir / "contribution-manifest.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "anonymization": {
    "enabled": false
  },
  "authors": [
    {
      "author_id": "a1",
      "files": [
        "f1",
        "f2"
      ],
      "name": "Unknown"
    }
  ],
  "files": [
    {
      "error_code": null,
      "output_path": "/p/individual/a.md",
      "source_uri": "file:///d/a.txt",
      "status": "success"
    },
    {
      "error_code": "corrupt_document",
      "output_path": "/p/individual/b.md",
      "source_uri": "file:///d/b.pdf",
      "status": "failed"
    }
  ],
  "sections": [
    {
      "author_id": "a1",
      "file_id": "f1",
      "hash": "ab",
      "section_id": "s1",
      "section_index": 0,
      "token_estimate": 12
    }
  ]
})");
  // Equality here also proves that left-out keys and a null error code come back as empty
  // optionals.
  auto back = parse_contribution_manifest(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  const auto on = contribution_manifest_json(m, {true, 3});
  EXPECT_EQ(on["anonymization"].dump(), R"({"enabled":true,"rule_count":3})");
}

// The direct writer must give the library's bytes for every shape: optional members, empty
// lists, escapes, non-ASCII text and the anonymization count.
TEST(ContributionManifest, TextIsTheLibrarysIndentedDump) {
  ContributionManifest full;
  // The literals are split after \xA9 and \x94 because a hex escape takes in every hex digit that
  // follows: without the break, the "e" and the "2" would become part of the escape.
  full.authors.push_back({"a\"1",
                          "Ren\xC3\xA9"
                          "e\\",
                          std::string("r@x\n"),
                          std::string("Org\t\x01"),
                          {"f1", "f\xE2\x80\x94"
                                 "2"}});
  full.authors.push_back({"a2", "B", std::nullopt, std::string("O"), {}});
  full.authors.push_back({"a3", "C", std::string("c@x"), std::nullopt, {"f3"}});
  full.sections.push_back({"s1", "f1", 0, 12, "ab", "a1"});
  // Covers a negative index, the largest signed 32-bit estimate, an empty string and the byte
  // 0x7F, which lies outside the range JSON requires to be escaped.
  full.sections.push_back({"s2", "f1", -1, 2147483647, "", "a\x7F"});
  // Long texts with one byte to escape or one non-ASCII byte in every position of a word.
  for (const char* odd : {"\"", "\\", "\x1F", "\n", "\xC3\xA9", "\x7F"}) {
    // Offsets 0 to 8 cover each byte of an eight-byte word and the first byte of the next one.
    // Doubling the text puts the odd byte in a second place, 17 or 18 bytes further on, so it is
    // met at another alignment too.
    for (std::size_t at = 0; at < 9; ++at) {
      std::string text = "0123456789abcdef";
      text.insert(at, odd);
      full.sections.push_back({text, "f1", 1, 1, text + text, "a1"});
    }
  }
  full.files.push_back({"file:///d/\xF0\x9F\x98\x80.txt", "/p/individual/a.md",
                        convert::ConversionStatus::Success, std::nullopt});
  full.files.push_back({"file:///d/b.pdf", "/p/b\".md", convert::ConversionStatus::Failed,
                        convert::ConversionErrorCode::CorruptDocument});
  // The counts run from zero to the largest unsigned 64-bit value, and the last case has no
  // entries in any list.
  const std::pair<ContributionManifest, ManifestAnonymization> cases[] = {
      {full, {false, 7}},
      {full, {true, 0}},
      {full, {true, 18446744073709551615ull}},
      {ContributionManifest{}, {false, 0}}};
  for (const auto& [manifest, anon] : cases) {
    EXPECT_EQ(contribution_manifest_text(manifest, anon),
              contribution_manifest_json(manifest, anon).dump(2));
  }

  // Text that is not UTF-8 is refused as the library refuses it, and the file says "{}".
  ContributionManifest bad = full;
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  bad.sections[0].hash = "\xFF";
  EXPECT_THROW((void)contribution_manifest_text(bad, {}), nlohmann::json::exception);
  testing::TempDir dir;
  // The write reports success although the manifest could not be serialised, so a caller learns of
  // it only from the "{}" in the file.
  ASSERT_TRUE(write_contribution_manifest(dir.path(), bad, {}));
  EXPECT_EQ(*utils::read_file(dir / "contribution-manifest.json"), "{}");
}

} // namespace
} // namespace vellumark::pack
