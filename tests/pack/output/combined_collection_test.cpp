/*
 * Exercises the two steps behind a combined Markdown body: collect_combined_export_md_paths picks
 * and orders the files of a folder, and build_combined_body_from_md_paths reads them and joins
 * them in the order given. The tests work on real files in a TempDir of their own. Both functions
 * return either a value or an error text, and the last test also captures the log lines through a
 * test sink, because failures are expected in both places.
 */
#include "pack/output/combined_collection.hpp"

#include "support/temp_dir.hpp"
#include "utils/log.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reduces paths to file names in the same order, so expected lists do not depend on where the
// temporary folder lies.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    out.push_back(p.filename().string());
  return out;
}

TEST(CombinedCollection, ChoosesAndOrdersTheCombinedDocuments) {
  TempDir dir;
  for (const char* f :
       {"files.md", "knowledge.md", "emails_part2.md", "emails_part1.md", "email.md", "zeta.md",
        "Files.md", "knowledge-index.md", "Notes_context_2025-01-02-v3.md",
        "Notes_context_2025-01-02-v1_part2.md", "project_context_old.md",
        "Notes_context_2025-1-2-v1.md", "x.txt", "x.MD", ".md", "vellumark_pack_navigation.json"}) {
    dir.write(f, "x");
  }
  dir.write("\xff\xfe.md", "x");     // not valid UTF-8: rank 3, never dropped by name
  dir.write("nested/files.md", "x"); // not listed: no recursion

  auto got = collect_combined_export_md_paths(dir.path());
  ASSERT_TRUE(got) << got.error();
  // The lowercase emails, files and knowledge names lead, with parts in ascending order. The rest
  // follow in byte order, so the capitals F and N come before e and z, and 0xFF comes last. The
  // unpadded date in 2025-1-2 keeps that file listed, while the padded context names are left out.
  EXPECT_EQ(names(*got),
            (std::vector<std::string>{"emails_part1.md", "emails_part2.md", "files.md",
                                      "knowledge.md", "Files.md", "Notes_context_2025-1-2-v1.md",
                                      "email.md", "zeta.md", "\xff\xfe.md"}));
  for (const auto& p : *got)
    EXPECT_EQ(p.parent_path(), dir.path());
}

TEST(CombinedCollection, BodyEndsEveryDocumentWithABlankLine) {
  TempDir dir;
  const auto e = dir.write("emails.md", "B\n");
  const auto f = dir.write("files.md", "A");
  const auto empty = dir.write("knowledge.md", "");
  const auto blank = dir.write("z.md", "C\n\n\n");
  // Text that already ends in a newline gets one more and other text gets two: "B\n" and "A" both
  // end in two newlines, the empty file adds two, and "C\n\n\n" grows to four.
  auto body = build_combined_body_from_md_paths({e, f, empty, blank});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "B\n\nA\n\n\n\nC\n\n\n\n");
  EXPECT_EQ(build_combined_body_from_md_paths({}), "");
}

TEST(CombinedCollection, FailuresNameWhatCouldNotBeRead) {
  std::vector<std::string> lines;
  utils::set_log_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  TempDir dir;
  // A directory with an .md name is still listed, since the listing goes by name, and fails only
  // when it is read.
  fs::create_directories(dir / "y.md");
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the file opens but its
  // text is invalid.
  const auto bad = dir.write("files.md", "\xc3(");

  auto listed = collect_combined_export_md_paths(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"files.md", "y.md"}));
  auto folder = build_combined_body_from_md_paths({dir / "y.md"});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Failed to read file: ")) << folder.error();
  EXPECT_EQ(lines.back().rfind(
                "[ERROR] [export] Failed to read \"" + (dir / "y.md").string() + "\": ", 0),
            0u)
      << lines.back();

  auto invalid = build_combined_body_from_md_paths({bad});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Failed to read file: ")) << invalid.error();

  // Files are read side by side: the first failure in order is the one reported and logged.
  const auto good = dir.write("a.md", "A");
  // Drops the earlier failures so that the count of one below covers this call alone.
  lines.clear();
  auto first = build_combined_body_from_md_paths({good, dir / "y.md", good, bad, good});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), folder.error());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR] [export] Failed to read \"" + (dir / "y.md").string(), 0), 0u)
      << lines[0];

  auto missing = collect_combined_export_md_paths(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read combined directory: "))
      << missing.error();
  EXPECT_TRUE(lines.back().starts_with("[ERROR] [export] Failed to read combined directory: "));

  // An empty folder is a success with no paths, unlike the absent folder above, which is an error.
  TempDir empty_dir;
  auto none = collect_combined_export_md_paths(empty_dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  utils::set_log_sink_for_tests(nullptr);
}

} // namespace
} // namespace vellumark::pack
