/*
 * Checks how export parts are staged on several threads and then accepted in index order. Each
 * case gives write_export_parts_in_order one callback that writes a temporary and one that moves
 * it to its target, then compares the folder's listing with the names that should be left. A
 * refusal or an exception at index k must leave parts 0 to k-1 in place and no temporaries.
 */
#include "export/part_files.hpp"

#include "support/temp_dir.hpp"
#include "utils/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace vellumark::export_ {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Indexes count from zero, so a stop at index 17 keeps the 17 parts 0 to 16; that is why `kept`
// equals the index in each failing case.
struct RefusedPart {
  const char* name;
  std::optional<std::size_t> refused; // the part `accept` turns down
  std::optional<std::size_t> thrown;  // the part whose making throws
  std::size_t kept;                   // parts in place afterwards
};

class ExportPartFiles : public ::testing::TestWithParam<RefusedPart> {};

// Parts are made well ahead of the one that is refused, on several threads: whatever was written
// after it is taken away again, and the earlier parts keep their names.
TEST_P(ExportPartFiles, LeaveThePartsBeforeTheFirstRefusedOneAndNoTemporaries) {
  const RefusedPart c = GetParam();
  testing::TempDir dir;
  constexpr std::size_t kParts = 40;
  std::vector<fs::path> targets;
  std::vector<fs::path> temporaries;
  for (std::size_t k = 0; k < kParts; ++k) {
    targets.push_back(dir / ("Notes_context_2026-01-02-v1_part" + std::to_string(k + 1) + ".md"));
    temporaries.push_back(export_part_temporary_path(targets.back(), "2026-01-02-v1", k));
  }
  std::vector<std::size_t> accepted;
  const auto stage = [&](std::size_t k, const fs::path& temporary) {
    if (c.thrown && k == *c.thrown)
      throw std::runtime_error("no memory");
    return utils::write_file(temporary, "part " + std::to_string(k + 1)).has_value();
  };
  const auto accept = [&](std::size_t k, bool written, const fs::path& temporary) {
    EXPECT_TRUE(written);
    if (c.refused && k == *c.refused)
      return false;
    accepted.push_back(k);
    return move_export_part_into_place(temporary, targets[k]).has_value();
  };
  if (c.thrown) {
    // The exception thrown while staging has to come out of the call itself, and the checks below
    // still hold for it: parts 0 to 22 in place, the rest gone.
    EXPECT_THROW(write_export_parts_in_order(temporaries, 4, stage, accept), std::runtime_error);
  } else {
    write_export_parts_in_order(temporaries, 4, stage, accept);
  }

  std::vector<std::string> expected;
  for (std::size_t k = 0; k < c.kept; ++k)
    expected.push_back(targets[k].filename().string());
  // Sorted as text like the listing, which puts part10 ahead of part2.
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(names_in(dir.path()), ElementsAreArray(expected));
  // A refused index is not recorded, so an equal count also shows that accept was not called again
  // after a refusal.
  ASSERT_EQ(accepted.size(), c.kept);
  for (std::size_t k = 0; k < c.kept; ++k)
    EXPECT_EQ(utils::read_file(targets[k]).value_or(""), "part " + std::to_string(k + 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportPartFiles,
                         ::testing::Values(RefusedPart{"all", std::nullopt, std::nullopt, 40},
                                           RefusedPart{"first_refused", 0, std::nullopt, 0},
                                           RefusedPart{"middle_refused", 17, std::nullopt, 17},
                                           RefusedPart{"last_refused", 39, std::nullopt, 39},
                                           RefusedPart{"making_throws", std::nullopt, 23, 23}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportPartFiles, TemporaryNameIsHiddenAndNoLongerThanThePartsName) {
  // Index 2 becomes the 3 in the name, matching part3. The temporary's 21 characters against the
  // target's 33 mean that a target short enough for the file system has a temporary that fits too.
  const fs::path target = "/out/A_context_2026-01-02-v12_part3.md";
  const fs::path temporary = export_part_temporary_path(target, "2026-01-02-v12", 2);
  EXPECT_EQ(temporary, fs::path("/out/.2026-01-02-v12-3.tmp"));
  EXPECT_LE(temporary.filename().native().size(), target.filename().native().size());
  EXPECT_FALSE(move_export_part_into_place("/out/none.tmp", "/out/x.md").has_value());
}

} // namespace
} // namespace vellumark::export_
