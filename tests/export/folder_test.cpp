/*
 * Checks how export names are made and read back: a project name becomes a directory name, a name,
 * date and version become a bundle file stem, and the stem becomes one file name per part. The
 * recognisers and the version counter read such names again, so writer and readers must keep to
 * the same pattern. The version tests use real directories, as the next number comes from the
 * entries found there.
 */
#include "export/folder.hpp"
#include "pack/output/combined_collection.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ExportFolderName, SanitisesProjectNames) {
  const std::string letters150(150, 'a');
  // 99 letters, a full stop, then more: the cut at 100 ends in the full stop, which goes too.
  const std::string dot_at_100 = std::string(99, 'b') + "." + std::string(20, 'c');
  const struct {
    std::string in, out;
  } cases[] = {
      {"  Q3   Plan: draft?  ", "Q3 Plan- draft-"},
      {"Notes...", "Notes"},
      {"...", "ContextExport"},
      {"", "ContextExport"},
      {" \t\u3000 ", "ContextExport"},
      {"con", "_con"},
      {"Lpt3", "_Lpt3"},
      {"NUL", "_NUL"},
      {"con.txt", "con.txt"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"a\tb", "a b"},
      {"a\x01z", "a-z"},
      {"x\u0085y", "x y"}, // NEL is white space: a separator, not a control to replace
      {"x\u0090y", "x-y"}, // a C1 control that is not white space
      {"a<b>c|d\\e/f\"g*h", "a-b-c-d-e-f-g-h"},
      {"Café Notizen", "Café Notizen"},
      {letters150, std::string(100, 'a')},
      {dot_at_100, std::string(99, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_context_export_dir_name(c.in), c.out) << c.in;
  }
  // The default folder puts the name through the same rules: the spaces of " con " go first,
  // leaving con, which is then taken for a reserved name and prefixed.
  EXPECT_EQ(default_export_subdirectory("/p", " con "), fs::path("/p/_con"));
}

TEST(ExportBundleNames, StemsAndPartFiles) {
  const auto stem = export_bundle_file_stem("Field Notes", "2025-03-09", 1);
  EXPECT_EQ(stem, "Field Notes_context_2025-03-09-v1");
  EXPECT_EQ(export_bundle_filename(stem, 1, 1), stem + ".md");
  EXPECT_EQ(export_bundle_filename("S", 3, 2), "S_part2.md");
}

TEST(ExportBundleNames, RecognisesBundleFileNames) {
  // A name may itself hold _context_, as the third case does, but may not be empty; the date needs
  // two-digit months and days, the version at least one digit, and the extension is
  // case-sensitive.
  const struct {
    const char* name;
    bool bundle;
  } cases[] = {
      {"Notes_context_2025-03-09-v1.md", true},
      {"x_context_2025-03-09-v12_part3.md", true},
      {"a_context_b_context_2025-03-09-v1.md", true},
      {"_context_2025-03-09-v1.md", false},
      {"Notes_context_2025-3-9-v1.md", false},
      {"Notes_context_2025-03-09-v1.MD", false},
      {"Notes_context_2025-03-09-v1_part.md", false},
      {"Notes_context_2025-03-09-v.md", false},
      {"files.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack::is_llm_export_bundle_md_filename(c.name), c.bundle) << c.name;
  }
  // The name is matched literally: as a pattern, a+b would also accept aab. Notes-old must not
  // pass for Notes either.
  EXPECT_TRUE(is_export_bundle_file_of("a+b_context_2025-03-09-v2_part1.md", "a+b"));
  EXPECT_FALSE(is_export_bundle_file_of("aab_context_2025-03-09-v2.md", "a+b"));
  EXPECT_FALSE(is_export_bundle_file_of("Notes-old_context_2025-03-09-v2.md", "Notes"));
}

TEST(ExportBundleVersion, CountsBundlesOfTheSameNameAndDate) {
  TempDir dir;
  for (const char* f : {"Notes_context_2025-03-09-v1.md", "Notes_context_2025-03-09-v3_part2.md",
                        "Notes_context_2025-03-08-v7.md", "Notes-old_context_2025-03-09-v9.md",
                        "Notes_context_2025-03-09-v99999999999.md", "a+b_context_2025-03-09-v5.md",
                        "aab_context_2025-03-09-v8.md"}) {
    dir.write(f, "x");
  }
  fs::create_directories(dir / "Notes_context_2025-03-10-v4.md"); // any kind of entry counts

  // Versions 1 and 3 count, so 4 is next; the entry numbered 99999999999, too large for 32 bits,
  // is passed over, as are Notes-old and the other dates.
  EXPECT_EQ(next_export_bundle_version(dir.path(), "Notes", "2025-03-09"), 4u);
  EXPECT_EQ(next_export_bundle_version(dir.path(), "Notes", "2025-03-08"), 8u);
  EXPECT_EQ(next_export_bundle_version(dir.path(), "Notes", "2025-03-10"), 5u);
  EXPECT_EQ(next_export_bundle_version(dir.path(), "Notes", "2024-01-01"), 1u);
  EXPECT_EQ(next_export_bundle_version(dir.path(), "a+b", "2025-03-09"), 6u);

  TempDir top;
  top.write("N_context_2025-03-09-v4294967295.md", "x");
  // At the largest 32-bit value the result stays put instead of wrapping to 0.
  EXPECT_EQ(next_export_bundle_version(top.path(), "N", "2025-03-09"), 4294967295u);

  // A directory that does not exist is an error and not version 1, unlike a readable one with no
  // matching entry.
  auto missing = next_export_bundle_version(dir / "none", "Notes", "2025-03-09");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read export dir: ")) << missing.error();
}

} // namespace
} // namespace vellumark::export_
