// Resolving answers against small packs written by hand: a manifest and, where the case needs
// them, combined documents with embedded documents or marker lines.
#include "contribution/answer_index.hpp"
#include "contribution/resolution.hpp"

#include "pack/output/contribution_manifest.hpp"
#include "pack/output/navigation.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace vellumark::contribution {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the author before the estimate and index although the struct stores it last, because tests
// mostly vary id, file and author. The hash is the same filler for all sections, so no test here
// can tell sections apart by it.
pack::ManifestSection section(std::string id, std::string file, std::string author,
                              int estimate = 10, int index = 0) {
  return {std::move(id), std::move(file), index, estimate, std::string(64, 'a'), std::move(author)};
}

// Holds a temporary folder with a manifest in it, written by the constructor, so a pack without
// further calls has sections but no texts. The folder belongs to dir_ and must outlive each
// resolve call, which reads it through path().
class Pack {
public:
  explicit Pack(std::vector<pack::ManifestSection> sections) {
    pack::ContributionManifest m;
    // Only author A is listed here, while sections may name B or C. The tests still expect credits
    // under those names, so credit follows the author id of the section and not this list.
    m.authors.push_back({"A", "Unknown", std::nullopt, std::nullopt, {}});
    m.sections = std::move(sections);
    EXPECT_TRUE(pack::write_contribution_manifest(dir_.path(), m, {}));
  }
  // A combined document with one embedded document per (ctx, title, body), and the navigation
  // file pairing each ctx with its file.
  void embed(const std::string& name,
             const std::vector<std::tuple<std::string, std::string, std::string>>& docs) {
    std::string text = "# Vellumark Generated Document\n\nHeader text.\n";
    pack::ContextPackNavigationV1 nav;
    for (const auto& [file, title, body] : docs) {
      // The size is taken before the push below, so numbering starts at 1. The same id goes into
      // the document's declaration and its navigation entry, which is what ties a text to its file
      // id.
      const std::string ctx = pack::format_ctx_id(nav.entries.size() + 1);
      text += pack::ctx_declaration(ctx, title);
      // The same front matter opens each document. Its wording is what the consent test later puts
      // into an answer to show that it earns no credit.
      text += "---\nvellumark:\n  version: \"1.0\"\n  consent: shared words\n---\n\n" + body;
      pack::ContextPackNavEntryV1 e;
      e.ctx_id = ctx;
      e.file_id = file;
      e.name = title;
      nav.entries.push_back(e);
    }
    dir_.write("combined/" + name, text);
    // The navigation holds only the documents of this call, so a pack's embedded documents belong
    // in one call.
    dir_.write("combined/" + std::string(pack::kPackNavigationFileName),
               *pack::navigation_file_text(nav));
  }
  void write(const std::string& rel, const std::string& text) { dir_.write(rel, text); }
  std::string path() const { return dir_.path().string(); }

  ContributionReport resolve(std::string_view answer) const {
    // A failure is recorded and an empty report returned, so the calling test goes on without
    // reading a missing value. The error text is only evaluated when the check fails, which
    // matters because a successful result has no error to read.
    auto r = resolve_contribution(answer, path());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ContributionReport{};
  }

private:
  testing::TempDir dir_;
};

// Reduces a report to author id against tokens and percentage. The map drops the order of
// contributors, so comparisons with it do not check that order.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>
by_author(const ContributionReport& r) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& c : r.contributors)
    out[c.author_id] = {c.tokens_attributed, c.percentage};
  return out;
}

using Credits = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// An answer that contains a section's identifier credits the section's estimate to its author,
// without looking at any text. These packs have no combined folder, so the credits can come from
// the manifest alone.
TEST(ResolveContribution, ExplicitSectionIdentifiers) {
  struct Case {
    std::string name;
    std::vector<pack::ManifestSection> sections;
    std::string answer;
    std::uint64_t total;
    Credits credits;
  };
  // Percentages are tokens times 100 over the total, rounded down and capped at 100. With a total
  // of 8, an estimate of 5 gives 62 and 3 gives 37, while 40 against a total of 2 would be 2000
  // and becomes 100.
  const std::vector<Case> cases = {
      {"named section, percentage capped",
       {section("s-12", "f", "A", 40)},
       "see s-12",
       2,
       {{"A", {40, 100}}}},
      // s-1 is a prefix of s-12: naming one names both.
      {"substring names both",
       {section("s-1", "f", "A", 5), section("s-12", "g", "B", 3)},
       "according to s-12, the figure holds",
       8, // 35 characters
       {{"A", {5, 62}}, {"B", {3, 37}}}},
      {"negative estimate counts 0", {section("s-7", "f", "A", -9)}, "s-7", 1, {{"A", {0, 0}}}},
      {"empty identifier names every answer", {section("", "f", "A", 3)}, "", 1, {{"A", {3, 100}}}},
      {"repeated identifier keeps the last entry",
       {section("s-2", "f", "A", 4), section("s-2", "f", "B", 6)},
       "s-2 s-2",
       1,
       {{"B", {6, 100}}}},
      // Case-sensitive: "S-3" does not name s-3.
      {"exact bytes", {section("s-3", "f", "A", 4)}, "S-3", 1, {}},
  };
  for (const auto& c : cases) {
    Pack pack(c.sections);
    const auto r = pack.resolve(c.answer);
    EXPECT_EQ(r.total_tokens, c.total) << c.name;
    EXPECT_EQ(by_author(r), c.credits) << c.name;
    // A section that was named but earns 0 tokens still makes the method explicit. Only an answer
    // that names no section falls back to overlap.
    EXPECT_EQ(r.attribution_method, c.credits.empty() ? kMethodOverlap : kMethodExplicit) << c.name;
  }
}

// The total is the normalised length divided by 4, rounded down, and at least 1: 7 characters give
// 1 and 8 give 2. The answer with tabs and line breaks has 19 characters as written but 10 once
// normalised, hence 2 and not 4.
TEST(ResolveContribution, TotalTokensCountNormalisedCharacters) {
  Pack pack({});
  for (const auto& [answer, total] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"", 1},
           {"abcdefg", 1},
           {"abcdefgh", 2},
           {"  ab\t\n\n  cd  efgh  ", 2},
           // Eight characters before normalisation, seven once e and the combining accent
           // compose.
           {"abcdefe\u0301", 1}}) {
    const auto r = pack.resolve(answer);
    EXPECT_EQ(r.total_tokens, total) << answer;
    EXPECT_EQ(r.attribution_method, kMethodOverlap);
    EXPECT_TRUE(r.contributors.empty());
  }
}

// Normalising composes accents, lowers case, folds runs of white space to one space and trims both
// ends. Markdown marks and punctuation stay, so they count as characters in totals and matches.
// The result is UTF-32, which makes interval positions count code points and not bytes.
TEST(Normalize, ComposesLowersAndFoldsWhiteSpace) {
  const std::vector<std::pair<std::string, std::u32string>> cases = {
      {"X\u00A0\u00A0Y", U"x y"},
      {"\u03A3\u0391\u03A3", U"\u03C3\u03B1\u03C3"}, // capital sigma never becomes final sigma
      {"e\u0301", U"\u00E9"},
      {"\u0130", U"i\u0307"}, // a full mapping of two characters
      {"\u3000 Line\r\nNext\u2028 ", U"line next"},
      {"**Bold** [x](y) 42%", U"**bold** [x](y) 42%"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(normalize(in), out) << in;
}

TEST(Intervals, MergeAndSubtract) {
  using V = std::vector<Interval>;
  EXPECT_EQ(merge_intervals({}), V{});
  // Intervals include their start and exclude their end. Input may be unsorted, and touching
  // intervals join: {0, 5} and {5, 9} become {0, 9}, which also swallows {1, 2}, while {12, 14}
  // and {13, 20} overlap into {12, 20}.
  EXPECT_EQ(merge_intervals({{5, 9}, {0, 5}, {12, 14}, {13, 20}, {1, 2}}), (V{{0, 9}, {12, 20}}));
  // Each case cuts the attributed intervals out of the merged ones. In the fourth, {3, 6} loses
  // its start to {0, 4} and its end to {5, 11}, leaving {4, 5}; the same {5, 11} also cuts {10,
  // 12} down to {11, 12}, so one attributed interval may serve several merged ones.
  const struct {
    V merged, attributed, kept;
  } cases[] = {
      {{{0, 10}}, {}, {{0, 10}}},
      {{{0, 10}}, {{2, 4}, {6, 8}}, {{0, 2}, {4, 6}, {8, 10}}},
      {{{0, 10}}, {{8, 12}, {0, 3}}, {{3, 8}}}, // unsorted attributed
      {{{3, 6}, {10, 12}}, {{0, 4}, {5, 11}}, {{4, 5}, {11, 12}}},
      {{{3, 6}}, {{0, 20}}, {}},
      {{{4, 6}}, {{0, 9}, {1, 2}}, {}}, // a long early interval still cuts a later one
  };
  for (const auto& c : cases)
    EXPECT_EQ(subtract_attributed(c.merged, c.attributed), c.kept);
}

// The answer's intervals as the slow comparison finds them, character by character.
std::vector<Interval> literal_runs(const std::u32string& t, const std::u32string& a) {
  std::vector<Interval> recorded;
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::size_t len = 0;
    // Grows the piece of text starting at i while it still occurs somewhere in the answer.
    // Stopping at the first failure is enough, since no longer piece with the same start can occur
    // once a shorter one does not.
    for (std::size_t l = 1; i + l <= t.size() && l <= a.size(); ++l) {
      if (a.find(t.substr(i, l)) == std::u32string::npos)
        break;
      len = l;
    }
    // A character missing from the answer leaves a length of 0. The scan below would then match an
    // empty piece and never advance.
    if (len == 0)
      continue;
    // Records the places where this longest piece occurs, jumping past each match so that two
    // matches of one piece never overlap. Matches of different starts may overlap, which the final
    // merge resolves.
    for (std::size_t p = 0; p + len <= a.size();) {
      if (a.compare(p, len, t, i, len) == 0) {
        recorded.emplace_back(p, p + len);
        p += len;
      } else {
        ++p;
      }
    }
  }
  return merge_intervals(recorded);
}

TEST(AnswerIndex, FindsTheSameIntervalsAsTheLiteralComparison) {
  // The fixed seed gives the same texts on each run, so a failing round number can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // Alphabets of 2 to 5 letters make repeats and partial matches frequent, which is where a fast
    // index and the slow scan are most likely to differ. Lengths may be 0, so empty answers and
    // texts are covered too.
    const std::size_t alphabet = 2 + round % 4;
    auto random_text = [&](std::size_t max) {
      std::u32string s(rng() % max, U'a');
      for (auto& c : s)
        c = static_cast<char32_t>(U'a' + rng() % alphabet);
      return s;
    };
    const std::u32string answer = random_text(40);
    const std::u32string text = random_text(30);
    AnswerIndex index(answer);
    EXPECT_EQ(index.covered_runs(text), literal_runs(text, answer)) << "round " << round;
  }
  // Occurrences are taken left to right without overlap: "aa" is found in "abaaa" at 2 only, so
  // the last "a" stays uncovered.
  AnswerIndex index(U"abaaa");
  // From the first "a" the longest piece is "aa", found at 2 and covering {2, 4}. From the second
  // it is "ab", found at 0 and covering {0, 2}. Together they merge into {0, 4}.
  EXPECT_EQ(index.covered_runs(U"aab"), (std::vector<Interval>{{0, 4}}));
}

// Manifest order and embedding order both differ from file id order, so the expected credits hold
// only if file ids decide which section claims text first.
TEST(ResolveContribution, OverlapSharesTheAnswerByCoveredCharacters) {
  // Ordered by file id: f1 (author A) before f2 (author B) before f3 (author C).
  Pack pack({section("s3", "f3", "C"), section("s2", "f2", "B"), section("s1", "f1", "A")});
  pack.embed("files.md", {{"f2", "two.txt", "Quiet rivers bend northward?\n"},
                          {"f1", "one.txt", "Copper kettles whistle at dawn!\n"},
                          {"f3", "three.txt", "Copper kettles whistle at dawn!\n"}});
  // 31 + 3 + 28 = 62 characters: 15 tokens. A covers 31, B 28; C's text is A's, already
  // credited. Shares 7 and 7, the remainder to A, the first section that matched.
  const auto r = pack.resolve("COPPER kettles whistle at dawn! | Quiet rivers bend northward?");
  EXPECT_EQ(r.attribution_method, kMethodOverlap);
  EXPECT_EQ(r.total_tokens, 15u);
  // Of 59 covered characters A has 31 and B 28, so 15 * 31 / 59 and 15 * 28 / 59 both round down
  // to 7, and the one token left lifts A to 8. C stays listed with 0 because another section had
  // claimed its text.
  EXPECT_EQ(by_author(r), (Credits{{"A", {8, 53}}, {"B", {7, 46}}, {"C", {0, 0}}}));

  // Nothing in common: no contributors at all.
  EXPECT_TRUE(pack.resolve("zzzz").contributors.empty());
}

TEST(ResolveContribution, ConsentBlocksAndTitlesAreNotTheSectionsText) {
  Pack pack({section("s1", "f1", "A")});
  // The body uses a letter that does not occur in the first answer below, so any credit there
  // could only come from the title or consent block.
  pack.embed("files.md", {{"f1", "one.txt", "Zzz\n"}});
  // Every embedded document opens with its title and consent block: they are no author's words.
  EXPECT_TRUE(pack.resolve("# one.txt vellumark: version: \"1.0\" consent: shared words")
                  .contributors.empty());
  EXPECT_EQ(by_author(pack.resolve("zzz")), (Credits{{"A", {1, 100}}}));
}

TEST(ResolveContribution, MarkerLinesNameSectionTexts) {
  // No documents are embedded and no navigation is written, so the marker lines are the only way
  // from a text to its section.
  Pack pack({section("m1", "f1", "A"), section("m2", "f2", "B")});
  // A marker's text runs to the next marker line. The first marker has no section_id, so "wwww"
  // belongs to nobody, and the second m2 marker replaces the text of the first, which drops
  // "qqqq". Carriage returns and outer spaces do not count as text.
  pack.write("combined/notes.md", "intro\n"
                                  "<!-- SCRIVMOOR_SECTION: kind=x -->\n"
                                  "wwww\n"
                                  "<!-- SCRIVMOOR_SECTION: a=b section_id=m1 -->\r\n"
                                  "  first marked text  \r\n"
                                  "SCRIVMOOR_SECTION: section_id=m2\n"
                                  "qqqq\n"
                                  "SCRIVMOOR_SECTION: section_id=m2\n"
                                  "zzzz\n");
  // Not a Markdown name: never read.
  pack.write("combined/other.MD", "SCRIVMOOR_SECTION: section_id=m1\nyyyy\n");
  // The 17 characters make 4 tokens. Once one section matches, the other author is listed as well,
  // with 0; when nothing matches, as in the loop below, the list is empty.
  EXPECT_EQ(by_author(pack.resolve("first marked text")),
            (Credits{{"A", {4, 100}}, {"B", {0, 0}}}));
  EXPECT_EQ(by_author(pack.resolve("zzzz")), (Credits{{"A", {0, 0}}, {"B", {1, 100}}}));
  for (const char* unmatched : {"qqqq", "wwww", "yyyy"})
    EXPECT_TRUE(pack.resolve(unmatched).contributors.empty()) << unmatched;
}

TEST(ResolveContribution, Errors) {
  {
    testing::TempDir empty;
    auto r = resolve_contribution("x", empty.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read contribution-manifest.json: No such file or directory");
  }
  // The second manifest is well-formed JSON, but an estimate of 3000000000 exceeds 2147483647, the
  // largest signed 32-bit integer. The third shows that a repeated key is refused instead of the
  // later one winning.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"{\"authors\": []}", "missing field `sections`"},
      {R"({"authors": [], "sections": [{"section_id": "s", "file_id": "f", "section_index": 0,
           "token_estimate": 3000000000, "hash": "h", "author_id": "a"}]})",
       ""},
      {"{\"authors\": [], \"sections\": [], \"sections\": []}", "duplicate field `sections`"},
  };
  for (const auto& [text, part] : invalid) {
    testing::TempDir dir;
    dir.write(std::string(pack::kContributionManifestFileName), text);
    auto r = resolve_contribution("x", dir.path().string());
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), StartsWith("Invalid contribution-manifest.json: ")) << text;
    EXPECT_THAT(r.error(), HasSubstr(part));
  }
  {
    Pack pack({section("s", "f", "A")});
    // A file in the folder's place is an error, unlike a folder that does not exist, which the
    // last test accepts.
    pack.write("combined", "a file, not a folder");
    auto r = resolve_contribution("x", pack.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Read combined dir: Not a directory");
  }
  {
    // A NUL would cut the path short and read another folder's manifest.
    Pack pack({});
    // The explicit length of 11 keeps the leading NUL and the ten characters after it. Built from
    // the literal alone, the string would end at the NUL and the path would stay unchanged.
    auto r = resolve_contribution("x", pack.path() + std::string("\0/elsewhere", 11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read contribution-manifest.json: Invalid argument");
  }
}

// A pack without combined documents is valid: resolving succeeds and reports overlap with no
// contributors.
TEST(ResolveContribution, WithoutCombinedFolderNothingOverlaps) {
  Pack pack({section("s1", "f1", "A")});
  const auto r = pack.resolve("anything at all");
  EXPECT_EQ(r.attribution_method, kMethodOverlap);
  EXPECT_TRUE(r.contributors.empty());
}

} // namespace
} // namespace vellumark::contribution
