/*
 * Checks strict JSON parsing and the decoding of parsed values into C++ types, above all the exact
 * error texts and positions. A small struct with its own `Decode` specialization stands in for
 * real types. `decode_text` goes from text to struct and reports line and column, `decode_value`
 * starts from a value already parsed and so has no position to give, and `parse_strict` yields
 * just the JSON value.
 */
#include "utils/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vellumark::utils::json {

// Its fields cover the ways a member can be read: required, optional, and with a default.
struct Shortcut {
  std::string id;
  std::string path;
  std::optional<std::string> label;
  bool pinned = false;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
};

// The specialization has to be declared before the first `decode_text<Shortcut>` or
// `decode_value<Shortcut>` that uses it, and in the namespace of the template, hence outside the
// unnamed one below.
template <> struct Decode<Shortcut> {
  // This text ends up in messages: decoding `[1]` gives "expected struct Shortcut".
  static constexpr std::string_view expected = "struct Shortcut";
  static std::expected<Shortcut, std::string> from(Node n) {
    ObjectReader r(n, expected);
    Shortcut s;
    s.id = r.required<std::string>("id");
    s.path = r.required<std::string>("path");
    // A null is accepted here and leaves the label empty, whereas `or_default` below fills in only
    // for an absent member: `"pinned":null` is a type error.
    s.label = r.optional<std::string>("label");
    s.pinned = r.or_default<bool>("pinned", false);
    s.count = r.or_default<std::uint32_t>("count", 0);
    s.tags = r.or_default<std::vector<std::string>>("tags", {});
    // The reads above return plain values, so a failure shows only here; `s` must not be returned
    // before this check.
    if (auto done = r.finish(); !done)
      return std::unexpected(done.error());
    return s;
  }
};

namespace {

TEST(StrictJson, DecodingErrorsFromText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong value is reported at its last byte, counting from 1: in `{"id":null` the null fills
  // columns 7 to 10, so the column is 10. A missing field is reported at the closing brace, a
  // duplicate at the end of the second key, and empty input at column 0.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "missing field `path` at line 1 column 10"},
      {"{\n  \"path\": \"p\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","path":"p","id":"b"})", "duplicate field `id` at line 1 column 25"},
      {R"({"id":5,"path":"p"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"path":"p"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","path":"p","pinned":null})",
       "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"id":"a","path":"p","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"id":"a","path":"p","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 32"},
      {R"({"id":"a","path":"p","tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 31"},
      {R"([1])", "invalid type: sequence, expected struct Shortcut at line 1 column 3"},
      {R"({"id":"a","path":"p"} x)", "trailing characters at line 1 column 23"},
      {R"({"id":"a",)", "EOF while parsing an object at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a" "path":"p"})", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    const auto r = decode_text<Shortcut>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(StrictJson, DuplicateKeysAreFoundInObjectsOfEverySize) {
  // Objects of every size up to 40 members, short and long keys alike.
  for (const std::string stem : {"k", "a_key_longer_than_short_strings_"}) {
    for (std::size_t n = 1; n <= 40; ++n) {
      std::string members;
      for (std::size_t k = 0; k < n; ++k)
        members += (k ? "," : "") + fmt::format("\"{}{}\":{}", stem, k, k);
      const auto whole = parse_strict("{" + members + "}");
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(whole->size(), n);
      // Repeats the first, a middle and the last key; with one member all three are the same key.
      for (const std::size_t again : {std::size_t{0}, n / 2, n - 1}) {
        const auto twice = parse_strict(fmt::format("{{{},\"{}{}\":0}}", members, stem, again));
        ASSERT_FALSE(twice) << n << " " << again;
        // Only the start is compared, because the column moves with the number and length of the
        // members.
        EXPECT_TRUE(
            twice.error().starts_with(fmt::format("duplicate field `{}{}` at line 1", stem, again)))
            << twice.error();
      }
    }
  }
}

TEST(StrictJson, StringsEndEscapeAndFailWhereverTheBytesFall) {
  // What ends or breaks a string is found at each offset, after plain and non-ASCII text alike.
  for (const std::string fill : {"a", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    for (std::size_t n = 0; n < 20; ++n) {
      std::string run;
      for (std::size_t k = 0; k < n; ++k)
        run += fill;
      const auto plain = parse_strict("\"" + run + "\"");
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(plain->get<std::string>(), run);
      // The run follows the escapes again, so plain scanning has to resume correctly after them.
      const auto escaped = parse_strict("\"" + run + "\\n\\\"\\u00e9" + run + "\"");
      ASSERT_TRUE(escaped) << escaped.error();
      EXPECT_EQ(escaped->get<std::string>(), run + "\n\"\xC3\xA9" + run);
      for (const char control : {'\x01', '\x1F', '\t'}) {
        const auto broken = parse_strict("\"" + run + control + "tail text\"");
        ASSERT_FALSE(broken);
        // Columns count bytes, not characters: the opening quote is column 1, the run follows,
        // then the control character. Three two-byte characters make 6 bytes, so the column is 8.
        EXPECT_EQ(broken.error(),
                  fmt::format("control character (\\u0000-\\u001F) found while parsing a string "
                              "at line 1 column {}",
                              run.size() + 2));
      }
      // Without a closing quote the text must fail at every length, the empty string included.
      EXPECT_FALSE(parse_strict("\"" + run));
    }
  }
}

TEST(StrictJson, FirstFailureInDocumentOrderWins) {
  // The wrong type of `id` comes before the end of the object, where `path` is found missing.
  const auto r = decode_text<Shortcut>(R"({"id":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(StrictJson, DefaultsOptionalsAndUnknownKeys) {
  // The unknown member holds nested values, which must be skipped whole without disturbing the
  // known fields.
  const auto r = decode_text<Shortcut>(
      R"({"id":"a","path":"p","label":null,"unknown":{"deep":[1,2,{"x":null}]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_FALSE(r->label);
  EXPECT_FALSE(r->pinned);
  EXPECT_TRUE(r->tags.empty());
}

TEST(StrictJson, ParsedValuesDecodeWithoutPositions) {
  // 4294967296 is 2^32, one more than a u32 can hold, so it must be refused rather than wrapped to
  // 0.
  const Json v = Json::parse(R"({"id":"a","path":"p","count":4294967296})");
  const auto r = decode_value<Shortcut>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer `4294967296`, expected u32");
  const auto missing = decode_value<Shortcut>(Json::parse(R"({"path":"p"})"));
  EXPECT_EQ(missing.error(), "missing field `id`");
}

TEST(StrictJson, ValuesSurviveRoundTrip) {
  const auto v = parse_strict(
      R"({"s":"\u00e9\ud83d\ude00\n","n":-3,"u":18446744073709551615,"f":2.5e3,"a":[true,false,null]})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["s"], "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ((*v)["n"].get<std::int64_t>(), -3);
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)["f"].get<double>(), 2500.0);
  // Key order is kept.
  EXPECT_EQ(v->begin().key(), "s");
  // Half of a surrogate pair stands for no character, so it is refused.
  EXPECT_FALSE(parse_strict("\"\\ud800\""));
  EXPECT_FALSE(parse_strict("[1,]"));
  // The brackets balance, so only the nesting depth of 200 can be the reason for refusal.
  EXPECT_FALSE(parse_strict(std::string(200, '[') + std::string(200, ']')));
}

} // namespace
} // namespace vellumark::utils::json
