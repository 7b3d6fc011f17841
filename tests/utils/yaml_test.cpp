/*
 * Checks the YAML writer and reader, mostly by passing text through both. A YamlOut tree is built,
 * written as block YAML, compared with the exact expected layout, then read back into a YamlIn
 * tree whose text must equal the original. Further tests give the reader hand-written YAML, for
 * forms such as folded quotes, duplicate keys and broken input. Both directions return either a
 * result or an error message, so the tests assert success before they dereference.
 */
#include "utils/yaml.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vellumark::utils {
namespace {

struct ScalarCase {
  std::string text;
  std::string written; // as it follows "value: "
};

// Every text is written in the expected style and reads back byte for byte.
TEST(YamlScalarTest, StylesAndRoundTrip) {
  // Text stays plain unless a reader could take it for something else, such as a number, a
  // boolean, null or an indicator; then it gets single quotes. Control characters, a space before
  // a line break or at the end of multi-line text, and text of line breaks alone need double
  // quotes. Other multi-line text becomes a block whose header tells how it ends: |- for no final
  // line feed, | for one, |+ for more. A 2 in the header fixes the indentation when the first line
  // with content begins with a space, which would otherwise count as indentation.
  const std::vector<ScalarCase> cases = {
      {"plain text", "plain text"},
      {"", "''"},
      {"2024", "'2024'"},
      {"0123", "'0123'"},
      {"1.5", "'1.5'"},
      {"-7", "'-7'"},
      {"0x1F", "'0x1F'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {"1_000", "'1_000'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"yes", "'yes'"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"key: value", "'key: value'"},
      {"ends with colon:", "'ends with colon:'"},
      {"a #comment", "'a #comment'"},
      {"a#b", "a#b"},
      {"#tag", "'#tag'"},
      {"- item", "'- item'"},
      {"-", "'-'"},
      {"-flag", "-flag"},
      {"[x]", "'[x]'"},
      {"{x}", "'{x}'"},
      {"*star", "'*star'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"|pipe", "'|pipe'"},
      {">fold", "'>fold'"},
      {"%pct", "'%pct'"},
      {"@at", "'@at'"},
      {"`tick`", "'`tick`'"},
      {"\"dq\"", "'\"dq\"'"},
      {"? q", "'? q'"},
      {"---", "'---'"},
      {" leading", "' leading'"},
      {"trailing ", "'trailing '"},
      {"ctx_NNN ids; do not linear-scan.", "ctx_NNN ids; do not linear-scan."},
      {"Ünïcödé – “quotes” 日本", "Ünïcödé – “quotes” 日本"},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\a\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {"line\xE2\x80\xA8sep", "\"line\\Lsep\""},
      {"back\\slash \"q\"\n x", "|-\n  back\\slash \"q\"\n   x"},
      {"two\nlines", "|-\n  two\n  lines"},
      {"two\nlines\n", "|\n  two\n  lines"},
      {"two\nlines\n\n", "|+\n  two\n  lines\n"},
      {"a\n\nb", "|-\n  a\n\n  b"},
      {" indented\nnext", "|2-\n   indented\n  next"},
      {"\n indented", "|2-\n\n   indented"},
      {"space at end \nnext", "\"space at end \\nnext\""},
      {"next\nends in space ", "\"next\\nends in space \""},
      {"\n\n", "\"\\n\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YamlOut root = YamlOut::map();
    root.set("value", YamlOut::of_text(c.text));
    auto yaml = write_block_yaml(root);
    ASSERT_TRUE(yaml) << yaml.error();
    // The line feed added here ends the last line. For "two\nlines\n\n" it is also the second of
    // the two line feeds that |+ keeps.
    EXPECT_EQ(*yaml, "value: " + c.written + "\n");
    auto back = read_single_yaml_document(*yaml);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->items.size(), 1u);
    EXPECT_EQ(back->items[0].text, c.text);
    // A value counts as plain just when it was written unchanged, so quoted and block scalars must
    // read back with the flag off. This is how a caller tells the text '2024' from the number
    // 2024.
    EXPECT_EQ(back->items[0].plain, c.written == c.text);
  }
}

// Block scalars inside list items and nested mappings are indented under their own key.
TEST(YamlWriterTest, NestedLayoutReadsBack) {
  YamlOut inner = YamlOut::map();
  // The mapping sits two columns in, after "- ", and |2 counts from there, so its block text
  // starts at column four. The first line shows five spaces because the fifth belongs to the text.
  inner.set("text", YamlOut::of_text(" a\nb\n")).set("n", YamlOut::of_uint(7));
  YamlOut list = YamlOut::list();
  list.push(YamlOut::of_text("x\ny")).push(std::move(inner)).push(YamlOut::list());
  YamlOut root = YamlOut::map();
  root.set("list", std::move(list))
      .set("empty", YamlOut::list())
      .set("flag", YamlOut::of_bool(true));
  auto yaml = write_block_yaml(root);
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_EQ(
      *yaml,
      "list:\n- |-\n  x\n  y\n- text: |2\n     a\n    b\n  n: 7\n- []\nempty: []\nflag: true\n");
  auto back = read_single_yaml_document(*yaml);
  ASSERT_TRUE(back) << back.error();
  // Values stand in the order they were set, so item 0 is the list.
  const YamlIn& items = back->items.at(0);
  ASSERT_EQ(items.items.size(), 3u);
  EXPECT_EQ(items.items[0].text, "x\ny");
  EXPECT_EQ(items.items[1].items.at(0).text, " a\nb\n");
  EXPECT_EQ(items.items[1].items.at(1).text, "7");
  // An empty list has no text to compare; its kind shows that [] came back as a sequence and not
  // as a string.
  EXPECT_EQ(items.items[2].kind, YamlIn::Kind::Sequence);
}

TEST(YamlWriterTest, InvalidUtf8Fails) {
  YamlOut root = YamlOut::map();
  // \xC3 opens a two-byte sequence, but "(" is not a continuation byte. The writer must report
  // this as an error rather than emit bytes that its own reader refuses.
  root.set("value", YamlOut::of_text("bad \xC3("));
  auto yaml = write_block_yaml(root);
  ASSERT_FALSE(yaml);
  EXPECT_NE(yaml.error().find("UTF-8"), std::string::npos);
}

// Single-quoted scalars: each '' is one apostrophe wherever it stands, and line breaks fold as
// in any flow scalar (a break is a space, each empty line a line feed, edge spaces dropped).
TEST(YamlReaderTest, SingleQuotedScalarsDecodeEveryEscape) {
  struct Case {
    std::string yaml, text;
  };
  // In the first case the five quotes are the opening one and two escaped pairs, giving ''~. In
  // the long case the space after "one" is dropped and the break becomes a space, the two blank
  // lines after two' become two line feeds, one of them despite its tab, and the space before the
  // closing quote stays.
  const std::vector<Case> cases = {
      {"k: '''''~'\n", "''~"},
      {"k: 'x''''y'\n", "x''y"},
      {"k: 'a''''''''b'\n", "a''''b"},
      {"k: ''''''''\n", "'''"},
      {"k: ''\n", ""},
      {"k: ' a '' b '\n", " a ' b "},
      {"k: 'one \n  two''\n\n  \t\n  three '\n", "one two'\n\nthree "},
      {"k: 'end\n  '\n", "end "},
      {"k: 'crlf\r\n  next'\r\n", "crlf next"},
      {"'''key''': v\n", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = read_single_yaml_document(c.yaml);
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->items.size(), 1u);
    EXPECT_EQ(doc->items[0].text, c.text);
  }
  auto quoted_key = read_single_yaml_document("'''key''': v\n");
  ASSERT_TRUE(quoted_key);
  // The loop compares values, so the key of its last case is checked here. Keys are nodes with
  // their own text and plain flag, decoded by the same quoting rules.
  EXPECT_EQ(quoted_key->keys.at(0).text, "'key'");
  EXPECT_FALSE(quoted_key->keys.at(0).plain);
  // What the writer single-quotes reads back as itself.
  for (const std::string text : {"''~", "x''y", "'''''''", "- ''", "#''#"}) {
    YamlOut root = YamlOut::map();
    root.set("value", YamlOut::of_text(text));
    auto yaml = write_block_yaml(root);
    ASSERT_TRUE(yaml) << yaml.error();
    auto back = read_single_yaml_document(*yaml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->items.at(0).text, text) << *yaml;
  }
}

TEST(YamlReaderTest, DocumentsAndErrors) {
  auto dup = read_single_yaml_document("a: 1\na: 2\n");
  // Duplicate keys are kept as separate entries and are not an error, so a caller that needs
  // unique keys has to look for repeats itself.
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->keys.size(), 2u);

  auto empty_value = read_single_yaml_document("a:\nb: ''\nc: ~\n");
  ASSERT_TRUE(empty_value) << empty_value.error();
  // A missing value, a quoted empty string and ~ are three different things: the first sets
  // empty_plain, the second is ordinary text of length zero, and the third is null because it is
  // unquoted.
  EXPECT_TRUE(empty_value->items[0].empty_plain);
  EXPECT_FALSE(empty_value->items[1].plain);
  EXPECT_FALSE(empty_value->items[1].empty_plain);
  EXPECT_TRUE(yaml_plain_is_null(empty_value->items[2]));
  EXPECT_FALSE(yaml_plain_is_null(empty_value->items[1]));

  // Empty input holds no document, and this reader needs exactly one, so it fails just as two
  // documents do.
  EXPECT_FALSE(read_single_yaml_document(""));
  auto two = read_single_yaml_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("more than one document"), std::string::npos);
  // Text that is not UTF-8 fails, directives included (where the parser would never return).
  for (const std::string_view not_utf8 : {"%v:\xFF\n", "---\n%v:\xFF\n", "a: \xC3(\n"}) {
    auto refused = read_single_yaml_document(not_utf8);
    ASSERT_FALSE(refused) << not_utf8;
    EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
  }
  // The flow sequence is never closed. The error has to mention a line, so that a user can find
  // the place in the source.
  auto bad = read_single_yaml_document("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line"), std::string::npos) << bad.error();
}

} // namespace
} // namespace vellumark::utils
