/*
 * Checks how source paths and labels become output names: text is slugified, shortened to a byte
 * limit and numbered when the name is taken. The set of used slugs and the map of stored names
 * pass from one call to the next, so inside a test the order of calls decides which item gets the
 * plain name. A name already stored for a key is returned as it is. Names in the older style,
 * which keep case and spaces, are checked separately at the end.
 */
#include "pack/output/output_names.hpp"

#include <gtest/gtest.h>

namespace vellumark::pack {
namespace {

TEST(OutputNames, SlugifiesSegments) {
  struct Case {
    std::string in, out;
  };
  // Whatever is not an ASCII letter or digit separates words, a run of it gives one hyphen, and
  // hyphens at the ends are dropped; if nothing is left, the name is "segment". The first literal
  // is split because a hex escape would otherwise swallow the c and the e that follow it.
  const std::vector<Case> cases = {
      {"\xC3\x9Cn\xC3\xAF"
       "code Stra\xC3\x9F"
       "e",
       "n-code-stra-e"},
      {"___", "segment"},
      {"a__b", "a-b"},
      {"-A-", "a"},
      {"Q1 Report.final", "q1-report-final"},
      {"", "segment"},
      {"2024", "2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify_segment(c.in), c.out) << c.in;
  }
}

TEST(OutputNames, RepeatedNamesGetNumbersThatNeverClash) {
  UsedSlugs used;
  EXPECT_EQ(ensure_unique_slug("report", used), "report");
  EXPECT_EQ(ensure_unique_slug("report", used), "report-2");
  EXPECT_EQ(ensure_unique_slug("report", used), "report-3");
  // An item whose own name equals a suffixed one does not take it over.
  EXPECT_EQ(ensure_unique_slug("report-2", used), "report-2-2");
  // Slugs are compared with their case, so this one counts as new.
  EXPECT_EQ(ensure_unique_slug("Report", used), "Report");

  UsedSlugs other;
  EXPECT_EQ(ensure_unique_slug("notes-2", other), "notes-2");
  EXPECT_EQ(ensure_unique_slug("notes", other), "notes");
  // The second "notes" would be "notes-2", but an item of that name holds it already, so the
  // number moves on to 3.
  EXPECT_EQ(ensure_unique_slug("notes", other), "notes-3");
}

TEST(OutputNames, FileNamesFollowTheirPlaceInTheSelection) {
  struct Case {
    std::string path;
    std::vector<std::string> selected;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Users/a/Projects/Client Notes/Q1 Report.final.pdf",
       {"/Users/a/Projects"},
       "client-notes-q1-report-final"},
      // Selected directly: the stem alone.
      {"/Users/a/Projects/Q1.pdf", {"/Users/a/Projects/Q1.pdf"}, "q1"},
      // The inner of two nested roots wins, in either order.
      {"/p/docs/inner/a.txt", {"/p/docs/inner", "/p/docs"}, "a"},
      {"/p/docs/inner/a.txt", {"/p/docs", "/p/docs/inner/"}, "a"},
      {"/p/docs/archive.tar.gz", {"/p/docs"}, "archive-tar"},
      {"/p/docs/Makefile", {"/p/docs"}, "makefile"},
      {"/elsewhere/sub/x.txt", {"/p"}, "x"},
      // Roots contain by components, not characters; "." is no component; "/" holds everything.
      {"/p/docs2/a.txt", {"/p/docs"}, "a"},
      {"/p/./docs/a.txt", {"/p/docs"}, "a"},
      {"/p/a.txt", {"/"}, "p-a"},
      {"/p/___.txt", {"/p"}, "segment"},
      {"/p/d/\xFF.txt", {"/p"}, "d-txt"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that a name used by an earlier row cannot add a number to a later
    // one.
    UsedSlugs used;
    std::map<std::string, std::string> stored;
    EXPECT_EQ(normalized_slug_for_file(c.path, c.path, c.selected, used, stored), c.want) << c.path;
    EXPECT_EQ(stored[c.path], c.want);
  }
}

TEST(OutputNames, StoredNamesAreStickyAndReserved) {
  store::ProjectMetadata project;
  project.output_filenames = {{"/p/old.txt", "kept-name"}, {"/p/x.txt", "a"}};
  // Seeding marks the stored values as taken, which is why /p/a.txt below cannot have "a".
  auto used = seed_used_slugs(project.output_filenames);
  const std::vector<std::string> selected = {"/p"};
  // The second argument is the key: the file now lies elsewhere, yet its key still finds the
  // stored name.
  EXPECT_EQ(normalized_slug_for_file("/p/moved/old.txt", "/p/old.txt", selected, used, project),
            "kept-name");
  // A new file whose name equals a stored one is numbered.
  EXPECT_EQ(normalized_slug_for_file("/p/a.txt", "/p/a.txt", selected, used, project), "a-2");
  EXPECT_EQ(normalized_slug_for_file("/p/b/a.txt", "/p/b/a.txt", selected, used, project), "b-a");
  // The two folders differ only in case, which slugs lose, so the later one is numbered.
  EXPECT_EQ(normalized_slug_for_file("/p/B/a.txt", "/p/B/a.txt", selected, used, project), "b-a-2");
  // Two entries at the start and three new files; asking for the stored name added nothing.
  EXPECT_EQ(project.output_filenames.size(), 5u);
  EXPECT_EQ(project.output_filenames.at("/p/B/a.txt"), "b-a-2");
}

TEST(OutputNames, LongNamesFitTheFileSystemAndStayDistinct) {
  // With the digit this gives 150 + 1 + 151 = 302 bytes once the folder and the stem are joined.
  const std::string deep = "/p/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  UsedSlugs used;
  std::map<std::string, std::string> stored;
  const auto one = normalized_slug_for_file(deep + "1.txt", deep + "1.txt", {"/p"}, used, stored);
  const auto two = normalized_slug_for_file(deep + "2.txt", deep + "2.txt", {"/p"}, used, stored);
  // Leaves three bytes for an extension such as ".md" within a 255-byte file name.
  EXPECT_LE(one.size() + 3, 255u);
  EXPECT_EQ(one.size(), kMaxOutputNameBytes);
  // The names differ only in their last byte, which lies past the limit, so a plain cut would make
  // them equal.
  EXPECT_NE(one, two);
  EXPECT_EQ(one.substr(0, 150), std::string(150, 'a'));
  // Short names are left exactly as they are.
  EXPECT_EQ(bound_output_name("short"), "short");
  EXPECT_EQ(bound_output_name(std::string(kMaxOutputNameBytes, 'x')),
            std::string(kMaxOutputNameBytes, 'x'));
  EXPECT_EQ(output_name_for_label(std::string(300, 'z'), used).size(), kMaxOutputNameBytes);
}

TEST(OutputNames, LegacyNames) {
  // The last dot becomes an underscore and the rest is kept. A name without an extension gets
  // "_txt", a leading dot does not start an extension, and a stem that is not UTF-8 becomes
  // "file".
  EXPECT_EQ(legacy_slug_for_file("/x/My Report.PDF"), "My Report_PDF");
  EXPECT_EQ(legacy_slug_for_file("/x/Makefile"), "Makefile_txt");
  EXPECT_EQ(legacy_slug_for_file("/x/.env"), ".env_txt");
  EXPECT_EQ(legacy_slug_for_file("/x/\xFF.md"), "file_md");
}

} // namespace
} // namespace vellumark::pack
