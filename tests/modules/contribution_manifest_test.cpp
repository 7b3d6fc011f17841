/*
 * Pins down the JSON form of the contribution manifest from both sides. The first test feeds
 * hand-written text to the parser: one sparse document it accepts, then a table it rejects. The
 * second writes a manifest to a temporary folder, compares the file's exact text, and parses that
 * text back into an equal value.
 */
#include "contribution_manifest.hpp"

#include "support/temp_dir.hpp"
#include "utils/fs.hpp"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

constexpr std::string_view kSection =
    R"({"section_id":"s1","file_id":"f1","section_index":0,"token_estimate":12,"hash":"ab","author_id":"a1"})";

TEST(ContributionManifest, ReaderDefaultsAndRequiredKeys) {
  // A null email and an absent organization both read as empty optionals. The document also lacks
  // `files` and carries the unknown key `x`; neither makes parsing fail.
  const std::string author = R"({"author_id":"a1","name":"Unknown","files":["f1"],"email":null})";
  auto no_files = parse_contribution_manifest(R"({"authors":[)" + author + R"(],"sections":[)" +
                                              std::string(kSection) +
                                              R"(],"anonymization":{"enabled":false},"x":1})");
  ASSERT_TRUE(no_files) << no_files.error();
  EXPECT_TRUE(no_files->files.empty());
  EXPECT_FALSE(no_files->authors[0].email);
  EXPECT_FALSE(no_files->authors[0].organization);
  EXPECT_EQ(no_files->sections[0].token_estimate, 12);

  // An error needs only to contain the fragment beside its text. The token estimate 3000000000 is
  // well-formed JSON but exceeds 2147483647, the largest signed 32-bit integer. A repeated key is
  // an error, not a case of the last one winning.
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
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

TEST(ContributionManifest, WrittenSortedIndentedAndReadBack) {
  testing::TempDir dir;
  ContributionManifest m;
  m.authors.push_back({"a1", "Unknown", std::nullopt, std::nullopt, {"f1", "f2"}});
  m.sections.push_back({"s1", "f1", 0, 12, "ab", "a1"});
  m.files.push_back(
      {"file:///d/a.txt", "/p/individual/a.md", core::ConversionStatus::Success, std::nullopt});
  m.files.push_back({"file:///d/b.pdf", "/p/individual/b.md", core::ConversionStatus::Failed,
                     core::ConversionErrorCode::CorruptDocument});
  // The rule count 7 does not reach the file: with anonymization disabled, only `enabled` is
  // written.
  ASSERT_TRUE(write_contribution_manifest(dir.path(), m, {false, 7}));
  auto text = utils::read_file(dir / "contribution-manifest.json");
  ASSERT_TRUE(text);
  // Keys are in alphabetical order at every level. Empty optionals differ by type: an author's
  // email and organization are left out, while a file's error code is written as null.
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
  auto back = parse_contribution_manifest(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  const auto on = contribution_manifest_json(m, {true, 3});
  EXPECT_EQ(on["anonymization"].dump(), R"({"enabled":true,"rule_count":3})");
}

} // namespace
} // namespace vellumark
