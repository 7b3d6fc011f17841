#include "pack/output/batching.hpp"

#include "support/temp_dir.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace vellumark::pack {
namespace {

using Parts = std::vector<std::string>;

std::vector<std::size_t> sizes(const Parts& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) {
    out.push_back(p.size());
  }
  return out;
}

TEST(ContextPackBatching, UnitsStartAtHeadingsAfterBlankLines) {
  const std::pair<std::string, Parts> cases[] = {
      {"text\n# Heading", {"text\n# Heading"}},
      {"text\n\n# Heading", {"text", "# Heading"}},
      {"intro\n\n   # Heading\nbody", {"intro", "   # Heading\nbody"}},
      {"\n\n# A\r\nbody\r\n\n\n\n# B\n  \n", {"# A\nbody", "# B\n  "}},
      {"\n\n\n", {"\n\n\n"}},
      // Only a carriage return before a line feed ends a line; one at the very end stays.
      {"a\r\n\r\n# B\r\nx\ry\r", {"a", "# B\nx\ry\r"}},
      {"\r\n\r\nz\r\n", {"z"}},
      // A unit with carriage returns next to one without; a last line keeps its own.
      {"# A\r\nx\n\n# B\nline\n\n\n  \nmore\n\n\n# C\ny\r",
       {"# A\nx", "# B\nline\n\n\n  \nmore", "# C\ny\r"}},
  };
  for (const auto& [body, units] : cases) {
    EXPECT_EQ(document_units(body), units) << body;
  }
  EXPECT_TRUE(document_units("").empty());
}

// A body with plain line feeds is cut in place; with carriage returns its lines are joined
// again. Both must give the same units (a body of blank lines alone is its own unit, as it is).
TEST(ContextPackBatching, UnitsCutInPlaceMatchUnitsJoinedLineByLine) {
  const std::string bodies[] = {
      "\n\n  \n# A\nbody\n\n\n[id: ctx_001]\n\n# B\n\ntext\n\n\n",
      "  \n\n# A\n\n# B\n   \n",
      "first\n\n\n\n# Heading\n\n\n\n",
      "[id: ctx_002]\n\n# Title\n\n# Inner\nx",
      "only one line",
      "\n\n# Last\n",
  };
  for (const auto& body : bodies) {
    const std::string crlf = utils::replace_all(body, "\n", "\r\n");
    EXPECT_EQ(document_units(body), document_units(crlf)) << body;
  }
}

TEST(ContextPackBatching, SmallBodiesGiveOnePart) {
  EXPECT_EQ(pack_context_body("", kPackTargetBytes, kPackHardLimitBytes), Parts{""});
  EXPECT_EQ(pack_context_body("\n\n", kPackTargetBytes, kPackHardLimitBytes), Parts{"\n\n"});
  EXPECT_EQ(pack_context_body("# A\r\none\n\n\n# B\ntwo\n\n# C\nthree\n", kPackTargetBytes,
                              kPackHardLimitBytes),
            Parts{"# A\none\n\n# B\ntwo\n\n# C\nthree"});
}

TEST(ContextPackBatching, GreedyPackingKeepsToTargetAndLimit) {
  const auto unit = [](std::size_t n) { return "#" + std::string(n - 1, 'x'); };
  struct Case {
    std::vector<std::size_t> units;
    std::vector<std::size_t> parts;
  };
  const Case cases[] = {
      {{600000, 600000}, {600000, 600000}},
      {{900000, 250000, 10}, {1150002, 10}},
      {{400000, 400000, 300000}, {1100004}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (const auto n : c.units) {
      body += unit(n) + "\n\n";
    }
    EXPECT_EQ(sizes(pack_context_body(body, kPackTargetBytes, kPackHardLimitBytes)), c.parts);
  }
}

TEST(ContextPackBatching, OversizedUnitIsCutAfterALineFeedPastNinetyPercent) {
  std::string line(99, 'a');
  std::string body;
  for (int i = 0; i < 15000; ++i) {
    if (i > 0) {
      body += '\n';
    }
    body += line;
  }
  ASSERT_EQ(body.size(), 1499999u);
  const auto parts = pack_context_body(body, kPackTargetBytes, kPackHardLimitBytes);
  ASSERT_EQ(sizes(parts), (std::vector<std::size_t>{900100, 599899}));
  EXPECT_EQ(parts[0].back(), '\n');
  EXPECT_EQ(parts[0] + parts[1], body);
}

TEST(ContextPackBatching, OneHugeLineIsCutOnCharacterBoundaries) {
  std::string body;
  while (body.size() < 2500000) {
    body += "\xE2\x82\xAC"; // three bytes
  }
  body.resize(2500000 - 2500000 % 3);
  body += "ab";
  ASSERT_EQ(body.size(), 2500001u - 2500000 % 3 + 1);
  const auto parts = pack_context_body(body, kPackTargetBytes, kPackHardLimitBytes);
  ASSERT_GE(parts.size(), 3u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), kPackHardLimitBytes);
    EXPECT_TRUE(utils::is_valid_utf8(p));
    joined += p;
  }
  EXPECT_EQ(joined, body);

  // Every piece of a line longer than the target is cut at the target, not only the first.
  const auto plain =
      pack_context_body(std::string(2500000, 'z'), kPackTargetBytes, kPackHardLimitBytes);
  EXPECT_EQ(sizes(plain), (std::vector<std::size_t>{1000000, 1000000, 500000}));
}

// A line far longer than `max` is cut as often as it takes, so no piece is longer than `max`
// but for the line feed a cut after one keeps; the pieces put together are the text.
TEST(ContextPackBatching, SplitCutsLongLinesAsOftenAsNeeded) {
  const std::string a250(250, 'a');
  struct Case {
    std::string text;
    Parts pieces;
  };
  const Case cases[] = {
      {a250, {std::string(100, 'a'), std::string(100, 'a'), std::string(50, 'a')}},
      {"x\n" + a250 + "\nyy",
       {"x\n" + std::string(98, 'a'), std::string(100, 'a'), std::string(52, 'a') + "\nyy"}},
      // Short lines are cut after a line feed past 90%, a long one after them at `max`.
      {std::string(95, 'b') + "\n" + std::string(20, 'a') + "\n" + a250,
       {std::string(95, 'b') + "\n", std::string(20, 'a') + "\n" + std::string(79, 'a'),
        std::string(100, 'a'), std::string(71, 'a')}},
      // A section that does not fit beside the piece before it starts a piece of its own.
      {std::string(60, 'c') + "\n\n# H\n" + a250,
       {std::string(60, 'c') + "\n", "# H\n" + std::string(96, 'a'), std::string(100, 'a'),
        std::string(54, 'a')}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_at_document_boundaries(c.text, 100);
    EXPECT_EQ(pieces, c.pieces) << c.text;
    EXPECT_EQ(split_at_document_boundaries(utils::replace_all(c.text, "\n", "\r\n"), 100), c.pieces)
        << c.text;
  }
}

// A body of one line of several megabytes: every part is at most the target, in order, and
// together they are the body.
TEST(ContextPackBatching, BodyOfOneHugeLineGivesPartsOfTheTarget) {
  std::string body(7 * 1000000 + 123, 'q');
  body[3500000] = 'r';
  const PackedBody packed = pack_context_body_pieces(body, kPackTargetBytes, kPackHardLimitBytes);
  ASSERT_EQ(packed.parts.size(), 8u);
  std::string joined;
  for (std::size_t i = 0; i < packed.parts.size(); ++i) {
    EXPECT_EQ(packed.part_size(i), i + 1 < packed.parts.size() ? kPackTargetBytes : 123u);
    // Cut in place: every part is one view of the body.
    ASSERT_EQ(packed.parts[i].size(), 1u);
    EXPECT_EQ(packed.parts[i][0].data(), body.data() + i * kPackTargetBytes);
    joined += packed.part_text(i);
  }
  EXPECT_TRUE(packed.own.empty());
  EXPECT_EQ(joined, body);
}

// Documents as the combining stage writes them: a declaration, its heading, its body.
std::string declared(int n, const std::string& body) {
  char id[16];
  std::snprintf(id, sizeof id, "ctx_%03d", n);
  return "\n\n[id: " + std::string(id) + "]\n\n# Doc " + std::to_string(n) + "\n\n" + body;
}

TEST(ContextPackBatching, EveryPartOpensWithADeclarationAndItsHeading) {
  // Documents with and without headings of their own inside.
  for (const std::string inner : {"", "\n\n## Section\n\ntext"}) {
    std::string body;
    for (int i = 1; i <= 30; ++i) {
      body += declared(i, std::string(70000, 'a' + i % 26) + inner);
    }
    const auto parts = pack_context_body(body, kPackTargetBytes, kPackHardLimitBytes);
    ASSERT_GE(parts.size(), 2u);
    int declared_total = 0;
    for (const auto& p : parts) {
      EXPECT_LE(p.size(), kPackHardLimitBytes);
      if (inner.empty()) {
        EXPECT_TRUE(p.starts_with("[id: ctx_")) << p.substr(0, 40);
      }
      for (std::size_t at = p.find("[id: ctx_"); at != std::string::npos;
           at = p.find("[id: ctx_", at + 1)) {
        // The declaration and its heading stay together.
        EXPECT_EQ(p.substr(at + 12, 8), "]\n\n# Doc") << p.substr(at, 40);
        ++declared_total;
      }
    }
    EXPECT_EQ(declared_total, 30);
  }
}

TEST(ContextPackBatching, SplitOfOneBodyKeepsDeclarationsWithTheirDocuments) {
  // Without a heading after it, a declaration still opens its unit.
  std::string text = "[id: ctx_001]\n\nfirst\n\n[id: ctx_002]\n\n# Two\nsecond";
  EXPECT_EQ(document_units(text),
            (Parts{"[id: ctx_001]\n\nfirst", "[id: ctx_002]\n\n# Two\nsecond"}));
  const auto pieces =
      split_at_document_boundaries("[id: ctx_001]\n\n# One\n" + std::string(60, 'a') +
                                       "\n\n[id: ctx_002]\n\n# Two\n" + std::string(60, 'b'),
                                   100);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[1].starts_with("[id: ctx_002]\n\n# Two\n"));
}

// Pieces that decide a unit start near a cut: declarations after a heading, a declaration-like
// line that is not one, declarations ending in a carriage return, blank lines of spaces, and
// runs of empty lines.
std::string mixed_body(unsigned seed, std::size_t size) {
  const char* pieces[] = {
      "[id: ctx_%]\n\n# Doc %\nline one\nline two\n\n",
      "[id: ctx_%]\n\ntext without a heading\n\n",
      "[id: ctx_%]\r\n\r\n# Doc %\r\nwindows line\r\n\r\n",
      "[id: ctx_12]\n\nnot a declaration\n\n",
      "## Section %\nbody\n   \n",
      "plain paragraph % with words\n\n\n\n",
      "[id: ctx_%]\n# glued heading\n\n",
      "   \n[id: ctx_%]\n\n# After spaces\n\n",
  };
  std::string body;
  unsigned state = seed;
  int n = 0;
  while (body.size() < size) {
    state = state * 1103515245u + 12345u;
    std::string piece = pieces[(state >> 16) % std::size(pieces)];
    const std::string id = std::to_string(100 + n++);
    for (auto at = piece.find('%'); at != std::string::npos; at = piece.find('%'))
      piece.replace(at, 1, id);
    body += piece;
  }
  return body;
}

// Searched in runs, cut at declarations after empty lines, a body has the units of one search.
TEST(ContextPackBatching, UnitsSearchedInRunsAreThoseOfOneSearch) {
  const std::string bodies[] = {
      "",
      "\n\n\n",
      "no units here\n\n[id: ctx_1]\n",
      "[id: ctx_001]\n\n[id: ctx_002]\n\n# Two\n\n[id: ctx_003]\r\n\r\n# Three\r\n",
      mixed_body(7, 4000),
      mixed_body(8, 20000),
  };
  for (const auto& body : bodies) {
    for (const std::size_t runs : {1u, 2u, 3u, 9u, 64u})
      EXPECT_EQ(document_units_in_runs(body, runs), document_units(body))
          << runs << " runs of " << body.substr(0, 60);
  }
}

// A large body is searched for its units in runs side by side: the parts are those of one search.
TEST(ContextPackBatching, LargeBodySearchedInRunsGivesThePartsOfOneSearch) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::string body = mixed_body(seed, 5 * 1024 * 1024);
    for (const auto& [target, limit] :
         {std::pair<std::size_t, std::size_t>{kPackTargetBytes, kPackHardLimitBytes},
          {40000, 48000}}) {
      const auto searched_once = pack_ordered_units(document_units(body), target, limit);
      EXPECT_EQ(pack_context_body(body, target, limit), searched_once)
          << "seed " << seed << ", target " << target;
    }
  }
}

// A body cut from its spool one window at a time gives the parts of the body cut in memory:
// windows of one byte (a window per scan start), of a few documents and of the whole body; scan
// starts that are not declarations after an empty line are passed over; units with carriage
// returns and units past the target are copied after the body and read back from there.
TEST(ContextPackBatching, SpooledBodyGivesThePartsOfTheBodyInMemory) {
  const std::string bodies[] = {
      "",
      "\n\n\n",
      "no units here\n\n[id: ctx_1]\n",
      "[id: ctx_001]\n\n[id: ctx_002]\n\n# Two\n\n[id: ctx_003]\r\n\r\n# Three\r\n",
      mixed_body(4, 30000),
      mixed_body(5, 200000),
      "\n\n[id: ctx_001]\n\n# Long\n\n" + std::string(3000, 'x') + "\n" + std::string(2500, 'y') +
          "\n\n[id: ctx_002]\n\n# After\n\nend",
  };
  testing::TempDir dir;
  for (const auto& body : bodies) {
    for (const auto& [target, limit] : {std::pair<std::size_t, std::size_t>{1000, 1200},
                                        {40000, 48000},
                                        {kPackTargetBytes, kPackHardLimitBytes}}) {
      for (const std::size_t window : {std::size_t{1}, std::size_t{5000}, kSpoolWindowBytes}) {
        auto spool = BodySpool::open(dir.path());
        ASSERT_TRUE(spool) << spool.error();
        // Written in uneven pieces, with a scan start at every "\n\n[id: ctx_".
        for (std::size_t at = 0; at < body.size();) {
          const std::size_t next = std::min(body.size(), at + 1 + (at * 7919) % 3000);
          spool->append(std::string_view(body).substr(at, next - at));
          at = next;
        }
        for (auto at = body.find("\n\n[id: ctx_"); at != std::string::npos;
             at = body.find("\n\n[id: ctx_", at + 1))
          spool->mark_scan_start(at + 2);
        const auto packed = pack_spooled_body(*spool, target, limit, window);
        ASSERT_TRUE(packed) << packed.error();
        Parts parts;
        for (std::size_t i = 0; i < packed->parts.size(); ++i) {
          std::string text;
          ASSERT_TRUE(packed->read_part(*spool, i, text));
          EXPECT_EQ(text.size(), packed->part_size(i));
          parts.push_back(std::move(text));
        }
        EXPECT_EQ(parts, pack_context_body(body, target, limit))
            << "target " << target << ", window " << window << " of " << body.substr(0, 60);
      }
    }
  }
}

} // namespace
} // namespace vellumark::pack