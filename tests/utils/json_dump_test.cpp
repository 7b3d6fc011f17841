/*
 * Holds the project's JSON writer to the exact output of nlohmann::json, which serves as the
 * reference. `expect_same_as_library` dumps a value both ways for several indents and each handler
 * of invalid UTF-8, and wants the same text or a failure from both. The tests feed it hand-picked
 * values and generated documents, and compare the string escaping on its own as well.
 */
#include "utils/json_dump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string_view>

namespace vellumark::utils {
namespace {

using nlohmann::json;
using Handler = json::error_handler_t;

template <class Json> void expect_same_as_library(const Json& v) {
  // -1 writes everything on one line, while 0 breaks lines without indenting them.
  for (int indent : {-1, 0, 2, 4}) {
    for (Handler h : {Handler::strict, Handler::replace, Handler::ignore}) {
      std::string theirs, error;
      try {
        theirs = v.dump(indent, ' ', false, h);
      } catch (const json::exception& e) {
        error = e.what();
      }
      // A message here means that the library threw, so the writer must throw too; only the
      // exception type is compared, not its text.
      if (!error.empty()) {
        EXPECT_THROW(json_dump(v, indent, h), json::exception) << error;
        continue;
      }
      EXPECT_EQ(json_dump(v, indent, h), theirs) << "indent " << indent;
    }
  }
}

TEST(JsonDump, WritesEveryValueAsTheLibraryDoes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  const std::vector<json> cases = {
      json::object(),
      json::array(),
      {{"b", {{"inner", json::array()}, {"empty", json::object()}}}, {"a", 1}},
      {1, -2, 3.5, 1e300, -0.0, nullptr, true, false, "s"},
      {{"max", std::numeric_limits<std::uint64_t>::max()},
       {"min", std::numeric_limits<std::int64_t>::min()},
       {"zero", 0}},
      controls + "\"\\/\x7f end",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      {{"key \"quoted\"\n", "value"}},
      // Text that is not UTF-8: the library decides (replacement, omission or failure).
      "bad \xFF byte",
      {{"k\xC3", "v"}},
      json::array({json::array({json::array()})}),
  };
  for (const auto& c : cases) {
    // Escaping to ASCII and replacing bad bytes lets the trace show even the cases that are not
    // UTF-8.
    SCOPED_TRACE(c.dump(-1, ' ', true, Handler::replace));
    expect_same_as_library(c);
    // Ignoring bad bytes leaves text that can be parsed again, so the key-ordered type gets a
    // valid version of each case.
    expect_same_as_library(nlohmann::ordered_json::parse(c.dump(-1, ' ', false, Handler::ignore)));
  }
}

TEST(JsonDump, EscapesAreFoundAtEveryPlaceOfALongString) {
  // Strings are scanned eight bytes at a time; an escape in any place of such a run is written.
  for (const std::string special : {"\"", "\\", "\x01", "\n", "\x1f", "\x7f", "\xC3\xA9"}) {
    for (std::size_t at = 0; at < 24; ++at) {
      // The first 26 bytes are letters, so inserting at 0 to 23 never splits the three-byte
      // character at the end.
      std::string s = "abcdefghijklmnopqrstuvwxyz\xE2\x82\xAC";
      s.insert(at, special);
      std::string out;
      append_json_string(out, s, nlohmann::json::error_handler_t::strict);
      EXPECT_EQ(out, nlohmann::json(s).dump()) << at;
    }
  }
}

TEST(JsonDump, LargeGeneratedDocumentsMatchByteForByte) {
  // The fixed seed gives the same documents on every run.
  std::mt19937 rng(7);
  // Quotes, escapes, controls (NUL among them) and both bytes of a two-byte character.
  constexpr std::string_view alphabet("ab\"\\\n\t\x01\xC3\xA9/z\0", 12);
  // Bytes are drawn one by one, so half of the two-byte character can appear alone and make the
  // text invalid UTF-8.
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i)
      s += alphabet[rng() % alphabet.size()];
    return s;
  };
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  for (int i = 0; i < 300; ++i) {
    docs.push_back({{"uri", "file:///x/" + text()},
                    {"n", static_cast<int>(rng() % 1000) - 500},
                    {"flag", rng() % 2 == 0},
                    {"list", {text(), text()}},
                    {"none", nullptr}});
  }
  expect_same_as_library(docs);
  // Converting to plain `json` sorts the keys, so both member orders are covered.
  expect_same_as_library(json(docs));
}

} // namespace
} // namespace vellumark::utils
